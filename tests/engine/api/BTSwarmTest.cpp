// A swarm of our own: one seed and three leechers, each an engine of its own in its own
// process with its own folder. Every leecher must end with the seed's bytes, and the
// leechers must have served each other, not only taken from the seed.
#include "engine/api/HttpTaskFixture.h"

#include "engine/core/EngineSettings.h"
#include "support/ServerProcess.h"

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::FreeLoopbackPort;
using testsupport::NginxServer;
using testsupport::ReadFile;
using testsupport::ServerProcess;
using testsupport::WriteFile;

// The fields of one probe status line, in the order they follow the word "status": progress,
// state, peer bytes, uploaded bytes and peer count.
struct ProbeStatus {
    unsigned progress = 0;
    unsigned state = 0;
    unsigned long long peerBytes = 0;
    unsigned long long uploaded = 0;
    int peers = 0;
};

// The last status line a probe printed.
ProbeStatus LastStatus(const std::string& log) {
    // Stays all zero when no line matches, so a probe that printed nothing reads as progress 0 and
    // state 0.
    ProbeStatus s;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string word;
        // A fresh record for each line, so a line that parses only partly leaves nothing behind in
        // s.
        ProbeStatus t;
        // A line counts only if the first word is "status" and all five numbers parse. Each later
        // match replaces the earlier one, so the last status line wins.
        if (f >> word >> t.progress >> t.state >> t.peerBytes >> t.uploaded >> t.peers && word == "status")
            s = t;
    }
    return s;
}

// Neither hook touches the engine. The swarm test runs its nodes as separate probe processes, and
// the mirror test starts and cleans up the engine itself. The empty TearDown replaces the
// fixture's own.
class BTSwarmTest : public httptest::HttpTaskFixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "/www");
        std::filesystem::create_directories(dir_.path() + "/save");
    }
    void TearDown() override {}
};

TEST_F(BTSwarmTest, OneSeedAndThreeLeechersOfOursEndByteExactAndShareAmongThemselves) {
    Serve(testsupport::RandomBytes(32 * 1024 * 1024 + 4321, 94));
    const std::string torrent = WriteTorrent(262144).substr(7);
    // Node i listens on ports[i]; node 0 is the seed.
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i)
        ports.push_back(FreeLoopbackPort());
    auto node = [&](int i) { return "btnode://127.0.0.1:" + std::to_string(ports[static_cast<size_t>(i)]); };

    std::vector<std::unique_ptr<ServerProcess>> procs;
    std::vector<std::string> targets, logs;
    for (int i = 0; i < 4; ++i) {
        const std::string folder = dir_.path() + "/node" + std::to_string(i);
        std::filesystem::create_directories(folder);
        targets.push_back(folder + "/game.bin");
        logs.push_back(folder + "/probe.log");
        // The probe is given the torrent, the node's own file, its listen port, "120" and a rate.
        // The rate is non-zero only for the seed.
        std::vector<std::string> argv = {BRISKLANE_BT_PROBE, torrent, targets.back(),
                                         std::to_string(ports[static_cast<size_t>(i)]), "120",
                                         // The seed serves slowly, so the leechers have reason to trade.
                                         i == 0 ? "3072" : "0"};
        // Only the seed starts with the content; each leecher's folder starts empty.
        if (i == 0)
            WriteFile(targets.back(), content_);
        // Each leecher gets the addresses of the three other nodes, seed included, so it can dial
        // the seed and both fellow leechers. The seed gets none and only waits to be dialled.
        for (int k = 0; k < 4; ++k)
            if (k != i && i != 0)
                argv.push_back(node(k));
        procs.push_back(std::make_unique<ServerProcess>());
        ASSERT_TRUE(procs.back()->Start(argv, logs.back()));
        // Only the seed's port is awaited, so no leecher starts before the seed listens.
        if (i == 0) {
            ASSERT_TRUE(procs.back()->WaitForPort(ports[0], 15000)) << ReadFile(logs.back());
        }
    }
    bool done = false;
    // Waits up to 900 × 100 ms = 90 s. The loop is done only when all three leechers' last status
    // lines show complete; the seed's state is not checked.
    for (int t = 0; t < 900 && !done; ++t) {
        platform::SleepMs(100);
        done = true;
        for (int i = 1; i < 4; ++i)
            done = done && LastStatus(ReadFile(logs[static_cast<size_t>(i)])).state == kTaskStateComplete;
    }
    // The figures are gathered before the assertion, so a timeout still reports every node's
    // progress and byte counts.
    std::string figures;
    unsigned long long leecherUploads = 0;
    for (int i = 0; i < 4; ++i) {
        const ProbeStatus s = LastStatus(ReadFile(logs[static_cast<size_t>(i)]));
        figures += " node" + std::to_string(i) + ": progress " + std::to_string(s.progress) + " got " +
                   std::to_string(s.peerBytes) + " served " + std::to_string(s.uploaded) + ";";
        // Only nodes 1 to 3 are summed, so bytes served by the seed never count toward trading.
        if (i > 0)
            leecherUploads += s.uploaded;
    }
    ASSERT_TRUE(done) << figures;
    for (auto& p : procs)
        p->Stop();
    for (int i = 1; i < 4; ++i) {
        // Allows up to 50 × 50 ms = 2.5 s per leecher for its file to exist before its bytes are
        // compared.
        for (int k = 0; k < 50 && !testsupport::FileExists(targets[static_cast<size_t>(i)]); ++k)
            platform::SleepMs(50);
        EXPECT_TRUE(ReadFile(targets[static_cast<size_t>(i)]) == content_) << "leecher " << i;
    }
    // The leechers must have served more than two 262144-byte pieces between them.
    EXPECT_GT(leecherUploads, 2 * 262144u) << "the leechers served each other nothing:" << figures;
    std::printf("swarm:%s\n", figures.c_str());
}

// One throttled mirror and one throttled seed of ours: both carry a real part of the
// download into one piece map, and hardly a byte is fetched twice.
TEST_F(BTSwarmTest, HttpMirrorAndSeedShareOneDownload) {
    if (NginxServer::Program().empty())
        GTEST_SKIP() << "nginx is not installed";
    // 24 MiB + 777 bytes in 262144-byte pieces is 96 whole pieces and a 777-byte 97th piece.
    Serve(testsupport::RandomBytes(24 * 1024 * 1024 + 777, 95));
    const std::string torrent = WriteTorrent(262144).substr(7);
    NginxServer mirror;
    ASSERT_TRUE(StartServer(mirror, "mirror", "", Throttled("256k")));
    const uint16_t seedPort = FreeLoopbackPort();
    const std::string seedFolder = dir_.path() + "/seed";
    std::filesystem::create_directories(seedFolder);
    WriteFile(seedFolder + "/game.bin", content_);
    ServerProcess seed;
    ASSERT_TRUE(seed.Start(
        {BRISKLANE_BT_PROBE, torrent, seedFolder + "/game.bin", std::to_string(seedPort), "120", "2048"},
        seedFolder + "/probe.log"));
    ASSERT_TRUE(seed.WaitForPort(seedPort, 15000));

    // The engine starts only once the seed is listening. Loopback peers are allowed because the
    // seed is on 127.0.0.1.
    ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
    EngineSettings::SetP2PEnabled(true);
    EngineSettings::SetLoopbackPeers(true);
    ASSERT_EQ(EngineSetListenPort(FreeLoopbackPort()), kEngineOk);
    // The mirror URL and the seed's btnode address go in one newline-separated source list, with
    // the torrent as the resource, so both feed the one task.
    const EngineTask t =
        Create(Url(mirror.port(), "/slow/game.bin") + "\nbtnode://127.0.0.1:" + std::to_string(seedPort),
               kTaskFlagP2SP, "file://" + torrent);
    TaskStatus s{};
    const bool complete = WaitComplete(t, 60, s);
    // Clean-up, the loopback setting and the seed's stop all come before the assertion, because
    // the fixture's empty TearDown would leave them behind after a failure.
    EngineCleanup();
    EngineSettings::SetLoopbackPeers(false);
    seed.Stop();
    ASSERT_TRUE(complete) << "state " << s.state << " progress " << s.progress;
    ExpectFinalFile();
    const std::string shares = "http " + std::to_string(s.httpBytes) + " peer " + std::to_string(s.peerBytes);
    // A real part each: a tenth, so a sanitizer build's slower seed still counts.
    EXPECT_GE(s.httpBytes, content_.size() / 10) << shares;
    EXPECT_GE(s.peerBytes, content_.size() / 10) << shares;
    // At most a fiftieth over the file size, 503332 bytes, may be fetched twice; that is less than
    // two pieces.
    EXPECT_LE(s.httpBytes + s.peerBytes, content_.size() + content_.size() / 50)
        << "fetched twice: " << shares;
    std::printf("http and peer: %s\n", shares.c_str());
}

} // namespace
