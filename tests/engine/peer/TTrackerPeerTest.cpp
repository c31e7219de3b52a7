// TTrackerPeer against scripted trackers on loopback: the exact announce it sends, and
// replies a hostile or broken tracker may give, over HTTP and over UDP.
#include "engine/peer/TTrackerPeer.h"

#include "engine/peer/FakeBTTask.h"
#include "engine/peer/TPeerFactory.h"
#include "support/ScriptedServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

using peertest::FakeBTTask;
using peertest::MakeSource;
using testsupport::ScriptedServer;
using testsupport::TempDir;

std::string Compact(uint32_t hostOrderAddress, uint16_t port) {
    const uint32_t a = htonl(hostOrderAddress);
    std::string out(reinterpret_cast<const char*>(&a), 4);
    out.push_back(static_cast<char>(port >> 8));
    out.push_back(static_cast<char>(port));
    return out;
}

std::string HttpReply(const std::string& body) {
    return "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Runs the connection until it lets go (its tick fails) or the time runs out.
bool RunUntilDone(TPeerObject& peer, int milliseconds = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    while (std::chrono::steady_clock::now() < end) {
        // A false tick means the peer has let go of the exchange, so the run counts as done and
        // the callers then read its final PeerState; timing out instead returns false, which each
        // caller asserts against so a hung exchange fails rather than blocks.
        if (!peer.OnDownloadTick())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// The task has a committed layout of four pieces of 32768 bytes and no data behind it; every test
// makes its own tracker peer on this one task.
class TrackerPeerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(task_.Commit(4 * 32768, 32768, nullptr)); }
    TempDir dir_;
    // Members are built in declaration order and this initializer reads dir_.path(), so dir_ has
    // to stay declared above task_.
    FakeBTTask task_{dir_.path()};
};

TEST_F(TrackerPeerTest, HttpAnnounceAndHostileReplies) {
    // Two compact entries make 12 bytes, the length the "two peers" case declares with "peers12:";
    // appending "x" in the next case gives 13, which is not a multiple of six, so the whole list
    // is dropped and the task hears no interval.
    const std::string two = Compact(0x0a000001, 6881) + Compact(0x0a000002, 7000);
    struct Case {
        const char* what;
        std::string reply;
        size_t peers;
        int interval; // -1: the task hears nothing
    };
    // The expected intervals show the peer replacing out-of-range values: 0 comes out as 600 and
    // 10^9 as 3600. The "oversized" reply has no Content-Length and a body over a million bytes.
    const std::vector<Case> cases = {
        {"two peers", HttpReply("d8:intervali900e5:peers12:" + two + "e"), 2, 900},
        {"bad compact length", HttpReply("d5:peers13:" + two + "xe"), 0, -1},
        {"ourselves among them",
         HttpReply("d5:peers12:" + Compact(0x7f000001, 6881) + Compact(0x0a000002, 7000) + "e"), 1, 600},
        {"interval 0", HttpReply("d8:intervali0e5:peers0:e"), 0, 600},
        {"interval 10^9", HttpReply("d8:intervali1000000000e5:peers0:e"), 0, 3600},
        {"port 0", HttpReply("d5:peers6:" + Compact(0x0a000001, 0) + "e"), 0, 600},
        {"oversized", "HTTP/1.0 200 OK\r\n\r\nd5:peers1200000:" + std::string(1200000, 'a'), 0, -1},
        {"not bencode", HttpReply("<html>busy</html>"), 0, -1},
    };
    // Stored in network order, the same form Compact writes, so the "ourselves" entry with port
    // 6881 (the port the announce sends) matches the task's own endpoint and is skipped, leaving
    // one peer.
    task_.listenAddress = htonl(0x7f000001);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The same task collects results from every case, so both records are reset first; -1 lets
        // the interval check tell that nothing was reported.
        task_.trackerPeers.clear();
        task_.answeredInterval = -1;
        ScriptedServer tracker({{1, c.reply}}, ScriptedServer::After::Close);
        TRef<TPeerObject> peer = TPeerFactory::Create(kPeerTracker, &task_);
        ASSERT_TRUE(peer);
        TRef<TPeerId> source =
            MakeSource("tracker://http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce");
        ASSERT_TRUE(peer->ConnectTo(source.get()));
        ASSERT_TRUE(RunUntilDone(*peer));
        EXPECT_EQ(task_.trackerPeers.size(), c.peers);
        EXPECT_EQ(task_.answeredInterval, c.interval);
        // Never a failure of the source: the exchange ends as finished or timed out.
        EXPECT_TRUE(peer->PeerState() == TPeerObject::kPeerFinished ||
                    peer->PeerState() == TPeerObject::kPeerTimedOut);
        // Only the successful case checks the exact request: the 20 hash bytes each
        // percent-encoded, the fake task's peer id, left=0, event=started, compact=1, numwant=200
        // and a Host header naming the scripted port.
        if (c.peers == 2) {
            EXPECT_EQ(tracker.Received(),
                      "GET /announce?info_hash=%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07%07"
                      "&peer_id=LLLLLLLLLLLLLLLLLLLL&port=6881&uploaded=0&downloaded=0&left=0&event=started"
                      "&key=3800&compact=1&numwant=200 HTTP/1.0\r\nUser-Agent: BitTorrent/4.1.2\r\nHost: "
                      "127.0.0.1:" +
                          std::to_string(tracker.port()) +
                          "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n");
        }
    }
}

// A UDP tracker of our own: answers the connect and the announce, each first with a
// wrong transaction id (which must be ignored), and records the announce.
TEST_F(TrackerPeerTest, UdpExchangeIgnoresForeignTransactions) {
    // Binding to port 0 lets the system pick a free loopback port, which getsockname reads back so
    // the tracker URL can name it.
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    const uint16_t port = ntohs(a.sin_port);

    TRef<TPeerObject> peer = TPeerFactory::Create(kPeerTracker, &task_);
    TRef<TPeerId> source = MakeSource("tracker://udp://127.0.0.1:" + std::to_string(port));
    // The socket is bound before the peer connects, so any datagram it sends before the server
    // thread runs waits in the socket's queue.
    ASSERT_TRUE(peer->ConnectTo(source.get()));

    std::string announce;
    // Step 0 answers the connect, step 1 the announce; a poll of 5 s with no datagram, or a
    // datagram under 16 bytes, ends the thread early and the assertions below then fail.
    std::thread server([&] {
        char buffer[2048];
        for (int step = 0; step < 2; ++step) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 5000) <= 0)
                return;
            sockaddr_in from{};
            socklen_t fromSize = sizeof from;
            const ssize_t n =
                recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromSize);
            if (n < 16)
                return;
            const std::string got(buffer, static_cast<size_t>(n));
            // Both request kinds carry the transaction id at bytes 12 to 15; flipping the low bit
            // of its first byte gives an id one bit away from ours.
            const std::string tid = got.substr(12, 4);
            std::string wrong = tid;
            wrong[0] = static_cast<char>(wrong[0] ^ 1);
            std::string good, bad;
            if (step == 0) {
                good = std::string("\0\0\0\0", 4) + tid + "CONNID42";
                bad = std::string("\0\0\0\0", 4) + wrong + "CONNID42";
            } else {
                announce = got;
                const std::string head = std::string("\0\0\0\x01", 4);
                // After the action and the id come the interval 1800 and eight further bytes, then
                // two compact peers.
                const std::string rest = std::string("\0\0\x07\x08\0\0\0\0\0\0\0\x01", 12) +
                                         Compact(0x0a000001, 1) + Compact(0x0a000002, 2);
                good = head + tid + rest;
                // The foreign reply carries a third peer, so if the peer took it, trackerPeers
                // would hold three and the check for two would fail.
                bad = head + wrong + rest + Compact(0x0a000003, 3);
            }
            // The wrong reply goes out first, so the peer must ignore it and keep waiting for the
            // right one.
            for (const std::string& d : {bad, good})
                sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), fromSize);
        }
    });
    const bool done = RunUntilDone(*peer);
    // Joining before close keeps the thread from polling a closed descriptor.
    server.join();
    close(fd);
    ASSERT_TRUE(done);
    ASSERT_EQ(task_.trackerPeers.size(), 2u);
    EXPECT_EQ(task_.answeredInterval, 1800);
    // The offsets checked below: connection id at 0, info hash at 16, peer id at 36, event at 80
    // (2 for started) and the port at 96, high byte first.
    ASSERT_EQ(announce.size(), 98u);
    EXPECT_EQ(announce.substr(0, 8), "CONNID42");
    EXPECT_EQ(announce.substr(16, 20), task_.infoHash);
    EXPECT_EQ(announce.substr(36, 20), task_.peerId);
    EXPECT_EQ(announce.substr(80, 4), std::string("\0\0\0\x02", 4)) << "started";
    EXPECT_EQ(announce.substr(96, 2), std::string("\x1a\xe1", 2)) << "port 6881";
}

TEST_F(TrackerPeerTest, SilentUdpTrackerIsAskedAgainThenGivenUp) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t size = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size);
    TRef<TPeerObject> peer = TPeerFactory::Create(kPeerTracker, &task_);
    TRef<TPeerId> source = MakeSource("tracker://udp://127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    ASSERT_TRUE(peer->ConnectTo(source.get()));
    int sent = 0;
    bool ended = false;
    // Nobody answers; task_.now is raised by one before each of at most 40 ticks, and the peer
    // must end within them.
    for (int i = 0; i < 40 && !ended; ++i) {
        task_.now += 1;
        ended = !peer->OnDownloadTick();
    }
    char buffer[64];
    // Counting happens only after the loop: MSG_DONTWAIT stops at the first empty read, so sent is
    // every request queued on the socket, which must equal kUdpAttempts.
    while (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        ++sent;
    close(fd);
    EXPECT_TRUE(ended);
    EXPECT_EQ(peer->PeerState(), TPeerObject::kPeerTimedOut);
    EXPECT_EQ(sent, TTrackerPeer::kUdpAttempts) << "the connect request, then its repeats";
}

} // namespace
