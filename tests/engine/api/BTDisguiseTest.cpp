// The HTTP disguise on the wire. Two engines of ours, each in its own process with the
// disguise switched on, find each other through a tracker that hands out peer ids; a
// relay between them keeps the first bytes each way: the dialling side must open with an
// HTTP request, the answering side with an HTTP response, each followed by the
// BitTorrent handshake, and the file must still arrive whole. A standard client (aria2c)
// listed by the same tracker under its own peer id must see a plain handshake.
#include "engine/api/HttpTaskFixture.h"

#include "engine/core/EngineSettings.h"
#include "engine/core/QSha1.h"
#include "support/DictionaryTracker.h"
#include "support/ServerProcess.h"
#include "support/TcpRelay.h"

#include <filesystem>
#include <sstream>
#include <string>

namespace {

using testsupport::DictionaryTracker;
using testsupport::FindProgram;
using testsupport::FreeLoopbackPort;
using testsupport::ReadFile;
using testsupport::ServerProcess;
using testsupport::TcpRelay;
using testsupport::WriteFile;

constexpr size_t kHandshakeLength = 68;
constexpr size_t kInfoHashAt = 28;
constexpr size_t kPeerIdAt = 48;
const std::string kProtocol = std::string(1, '\x13') + "BitTorrent protocol";
// The first bytes of every peer id our engine uses.
const std::string kOurPrefix = std::string("\x00\x01Qv", 4);

// The raw info hash of a torrent file: the SHA-1 of its info dictionary, which the
// torrent writer puts last.
std::string InfoHash(const std::string& torrent) {
    const size_t at = torrent.find("4:info");
    if (at == std::string::npos)
        return {};
    const std::string info = torrent.substr(at + 6, torrent.size() - at - 7);
    uint8_t digest[kSha1DigestSize];
    Sha1Digest(info.data(), info.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// The HTTP-looking head of a stream, up to and with its blank line; empty when there is
// none.
std::string Preamble(const std::string& stream) {
    const size_t end = stream.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : stream.substr(0, end + 4);
}

// The last "status" line of a probe: its state.
unsigned LastState(const std::string& log) {
    unsigned state = 0;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::istringstream f(line);
        std::string word;
        unsigned progress = 0, s = 0;
        if (f >> word >> progress >> s && word == "status")
            state = s;
    }
    return state;
}

class BTDisguiseTest : public httptest::HttpTaskFixture {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir_.path() + "/www");
        std::filesystem::create_directories(dir_.path() + "/save");
    }
    void TearDown() override {
        EngineCleanup();
        EngineSetHttpDisguise(0);
        EngineSettings::SetLoopbackPeers(false);
    }

    // A torrent of the served file naming the tracker, in a file of its own.
    std::string TrackedTorrent(const DictionaryTracker& tracker) {
        const std::string path = dir_.path() + "/tracked.torrent";
        std::filesystem::copy_file(WriteTorrent(262144, tracker.AnnounceUrl()).substr(7), path);
        return path;
    }
};

TEST_F(BTDisguiseTest, TwoEnginesOfOursExchangeAFileBehindTheHttpDisguise) {
    Serve(testsupport::RandomBytes(4 * 1024 * 1024 + 4321, 96));
    DictionaryTracker tracker;
    ASSERT_NE(tracker.port(), 0);
    const std::string torrent = TrackedTorrent(tracker);
    const std::string infoHash = InfoHash(ReadFile(torrent));
    ASSERT_EQ(infoHash.size(), 20u);

    const uint16_t seedPort = FreeLoopbackPort();
    TcpRelay relay(seedPort);
    ASSERT_NE(relay.port(), 0);
    tracker.ListAs(seedPort, relay.port());

    const std::string seedFolder = dir_.path() + "/seed", leechFolder = dir_.path() + "/leech";
    std::filesystem::create_directories(seedFolder);
    std::filesystem::create_directories(leechFolder);
    WriteFile(seedFolder + "/game.bin", content_);
    ServerProcess seed;
    ASSERT_TRUE(seed.Start({BRISKLANE_BT_PROBE, "--disguise", torrent, seedFolder + "/game.bin",
                            std::to_string(seedPort), "60", "0"},
                           seedFolder + "/probe.log"));
    ASSERT_TRUE(seed.WaitForPort(seedPort, 15000)) << ReadFile(seedFolder + "/probe.log");
    const DictionaryTracker::Announce seedAnnounce = tracker.WaitFor(seedPort, 15000);
    ASSERT_EQ(seedAnnounce.peerId.size(), 20u) << "the seed did not announce";
    ASSERT_EQ(seedAnnounce.peerId.substr(0, 4), kOurPrefix);
    ASSERT_EQ(seedAnnounce.left, 0u);

    // The leecher learns of the seed only from the tracker, by the relay's address and
    // the seed's peer id.
    const uint16_t leechPort = FreeLoopbackPort();
    const std::string leechTarget = leechFolder + "/game.bin";
    ServerProcess leecher;
    ASSERT_TRUE(leecher.Start(
        {BRISKLANE_BT_PROBE, "--disguise", torrent, leechTarget, std::to_string(leechPort), "60", "0"},
        leechFolder + "/probe.log"));
    bool done = false;
    for (int i = 0; i < 600 && !done; ++i) {
        platform::SleepMs(50);
        done = LastState(ReadFile(leechFolder + "/probe.log")) == kTaskStateComplete;
    }
    leecher.Stop();
    seed.Stop();
    ASSERT_TRUE(done) << "the leecher did not finish; relay connections " << relay.Connections();
    ASSERT_GE(relay.Connections(), 1u);
    for (int i = 0; i < 50 && !testsupport::FileExists(leechTarget); ++i)
        platform::SleepMs(50);
    EXPECT_TRUE(ReadFile(leechTarget) == content_) << "the leecher's bytes differ from the seed's";

    const std::string leecherId = tracker.WaitFor(leechPort, 0).peerId;
    ASSERT_EQ(leecherId.size(), 20u) << "the leecher did not announce";

    // Every attempt went out dressed; the one that carried the file is looked at closely.
    size_t carrier = 0;
    for (size_t i = 0; i < relay.Connections(); ++i) {
        EXPECT_EQ(relay.Upstream(i).rfind("GET / HTTP/1.0\r\n", 0), 0u) << "connection " << i;
        if (relay.Relayed(i) > relay.Relayed(carrier))
            carrier = i;
    }
    EXPECT_GE(relay.Relayed(carrier), content_.size()) << "the file did not come through the relay";

    // The dialling side: an HTTP request naming the address it dialled as one number and
    // the port modulo 6881, then its handshake.
    const std::string up = relay.Upstream(carrier);
    const std::string request = Preamble(up);
    ASSERT_FALSE(request.empty()) << "no HTTP-looking request: " << up.substr(0, 80);
    EXPECT_EQ(request.rfind("GET / HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("\r\nHost: 2130706433:" + std::to_string(relay.port() % 6881) + "\r\n\r\n"),
              std::string::npos)
        << request;
    ASSERT_GE(up.size(), request.size() + kHandshakeLength);
    const std::string leecherHandshake = up.substr(request.size(), kHandshakeLength);
    EXPECT_EQ(leecherHandshake.substr(0, kProtocol.size()), kProtocol);
    EXPECT_EQ(leecherHandshake.substr(kInfoHashAt, 20), infoHash);
    EXPECT_EQ(leecherHandshake.substr(kPeerIdAt, 20), leecherId);

    // The answering side: an HTTP response, then its handshake.
    const std::string down = relay.Downstream(carrier);
    const std::string response = Preamble(down);
    ASSERT_FALSE(response.empty()) << "no HTTP-looking answer: " << down.substr(0, 80);
    EXPECT_EQ(response.rfind("HTTP/1.0 200 OK\r\nConnection: ", 0), 0u) << response;
    const bool closes = response.find("Connection: Close\r\n") != std::string::npos;
    const bool keepAlive = response.find("Connection: Keep-Alive\r\n") != std::string::npos;
    EXPECT_TRUE(closes != keepAlive) << response;
    ASSERT_GE(down.size(), response.size() + kHandshakeLength);
    const std::string seedHandshake = down.substr(response.size(), kHandshakeLength);
    EXPECT_EQ(seedHandshake.substr(0, kProtocol.size()), kProtocol);
    EXPECT_EQ(seedHandshake.substr(kInfoHashAt, 20), infoHash);
    EXPECT_EQ(seedHandshake.substr(kPeerIdAt, 20), seedAnnounce.peerId);
}

TEST_F(BTDisguiseTest, AStandardClientIsGreetedWithAPlainHandshake) {
    if (FindProgram("aria2c").empty())
        GTEST_SKIP() << "aria2c is not installed";
    Serve(testsupport::RandomBytes(3 * 1024 * 1024 + 555, 98));
    DictionaryTracker tracker;
    ASSERT_NE(tracker.port(), 0);
    const std::string torrent = TrackedTorrent(tracker);
    const std::string infoHash = InfoHash(ReadFile(torrent));

    const uint16_t seedPort = FreeLoopbackPort();
    TcpRelay relay(seedPort);
    ASSERT_NE(relay.port(), 0);
    tracker.ListAs(seedPort, relay.port());
    ServerProcess seed;
    ASSERT_TRUE(
        seed.Start({FindProgram("aria2c"), "--enable-dht=false", "--enable-dht6=false",
                    "--bt-enable-lpd=false", "--enable-peer-exchange=false", "--seed-ratio=0",
                    "--bt-seed-unverified=true", "--listen-port=" + std::to_string(seedPort),
                    "--console-log-level=warn", "--summary-interval=0", "-d", dir_.path() + "/www", torrent},
                   dir_.path() + "/aria2c.log"));
    ASSERT_TRUE(seed.WaitForPort(seedPort, 15000)) << ReadFile(dir_.path() + "/aria2c.log");
    const DictionaryTracker::Announce seedAnnounce = tracker.WaitFor(seedPort, 15000);
    ASSERT_EQ(seedAnnounce.peerId.size(), 20u) << "aria2c did not announce";
    ASSERT_NE(seedAnnounce.peerId.substr(0, 4), kOurPrefix);

    ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
    EngineSettings::SetP2PEnabled(true);
    EngineSettings::SetLoopbackPeers(true);
    EngineSetHttpDisguise(1);
    ASSERT_EQ(EngineSetListenPort(FreeLoopbackPort()), kEngineOk);
    const EngineTask t = Create("", kTaskFlagP2SP, "file://" + torrent);
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 60, s)) << "state " << s.state << " progress " << s.progress << "\n"
                                        << ReadFile(dir_.path() + "/aria2c.log");
    EXPECT_EQ(s.peerBytes, content_.size());
    ExpectFinalFile();
    seed.Stop();

    // Every attempt, the one that carried the file among them, opened with the handshake.
    ASSERT_GE(relay.Connections(), 1u);
    uint64_t relayed = 0;
    for (size_t i = 0; i < relay.Connections(); ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        relayed += relay.Relayed(i);
        const std::string up = relay.Upstream(i), down = relay.Downstream(i);
        ASSERT_GE(up.size(), kHandshakeLength);
        EXPECT_EQ(up.substr(0, kProtocol.size()), kProtocol) << "our first bytes: " << up.substr(0, 40);
        EXPECT_EQ(up.substr(kInfoHashAt, 20), infoHash);
        EXPECT_EQ(up.substr(kPeerIdAt, 4), kOurPrefix);
        ASSERT_GE(down.size(), kHandshakeLength);
        EXPECT_EQ(down.substr(0, kProtocol.size()), kProtocol);
        EXPECT_EQ(down.substr(kPeerIdAt, 20), seedAnnounce.peerId);
    }
    EXPECT_GE(relayed, content_.size()) << "the file did not come through the relay";
}

} // namespace
