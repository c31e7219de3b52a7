// TBTPeer against a scripted remote side on loopback: the exact bytes it greets and asks
// with, a whole download from an honest remote, serving blocks, and a table of hostile
// remotes, each of which must end (or not end) the connection as it should while nothing
// wrong reaches the piece map.
#include "engine/peer/TBTPeer.h"

#include "engine/core/EngineSettings.h"
#include "engine/net/QSocket.h"
#include "engine/peer/FakeBTTask.h"
#include "engine/peer/TPeerFactory.h"
#include "engine/piece/TPiece.h"
#include "engine/piece/TPieceRanges.h"
#include "engine/piece/TRangeClient.h"
#include "support/RandomBytes.h"
#include "support/ScriptedBTPeer.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using peertest::FakeBTTask;
using peertest::MakeSource;
using testsupport::ScriptedBTPeer;
using testsupport::TempDir;

constexpr int32_t kPieceLength = 2 * kBlockSize;
constexpr uint32_t kPieces = 8;
constexpr uint64_t kSize = 7 * kPieceLength + 10000; // a short last piece
const std::string kRemoteId = "-XX0001-remote-peer!";

// Reads four bytes at `at` as a big-endian unsigned 32-bit number, the form of every length, index
// and offset on the wire. Each byte goes through uint8_t first, so a byte of 0x80 or more is not
// sign-extended into the high bits.
uint32_t U32At(const std::string& s, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3]));
}

// One length-prefixed message split off the wire: `id` is its first byte, and `payload` is
// everything after that byte. The -1 default is never produced by Messages.
struct WireMessage {
    int id = -1;
    std::string payload;
};

// Splits what the connection under test sent after its 68-byte handshake.
std::vector<WireMessage> Messages(const std::string& received) {
    // Each message is a 4-byte big-endian length n, followed by n bytes whose first byte is the
    // id. For example, a request of 13 bytes in total takes 4 + 13 bytes and leaves a 12-byte
    // payload.
    std::vector<WireMessage> out;
    // The first 68 bytes are the handshake, which is not length-prefixed, so parsing starts past
    // it.
    size_t at = TBTWire::kHandshakeLength;
    while (at + 4 <= received.size()) {
        const uint32_t n = U32At(received, at);
        // A message whose body has not fully arrived stops the split. A later call sees it once
        // the rest is there.
        if (at + 4 + n > received.size())
            break;
        // A zero length is a keep-alive with no id, so it is skipped rather than recorded.
        if (n > 0)
            out.push_back({static_cast<uint8_t>(received[at + 4]), received.substr(at + 5, n - 1)});
        at += 4 + n;
    }
    return out;
}

std::string FullBitfield() {
    // With 8 pieces, the bitfield is exactly one byte with all bits set. A task with another piece
    // count would need a different length.
    return std::string(1, '\xff'); // 8 pieces, no spare bits
}

class BTPeerTest : public ::testing::Test {
protected:
    // Done means the condition held, Ended means a tick of the connection returned false, and
    // OutOfTime means neither happened before the deadline.
    enum class Outcome { Done, Ended, OutOfTime };

    void SetUp() override {
        // P2P is switched on before the factory is asked for a BitTorrent peer.
        EngineSettings::SetP2PEnabled(true);
        // Seed 3 makes the content the same on every run, so a failing byte can be reproduced.
        data_ = testsupport::RandomByteVector(kSize, 3);
        // Commit lays out 8 pieces of kPieceLength, the last one 10000 bytes, over data_, which
        // must outlive the task.
        ASSERT_TRUE(task_.Commit(kSize, kPieceLength, &data_));
        peer_ = TPeerFactory::Create(kPeerBitTorrent, &task_);
        ASSERT_TRUE(peer_);
        // The downcast gives access to the BitTorrent-specific state that the TPeerObject
        // interface does not expose.
        bt_ = dynamic_cast<TBTPeer*>(peer_.get());
        ASSERT_NE(bt_, nullptr);
    }
    // Only the disguise setting is reset here. P2P stays enabled for the next test.
    void TearDown() override { EngineSettings::SetHttpDisguise(false); }

    // Dials the remote and reads the greeting; true when the 68 bytes arrived.
    bool Dial() {
        // The remote listens on an ephemeral loopback port, so the URL is built from whatever port
        // it got.
        source_ = MakeSource("btnode://127.0.0.1:" + std::to_string(remote_.port()));
        if (!peer_->ConnectTo(source_.get()) || !remote_.Accept())
            return false;
        // Ticks until the whole 68-byte greeting has reached the remote. Only then can a test
        // compare it byte for byte.
        return Run([&] { return remote_.Received().size() >= TBTWire::kHandshakeLength; }) == Outcome::Done;
    }
    // Dials, answers the handshake and lets the connection reach its message phase.
    bool Establish(const std::string& after = std::string()) {
        if (!Dial())
            return false;
        // Any messages in `after` travel in the same send as the handshake, so the connection may
        // parse them in the same tick that completes the handshake.
        remote_.Send(ScriptedBTPeer::Handshake(task_.infoHash, kRemoteId) + after);
        // Waits on handshakeDone rather than on bytes, because the handshake has no reply message
        // of its own to watch for.
        return Run([&] { return bt_->BTState().handshakeDone; }) == Outcome::Done;
    }
    // Download ticks, the remote pumped and served between them, until done holds.
    Outcome Run(const std::function<bool()>& done, int milliseconds = 5000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (std::chrono::steady_clock::now() < end) {
            // A false from either tick means the connection has ended. The upload tick runs too,
            // so requests from the remote are answered within Run.
            if (!peer_->OnDownloadTick() || !peer_->OnUploadTick())
                return Outcome::Ended;
            task_.served = false;
            // Pump moves bytes between the remote and its socket. Without it, Received would not
            // grow between ticks.
            remote_.Pump();
            if (serve_)
                Serve();
            if (done())
                return Outcome::Done;
            // A 1 ms sleep gives the loopback sockets time to deliver between ticks. A 5000 ms
            // limit therefore allows at most about 5000 rounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return Outcome::OutOfTime;
    }
    // Answers every request not answered yet, with the true bytes unless corrupt.
    void Serve() {
        const std::vector<WireMessage> all = Messages(remote_.Received());
        // answered_ counts the messages already looked at, so each request is answered once even
        // though Messages re-parses everything received so far.
        for (size_t i = answered_; i < all.size(); ++i) {
            const WireMessage& m = all[i];
            // Only requests with the standard 12-byte payload are answered. Others are skipped but
            // still counted through answered_.
            if (m.id != TBTWire::kRequest || m.payload.size() != 12)
                continue;
            const uint32_t index = U32At(m.payload, 0), begin = U32At(m.payload, 4),
                           length = U32At(m.payload, 8);
            // The offset into the content is index * kPieceLength + begin. For example, piece 3 at
            // begin kBlockSize reads from 3 * 2 * kBlockSize + kBlockSize. The request is trusted
            // to stay inside data_.
            std::string bytes(reinterpret_cast<const char*>(data_.data()) + index * kPieceLength + begin,
                              length);
            if (corrupt_)
                bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
            remote_.Send(ScriptedBTPeer::Piece(index, begin, bytes));
        }
        answered_ = all.size();
    }

    TempDir dir_;
    // The fake task keeps its files under dir_, so dir_ must be declared, and therefore
    // constructed, before task_.
    FakeBTTask task_{dir_.path()};
    std::vector<uint8_t> data_;
    // peer_ owns the connection. bt_ is a non-owning view of the same object.
    TRef<TPeerObject> peer_;
    TBTPeer* bt_ = nullptr;
    TRef<TPeerId> source_;
    ScriptedBTPeer remote_;
    // serve_ makes Run answer requests after every pump, and corrupt_ makes those answers fail
    // their hash check.
    bool serve_ = false;
    bool corrupt_ = false;
    // The index of the first received message that Serve has not yet examined.
    size_t answered_ = 0;
};

TEST_F(BTPeerTest, GreetsAsksAndDownloadsEveryByteFromAnHonestSeed) {
    ASSERT_TRUE(Dial());
    // Comparing the whole received stream to the task's handshake proves that nothing was sent in
    // front of it.
    EXPECT_EQ(remote_.Received(), task_.handshake) << "no preamble to a peer of another kind";

    remote_.Send(ScriptedBTPeer::Handshake(task_.infoHash, kRemoteId) +
                 ScriptedBTPeer::Message(TBTWire::kBitfield, FullBitfield()));
    // Waits for two messages after the greeting, so both the interested and the unchoke messages
    // can be checked in order.
    ASSERT_EQ(Run([&] { return Messages(remote_.Received()).size() >= 2; }), Outcome::Done);
    std::vector<WireMessage> sent = Messages(remote_.Received());
    // Nothing to offer yet: no bitfield, just interested and unchoke.
    EXPECT_EQ(sent[0].id, TBTWire::kInterested);
    EXPECT_EQ(sent[1].id, TBTWire::kUnchoke);
    // The one-byte all-ones bitfield marks all 8 pieces, so the remote counts as a seed.
    EXPECT_EQ(bt_->RemotePieceCount(), 8);
    EXPECT_TRUE(bt_->IsSeed());

    // Requests only start once the remote unchokes. serve_ is set right after, so every request
    // from then on is answered.
    remote_.Send(ScriptedBTPeer::Message(TBTWire::kUnchoke));
    serve_ = true;
    ASSERT_EQ(Run([&] { return task_.HasAllPieces(); }), Outcome::Done);
    // The task's stored content must equal every byte of the random source, the short last piece
    // included.
    EXPECT_EQ(task_.Content(), std::string(data_.begin(), data_.end()));
    for (const WireMessage& m : Messages(remote_.Received()))
        if (m.id == TBTWire::kRequest) {
            ASSERT_EQ(m.payload.size(), 12u);
            const uint32_t index = U32At(m.payload, 0), begin = U32At(m.payload, 4),
                           length = U32At(m.payload, 8);
            EXPECT_LT(index, kPieces);
            EXPECT_EQ(begin % kBlockSize, 0u);
            // Piece 7 holds only 10000 bytes, less than one block, so its only request is at begin
            // 0 for 10000. Every other request is a whole block.
            EXPECT_EQ(length,
                      index == kPieces - 1 && begin == 0 ? 10000u : static_cast<uint32_t>(kBlockSize));
        }
    // The payload counter must equal the file size exactly, 7 * kPieceLength + 10000. Duplicated
    // blocks would push it higher.
    EXPECT_EQ(task_.payload, kSize);
}

TEST_F(BTPeerTest, ServesRequestedBlocksOnceTheTaskHasThem) {
    // With all 8 pieces preloaded, the first thing the connection announces is a full bitfield.
    task_.Preload(data_, 0, kPieces - 1);
    ASSERT_TRUE(Establish());
    // Three messages are awaited: the bitfield checked below, then the messages that follow it.
    ASSERT_EQ(Run([&] { return Messages(remote_.Received()).size() >= 3; }), Outcome::Done);
    const std::vector<WireMessage> greeting = Messages(remote_.Received());
    EXPECT_EQ(greeting[0].id, TBTWire::kBitfield);
    EXPECT_EQ(greeting[0].payload, FullBitfield());

    // Four messages arrive together: two requests to serve, one for piece 5, and a cancel that
    // matches it exactly. The cancel must remove the piece 5 request before it is answered.
    remote_.Send(ScriptedBTPeer::Request(TBTWire::kRequest, 3, kBlockSize, kBlockSize) +
                 ScriptedBTPeer::Request(TBTWire::kRequest, 7, 0, 10000) +
                 ScriptedBTPeer::Request(TBTWire::kRequest, 5, 0, kBlockSize) +
                 ScriptedBTPeer::Request(TBTWire::kCancel, 5, 0, kBlockSize));
    // The upload counter reaches kBlockSize + 10000 from the two requests that were not cancelled.
    ASSERT_EQ(Run([&] { return task_.uploaded >= kBlockSize + 10000; }), Outcome::Done);
    // A further 100 ms lets any wrongly kept piece 5 answer arrive before the count below.
    Run([] { return false; }, 100);
    std::vector<std::string> pieces;
    for (const WireMessage& m : Messages(remote_.Received()))
        if (m.id == TBTWire::kPiece)
            pieces.push_back(m.payload);
    ASSERT_EQ(pieces.size(), 2u) << "the cancelled request is not served";
    const std::string all(data_.begin(), data_.end());
    // A piece payload is the index, then begin, then the block. This one is the second block of
    // piece 3.
    EXPECT_EQ(pieces[0], ScriptedBTPeer::U32(3) + ScriptedBTPeer::U32(kBlockSize) +
                             all.substr(3 * kPieceLength + kBlockSize, kBlockSize));
    EXPECT_EQ(pieces[1],
              ScriptedBTPeer::U32(7) + ScriptedBTPeer::U32(0) + all.substr(7 * kPieceLength, 10000));

    // Choked, it serves nothing and forgets what was asked.
    bt_->Choke();
    remote_.Send(ScriptedBTPeer::Request(TBTWire::kRequest, 1, 0, kBlockSize));
    Run([] { return false; }, 100);
    // The queued-upload list stays empty, so the request for piece 1 was dropped, not held for
    // later.
    EXPECT_TRUE(bt_->Uploads().empty());
    EXPECT_EQ(task_.uploaded, static_cast<uint64_t>(kBlockSize + 10000));
}

// Each remote misbehaves in one way after a normal handshake. `ends` says whether the
// connection must end; in no case may a byte reach the piece map.
TEST_F(BTPeerTest, HostileRemotesEndAsTheyShouldAndWriteNothing) {
    // `what` names the case in the trace, `bytes` follows the handshake on the wire, and `ends` is
    // the expected result.
    struct Case {
        const char* what;
        std::string bytes;
        bool ends;
    };
    // Messages that are out of range or bounds, or not requested, end the connection.
    // Size-mismatched have or request messages and an unknown id are expected to leave it open.
    const std::vector<Case> cases = {
        {"have beyond the last piece", ScriptedBTPeer::Have(kPieces), true},
        {"have far out of range", ScriptedBTPeer::Have(0xffffffffu), true},
        {"have of the wrong size", ScriptedBTPeer::Message(TBTWire::kHave, "abc"), false},
        {"short bitfield", ScriptedBTPeer::Message(TBTWire::kBitfield, ""), true},
        {"long bitfield", ScriptedBTPeer::Message(TBTWire::kBitfield, "\xff\xff"), true},
        {"length 524289", ScriptedBTPeer::U32(524289) + std::string(1, '\x07'), true},
        {"request beyond the last piece", ScriptedBTPeer::Request(TBTWire::kRequest, kPieces, 0, 16384),
         true},
        {"request past the piece's end", ScriptedBTPeer::Request(TBTWire::kRequest, 7, 0, 16384), true},
        {"request longer than a block", ScriptedBTPeer::Request(TBTWire::kRequest, 0, 0, 16385), true},
        {"request of length 0", ScriptedBTPeer::Request(TBTWire::kRequest, 0, 0, 0), true},
        {"request of the wrong size", ScriptedBTPeer::Message(TBTWire::kRequest, "12345678"), false},
        {"piece beyond the last piece", ScriptedBTPeer::Piece(kPieces, 0, std::string(100, 'x')), true},
        {"piece off a block boundary", ScriptedBTPeer::Piece(0, 100, std::string(100, 'x')), true},
        {"piece past the piece's end", ScriptedBTPeer::Piece(7, 0, std::string(10001, 'x')), true},
        {"piece of 131073 bytes", ScriptedBTPeer::Piece(0, 0, std::string(131073, 'x')), true},
        {"unrequested block", ScriptedBTPeer::Piece(0, 0, std::string(kBlockSize, 'x')), true},
        {"unknown message id", ScriptedBTPeer::Message(20, "extension"), false},
    };
    // Every case gets its own directory, task, peer and remote, so one case's state cannot leak
    // into the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        FakeBTTask task(dir.path());
        ASSERT_TRUE(task.Commit(kSize, kPieceLength, &data_));
        TRef<TPeerObject> peer = TPeerFactory::Create(kPeerBitTorrent, &task);
        ScriptedBTPeer remote;
        TRef<TPeerId> source = MakeSource("btnode://127.0.0.1:" + std::to_string(remote.port()));
        ASSERT_TRUE(peer->ConnectTo(source.get()));
        ASSERT_TRUE(remote.Accept());
        remote.Send(ScriptedBTPeer::Handshake(task.infoHash, kRemoteId) + c.bytes);
        bool ended = false;
        // Up to 300 ticks of about 1 ms. A case that should not end runs through all of them,
        // which gives the bad message time to be read.
        for (int i = 0; i < 300 && !ended; ++i) {
            ended = !peer->OnDownloadTick();
            remote.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ended, c.ends);
        // Neither a write nor a counted payload byte is allowed, whether the connection ended or
        // not.
        EXPECT_EQ(task.writes, 0);
        EXPECT_EQ(task.payload, 0u);
    }
}

TEST_F(BTPeerTest, BitfieldWithSpareBitsSetEndsTheConnection) {
    TempDir dir;
    FakeBTTask task(dir.path());
    // 6 pieces fit in one bitfield byte, with the two lowest bits unused.
    ASSERT_TRUE(task.Commit(6 * kPieceLength, kPieceLength, nullptr)); // 6 pieces: two spare bits
    for (const auto& [bits, ends] :
         std::vector<std::pair<std::string, bool>>{{"\xfc", false}, {"\xfd", true}}) {
        SCOPED_TRACE(static_cast<int>(static_cast<uint8_t>(bits[0])));
        // Each bitfield gets its own peer and remote against the same committed task.
        TRef<TPeerObject> peer = TPeerFactory::Create(kPeerBitTorrent, &task);
        ScriptedBTPeer remote;
        TRef<TPeerId> source = MakeSource("btnode://127.0.0.1:" + std::to_string(remote.port()));
        ASSERT_TRUE(peer->ConnectTo(source.get()));
        ASSERT_TRUE(remote.Accept());
        remote.Send(ScriptedBTPeer::Handshake(task.infoHash, kRemoteId) +
                    ScriptedBTPeer::Message(TBTWire::kBitfield, bits));
        bool ended = false;
        // Up to 200 ticks. This remote is never pumped, because the case only needs what was sent
        // once.
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = !peer->OnDownloadTick();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        EXPECT_EQ(ended, ends);
        if (!ends) {
            // When the bitfield is accepted, all six piece bits count and the spare bits add
            // nothing.
            EXPECT_EQ(peer->RemotePieceCount(), 6);
        }
    }
}

TEST_F(BTPeerTest, WrongHashDataEndsTheConnectionAndASecondOffenceBansTheSource) {
    corrupt_ = true;
    serve_ = true;
    // The bitfield and unchoke ride with the handshake, so requests follow at once and Run serves
    // them corrupted.
    ASSERT_TRUE(Establish(ScriptedBTPeer::Message(TBTWire::kBitfield, FullBitfield()) +
                          ScriptedBTPeer::Message(TBTWire::kUnchoke)));
    // The piece that fails its hash ends the connection, so Run returns Ended instead of timing
    // out.
    EXPECT_EQ(Run([] { return false; }), Outcome::Ended);
    EXPECT_EQ(task_.PieceMap()->PiecesDone(), 0);
    // The first offence is recorded on the source as a corrupt run of 1. The ban list stays empty,
    // and the bad bytes count as wasted.
    EXPECT_EQ(source_->corruptRun, 1);
    EXPECT_TRUE(task_.banned.empty());
    EXPECT_GT(task_.wasted, 0u);

    // The same source again: banned.
    ScriptedBTPeer again;
    // The same TPeerId object is reused with a new port, so its corruptRun of 1 carries into this
    // connection.
    source_->url.port = again.port();
    ASSERT_TRUE(peer_->ConnectTo(source_.get()));
    ASSERT_TRUE(again.Accept());
    again.Send(ScriptedBTPeer::Handshake(task_.infoHash, kRemoteId) +
               ScriptedBTPeer::Message(TBTWire::kBitfield, FullBitfield()) +
               ScriptedBTPeer::Message(TBTWire::kUnchoke));
    bool ended = false;
    size_t answered = 0;
    // Up to 3000 ticks of about 1 ms. Every request is answered with bytes of 'z', which cannot
    // match the piece's hash.
    for (int i = 0; i < 3000 && !ended; ++i) {
        ended = !peer_->OnDownloadTick();
        again.Pump();
        const std::vector<WireMessage> all = Messages(again.Received());
        // answered works as in Serve: each received message is examined once and only requests are
        // answered.
        for (; answered < all.size(); ++answered)
            if (all[answered].id == TBTWire::kRequest) {
                const uint32_t index = U32At(all[answered].payload, 0),
                               begin = U32At(all[answered].payload, 4),
                               length = U32At(all[answered].payload, 8);
                again.Send(ScriptedBTPeer::Piece(index, begin, std::string(length, 'z')));
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ended);
    // The second failed piece puts this exact source on the task's ban list, compared by pointer.
    ASSERT_EQ(task_.banned.size(), 1u);
    EXPECT_EQ(task_.banned[0].get(), source_.get());
}

TEST_F(BTPeerTest, RequestFloodIsBoundedPerConnection) {
    task_.Preload(data_, 0, kPieces - 1);
    // A send allowance of zero lets requests queue but never drains the queue.
    task_.sendAllowance = 0; // nothing is sent, so the queue only grows
    ASSERT_TRUE(Establish());
    std::string flood;
    // 4000 valid requests: index i % 7 keeps to the full pieces 0 to 6, begin alternates between 0
    // and kBlockSize every seven requests, and length grows by one every fourteen. For example, i
    // = 0, 7 and 14 give (0, 0, 1), (0, kBlockSize, 1) and (0, 0, 2).
    for (uint32_t i = 0; i < 4000; ++i)
        flood += ScriptedBTPeer::Request(TBTWire::kRequest, i % 7, (i / 7 % 2) * kBlockSize,
                                         1 + i / 14 % kBlockSize);
    remote_.Send(flood);
    // Every request is valid, so 300 ms must pass without the connection ending.
    EXPECT_EQ(Run([] { return false; }, 300), Outcome::OutOfTime) << "a flood is not a reason to drop";
    // The queue stops at kMaxUploads, however many more requests arrive.
    EXPECT_EQ(bt_->Uploads().size(), TBTPeer::kMaxUploads);
}

TEST_F(BTPeerTest, SilentAndChokingRemotesAreUselessOnTheEngineClock) {
    ASSERT_TRUE(Establish(ScriptedBTPeer::Message(TBTWire::kBitfield, FullBitfield())));
    // Ticks for 50 ms so the bitfield is read while the remote stays silent and keeps the
    // connection choked.
    Run([] { return false; }, 50);
    // At first the connection is young, so even a choking remote is not yet a reason to close it.
    EXPECT_FALSE(peer_->ShouldClose(true));
    // The clock is the task's own, not the wall clock, so moving task_.now is enough to make the
    // time limit pass.
    task_.now += TBTPeer::kUselessAfterSeconds + 1; // choked all along, nothing received
    EXPECT_TRUE(peer_->IsUseless());
    EXPECT_TRUE(peer_->ShouldClose(true));
    // A keep-alive went out, and silence beyond the limit ends the connection.
    remote_.ClearReceived();
    // Moving on by kSilenceSeconds more makes the next download tick fail without any wall-clock
    // wait.
    task_.now += TBTPeer::kSilenceSeconds;
    EXPECT_FALSE(peer_->OnDownloadTick());
    // The ended connection wrote nothing to the task's storage.
    EXPECT_EQ(task_.writes, 0);
}

TEST_F(BTPeerTest, NoHandshakeWithinTheLimitEndsTheConnection) {
    ASSERT_TRUE(Dial());
    // 50 ms with no handshake from the remote is well inside the limit, so the connection stays.
    EXPECT_EQ(Run([] { return false; }, 50), Outcome::OutOfTime);
    // One second past kHandshakeSeconds on the task clock makes the next ticks end the connection.
    task_.now += TBTPeer::kHandshakeSeconds + 1;
    EXPECT_EQ(Run([] { return false; }, 200), Outcome::Ended);
}

TEST_F(BTPeerTest, RefusesAWrongTorrentAndItsOwnPeerId) {
    // The loop sends one 20-byte peer id, which the connection must refuse.
    for (const std::string& id : {std::string(20, 'L')}) {
        ASSERT_TRUE(Dial());
        remote_.Send(ScriptedBTPeer::Handshake(task_.infoHash, id));
        EXPECT_EQ(Run([] { return false; }, 300), Outcome::Ended) << "our own peer id";
    }
    // A second remote on its own port checks the other refusal, a handshake carrying an info hash
    // that differs from the task's.
    ScriptedBTPeer other;
    TRef<TPeerId> source = MakeSource("btnode://127.0.0.1:" + std::to_string(other.port()));
    ASSERT_TRUE(peer_->ConnectTo(source.get()));
    ASSERT_TRUE(other.Accept());
    other.Send(ScriptedBTPeer::Handshake(std::string(20, '\x08'), kRemoteId));
    bool ended = false;
    // Up to 300 ticks until the connection ends. This remote is never pumped, because only the
    // handshake already sent matters.
    for (int i = 0; i < 300 && !ended; ++i) {
        ended = !peer_->OnDownloadTick();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(ended) << "another torrent's info hash";
}

TEST_F(BTPeerTest, DisguiseIsOfferedOnlyToEnginesOfOurKindAndUnderstoodFromThem) {
    // Switched on here and switched off again in TearDown.
    EngineSettings::SetHttpDisguise(true);
    TRef<TPeerId> standard = MakeSource("btnode://127.0.0.1:1");
    // A source with no peer id is never offered the disguise.
    EXPECT_FALSE(TBTPeer::OffersDisguise(*standard, true));
    TRef<TPeerId> ours = MakeSource("btnode://127.0.0.1:1");
    const std::array<uint8_t, 20> id = TBTPeer::MakePeerId("task text");
    // MakePeerId gives the same id for the same text and a different one for different text.
    EXPECT_EQ(TBTPeer::MakePeerId("task text"), id);
    EXPECT_NE(TBTPeer::MakePeerId("other task"), id);
    ours->peerId = id;
    EXPECT_TRUE(TBTPeer::OffersDisguise(*ours, true));
    ours->failures = 1;
    // With one failure on record, the case with the false argument is still offered the disguise.
    // With two failures, it is not.
    EXPECT_TRUE(TBTPeer::OffersDisguise(*ours, false)) << "the second attempt dresses up";
    ours->failures = 2;
    EXPECT_FALSE(TBTPeer::OffersDisguise(*ours, false));

    // Dialling one of ours: the request line comes first, and its answer is skipped.
    source_ = MakeSource("btnode://127.0.0.1:" + std::to_string(remote_.port()));
    source_->peerId = id;
    ASSERT_TRUE(peer_->ConnectTo(source_.get()));
    ASSERT_TRUE(remote_.Accept());
    // Waits until the task's handshake appears anywhere in the stream, since it now follows a
    // preamble of unknown length.
    ASSERT_EQ(Run([&] { return remote_.Received().find(task_.handshake) != std::string::npos; }),
              Outcome::Done);
    // Everything before the trailing 68-byte handshake is the preamble.
    const std::string preamble = remote_.Received().substr(0, remote_.Received().size() - 68);
    EXPECT_EQ(
        preamble.rfind("GET / HTTP/1.0\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                       "Host: 2130706433:",
                       0),
        0u)
        << preamble;
    // The preamble must end with the blank line that closes an HTTP head.
    EXPECT_EQ(preamble.substr(preamble.size() - 4), "\r\n\r\n");
    // An HTTP answer precedes the remote's handshake. The connection must skip it and still find
    // the handshake.
    remote_.Send("HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n" +
                 ScriptedBTPeer::Handshake(task_.infoHash, kRemoteId));
    EXPECT_EQ(Run([&] { return bt_->BTState().handshakeDone; }), Outcome::Done);
    // The finished connection reports that it ran disguised.
    EXPECT_TRUE(bt_->Disguised());
}

TEST_F(BTPeerTest, AnIncomingDisguisedHandshakeIsAnsweredInKind) {
    task_.now = 1000001; // odd seconds: "Close"
    task_.uptime = 101;  // odd: no encoding line
    ScriptedBTPeer dialler;
    // A connected pair through a loopback listener of our own.
    QSocket listener;
    // Port 0 lets the system choose a free port, which LocalPort then reports to the dialler.
    ASSERT_TRUE(listener.Listen(htonl(INADDR_LOOPBACK), 0));
    ASSERT_TRUE(dialler.Dial(listener.LocalPort()));
    // A short HTTP head is followed directly by the handshake, sent as one block.
    dialler.Send("GET / HTTP/1.0\r\nHost: 1:2\r\n\r\n" +
                 ScriptedBTPeer::Handshake(task_.infoHash, kRemoteId));
    QSocket* accepted = nullptr;
    // The accept is polled for up to about 500 ms while the dialler's connect completes.
    for (int i = 0; i < 500 && !accepted; ++i) {
        accepted = listener.Accept();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_NE(accepted, nullptr);
    // The accepted socket is handed to the peer as an incoming connection.
    ASSERT_TRUE(peer_->AttachSocket(accepted));
    bool up = false;
    for (int i = 0; i < 1000 && !up; ++i) {
        // Each tick must succeed. An incoming disguised head must not end the connection.
        ASSERT_TRUE(peer_->OnDownloadTick());
        up = bt_->BTState().handshakeDone;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(up);
    // The incoming connection registers exactly one new source, holding the remote's 20-byte peer
    // id.
    ASSERT_EQ(task_.incomingSources.size(), 1u);
    EXPECT_EQ(std::string(task_.incomingSources[0]->peerId.begin(), task_.incomingSources[0]->peerId.end()),
              kRemoteId);
    // Stops at 120 received bytes or 200 ticks, whichever comes first. The check below needs only
    // the 38-byte HTTP answer plus the 68-byte handshake, 106 bytes in all.
    for (int i = 0; i < 200 && dialler.Received().size() < 120; ++i) {
        peer_->OnDownloadTick();
        dialler.Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The reply must begin with the HTTP answer and then the handshake, with nothing in between.
    EXPECT_EQ(dialler.Received().rfind("HTTP/1.0 200 OK\r\nConnection: Close\r\n\r\n" + task_.handshake, 0),
              0u);
}

// The head of a disguised connection may arrive cut anywhere and in either line-end
// form; whichever blank line comes first ends it. A head that never ends is held to the
// handshake's time limit.
// A server connection as the range allocator sees it: it holds its range and lets go
// when told.
class HeldRange : public TRangeClient {
public:
    // Keeps a reference to the allocator so ReleaseRange can return this client's range to it.
    explicit HeldRange(TPieceRanges& ranges) : ranges_(ranges) {}
    // Reports a fixed rate of 2500 KiB/s, so the allocator treats this client as a fast server.
    int DownloadRate() const override { return 2500 * 1024; }
    int RangesTaken() const override { return taken_; }
    void AddRangeTaken() override { ++taken_; }
    // -1 and 0 say the client has fetched no piece and shown no activity yet.
    int LastPiece() const override { return -1; }
    uint64_t LastActivity() const override { return 0; }
    // Gives the held range back to the allocator when the allocator tells the client to let go.
    void ReleaseRange() override { ranges_.Release(range); }
    // The range currently assigned to this client, set by the test from AssignRange, or null when
    // none is held.
    TPieceRange* range = nullptr;

private:
    TPieceRanges& ranges_;
    // Counts the AddRangeTaken calls, which RangesTaken reports back.
    int taken_ = 0;
};

// Beside a server at work, a peer takes from the tail of the server's range only what it
// can fetch soon (a second of its rate, at least a run worth asking for), not everything
// down to the server's next piece: the server cannot take back what a peer claimed, and
// it would sit idle while the peer still worked through the rest.
TEST_F(BTPeerTest, BesideAServerAPeerClaimsOnlyTheTailItCanFetchSoon) {
    constexpr int kManyPieces = 64;
    // Seed 5 gives 64 full pieces of reproducible content.
    data_ = testsupport::RandomByteVector(uint64_t{kManyPieces} * kPieceLength, 5);
    ASSERT_TRUE(task_.Commit(data_.size(), kPieceLength, &data_));
    // An HTTP source that is never dialled. It exists only so the allocator has a server share to
    // build ranges for.
    TRef<TPeerId> server = MakeSource("http://127.0.0.1:1/game.bin");
    task_.AddShare(server.get(), 1);
    task_.BuildRanges();
    HeldRange client(*task_.Ranges());
    // The server client takes the first range. The check below shows that it runs to the last
    // piece, 63, leaving nothing unassigned.
    client.range = task_.Ranges()->AssignRange(client);
    ASSERT_NE(client.range, nullptr);
    ASSERT_EQ(client.range->last, kManyPieces - 1);

    // The peer announces all 64 pieces in a bitfield of 64 / 8 = 8 all-ones bytes.
    ASSERT_TRUE(Establish(ScriptedBTPeer::Message(TBTWire::kBitfield, std::string(kManyPieces / 8, '\xff'))));
    remote_.Send(ScriptedBTPeer::Message(TBTWire::kUnchoke));
    // Lists the piece index of every request the connection has sent so far, in order.
    auto requested = [&] {
        std::vector<uint32_t> pieces;
        for (const WireMessage& m : Messages(remote_.Received()))
            if (m.id == TBTWire::kRequest)
                pieces.push_back(U32At(m.payload, 0));
        return pieces;
    };
    // Runs until the first request goes out. By then the peer has claimed its range.
    ASSERT_EQ(Run([&] { return !requested().empty(); }), Outcome::Done);

    // No rate measured yet: the smallest run worth taking, 24 blocks of 2 per piece.
    constexpr int kClaim = 12;
    // The claimed range is recognised by its backward flag. If there are several, the last one
    // found is used.
    const TPieceRange* claim = nullptr;
    for (size_t i = 0; i < task_.Ranges()->Count(); ++i)
        if (task_.Ranges()->At(i)->backward)
            claim = task_.Ranges()->At(i);
    ASSERT_NE(claim, nullptr);
    // With no rate measured, the claim is the minimum run of 12 pieces, pieces 52 to 63 at the
    // tail.
    EXPECT_EQ(claim->first, kManyPieces - kClaim);
    EXPECT_EQ(claim->last, kManyPieces - 1);
    // Every request falls inside the claim, so none targets pieces still held by the server.
    for (uint32_t piece : requested())
        EXPECT_GE(piece, static_cast<uint32_t>(kManyPieces - kClaim));
    // Pieces 0 to 51 must show no work in progress from the peer.
    for (int p = 0; p < kManyPieces - kClaim; ++p)
        EXPECT_EQ(task_.Work()->InProgressCount(p), 0) << "piece " << p << " is the server's";
}

TEST(BTPeerHeadTest, AnIncomingHeadIsDroppedWhateverItsCutAndLineEnds) {
    // This test has no fixture, so it enables P2P itself.
    EngineSettings::SetP2PEnabled(true);
    TempDir dir;
    FakeBTTask task(dir.path());
    std::vector<uint8_t> data = testsupport::RandomByteVector(kSize, 5);
    ASSERT_TRUE(task.Commit(kSize, kPieceLength, &data));
    const std::string hs = ScriptedBTPeer::Handshake(task.infoHash, kRemoteId);
    // In the standard 68-byte handshake, bytes 20 to 27 are the reserved bytes. Four of them
    // become CRLF CRLF, so a blank-line search that ran on into the handshake would stop inside
    // it.
    std::string oddReserved = hs; // a client may set its reserved bytes as it likes
    oddReserved.replace(20, 4, "\r\n\r\n");
    // Each chunk is sent as its own write, so the head can arrive cut at the chosen spot. `ends`
    // marks the case that never sees a blank line.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool ends; // the head never ends
    };
    const std::vector<Case> cases = {
        {"whole, CRLF", {"GET / HTTP/1.0\r\nHost: 1:2\r\n\r\n" + hs}, false},
        {"whole, LF only", {"GET / HTTP/1.0\nHost: 1:2\n\n" + hs}, false},
        {"cut inside the method", {"GE", "T / HTTP/1.0\r\nHost: 1:2\r\n\r\n" + hs}, false},
        {"cut inside the blank line", {"POST / HTTP/1.0\r\nHost: 1:2\r\n\r", "\n" + hs}, false},
        {"head first, handshake in two", {"GET / HTTP/1.0\r\n\r\n", hs.substr(0, 30), hs.substr(30)}, false},
        {"LF head before CRLFs in the reserved bytes", {"GET / HTTP/1.0\n\n" + oddReserved}, false},
        {"no blank line ever", {"GET / HTTP/1.0\r\nHost: 1:2\r\n"}, true},
    };
    // One case at a time, so a failed assertion ends only its own case.
    const auto run = [&](const Case& c) {
        // Every case starts from the same task clock, so the time-limit steps below are measured
        // from a known value.
        task.now = 1000001;
        // A fresh peer per case, sharing the committed task.
        TRef<TPeerObject> peer = TPeerFactory::Create(kPeerBitTorrent, &task);
        auto* bt = dynamic_cast<TBTPeer*>(peer.get());
        ASSERT_NE(bt, nullptr);
        QSocket listener;
        ASSERT_TRUE(listener.Listen(htonl(INADDR_LOOPBACK), 0));
        ScriptedBTPeer dialler;
        ASSERT_TRUE(dialler.Dial(listener.LocalPort()));
        QSocket* accepted = nullptr;
        for (int i = 0; i < 500 && !accepted; ++i) {
            accepted = listener.Accept();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_NE(accepted, nullptr);
        ASSERT_TRUE(peer->AttachSocket(accepted));
        // After each chunk, 20 ticks must all succeed. A partial head or partial handshake must
        // never end the connection.
        for (const std::string& chunk : c.chunks) {
            ASSERT_TRUE(dialler.Send(chunk));
            for (int i = 0; i < 20; ++i) {
                ASSERT_TRUE(peer->OnDownloadTick()) << "ended on a cut";
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }
        if (c.ends) {
            EXPECT_FALSE(bt->BTState().handshakeDone);
            // One second short of kHandshakeSeconds, the connection must still be alive.
            task.now += TBTPeer::kHandshakeSeconds - 1;
            EXPECT_TRUE(peer->OnDownloadTick()) << "ended before its time";
            // Two more seconds put the clock one second past the limit, and the next tick must end
            // the connection.
            task.now += 2;
            EXPECT_FALSE(peer->OnDownloadTick()) << "a head without end holds the connection";
            return;
        }
        bool up = false;
        // The handshake must complete within 1000 ticks. Every tick until then must succeed.
        for (int i = 0; i < 1000 && !up; ++i) {
            ASSERT_TRUE(peer->OnDownloadTick());
            up = bt->BTState().handshakeDone;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(up);
        EXPECT_TRUE(bt->Disguised());
        // 40 bytes are enough to hold the 17-byte status line checked below.
        for (int i = 0; i < 200 && dialler.Received().size() < 40; ++i) {
            peer->OnDownloadTick();
            dialler.Pump();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        // A starts-with check: the reply opens with the HTTP status line.
        EXPECT_EQ(dialler.Received().rfind("HTTP/1.0 200 OK\r\n", 0), 0u);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        run(c);
    }
}

} // namespace

// The deeper request pipeline goes only to clients known to queue that many requests; a
// client that keeps fewer would drop the rest without a word and stall its pieces.
TEST(BTPeerPipelineTest, DeeperPipelineOnlyForClientsKnownToQueueIt) {
    // An id from MakePeerId, like the ones this engine gives itself, is expected to get the deeper
    // pipeline.
    const std::array<uint8_t, 20> ours = TBTPeer::MakePeerId("a task of ours");
    const struct {
        std::string id;
        int cap;
    } cases[] = {
        {std::string(ours.begin(), ours.end()), TBTPeer::kMaxInFlightDeep},
        {"A2-1-36-0-abcdefghij", TBTPeer::kMaxInFlightDeep},
        {"-TR3000-abcdefghijkl", TBTPeer::kMaxInFlightDeep},
        {"-XX0001-remote-peer!", TBTPeer::kMaxInFlight},
        {"-UT2210-abcdefghijkl", TBTPeer::kMaxInFlight},
        {"A2 1-36-0-abcdefghij", TBTPeer::kMaxInFlight},
        {"TR3000--abcdefghijkl", TBTPeer::kMaxInFlight},
        {std::string("\x00\x01Qw", 4) + std::string(16, 'x'), TBTPeer::kMaxInFlight},
        {std::string(20, '\0'), TBTPeer::kMaxInFlight},
    };
    for (const auto& c : cases) {
        // Ids shorter than 20 bytes are padded with zeros, and all of these are exactly 20.
        std::array<uint8_t, 20> id{};
        std::copy(c.id.begin(), c.id.end(), id.begin());
        EXPECT_EQ(TBTPeer::InFlightCap(id), c.cap) << c.id;
    }
    // Checked at compile time: the deep pipeline must not exceed the number of requests a
    // connection queues for upload.
    static_assert(TBTPeer::kMaxInFlightDeep <= static_cast<int>(TBTPeer::kMaxUploads),
                  "a peer of ours must queue every request another of ours keeps in flight");
}

TEST_F(BTPeerTest, TheRemotePeerIdSetsThePipelineUntilTheConnectionIsReset) {
    // Before any handshake, the connection uses the normal cap.
    EXPECT_EQ(bt_->InFlightCap(), TBTPeer::kMaxInFlight);
    ASSERT_TRUE(Dial());
    remote_.Send(ScriptedBTPeer::Handshake(task_.infoHash, "-TR3000-abcdefghijkl"));
    ASSERT_EQ(Run([&] { return bt_->BTState().handshakeDone; }), Outcome::Done);
    // The remote's id from the handshake raises the cap to the deep one.
    EXPECT_EQ(bt_->InFlightCap(), TBTPeer::kMaxInFlightDeep);
    peer_->Reset();
    // Reset returns the cap to the normal one, so the next remote on this object starts from it.
    EXPECT_EQ(bt_->InFlightCap(), TBTPeer::kMaxInFlight);
}
