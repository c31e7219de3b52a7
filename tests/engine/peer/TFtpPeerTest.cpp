// TFtpPeer against a scripted FTP server on loopback: the dialogue byte for byte, and
// the answers of broken or hostile servers, one table. The reply reader is checked on
// its own first, without sockets.
#include "engine/peer/TFtpPeer.h"

#include "engine/net/QProxyInfo.h"
#include "engine/peer/FakePeerTask.h"
#include "engine/peer/TFtpReply.h"
#include "engine/piece/TPiece.h"
#include "support/RandomBytes.h"
#include "support/ScriptedFtpServer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <functional>
#include <string>
#include <vector>

namespace {

using peertest::Drive;
using peertest::FakePeerTask;
using peertest::MakeSource;
using peertest::Outcome;
using testsupport::ScriptedFtpServer;
using testsupport::TempDir;

// Pieces of ten blocks. The expected `rest 163840` below equals this value, which makes a block
// 16384 bytes.
constexpr int32_t kTenBlocks = 10 * kBlockSize;

// ---- the reply reader ----

TEST(FtpReplyTest, ReadsOneReplyAtATime) {
    // `length` is the number of bytes of the buffer that the one parsed reply takes up. The rest
    // belongs to the next reply.
    struct Case {
        const char* what;
        std::string buffer;
        TFtpReply::Status status;
        int code;
        std::string text;
        size_t length;
    };
    using S = TFtpReply::Status;
    // Lengths follow from the bytes. For example, "230-Hello\r\n" (11) + "The server is up\r\n"
    // (18) + "230 ok\r\n" (8) = 37, and the text comes from the first line only.
    const std::vector<Case> cases = {
        {"one line", "220 ready\r\n", S::Complete, 220, "ready", 11},
        {"two-line greeting, both lines there", "220-hello\r\n220 ready\r\n", S::Complete, 220, "hello", 22},
        {"two-line greeting, first line only", "220-hello\r\n", S::Incomplete, 0, "", 0},
        {"a text line that looks like an end", "230-Hello\r\nThe server is up\r\n230 ok\r\n", S::Complete,
         230, "Hello", 37},
        {"the code alone never ends a reply", "226\r\n", S::Incomplete, 0, "", 0},
        {"no line end yet", "150 Opening", S::Incomplete, 0, "", 0},
        {"the next reply stays", "150 Opening\r\n226 Done\r\n", S::Complete, 150, "Opening", 13},
        {"not a reply", "HTTP/1.1 200 OK\r\n", S::Refused, 0, "", 0},
        {"a line past the bound", "220 " + std::string(TFtpReply::kMaxLineBytes, 'x'), S::Refused, 0, "", 0},
        {"a whole line past the bound", "220 " + std::string(TFtpReply::kMaxLineBytes, 'x') + "\r\n",
         S::Refused, 0, "", 0},
    };
    for (const Case& c : cases) {
        TFtpReply reply;
        EXPECT_EQ(reply.Parse(c.buffer), c.status) << c.what;
        // Code, text and length are only checked for complete replies.
        if (c.status != S::Complete)
            continue;
        EXPECT_EQ(reply.Code(), c.code) << c.what;
        EXPECT_EQ(reply.Text(), c.text) << c.what;
        EXPECT_EQ(reply.Length(), c.length) << c.what;
    }

    // Short lines that never end the reply are refused once they span the bound.
    std::string endless = "220-welcome\r\n";
    // Lines are added until the whole reply is longer than kMaxReplyBytes, none of them ending the
    // reply.
    while (endless.size() <= TFtpReply::kMaxReplyBytes)
        endless += "220-still\r\n";
    TFtpReply reply;
    EXPECT_EQ(reply.Parse(endless), S::Refused);
    // Half of the bound, cut mid-line, is still only incomplete, so the refusal depends on size,
    // not on the line structure.
    EXPECT_EQ(reply.Parse(endless.substr(0, TFtpReply::kMaxReplyBytes / 2)), S::Incomplete);
}

TEST(FtpReplyTest, PassiveAddressAndSize) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        uint16_t port;
    };
    // The last two numbers form the port as high * 256 + low, so 19 and 137 give 19 * 256 + 137 =
    // 5001. Spaces after the commas are accepted. A missing parenthesis, a wrong count of numbers,
    // a value over 255 or a non-digit is refused.
    const std::vector<Case> cases = {
        {"Entering Passive Mode (127,0,0,1,19,137).", true, "127.0.0.1", 5001},
        {"=(10, 1, 2, 3, 0, 21)", true, "10.1.2.3", 21},
        {"Entering Passive Mode 127,0,0,1,19,137", false, "", 0},
        {"(127,0,0,1,19,137", false, "", 0},
        {"(127,0,0,1,19)", false, "", 0},
        {"(127,0,0,1,19,137,1)", false, "", 0},
        {"(127,0,0,256,19,137)", false, "", 0},
        {"(127,0,0,1,19,x)", false, "", 0},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        uint16_t port = 0;
        ASSERT_EQ(TFtpReply::ParsePassive(c.text, address, port), c.ok) << c.text;
        if (!c.ok)
            continue;
        // inet_addr gives the address in network byte order, so ParsePassive is expected to return
        // the same order.
        EXPECT_EQ(address, inet_addr(c.host)) << c.text;
        EXPECT_EQ(port, c.port) << c.text;
    }
    int64_t size = 0;
    // 2147483648 is one more than the largest int32 and must fit in the int64 result. A value
    // beyond the int64 range is refused.
    EXPECT_TRUE(TFtpReply::ParseSize("2147483648", size));
    EXPECT_EQ(size, 2147483648);
    EXPECT_FALSE(TFtpReply::ParseSize("12 bytes", size));
    EXPECT_FALSE(TFtpReply::ParseSize("9999999999999999999", size));
}

// ---- against the scripted server ----

// Runs the connection until the download is complete; the tick that delivers the last
// block also ends the connection, having nothing left to do.
bool Completes(TFtpPeer& peer, FakePeerTask& task) {
    // Drive ticks until the condition holds or the connection ends. Both count as completion once
    // every piece is stored.
    const Outcome outcome = Drive(peer, [&] { return task.HasAllPieces(); });
    return task.HasAllPieces() &&
           (outcome == Outcome::Done || peer.PeerState() == TPeerObject::kPeerFinished);
}

class FtpPeerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the global proxy and clears it, so the loopback server is reached directly.
        // TearDown restores it.
        proxy_ = QProxyInfo::Global();
        QProxyInfo::SetGlobal(QProxyInfo{});
    }
    void TearDown() override { QProxyInfo::SetGlobal(proxy_); }

    // `credentials`, when given, must already carry the trailing '@'.
    static std::string Url(uint16_t port, const std::string& credentials = "") {
        return "ftp://" + credentials + "127.0.0.1:" + std::to_string(port) + "/pub/file.bin";
    }

    // A download of data in pieces of kTenBlocks, laid out already, with `present`
    // pieces stored before.
    TRef<TPeerId> Layout(FakePeerTask& task, const std::string& data, uint16_t port,
                         const std::vector<int>& present = {}) {
        const std::vector<uint8_t> bytes(data.begin(), data.end());
        // Commit splits the data into pieces of kTenBlocks. Each index in `present` is preloaded
        // as a single piece.
        EXPECT_TRUE(task.Commit(bytes.size(), kTenBlocks));
        for (int p : present)
            task.Preload(bytes, p, p);
        TRef<TPeerId> source = MakeSource(Url(port), 1);
        // The source is given the file size up front, so no size needs to be learnt from the
        // server.
        source->fileSize = static_cast<int64_t>(data.size());
        task.AddShare(source.get(), 1);
        return source;
    }

    TempDir dir_;

private:
    QProxyInfo proxy_;
};

TEST_F(FtpPeerTest, LogsInAndFetchesTheFileFromTheFirstMissingBlock) {
    const std::string data = testsupport::RandomBytes(3 * kTenBlocks + 1234, 41);
    ScriptedFtpServer::Options o;
    o.content = data;
    o.user = "reader";
    o.password = "p@ss:word";
    // The greeting spans two lines and must be read as one reply before the login starts.
    o.greeting = "220-first line\r\n220 second line\r\n";
    ScriptedFtpServer server(o);
    ASSERT_NE(server.port(), 0);
    FakePeerTask task(dir_.path());
    const std::vector<uint8_t> bytes(data.begin(), data.end());
    ASSERT_TRUE(task.Commit(bytes.size(), kTenBlocks));
    // Piece 0 is already stored, so the first missing block starts at kTenBlocks.
    task.Preload(bytes, 0, 0);
    // The password is percent-encoded in the URL. It must reach the server decoded as "p@ss:word".
    TRef<TPeerId> source = MakeSource(Url(server.port(), "reader:p%40ss%3Aword@"), 1);
    task.AddShare(source.get(), 1);

    TFtpPeer peer(&task);
    ASSERT_TRUE(peer.ConnectTo(source.get()));
    EXPECT_TRUE(Completes(peer, task));
    EXPECT_EQ(task.Content(), data);
    EXPECT_EQ(source->fileSize, static_cast<int64_t>(data.size()));
    // The expected dialogue: change into the directory, binary type, size, passive mode, restart
    // at kTenBlocks = 163840, then retrieve by the full path.
    const std::vector<std::string> expected = {
        "user reader",   "pass p@ss:word", "cwd /pub",    "type i",
        "size file.bin", "pasv",           "rest 163840", "retr /pub/file.bin",
    };
    EXPECT_EQ(server.Commands(), expected);
    // After the download, the connection still reports its link as established and records no
    // failure.
    EXPECT_EQ(peer.LinkState(), TPeerObject::kLinkEstablished);
    EXPECT_TRUE(task.failures.empty());
}

TEST_F(FtpPeerTest, FirstConnectionTellsTheTaskTheSize) {
    // The task is never committed here, so the size has to come from the server's answer to the
    // size command.
    const std::string data = testsupport::RandomBytes(2 * 262144 + 77, 42);
    ScriptedFtpServer::Options o;
    o.content = data;
    ScriptedFtpServer server(o);
    FakePeerTask task(dir_.path());
    TRef<TPeerId> source = MakeSource(Url(server.port()), 1);
    task.AddShare(source.get(), 1);
    TFtpPeer peer(&task);
    ASSERT_TRUE(peer.ConnectTo(source.get()));
    EXPECT_TRUE(Completes(peer, task));
    // The task learns the size and the file name once, from the first connection.
    ASSERT_EQ(task.learnt.size(), 1u);
    EXPECT_EQ(task.learnt[0].first, data.size());
    EXPECT_EQ(task.learnt[0].second, "file.bin");
    EXPECT_EQ(task.Content(), data);
    // A URL without credentials logs in as "anonymous".
    EXPECT_EQ(server.Commands()[0], "user anonymous");
}

TEST_F(FtpPeerTest, WantedBlocksFarAheadStartANewTransferThereNearOnesAreReachedBySkipping) {
    // Pieces of ten blocks; piece 1 is there already. After piece 0 the next wanted
    // block lies ten blocks ahead: a new transfer from there, which then runs on into
    // piece 3.
    const std::string data = testsupport::RandomBytes(4 * kTenBlocks, 43);
    ScriptedFtpServer::Options o;
    o.content = data;
    ScriptedFtpServer server(o);
    FakePeerTask task(dir_.path());
    // Piece 1 is preloaded, so pieces 0, 2 and 3 are wanted.
    TRef<TPeerId> source = Layout(task, data, server.port(), {1});
    TFtpPeer peer(&task);
    ASSERT_TRUE(peer.ConnectTo(source.get()));
    EXPECT_TRUE(Completes(peer, task));
    EXPECT_EQ(task.Content(), data);
    std::vector<std::string> restarts;
    for (const std::string& c : server.Commands())
        if (c.rfind("rest ", 0) == 0)
            restarts.push_back(c);
    // Exactly two restarts: at 0, and at 2 * kTenBlocks = 327680, where piece 2 begins.
    EXPECT_EQ(restarts, (std::vector<std::string>{"rest 0", "rest " + std::to_string(2 * kTenBlocks)}));
}

TEST_F(FtpPeerTest, WholeBodyFetchTakesTheFileIntoTheSourcesBody) {
    const std::string data = testsupport::RandomBytes(70000, 44);
    ScriptedFtpServer::Options o;
    o.content = data;
    ScriptedFtpServer server(o);
    FakePeerTask task(dir_.path());
    // No Layout here. A whole-body source needs no committed pieces.
    TRef<TPeerId> source = MakeSource(Url(server.port()));
    source->wholeBody = true;
    TFtpPeer peer(&task);
    ASSERT_TRUE(peer.ConnectTo(source.get()));
    // The connection ends by itself when the body is complete, so Drive reports Ended even though
    // its condition holds at the same time.
    EXPECT_EQ(Drive(peer, [&] { return source->done; }), Outcome::Ended);
    EXPECT_TRUE(source->done);
    EXPECT_EQ(source->body, data);
    EXPECT_EQ(peer.PeerState(), TPeerObject::kPeerFinished);
}

TEST_F(FtpPeerTest, RefusalsEndTheConnectionAndTellTheSourceWhatTheyMean) {
    const std::string data = testsupport::RandomBytes(kTenBlocks, 46);
    struct Case {
        const char* what;
        std::string greeting;
        std::string credentials;
        std::string path;
        // `failures`, `retry` and `backoff` are what the task is told. The last two are only
        // checked when a failure is expected.
        int limitAfter; // the source's connection limit, from 3
        int failures;   // reported to the task
        bool retry;
        int backoff;
    };
    // A 421 greeting lowers the source's limit by one without reporting a failure. A wrong
    // password is reported with a retry after 60 seconds. A missing file is reported with no
    // retry.
    const std::vector<Case> cases = {
        {"too many connections: one fewer next time", "421 Too many connections.\r\n", "", "/pub/file.bin", 2,
         0, false, 0},
        {"a wrong password: tried again later", "220 ready\r\n", "reader:wrong@", "/pub/file.bin", 3, 1, true,
         60},
        {"no such file: not tried again", "220 ready\r\n", "reader:right@", "/pub/other.bin", 3, 1, false, 0},
    };
    for (const Case& c : cases) {
        ScriptedFtpServer::Options o;
        o.content = data;
        o.greeting = c.greeting;
        o.user = "reader";
        o.password = "right";
        ScriptedFtpServer server(o);
        TempDir dir;
        FakePeerTask task(dir.path());
        TRef<TPeerId> source =
            MakeSource("ftp://" + c.credentials + "127.0.0.1:" + std::to_string(server.port()) + c.path, 3);
        TFtpPeer peer(&task);
        ASSERT_TRUE(peer.ConnectTo(source.get())) << c.what;
        // Every case must end the connection within 5000 ms.
        EXPECT_EQ(Drive(
                      peer, [] { return false; }, 5000),
                  Outcome::Ended)
            << c.what;
        EXPECT_EQ(source->connectionLimit, c.limitAfter) << c.what;
        ASSERT_EQ(static_cast<int>(task.failures.size()), c.failures) << c.what;
        if (c.failures > 0) {
            EXPECT_EQ(task.failures[0].retry, c.retry) << c.what;
            EXPECT_EQ(task.failures[0].backoff, c.backoff) << c.what;
        }
    }
    // The limit does not fall below two.
    ScriptedFtpServer::Options o;
    o.greeting = "421 Too many connections.\r\n";
    ScriptedFtpServer server(o);
    FakePeerTask task(dir_.path());
    TRef<TPeerId> source = MakeSource(Url(server.port()), 2);
    TFtpPeer peer(&task);
    ASSERT_TRUE(peer.ConnectTo(source.get()));
    EXPECT_EQ(Drive(
                  peer, [] { return false; }, 5000),
              Outcome::Ended);
    // The limit stays at 2 and does not drop to 1.
    EXPECT_EQ(source->connectionLimit, 2);
}

// ---- hostile and broken servers ----

struct HostileCase {
    const char* name;
    // Edits the server's options before the server is built.
    std::function<void(ScriptedFtpServer::Options&)> configure;
    // Selects a whole-body source instead of a laid-out download with piece 1 preloaded.
    bool wholeBody;
    // Gets the connection to where the case is shown; the server and the peer are there.
    std::function<void(ScriptedFtpServer&, TFtpPeer&, FakePeerTask&)> run;
};

TEST_F(FtpPeerTest, HostileServersCannotMisdirectOrFloodTheConnection) {
    const std::string data = testsupport::RandomBytes(2 * kTenBlocks + 500, 45);
    // Runs ticks until the connection ends; true when it did.
    const auto ends = [](TFtpPeer& peer) {
        return Drive(
                   peer, [] { return false; }, 5000) == Outcome::Ended;
    };
    // Ticks for a while with nothing expected to happen; true when the connection is
    // still there.
    const auto stays = [](TFtpPeer& peer) {
        return Drive(
                   peer, [] { return false; }, 300) == Outcome::OutOfTime;
    };
    // A connection that is stuck but quiet must stay up, then time out on the task clock: 31
    // seconds later, one tick ends it as timed out, with a retry after 15 seconds.
    const auto timesOut = [&](TFtpPeer& peer, FakePeerTask& task) {
        EXPECT_TRUE(stays(peer));
        task.now += 31;
        EXPECT_FALSE(peer.OnDownloadTick());
        EXPECT_EQ(peer.PeerState(), TPeerObject::kPeerTimedOut);
        ASSERT_EQ(task.failures.size(), 1u);
        EXPECT_TRUE(task.failures[0].retry);
        EXPECT_EQ(task.failures[0].backoff, 15);
    };
    // A reply that breaks the reader's bounds ends the connection with a 60-second backoff. The
    // receive buffer must hold no more than kMaxReplyBytes plus one default receive chunk.
    const auto refused = [&](TFtpPeer& peer, FakePeerTask& task) {
        EXPECT_TRUE(ends(peer));
        ASSERT_EQ(task.failures.size(), 1u);
        EXPECT_EQ(task.failures[0].backoff, 60);
        EXPECT_LE(peer.Socket()->ReceiveLength(), TFtpReply::kMaxReplyBytes + QSocket::kDefaultReceiveChunk);
    };

    const std::vector<HostileCase> cases = {
        {"PassiveReplyNamingAnotherHost", [](auto& o) { o.passiveHost = "127,0,0,2"; }, false,
         [&](ScriptedFtpServer& server, TFtpPeer& peer, FakePeerTask& task) {
             EXPECT_TRUE(Completes(peer, task));
             EXPECT_EQ(task.Content(), data);
             EXPECT_GE(server.DataConnections(), 1);
             EXPECT_EQ(server.DecoyConnections(), 0);
             // The decoy check only counts if the decoy could listen. Otherwise the case fails
             // outright.
             if (!server.HasDecoy())
                 ADD_FAILURE() << "127.0.0.2 cannot be listened on here";
         }},
        {"PassiveReplyWithoutParentheses",
         [](auto& o) { o.passiveReply = "227 Entering Passive Mode 127,0,0,1,4,1\r\n"; }, false,
         [&](ScriptedFtpServer& server, TFtpPeer& peer, FakePeerTask&) {
             EXPECT_TRUE(ends(peer));
             EXPECT_EQ(server.DataConnections(), 0);
         }},
        {"PassiveReplyWithFiveNumbers",
         [](auto& o) { o.passiveReply = "227 Entering Passive Mode (127,0,0,1,4).\r\n"; }, false,
         [&](ScriptedFtpServer& server, TFtpPeer& peer, FakePeerTask&) {
             EXPECT_TRUE(ends(peer));
             EXPECT_EQ(server.DataConnections(), 0);
         }},
        {"RestartAcceptedWhenNothingIsWantedAnyMore", [](auto& o) { o.holdRestart = true; }, false,
         [&](ScriptedFtpServer& server, TFtpPeer& peer, FakePeerTask& task) {
             // Drives until the restart command is waiting for its reply, which the server holds
             // back.
             ASSERT_EQ(Drive(peer,
                             [&] {
                                 return peer.CurrentStep() == TFtpPeer::kStepRestart &&
                                        peer.CurrentPhase() == TFtpPeer::kPhaseWaiting;
                             }),
                       Outcome::Done);
             // Releasing the range leaves nothing to fetch before the restart is answered.
             peer.ReleaseRange();
             ASSERT_TRUE(peer.Requests().empty());
             // Once the restart is answered, nothing is wanted. The connection must then sit idle
             // until it times out, never sending retr.
             server.ReleaseRestart();
             timesOut(peer, task);
             for (const std::string& c : server.Commands())
                 EXPECT_NE(c.rfind("retr", 0), 0u) << "retrieved with nothing wanted";
         }},
        {"TransferEndOfTheCodeAlone",
         [](auto& o) {
             // A bare code with no text never completes a reply, as the reply reader test shows,
             // so the transfer-end step never finishes.
             o.transferEnd = "226\r\n";
             o.transferAborted = "226\r\n";
         },
         false,
         [&](ScriptedFtpServer&, TFtpPeer& peer, FakePeerTask& task) {
             // Piece 1 is present: after piece 0 the wanted blocks lie ten blocks ahead
             // and the transfer is dropped; its end is never told.
             ASSERT_EQ(Drive(peer, [&] { return peer.CurrentStep() == TFtpPeer::kStepTransferEnd; }),
                       Outcome::Done);
             // The step waiting on that reply stays until the 31-second clock step ends it.
             timesOut(peer, task);
         }},
        {"EndlessMultiLineReply", [](auto& o) { o.endlessGreeting = true; }, false,
         [&](ScriptedFtpServer&, TFtpPeer& peer, FakePeerTask& task) { refused(peer, task); }},
        {"OversizedLine", [](auto& o) { o.greeting = "220 " + std::string(200000, 'x'); }, false,
         [&](ScriptedFtpServer&, TFtpPeer& peer, FakePeerTask& task) { refused(peer, task); }},
        {"DataPastTheFilesEnd", [](auto& o) { o.extraData = std::string(100000, 'Z'); }, true,
         [&](ScriptedFtpServer&, TFtpPeer& peer, FakePeerTask&) {
             // Runs until the source reports its body done. The shared checks after run() verify
             // the result.
             Drive(peer, [&] { return peer.Source() && peer.Source()->done; });
         }},
    };

    // Each case gets its own server, directory, task and peer.
    for (const HostileCase& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedFtpServer::Options o;
        o.content = data;
        // The case's edits go in before the server is constructed, since they are taken from the
        // options at that point.
        c.configure(o);
        ScriptedFtpServer server(o);
        ASSERT_NE(server.port(), 0);
        TempDir dir;
        FakePeerTask task(dir.path());
        TRef<TPeerId> source;
        if (c.wholeBody) {
            source = MakeSource(Url(server.port()));
            source->wholeBody = true;
        } else {
            // Piece 1 is preloaded, so the wanted blocks after piece 0 lie ten blocks ahead.
            source = Layout(task, data, server.port(), {1});
        }
        TFtpPeer peer(&task);
        ASSERT_TRUE(peer.ConnectTo(source.get()));
        c.run(server, peer, task);
        // Checks that apply to every whole-body case, after its own run.
        if (c.wholeBody) {
            EXPECT_TRUE(source->done);
            EXPECT_EQ(source->body, data);
        }
    }
}

} // namespace
