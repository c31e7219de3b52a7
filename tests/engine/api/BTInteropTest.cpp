// Whole BitTorrent downloads through the engine interface against programs nobody here
// wrote: aria2c seeds on loopback and our task, told the seed's address, must end with
// the seed's bytes; our finished task seeds to an aria2c leecher that finds it through
// opentracker. Skipped where the programs are not installed.
#include "engine/api/HttpTaskFixture.h"

#include "engine/core/EngineSettings.h"
#include "engine/core/QSha1.h"
#include "support/SanitizedBuild.h"
#include "support/ServerProcess.h"

#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace {

using httptest::HttpTaskFixture;
using testsupport::FindProgram;
using testsupport::ServerProcess;
using testsupport::WriteFile;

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
    // The info hash of a torrent file as 40 hex digits: the SHA-1 of its info dictionary,
    // which the torrent writer puts last.
    static std::string InfoHashHex(const std::string& torrent) {
        const size_t at = torrent.find("4:info");
        if (at == std::string::npos)
            return {};
        const std::string info = torrent.substr(at + 6, torrent.size() - at - 7);
        uint8_t digest[kSha1DigestSize];
        Sha1Digest(info.data(), info.size(), digest);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (uint8_t b : digest) {
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
        }
        return out;
    }
    // opentracker on port, accepting only the torrent of infoHashHex.
    bool StartTracker(ServerProcess& tracker, uint16_t port, const std::string& infoHashHex) {
        const std::string root = dir_.path() + "/tracker";
        std::filesystem::create_directories(root);
        // It drops to "nobody" and chroots into root: every folder above must be searchable.
        for (std::filesystem::path p = root; p != p.root_path(); p = p.parent_path())
            chmod(p.c_str(), 0755);
        WriteFile(root + "/whitelist", infoHashHex + "\n");
        WriteFile(root + "/opentracker.conf", "access.whitelist /whitelist\n");
        const std::string p = std::to_string(port);
        if (!tracker.Start({FindProgram("opentracker"), "-i", "127.0.0.1", "-p", p, "-P", p, "-d", root, "-u",
                            "nobody", "-f", root + "/opentracker.conf"},
                           dir_.path() + "/opentracker.log"))
            return false;
        const bool up = tracker.WaitForPort(port, 10000);
        EXPECT_TRUE(up) << testsupport::ReadFile(dir_.path() + "/opentracker.log");
        return up;
    }
};

// A gigabyte in the plain build, where offsets past 2^31 and 2^32 bits of a piece map
// are what is tested; a quarter of it under a sanitizer, the same paths.
TEST_F(BTInteropTest, LeechesEveryByteFromAnAria2Seed) {
    const uint64_t size =
        testsupport::EndToEndBytes((uint64_t{1} << 30) + 12345, (uint64_t{256} << 20) + 12345);
    ASSERT_NO_FATAL_FAILURE(httptest::WriteLargeFile(Served(), size, 0x2545f4914f6cdd1dull));
    const std::string resource = WriteTorrent(1 << 20);
    ServerProcess seed;
    const uint16_t port = StartSeed(seed, resource);
    const EngineTask t = Create("btnode://127.0.0.1:" + std::to_string(port), kTaskFlagP2SP, resource);
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 240, s)) << "state " << s.state << " progress " << s.progress << "\n"
                                         << testsupport::ReadFile(dir_.path() + "/aria2c.log");
    EXPECT_EQ(s.peerBytes, size);
    EXPECT_EQ(s.httpBytes, 0u);
    ExpectNoLeftovers();
    ASSERT_TRUE(testsupport::FileExists(Target()));
    ASSERT_EQ(std::filesystem::file_size(Target()), size);
    EXPECT_EQ(httptest::FirstDifference(Target(), Served()), -1) << "first byte that differs";
    seed.Stop();
}

// The seed announces over HTTP (aria2c speaks no UDP tracker protocol without DHT); our
// task finds it through the same opentracker over HTTP, then again over UDP.
TEST_F(BTInteropTest, LeechesFromAnAria2SeedFoundThroughOpentrackerOverHttpAndUdp) {
    if (FindProgram("opentracker").empty())
        GTEST_SKIP() << "opentracker is not installed";
    Serve(testsupport::RandomBytes(12 * 1024 * 1024 + 99, 93));
    const uint16_t trackerPort = testsupport::FreeLoopbackPort();
    const std::string host = "127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    const std::string seedTorrent = dir_.path() + "/seed.torrent";
    std::filesystem::copy_file(WriteTorrent(262144, "http://" + host).substr(7), seedTorrent);
    const std::string hash = InfoHashHex(testsupport::ReadFile(seedTorrent));
    ServerProcess tracker;
    ASSERT_TRUE(StartTracker(tracker, trackerPort, hash));
    ServerProcess seed;
    const uint16_t seedPort = testsupport::FreeLoopbackPort();
    ASSERT_TRUE(seed.Start({FindProgram("aria2c"), "--enable-dht=false", "--enable-dht6=false",
                            "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-ratio=0",
                            "--bt-seed-unverified=true", "--bt-tracker-interval=2",
                            "--listen-port=" + std::to_string(seedPort), "--console-log-level=warn",
                            "--summary-interval=0", "-d", dir_.path() + "/www", seedTorrent},
                           dir_.path() + "/aria2c.log"));
    ASSERT_TRUE(seed.WaitForPort(seedPort, 15000));
    ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
    for (const std::string scheme : {"http://", "udp://"}) {
        SCOPED_TRACE(scheme);
        std::filesystem::remove(Target());
        std::filesystem::remove(Target() + ".qvtmp");
        std::filesystem::remove(dir_.path() + "/save/game.resume");
        const std::string resource = WriteTorrent(262144, scheme + host);
        ASSERT_EQ(InfoHashHex(testsupport::ReadFile(resource.substr(7))), hash);
        const EngineTask t = Create("", kTaskFlagP2SP, resource);
        TaskStatus s{};
        ASSERT_TRUE(WaitComplete(t, 60, s)) << "state " << s.state << " progress " << s.progress;
        EXPECT_EQ(s.peerBytes, content_.size());
        ExpectFinalFile();
        // A task stays known to the engine until clean-up; the next one is the same download.
        EngineCleanup();
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        EngineSettings::SetP2PEnabled(true);
        ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
    }
}

// Our seed announces over HTTP, then over UDP; aria2c announces over HTTP to the same
// opentracker and must find us either way.
TEST_F(BTInteropTest, SeedsToAnAria2LeecherThatFoundUsThroughOpentrackerOverHttpAndUdp) {
    if (FindProgram("opentracker").empty())
        GTEST_SKIP() << "opentracker is not installed";
    Serve(testsupport::RandomBytes(16 * 1024 * 1024 + 777, 92));
    // The tracker's port is needed in the torrent, so the torrent is written after it starts.
    ServerProcess tracker;
    const uint16_t trackerPort = testsupport::FreeLoopbackPort();
    const std::string host = "127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    const std::string torrentPath = dir_.path() + "/leech.torrent";
    std::filesystem::copy_file(WriteTorrent(262144, "http://" + host).substr(7), torrentPath);
    const std::string hash = InfoHashHex(testsupport::ReadFile(torrentPath));
    ASSERT_EQ(hash.size(), 40u);
    ASSERT_TRUE(StartTracker(tracker, trackerPort, hash));

    for (const std::string scheme : {"http://", "udp://"}) {
        SCOPED_TRACE(scheme);
        // Our task finds the whole file in place, so it seeds from the start.
        ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
        WriteFile(Target(), content_);
        const EngineTask t = Create("", kTaskFlagP2SP, WriteTorrent(262144, scheme + host));
        TaskStatus s{};
        ASSERT_TRUE(WaitComplete(t, 30, s)) << "state " << s.state;

        const std::string leech = dir_.path() + "/leech-" + scheme.substr(0, 3);
        std::filesystem::create_directories(leech);
        ServerProcess leecher;
        ASSERT_TRUE(leecher.Start(
            {FindProgram("aria2c"), "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
             "--enable-peer-exchange=false", "--seed-time=0", "--bt-tracker-interval=2",
             "--listen-port=" + std::to_string(testsupport::FreeLoopbackPort()), "--console-log-level=warn",
             "--summary-interval=0", "--file-allocation=none", "-d", leech, torrentPath},
            dir_.path() + "/leecher.log"));
        const std::string got = leech + "/game.bin";
        bool done = false;
        for (int i = 0; i < 1200 && !done; ++i) {
            platform::SleepMs(50);
            done = !leecher.Running();
        }
        ASSERT_TRUE(done) << "aria2c did not finish\n" << testsupport::ReadFile(dir_.path() + "/leecher.log");
        ASSERT_TRUE(testsupport::FileExists(got)) << testsupport::ReadFile(dir_.path() + "/leecher.log");
        EXPECT_TRUE(testsupport::ReadFile(got) == content_) << "the leecher's bytes differ";
        int32_t peers = 0;
        uint64_t uploaded = 0;
        ASSERT_EQ(EngineGetTaskPeerInfo(t, &peers, &uploaded), kEngineOk);
        EXPECT_GE(uploaded, content_.size()) << "the bytes did not come from our seed";
        // The engine keeps a task until clean-up; the next round seeds the same download.
        EngineCleanup();
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        EngineSettings::SetP2PEnabled(true);
    }
    tracker.Stop();
}

// transmission 3.00 takes no 127.x peer from a tracker, so our seed, which learns of it
// from the tracker (over HTTP, then over UDP), dials it; the leecher must end with the
// seed's bytes.
TEST_F(BTInteropTest, SeedsToTransmissionByDiallingItOverHttpAndUdpTrackers) {
    const std::string transmission = FindProgram("transmission-cli");
    if (FindProgram("opentracker").empty() || transmission.empty())
        GTEST_SKIP() << "opentracker or transmission-cli is not installed";
    Serve(testsupport::RandomBytes(8 * 1024 * 1024 + 321, 97));
    const uint16_t trackerPort = testsupport::FreeLoopbackPort();
    const std::string host = "127.0.0.1:" + std::to_string(trackerPort) + "/announce";
    const std::string torrentPath = dir_.path() + "/leech.torrent";
    std::filesystem::copy_file(WriteTorrent(262144, "http://" + host).substr(7), torrentPath);
    ServerProcess tracker;
    ASSERT_TRUE(StartTracker(tracker, trackerPort, InfoHashHex(testsupport::ReadFile(torrentPath))));

    for (const std::string scheme : {"http://", "udp://"}) {
        SCOPED_TRACE(scheme);
        // Nothing that would talk beyond loopback, and no uTP: our engine speaks TCP.
        const std::string round = scheme.substr(0, 3);
        const std::string config = dir_.path() + "/transmission-" + round;
        const std::string leech = dir_.path() + "/leech-" + round;
        std::filesystem::create_directories(config);
        std::filesystem::create_directories(leech);
        const uint16_t peerPort = testsupport::FreeLoopbackPort();
        WriteFile(config + "/settings.json",
                  "{\"dht-enabled\": false, \"lpd-enabled\": false, \"pex-enabled\": false, \"utp-enabled\": "
                  "false, \"port-forwarding-enabled\": false, \"rpc-enabled\": false, \"encryption\": 0,"
                  " \"rename-partial-files\": false, \"peer-port\": " +
                      std::to_string(peerPort) + "}");
        const std::string log = config + ".log";
        ServerProcess leecher;
        ASSERT_TRUE(leecher.Start({transmission, "-g", config, "-w", leech, "-p", std::to_string(peerPort),
                                   "-M", "-et", torrentPath},
                                  log));
        ASSERT_TRUE(leecher.WaitForPort(peerPort, 15000)) << testsupport::ReadFile(log);
        platform::SleepMs(3000); // its first announce

        ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
        WriteFile(Target(), content_);
        const EngineTask t = Create("", kTaskFlagP2SP, WriteTorrent(262144, scheme + host));
        TaskStatus s{};
        ASSERT_TRUE(WaitComplete(t, 30, s)) << "state " << s.state;
        const std::string got = leech + "/game.bin";
        bool same = false;
        for (int i = 0; i < 600 && !same; ++i) {
            platform::SleepMs(100);
            same = testsupport::FileExists(got) && testsupport::ReadFile(got) == content_;
        }
        EXPECT_TRUE(same) << "transmission did not end with the seed's bytes\n"
                          << testsupport::ReadFile(log).substr(0, 4000);
        int32_t peers = 0;
        uint64_t uploaded = 0;
        ASSERT_EQ(EngineGetTaskPeerInfo(t, &peers, &uploaded), kEngineOk);
        EXPECT_GE(uploaded, content_.size()) << "the bytes did not come from our seed";
        leecher.Stop();
        EngineCleanup();
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        EngineSettings::SetP2PEnabled(true);
    }
}

} // namespace
