// Whole BitTorrent downloads through the engine interface against a client nobody here
// wrote: aria2c seeds on loopback and our task, told the seed's address, must end with
// the seed's bytes. Skipped where aria2c is not installed.
#include "engine/api/HttpTaskFixture.h"

#include "engine/core/EngineSettings.h"
#include "support/ServerProcess.h"

#include <filesystem>
#include <string>

namespace {

using httptest::HttpTaskFixture;
using testsupport::FindProgram;
using testsupport::ServerProcess;

class BTInteropTest : public HttpTaskFixture {
protected:
    void SetUp() override {
        if (FindProgram("aria2c").empty())
            GTEST_SKIP() << "aria2c is not installed";
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        std::filesystem::create_directories(dir_.path() + "/www");
        std::filesystem::create_directories(dir_.path() + "/save");
        EngineSettings::SetP2PEnabled(true);
        EngineSettings::SetLoopbackPeers(true);
    }
    void TearDown() override {
        HttpTaskFixture::TearDown();
        EngineSettings::SetLoopbackPeers(false);
    }

    // aria2c seeding the served file from the www folder; returns its listen port.
    uint16_t StartSeed(ServerProcess& seed, const std::string& torrentUrl) {
        const std::string torrent = torrentUrl.substr(7); // after file://
        const uint16_t port = testsupport::FreeLoopbackPort();
        const bool started = seed.Start(
            {FindProgram("aria2c"), "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--seed-ratio=0", "--bt-seed-unverified=true",
             "--listen-port=" + std::to_string(port), "--bt-external-ip=127.0.0.1", "--check-integrity=false",
             "--console-log-level=warn", "--summary-interval=0", "-d", dir_.path() + "/www", torrent},
            dir_.path() + "/aria2c.log");
        EXPECT_TRUE(started);
        EXPECT_TRUE(seed.WaitForPort(port, 15000)) << testsupport::ReadFile(dir_.path() + "/aria2c.log");
        return port;
    }
};

TEST_F(BTInteropTest, LeechesEveryByteFromAnAria2Seed) {
    Serve(testsupport::RandomBytes(24 * 1024 * 1024 + 12345, 91));
    const std::string resource = WriteTorrent(262144);
    ServerProcess seed;
    const uint16_t port = StartSeed(seed, resource);
    const EngineTask t = Create("btnode://127.0.0.1:" + std::to_string(port), kTaskFlagP2SP, resource);
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 90, s)) << "state " << s.state << " progress " << s.progress << "\n"
                                        << testsupport::ReadFile(dir_.path() + "/aria2c.log");
    EXPECT_EQ(s.peerBytes, content_.size());
    EXPECT_EQ(s.httpBytes, 0u);
    ExpectFinalFile();
    seed.Stop();
}

} // namespace
