/*
 * Drives one BitTorrent connection of a peer task, from the handshake through requests, received
 * blocks and uploads. ConnectTo or AttachSocket first resets the object; DoRead then moves the
 * link from connecting through ReadHandshake, CheckIncoming and AcceptHandshake to established,
 * and after that feeds ParseMessages and HandleMessage. DoRequest fills requests_ through
 * NextPieceIndex, NextFromRanges and PlanPiece, and SendFrom puts their front on the wire.
 * stats_.contiguousBlocks counts how many entries at the front of requests_ have been sent. Pieces
 * claimed with MarkInProgress and ranges taken from TPieceRanges go back on Reset, on choke and on
 * completion through GiveBackQueue and ReleaseRange.
 */
#include "engine/peer/TBTPeer.h"

#include "engine/core/EngineClock.h"
#include "engine/core/EngineLog.h"
#include "engine/core/EngineSettings.h"
#include "engine/core/QMd5.h"
#include "engine/net/QHostResolver.h"
#include "engine/peer/TBTPeerTask.h"
#include "engine/peer/TPeerTask.h"
#include "engine/piece/TPiece.h"
#include "engine/piece/TPieceRanges.h"
#include "engine/piece/TPieceWork.h"
#include "engine/piece/TPieces.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <set>

namespace {

// The first bytes of every peer id this engine uses.
constexpr uint8_t kPeerIdPrefix[4] = {0x00, 0x01, 'Q', 'v'};
// Length of a peer id; remote ids are compared and copied with it at kPeerIdOffset.
constexpr size_t kPeerIdLength = 20;
// Read size while connecting or idle, and the most a partial preamble may fill before the
// connection is dropped.
constexpr int kSmallRead = 2048;
constexpr int kReadSlack = 1024;
// Floor of a read when the task's allowance is smaller, so a read may go up to this many bytes
// past the allowance.
constexpr int kMinAllowanceRead = 192;
// Rate thresholds in bytes per second: above kFasterRate a read asks for 64 KiB, above kFastRate
// for 32 KiB, otherwise 16 KiB.
constexpr int kFastRate = 65535;
constexpr int kFasterRate = 262143;
// Fewest requests put on the wire when requesting starts or the peer unchokes.
constexpr int kMinPipeline = 6;
// SendRequests tops up only while fewer than max(rate in blocks - 1, this) requests are in flight.
constexpr int kMinInFlightCap = 5;
// While a piece message is still arriving, every further 1024 bytes refresh the queued time of the
// front request, so CancelFinished does not treat it as old.
constexpr size_t kReceivedMarkStep = 1024;
constexpr int kRunBlocks = 24;               // a backward run worth taking from a range's tail
constexpr int kEndGameWindowBytes = 8388608; // how far past the priority piece old requests are shared
constexpr int kEndGameWindowPieces = 40;     // ... when the piece length is unknown
// Pieces DoRequest tries in one pass before giving up.
constexpr int kNextPieceAttempts = 4;
// While servers are at work and no ranges exist yet, a peer takes nothing but the priority piece
// for this many seconds after the run started.
constexpr uint64_t kQuietStartSeconds = 60;
constexpr int kMinDepth = 2;
constexpr uint64_t kSendSlice = 16384;
// Clients that queue at least TBTPeer::kMaxInFlightDeep requests of one connection, by
// the first bytes of their peer ids: 512 and more each.
constexpr const char* kDeepQueuePrefixes[] = {"A2-", "-TR"};
// Interested and unchoke, sent together once the handshake went through.
constexpr uint8_t kInterestedUnchoke[10] = {0, 0, 0, 1, 2, 0, 0, 0, 1, 1};

// First line of the answer a disguised incoming handshake gets; SendGreeting adds the Connection
// value and the end of the head.
const char kHttpAnswer[] = "HTTP/1.0 200 OK\r\nConnection: ";

} // namespace

// bt_ stays null when the task is not a BitTorrent task; ConnectTo then refuses and SendGreeting
// and CheckIncoming do nothing.
TBTPeer::TBTPeer(TPeerTask* task)
    : TPeerObject(kPeerBitTorrent, task), bt_(dynamic_cast<TBTPeerTask*>(task)) {
    block_.resize(static_cast<size_t>(kBlockSize));
}

TBTPeer::~TBTPeer() {
    // Gives back claimed pieces and any range before the object goes.
    TBTPeer::Reset();
}

int TBTPeer::Rate() const {
    // Between the task's rate samples, what arrived in the current window (over at least
    // a second of it) stands in for the rate: a fast peer is not held to the starting
    // pipeline for seconds, and a window seconds long is not taken for one second's worth.
    const uint64_t start = traffic_.windowStartMs;
    const uint64_t now = EngineTickMs();
    const int64_t elapsedMs = start != 0 && now > start ? static_cast<int64_t>(now - start) : 0;
    // Example: 40000 bytes in a window 500 ms old count over a full second, so recent is 40000;
    // with a sampled rate of 30000 the rate is 40000.
    const int64_t recent = traffic_.windowReceived * 1000 / std::max<int64_t>(elapsedMs, 1000);
    const int64_t seen = std::max<int64_t>(traffic_.downloadRate, recent);
    return static_cast<int>(std::min<int64_t>(seen, INT_MAX));
}

uint64_t TBTPeer::Now() const {
    // 0 without a task, which makes every timeout comparison against it false.
    return task_ ? task_->Now() : 0;
}

// Left as default-constructed when there is no task or piece map.
TBTWire::Geometry TBTPeer::Geometry() const {
    TBTWire::Geometry g;
    if (const TPieces* p = task_ ? task_->PieceMap() : nullptr) {
        g.pieceCount = p->PieceCount();
        g.pieceLength = p->PieceLength();
        g.totalSize = p->TotalSize();
    }
    return g;
}

// Always false, so callers end with return Fail(...). The socket is closed but kept, and the link
// falls back to none.
bool TBTPeer::Fail(const char* why) {
    if (source_)
        LogFormat(kLogConnection, "BT %s:%u: %s", DottedText(source_->url.address).c_str(), source_->url.port,
                  why);
    if (socket_)
        socket_->Close();
    linkState_ = kLinkNone;
    return false;
}

// ---- lifecycle ----

void TBTPeer::GiveBackQueue() {
    // Each piece with a queued request is counted once. Those not yet complete are unmarked, so
    // other connections may claim them, and then ReturnQueue empties the queue.
    TPieces* pieces = task_ ? task_->PieceMap() : nullptr;
    TPieceWork* work = task_ ? task_->Work() : nullptr;
    if (pieces && work && pieces->PieceLength() > 0) {
        std::set<int> inPiece;
        for (const TBlockRequest& r : requests_)
            inPiece.insert(static_cast<int>(static_cast<uint64_t>(r.block) * kBlockSize /
                                            static_cast<uint64_t>(pieces->PieceLength())));
        for (int piece : inPiece)
            if (!pieces->HasPiece(piece))
                work->MarkInProgress(piece, false, false);
    }
    ReturnQueue();
}

// A range that is gone or now owned by another client is only forgotten. For our own range that is
// not exhausted, the pieces from first up to but not including next are unmarked before it is
// released.
void TBTPeer::ReleaseRange() {
    TPieceRanges* ranges = task_ ? task_->Ranges() : nullptr;
    if (!range_ || !ranges || !ranges->Contains(range_) ||
        range_->owner != static_cast<TRangeClient*>(this)) {
        range_ = nullptr;
        return;
    }
    if (!range_->exhausted)
        if (TPieceWork* work = task_->Work())
            for (int i = range_->first; i < range_->next; ++i)
                work->MarkInProgress(i, false, false);
    ranges->Release(range_);
}

// Order matters: claims are released while task_ and the queue are still intact, then every field
// returns to its start, and the base class resets last.
void TBTPeer::Reset() {
    ReleaseRange();
    if (task_)
        if (TPieceRanges* ranges = task_->Ranges())
            ranges->DetachOwner(*this);
    range_ = nullptr;
    if (!requests_.empty())
        GiveBackQueue();
    state_ = State{};
    remoteBits_.clear();
    uploads_.clear();
    remotePeerId_.fill(0);
    batch_.clear();
    connectStarted_ = connectedAt_ = starvedSince_ = remoteChokingSince_ = seedSince_ = 0;
    lastPlanning_ = lastHeard_ = lastSent_ = sentMark_ = receivedMark_ = 0;
    partial_ = disguised_ = greeted_ = false;
    inFlightCap_ = kMaxInFlight;
    TPeerObject::Reset();
}

// Only peers whose id starts with our prefix are offered the disguise. With the global switch off
// it is tried on failure counts 1, 4, 7 and so on.
bool TBTPeer::OffersDisguise(const TPeerId& source, bool globalSwitch) {
    const bool ours = std::memcmp(source.peerId.data(), kPeerIdPrefix, sizeof kPeerIdPrefix) == 0;
    return ours && (globalSwitch || source.failures % 3 == 1);
}

// The 4-byte prefix followed by the 16-byte MD5 of text fills all 20 bytes.
std::array<uint8_t, 20> TBTPeer::MakePeerId(const std::string& text) {
    std::array<uint8_t, 20> id{};
    std::memcpy(id.data(), kPeerIdPrefix, sizeof kPeerIdPrefix);
    uint8_t digest[kMd5DigestSize];
    Md5Digest(text.data(), text.size(), digest);
    std::memcpy(id.data() + sizeof kPeerIdPrefix, digest, kMd5DigestSize);
    return id;
}

// Our own kind and the listed prefixes get the deep cap; every other peer gets kMaxInFlight.
int TBTPeer::InFlightCap(const std::array<uint8_t, 20>& peerId) {
    if (std::memcmp(peerId.data(), kPeerIdPrefix, sizeof kPeerIdPrefix) == 0)
        return kMaxInFlightDeep;
    for (const char* prefix : kDeepQueuePrefixes)
        if (std::memcmp(peerId.data(), prefix, std::strlen(prefix)) == 0)
            return kMaxInFlightDeep;
    return kMaxInFlight;
}

// Refuses when P2P is off or the task is not a BitTorrent task. The silence and keep-alive timers
// count from the moment of dialling.
bool TBTPeer::ConnectTo(TPeerId* source) {
    Reset();
    if (!bt_ || !EngineSettings::P2PEnabled() || !TPeerObject::ConnectTo(source))
        return false;
    stats_.incoming = false;
    connectStarted_ = lastHeard_ = lastSent_ = Now();
    // UDP streams come with the UDP server; until then every peer is dialled over TCP.
    const bool opened = socket_->Connect(source->url.address, source->url.port, nullptr, nullptr);
    linkState_ = opened ? kLinkConnecting : kLinkNone;
    if (!opened)
        return false;
    // The greeting is sent while the connect may still be in progress; greeted_ records whether
    // Send took it.
    SendGreeting();
    return IsConnected();
}

// For a connection that arrived at the listener; the socket keeps its buffer, and connectedAt_ is
// set at once because the link already exists.
bool TBTPeer::AttachSocket(QSocket* socket) {
    Reset();
    if (!TPeerObject::AttachSocket(socket))
        return false;
    socket_->SetKeepBuffer(true);
    connectStarted_ = connectedAt_ = lastHeard_ = lastSent_ = Now();
    return OnAttached();
}

bool TBTPeer::OnAttached() {
    // An incoming connection is greeted once its handshake was read: whether the
    // answer needs an HTTP-looking preamble depends on what it sent first.
    if (!stats_.incoming)
        SendGreeting();
    return IsConnected();
}

// A handshake of the wrong length sends nothing. greeted_ makes a second call a no-op:
// AcceptHandshake calls this again for incoming links.
void TBTPeer::SendGreeting() {
    if (!bt_ || !socket_ || greeted_)
        return;
    const std::string& handshake = bt_->BTHandshake();
    if (handshake.size() != TBTWire::kHandshakeLength)
        return;
    std::string out;
    if (stats_.incoming && disguised_) {
        out = kHttpAnswer;
        // The Connection value and the extra header follow the parity of the clock and of the
        // task's uptime.
        out += Now() % 2 == 1 ? "Close\r\n" : "Keep-Alive\r\n";
        if (task_->Uptime() % 2 == 0)
            out += "Content-Encoding: none\r\n";
        out += "\r\n";
    } else if (!stats_.incoming && source_ && OffersDisguise(*source_, EngineSettings::HttpDisguise())) {
        out = "GET / HTTP/1.0\r\n";
        if (source_->failures % 2 == 0)
            out += "User-Agent: Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n";
        const uint32_t a = source_->url.address;
        const uint32_t asNumber = (a & 0xffu) << 24 | (a & 0xff00u) << 8 | (a >> 8 & 0xff00u) | a >> 24;
        out +=
            "Host: " + std::to_string(asNumber) + ":" + std::to_string(source_->url.port % 6881) + "\r\n\r\n";
    }
    out += handshake;
    // A failed send leaves greeted_ false, so a later call tries again.
    greeted_ = socket_->Send(out.data(), static_cast<int>(out.size())) >= 0;
}

// ---- reading ----

bool TBTPeer::DoRead() {
    if (!IsConnected() || !task_)
        return false;
    const uint64_t now = Now();
    // Still dialling: a closed socket or more than kConnectTcpSeconds fails the link, otherwise it
    // waits for the next call.
    if (linkState_ == kLinkConnecting && !socket_->IsConnected()) {
        if (!socket_->IsOpen())
            return Fail("connect failed");
        if (now > connectStarted_ + kConnectTcpSeconds)
            return Fail("connect timed out");
        return true;
    }
    if (connectedAt_ == 0)
        connectedAt_ = now;
    const uint64_t allowance = task_->ReceiveAllowanceLeft();
    // With no allowance left an established link skips reading; a link still in its handshake
    // reads anyway.
    if (allowance == 0 && linkState_ != kLinkConnecting)
        return true;

    int size = kSmallRead;
    if (linkState_ == kLinkEstablished && !state_.remoteChokes && !requests_.empty()) {
        const int rate = Rate();
        // Example: a rate of 100000 selects 32768, and the slack makes the read 33792 bytes.
        size = rate > kFasterRate ? 65536 : rate > kFastRate ? 32768 : 16384;
        size += kReadSlack;
    }
    if (allowance < static_cast<uint64_t>(size))
        size = std::max(static_cast<int>(allowance), kMinAllowanceRead);
    int got = socket_->Receive(size);
    // A failed read with nothing buffered means the peer closed; buffered bytes are still parsed
    // first.
    if (got < 0 && socket_->ReceiveLength() == 0)
        return Fail("connection closed");
    if (got > 0)
        lastHeard_ = now;

    if (linkState_ == kLinkConnecting) {
        if (!ReadHandshake())
            return false;
        // The handshake is incomplete and its timeout has not passed yet.
        if (linkState_ == kLinkConnecting)
            return got >= 0 || Fail("connection closed during the handshake");
    }

    // A full read means more is waiting: keep reading within the allowance.
    int want = size;
    // Example: a full read of 33792 bytes leads to one of 65536, each doubling capped at
    // kMaxBuffered, until a read comes back short or the allowance no longer exceeds what is
    // buffered.
    while (got == want && socket_->ReceiveLength() < kMaxBuffered && linkState_ == kLinkEstablished) {
        const uint64_t left = task_->ReceiveAllowanceLeft();
        if (left <= static_cast<uint64_t>(socket_->ReceiveLength()))
            break;
        want = std::min(want * 2, static_cast<int>(kMaxBuffered));
        got = socket_->Receive(want);
    }

    bool chokeChanged = false;
    if (!ParseMessages(chokeChanged))
        return false;
    if (chokeChanged)
        AfterChokeChange();
    if (now > lastHeard_ + kSilenceSeconds)
        return Fail("nothing heard");
    KeepAlive(now);
    // Closed with less than a length prefix left means nothing more can be parsed.
    if (got < 0 && !socket_->IsOpen() && socket_->ReceiveLength() < 4)
        return Fail("connection closed");
    return true;
}

bool TBTPeer::ReadHandshake() {
    // A peer of our own kind may dress its first bytes as an HTTP exchange.
    size_t skip = 0;
    const TBTWire::Preamble preamble = TBTWire::FindPreamble(
        reinterpret_cast<const uint8_t*>(socket_->ReceiveData()), socket_->ReceiveLength(), skip);
    // A head still unfinished after kSmallRead bytes is not a preamble worth waiting for.
    if (preamble == TBTWire::Preamble::Partial && socket_->ReceiveLength() > kSmallRead)
        return Fail("preamble too long");
    if (preamble == TBTWire::Preamble::Whole) {
        socket_->Consume(static_cast<int>(skip));
        disguised_ = true;
    }
    // A head that never ends is held to the handshake's time like a short handshake.
    if (preamble == TBTWire::Preamble::Partial || socket_->ReceiveLength() < TBTWire::kHandshakeLength) {
        if (Now() > connectedAt_ + kHandshakeSeconds)
            return Fail("no handshake");
        return true;
    }
    // The same check serves both directions; for an outgoing link source_ is already set.
    if (!CheckIncoming(socket_.get()))
        return Fail("handshake refused");
    return AcceptHandshake();
}

// Checks, in order: the info hash, that the peer is not this engine itself, that the task accepts
// BitTorrent peers, that an incoming address maps to a known source, and that the peer is no
// duplicate. Only after all pass are the remote id and the in-flight cap recorded.
bool TBTPeer::CheckIncoming(QSocket* socket) {
    if (!bt_ || !socket || socket->ReceiveLength() < TBTWire::kHandshakeLength)
        return false;
    const std::string& ours = bt_->BTHandshake();
    if (ours.size() != TBTWire::kHandshakeLength)
        return false;
    const auto* received = reinterpret_cast<const uint8_t*>(socket->ReceiveData());
    const auto* own = reinterpret_cast<const uint8_t*>(ours.data());
    if (!TBTWire::MatchHandshake(received, socket->ReceiveLength(), own + TBTWire::kInfoHashOffset))
        return false;
    const uint8_t* peerId = received + TBTWire::kPeerIdOffset;
    if (std::memcmp(peerId, own + TBTWire::kPeerIdOffset, kPeerIdLength) == 0)
        return false;
    if (!bt_->AcceptingBitTorrent())
        return false;
    if (!source_) {
        TPeerId* found = bt_->SourceForAddress(socket->RemoteAddress(), socket->RemotePort());
        if (!found)
            return false;
        source_ = TRef<TPeerId>::Share(found);
        // This connection now shares the source and counts as one of its open connections.
        ++found->openConnections;
    }
    if (bt_->DuplicatePeer(this, socket->RemoteAddress(), peerId))
        return false;
    std::memcpy(remotePeerId_.data(), peerId, kPeerIdLength);
    inFlightCap_ = InFlightCap(remotePeerId_);
    if (stats_.incoming)
        std::memcpy(source_->peerId.data(), peerId, kPeerIdLength);
    return true;
}

// Called once the whole handshake is buffered: consumes it, answers an incoming peer, sizes
// remoteBits_ to the geometry and sends a bitfield only when a piece is done. The remote starts as
// choking us until it sends an unchoke.
bool TBTPeer::AcceptHandshake() {
    const uint64_t now = Now();
    linkState_ = kLinkEstablished;
    socket_->Consume(static_cast<int>(TBTWire::kHandshakeLength));
    if (stats_.incoming)
        SendGreeting();
    const TBTWire::Geometry g = Geometry();
    remoteBits_.assign(g.BitfieldBytes(), 0);
    std::string out;
    if (const TPieces* pieces = task_->PieceMap(); pieces && pieces->PiecesDone() > 0)
        TBTWire::AppendBitfield(out, pieces->Bitfield().data(), pieces->Bitfield().size());
    out.append(reinterpret_cast<const char*>(kInterestedUnchoke), sizeof kInterestedUnchoke);
    state_ = State{};
    state_.remoteChokes = true;
    state_.handshakeDone = true;
    state_.weChoke = false;
    remoteChokingSince_ = now;
    peerState_ = kPeerChoked;
    stats_.ranked = false;
    stats_.activityTime = now;
    bt_->PeerAccepted(this);
    return socket_->Send(out.data(), static_cast<int>(out.size())) >= 0 || Fail("send failed");
}

bool TBTPeer::ParseMessages(bool& chokeChanged) {
    const bool chokedBefore = state_.remoteChokes;
    const TBTWire::Geometry g = Geometry();
    size_t used = 0;
    const auto* data = reinterpret_cast<const uint8_t*>(socket_->ReceiveData());
    const size_t length = socket_->ReceiveLength();
    bool ok = true;
    // A length prefix needs 4 bytes; anything shorter waits for the next read.
    while (ok && IsConnected() && length - used >= 4) {
        TBTWire::Message m;
        size_t consumed = 0;
        const TBTWire::Framing f = TBTWire::Frame(data + used, length - used, m, consumed);
        if (f == TBTWire::Framing::TooLong) {
            ok = Fail("message too long");
            break;
        }
        if (f == TBTWire::Framing::NeedMore) {
            uint32_t total = 0;
            // A piece message still arriving counts as progress, even though it cannot be handled
            // yet.
            if (TBTWire::PartialPiece(data + used, length - used, total)) {
                partial_ = true;
                const uint64_t received = socket_->BytesReceived();
                if (received > receivedMark_ + kReceivedMarkStep) {
                    receivedMark_ = received;
                    if (!requests_.empty())
                        requests_.front().queued = task_->Uptime();
                }
            }
            break;
        }
        const TBTWire::Verdict v = TBTWire::Judge(m, g);
        if (v == TBTWire::Verdict::End) {
            ++stats_.failures;
            ok = Fail("message out of bounds");
            break;
        }
        if (v == TBTWire::Verdict::Malformed) {
            // Whatever follows a message of the wrong size cannot be trusted to be framed.
            used = length;
            break;
        }
        used += consumed;
        if (v == TBTWire::Verdict::Use && !HandleMessage(m)) {
            ok = false;
            break;
        }
    }
    // Only whole messages are consumed, at once after the loop, since data points into the
    // socket's buffer.
    if (socket_ && used > 0)
        socket_->Consume(static_cast<int>(std::min(used, socket_->ReceiveLength())));
    // A failure reports no choke change, so AfterChokeChange never runs on a dead link.
    chokeChanged = ok && chokedBefore != state_.remoteChokes;
    return ok;
}

// Unknown ids are ignored; only a piece message can end the connection.
bool TBTPeer::HandleMessage(const TBTWire::Message& m) {
    switch (m.id) {
    case TBTWire::kChoke:
        state_.remoteChokes = true;
        peerState_ = kPeerChoked;
        if (remoteChokingSince_ == 0)
            remoteChokingSince_ = Now();
        return true;
    case TBTWire::kUnchoke:
        state_.remoteChokes = false;
        // The peer may download from us only while neither side chokes.
        peerState_ = state_.weChoke ? kPeerChoked : kPeerMayDownload;
        remoteChokingSince_ = 0;
        return true;
    case TBTWire::kHave:
        OnHave(m.index);
        return true;
    case TBTWire::kBitfield:
        OnBitfield(m);
        return true;
    case TBTWire::kRequest:
        OnRequest(m);
        return true;
    case TBTWire::kCancel:
        OnCancel(m);
        return true;
    case TBTWire::kPiece:
        return OnPiece(m);
    default:
        return true;
    }
}

// Bits run from the high bit: piece 0 is 0x80 of byte 0, piece 9 is 0x40 of byte 1. Indices beyond
// the bitfield read as absent.
bool TBTPeer::RemoteHas(int piece) const {
    if (piece < 0 || static_cast<size_t>(piece) / 8 >= remoteBits_.size())
        return false;
    return (remoteBits_[static_cast<size_t>(piece) / 8] & (0x80u >> (piece % 8))) != 0;
}

// A repeated have is counted once. Reaching the piece count calls IsSeed for its side effect of
// recording seedSince_.
void TBTPeer::OnHave(uint32_t index) {
    const int piece = static_cast<int>(index);
    if (static_cast<size_t>(piece) / 8 >= remoteBits_.size())
        return;
    if (!RemoteHas(piece)) {
        remoteBits_[static_cast<size_t>(piece) / 8] |= static_cast<uint8_t>(0x80u >> (piece % 8));
        ++state_.haveCount;
        ++state_.currentRemotePieces;
        if (state_.currentRemotePieces >= Geometry().pieceCount)
            IsSeed();
    }
    if (state_.starved && task_->PieceWanted(piece))
        state_.starved = false;
    state_.lastHave = piece;
}

// Replaces any earlier bitfield and counts its set bits; a peer with no pieces is starved from
// this moment.
void TBTPeer::OnBitfield(const TBTWire::Message& m) {
    remoteBits_.assign(m.payload, m.payload + m.payloadLength);
    int count = 0;
    for (uint8_t b : remoteBits_)
        count += __builtin_popcount(b);
    state_.initialRemotePieces = state_.currentRemotePieces = count;
    state_.starved = count == 0;
    if (count == 0 && starvedSince_ == 0)
        starvedSince_ = Now();
    if (count > 0)
        stats_.ranked = true;
    if (count >= Geometry().pieceCount)
        IsSeed();
}

// Ignored while we choke or lack the piece; duplicates and requests beyond kMaxUploads are dropped
// without an answer.
void TBTPeer::OnRequest(const TBTWire::Message& m) {
    if (state_.weChoke)
        return;
    const TPieces* pieces = task_->PieceMap();
    if (!pieces || !pieces->HasPiece(static_cast<int>(m.index)))
        return;
    const bool queued = std::any_of(uploads_.begin(), uploads_.end(), [&](const Upload& u) {
        return u.index == m.index && u.begin == m.begin && u.length == m.blockLength;
    });
    if (queued || uploads_.size() >= kMaxUploads)
        return;
    uploads_.push_back({m.index, m.begin, m.blockLength});
}

// Removes every pending upload that matches exactly.
void TBTPeer::OnCancel(const TBTWire::Message& m) {
    uploads_.erase(std::remove_if(uploads_.begin(), uploads_.end(),
                                  [&](const Upload& u) {
                                      return u.index == m.index && u.begin == m.begin &&
                                             u.length == m.blockLength;
                                  }),
                   uploads_.end());
}

bool TBTPeer::OnPiece(const TBTWire::Message& m) {
    partial_ = false;
    const TPieces* pieces = task_->PieceMap();
    if (!pieces)
        return true;
    const uint64_t offset =
        static_cast<uint64_t>(m.index) * static_cast<uint64_t>(pieces->PieceLength()) + m.begin;
    const uint32_t block = static_cast<uint32_t>(offset / kBlockSize);
    const int failuresBefore = stats_.failures;
    if (OnBlockReceived(block, static_cast<int32_t>(m.dataLength), m.data))
        return true;
    // A rise in failures means the piece this block completed failed its check. The piece is
    // unmarked, and the source's run of bad pieces grows toward a ban.
    if (stats_.failures > failuresBefore && source_) {
        if (TPieceWork* work = task_->Work())
            work->MarkInProgress(static_cast<int>(m.index), false, true);
        // The piece this peer completed failed its check; a source that does it again is
        // not worth another connection.
        if (++source_->corruptRun >= kBadPiecesToBan && bt_)
            bt_->BanSource(source_.get());
        return Fail("piece failed its check");
    }
    return Fail("unrequested block");
}

// Choked: the requests on the wire are cancelled and the queue given back so other connections can
// take its pieces. Unchoked: the queue is sent with at least kMinPipeline requests.
void TBTPeer::AfterChokeChange() {
    if (state_.remoteChokes) {
        if (!requests_.empty()) {
            CancelInFlight();
            GiveBackQueue();
        }
    } else {
        SendFrom(0, std::max(Rate() / kBlockSize + 2, kMinPipeline));
    }
}

// ---- requests ----

void TBTPeer::SendBatched(int id, uint32_t block, int32_t length) {
    // Turns a block number back into piece index and offset, e.g. block offset 802816 with pieces
    // of 262144 gives index 3 and begin 16384. The batch is written once it reaches kBatchBytes.
    const TPieces* pieces = task_->PieceMap();
    const uint64_t offset = static_cast<uint64_t>(block) * kBlockSize;
    const uint64_t pieceLength = static_cast<uint64_t>(pieces->PieceLength());
    TBTWire::AppendBlockMessage(batch_, id, static_cast<uint32_t>(offset / pieceLength),
                                static_cast<uint32_t>(offset % pieceLength), static_cast<uint32_t>(length));
    WriteBatch(false);
}

// Unless forced, a batch shorter than kBatchBytes waits. It is cleared even when Send fails.
void TBTPeer::WriteBatch(bool force) {
    if (batch_.empty() || (!force && batch_.size() < kBatchBytes))
        return;
    if (socket_)
        socket_->Send(batch_.data(), static_cast<int>(batch_.size()));
    batch_.clear();
}

void TBTPeer::CancelInFlight() {
    // Only the first contiguousBlocks entries were sent, so only they are cancelled.
    const int inFlight = std::min<int>(stats_.contiguousBlocks, static_cast<int>(requests_.size()));
    for (int i = 0; i < inFlight; ++i)
        SendBatched(TBTWire::kCancel, requests_[static_cast<size_t>(i)].block,
                    requests_[static_cast<size_t>(i)].length);
    WriteBatch(true);
    stats_.contiguousBlocks = 0;
}

// first 0 means resend from the front, so the in-flight count restarts. The count is limited by
// inFlightCap_: with 3 in flight, at most inFlightCap_ - 3 more go out. Stale requests, whose
// length no longer matches or which end game already holds, are erased on the way.
int TBTPeer::SendFrom(size_t first, int count) {
    TPieces* pieces = task_->PieceMap();
    if (!pieces || state_.remoteChokes || !state_.handshakeDone)
        return 0;
    const TPieceWork* work = task_->Work();
    const bool endGame = work && work->EndGame();
    if (first == 0)
        stats_.contiguousBlocks = 0;
    count = std::min(count, inFlightCap_ - stats_.contiguousBlocks);
    int sent = 0;
    size_t i = first;
    while (sent < count && i < requests_.size()) {
        const TBlockRequest& r = requests_[i];
        if (pieces->BlockLength(r.block) != r.length || (endGame && pieces->HasBlock(r.block))) {
            requests_.erase(requests_.begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        SendBatched(TBTWire::kRequest, r.block, r.length);
        ++stats_.contiguousBlocks;
        ++sent;
        ++i;
    }
    WriteBatch(true);
    return sent;
}

bool TBTPeer::SendRequests() {
    if (!IsConnected())
        return false;
    if (state_.remoteChokes || !state_.handshakeDone || !task_->PieceMap())
        return true;
    const int inFlight = stats_.contiguousBlocks;
    const int perBlock = Rate() / kBlockSize;
    // Example: at 10 blocks per second with 12 in flight, 12 >= max(9, 5) and nothing is sent;
    // with 4 in flight, up to max(12, 6) - 4 = 8 more are sent.
    if (inFlight >= std::max(perBlock - 1, kMinInFlightCap) || inFlight >= static_cast<int>(requests_.size()))
        return true;
    SendFrom(static_cast<size_t>(inFlight), std::max(perBlock + 2, kMinPipeline) - inFlight);
    return IsConnected();
}

// MarkInProgress claims the piece, and it is checked last so that a claim happens only when every
// other test passed.
bool TBTPeer::Candidate(int piece) {
    TPieceWork* work = task_->Work();
    return RemoteHas(piece) && task_->PieceWanted(piece) && !HasRequestInPiece(piece) && work &&
           work->MarkInProgress(piece, true, false);
}

int TBTPeer::NextFromRanges() {
    TPieceRanges* ranges = task_->Ranges();
    TPieceWork* work = task_->Work();
    const TPieces* pieces = task_->PieceMap();
    // A range that is gone or taken over is forgotten before use.
    if (range_ && (!ranges->Contains(range_) || range_->owner != static_cast<TRangeClient*>(this)))
        range_ = nullptr;
    // Continue walking down our own range from the tail of a server's share.
    while (range_) {
        const int piece = ranges->StepBackward(range_);
        if (piece < 0)
            break;
        if (RemoteHas(piece) && task_->PieceWanted(piece) && !HasRequestInPiece(piece))
            return piece;
        // A piece of our own range that we cannot use here is unmarked so others may take it.
        work->MarkInProgress(piece, false, false);
    }
    const int perPiece = std::max(pieces->PieceLength() / kBlockSize, 1);
    // A run is claimed for about a second of this peer's measured rate, not to the server's
    // next piece: the server's connection cannot take back what a peer claimed, and would
    // sit idle while a slower peer holds the rest of its range.
    const int queueBlocks = std::max(Rate() / kBlockSize, kRunBlocks);
    // Example: 16 blocks per piece and a queue of 24 blocks claim (24 + 15) / 16 = 2 pieces.
    const int claim = std::max((queueBlocks + perPiece - 1) / perPiece, 1);
    const size_t count = ranges->Count();
    // The scan starts at a tick-based position so that peers spread over different ranges.
    const size_t start = count ? static_cast<size_t>(EngineTickMs() % count) : 0;
    for (size_t k = 0; k < count; ++k) {
        TPieceRange* r = ranges->At((start + k) % count);
        if (r->exhausted || r->backward)
            continue;
        int first = r->last + 1;
        // Walks down from the range's last piece and stops at the first piece that cannot be used,
        // never going below max(next, first).
        for (int p = r->last; p >= std::max(r->next, r->first) && r->last - p < claim; --p) {
            if (!RemoteHas(p) || !task_->PieceWanted(p) || HasRequestInPiece(p))
                break;
            first = p;
        }
        const int run = r->last - first + 1;
        // Example: with 16 blocks per piece a run of 2 pieces (32 blocks) is taken, and a run of 1
        // (16 blocks) is skipped.
        if (run <= 0 || run * perPiece < kRunBlocks)
            continue;
        const int last = r->last;
        range_ = ranges->AddBackwardRange(*this, first, last);
        if (!range_)
            continue;
        for (int p = first; p <= last; ++p)
            work->MarkInProgress(p, true, false);
        // The highest piece is returned; the rest stay in the new backward range for later
        // StepBackward calls.
        return last;
    }
    return -1;
}

// Order of choice: the priority piece and those after it, then nothing during the quiet start,
// then server ranges, then a scan from a tick-based start. Finding nothing marks the peer starved,
// keeping the earlier starvedSince_ if it was already starved.
int TBTPeer::NextPieceIndex() {
    TPieces* pieces = task_ ? task_->PieceMap() : nullptr;
    if (!IsConnected() || !pieces || !task_->Work() || !EngineSettings::P2PEnabled())
        return -1;
    const bool wasStarved = state_.starved;
    state_.starved = false;
    const int count = pieces->PieceCount();
    const uint64_t now = Now();
    int found = -1;

    if (const int priority = task_->PriorityPiece(); priority >= 0)
        for (int p = priority; p < count && found < 0; ++p)
            if (Candidate(p))
                found = p;

    TPieceRanges* ranges = task_->Ranges();
    const bool haveRanges = ranges && !ranges->Empty();
    if (found < 0 && bt_ && bt_->ServersAtWork() && !haveRanges &&
        now <= bt_->RunStarted() + kQuietStartSeconds)
        return -1;
    if (found < 0 && haveRanges) {
        found = NextFromRanges();
        if (found >= 0) {
            stats_.currentPiece = found;
            return found;
        }
    }
    if (found < 0) {
        // Start from a position of the tick count so that peers spread over the download.
        const int start = count > 0 ? static_cast<int>(EngineTickMs() % static_cast<uint64_t>(count)) : 0;
        for (int k = 0; k < count && found < 0; ++k) {
            const int p = (start + k) % count;
            if (Candidate(p))
                found = p;
        }
    }
    if (found < 0) {
        state_.starved = true;
        if (!wasStarved)
            starvedSince_ = now;
        return -1;
    }
    stats_.currentPiece = found;
    return found;
}

// Returns true when at least one block was queued. Blocks beyond depth go to the end-game list
// instead; during end game only those not already listed are added.
bool TBTPeer::PlanPiece(TPieces& pieces, int piece, size_t depth) {
    int32_t size = 0;
    int32_t firstMissing = 0;
    if (!pieces.PieceInfo(piece, size, firstMissing))
        return false;
    TPieceWork* work = task_->Work();
    const bool endGame = work->EndGame();
    const uint64_t start = static_cast<uint64_t>(piece) * static_cast<uint64_t>(pieces.PieceLength());
    const uint32_t queued = task_->Uptime();
    // One pass over the queue marks the blocks of this piece already asked for: the queue
    // of a fast peer holds thousands of requests, and a search per block would repeat
    // that walk for every block of the piece.
    const uint32_t firstBlock = static_cast<uint32_t>(start / kBlockSize);
    const uint32_t blocks = static_cast<uint32_t>((size + kBlockSize - 1) / kBlockSize);
    planned_.assign(blocks, 0);
    for (const TBlockRequest& r : requests_)
        if (r.block - firstBlock < blocks)
            planned_[r.block - firstBlock] = 1;
    bool any = false;
    // Starts at the block holding firstMissing, rounded down to a block boundary, so a partly
    // received block is asked for whole.
    for (int32_t offset = firstMissing / kBlockSize * kBlockSize; offset < size; offset += kBlockSize) {
        const uint32_t block = static_cast<uint32_t>((start + static_cast<uint64_t>(offset)) / kBlockSize);
        if (planned_[block - firstBlock] || (endGame && pieces.HasBlock(block)))
            continue;
        if (requests_.size() < depth) {
            requests_.push_back({block, pieces.BlockLength(block), queued});
            any = true;
        } else if (!endGame || !work->HasEndGameBlock(block)) {
            work->AddEndGameBlock(block);
        }
    }
    return any;
}

bool TBTPeer::DoRequest() {
    if (!IsConnected())
        return false;
    TPieces* pieces = task_->PieceMap();
    TPieceWork* work = task_->Work();
    if (linkState_ == kLinkConnecting || state_.remoteChokes || !pieces || !work)
        return true;
    // With every piece done, requests still queued are cancelled and given back.
    if (!requests_.empty() && task_->HasAllPieces()) {
        CancelInFlight();
        GiveBackQueue();
        return true;
    }
    const uint64_t now = Now();
    const TPieceRanges* ranges = task_->Ranges();
    const uint64_t replanAfter =
        ranges && !ranges->Empty() ? kReplanStarvedBesideServersSeconds : kReplanStarvedSeconds;
    if (state_.starved && now <= lastPlanning_ + replanAfter)
        return true;
    // About two seconds of this peer's rate in blocks, and never fewer than kMinDepth.
    const size_t depth = static_cast<size_t>(std::max(Rate() * 2 / kBlockSize, kMinDepth));
    const int inFlightBefore = stats_.contiguousBlocks;
    if (requests_.size() < depth && !task_->HasAllPieces() && state_.currentRemotePieces > 0) {
        lastPlanning_ = now;
        std::vector<uint32_t> queue;
        queue.reserve(requests_.size());
        for (const TBlockRequest& r : requests_)
            queue.push_back(r.block);
        const size_t before = queue.size();
        bool took = false;
        // Shared end-game blocks the remote has are taken before new pieces are planned.
        if (!work->EndGameList().empty() &&
            work->TakeEndGameBlocks(remoteBits_, {}, queue, static_cast<int>(depth))) {
            for (size_t i = before; i < queue.size(); ++i)
                requests_.push_back({queue[i], pieces->BlockLength(queue[i]), task_->Uptime()});
            took = true;
        }
        for (int attempt = 0; attempt < kNextPieceAttempts && (!took || requests_.size() < depth);
             ++attempt) {
            const int piece = NextPieceIndex();
            if (piece < 0)
                break;
            if (PlanPiece(*pieces, piece, depth)) {
                took = true;
                break;
            }
            // A claimed piece that gave no block is unmarked unless the queue already asks for
            // part of it.
            if (!HasRequestInPiece(piece))
                work->MarkInProgress(piece, false, false);
        }
    }
    // Requests go out here only when nothing was in flight; otherwise SendRequests tops up.
    if (inFlightBefore == 0 && !requests_.empty())
        SendFrom(0, std::max(Rate() / kBlockSize + 2, kMinPipeline));
    return IsConnected();
}

// Drops queued requests for blocks already stored, cancelling the ones already sent. Requests
// within the window after the priority piece that are older than kEndGameAgeSeconds are offered to
// other connections through the end-game list, and their age restarts.
void TBTPeer::CancelFinished() {
    TPieces* pieces = task_ ? task_->PieceMap() : nullptr;
    TPieceWork* work = task_ ? task_->Work() : nullptr;
    if (!pieces || !work || !IsConnected())
        return;
    const int pieceLength = pieces->PieceLength();
    const int priority = task_->PriorityPiece();
    // Example: with pieces of 262144 bytes the window is 8388608 / 262144 = 32 pieces.
    const int window = pieceLength > 0 ? kEndGameWindowBytes / pieceLength : kEndGameWindowPieces;
    const uint32_t uptime = task_->Uptime();
    int inFlight = std::min<int>(stats_.contiguousBlocks, static_cast<int>(requests_.size()));
    int index = 0;
    int cancelled = 0;
    for (auto it = requests_.begin(); it != requests_.end(); ++index) {
        if (pieces->HasBlock(it->block)) {
            if (index < inFlight) {
                SendBatched(TBTWire::kCancel, it->block, it->length);
                ++cancelled;
            }
            it = requests_.erase(it);
            continue;
        }
        const int piece = static_cast<int>(static_cast<uint64_t>(it->block) * kBlockSize /
                                           static_cast<uint64_t>(std::max(pieceLength, 1)));
        if (priority >= 0 && piece >= priority && piece <= priority + window &&
            uptime > it->queued + kEndGameAgeSeconds && !work->HasEndGameBlock(it->block)) {
            it->queued = uptime;
            work->AddEndGameBlock(it->block);
        }
        ++it;
    }
    WriteBatch(true);
    // Cancelled entries came from the sent front of the queue, so the in-flight count drops by
    // that many.
    stats_.contiguousBlocks = std::max(inFlight - cancelled, 0);
}

// ---- uploading ----

bool TBTPeer::DoUpload() {
    if (!IsConnected())
        return false;
    TPieces* pieces = task_->PieceMap();
    // Serves only after earlier output has drained and with no backlog, so at most one burst is
    // buffered per connection.
    if (!pieces || pieces->PieceLength() <= 0 || linkState_ == kLinkConnecting || state_.weChoke ||
        stats_.sendBacklog || uploads_.empty() || socket_->SendLength() > 0 || !bt_)
        return true;
    int64_t allowance = bt_->SendAllowanceLeft();
    // A negative allowance means no limit, and one piece length is then allowed.
    if (allowance < 0)
        allowance = pieces->PieceLength();
    if (allowance == 0)
        return true;
    const int64_t perSlice = traffic_.uploadRate / 65536;
    // Example: an upload rate of 200000 gives perSlice 3 and a budget of 3 * 16384 - 16384 = 32768
    // bytes; rates up to 131071 give 16384. A complete task adds one more slice.
    int64_t amount = perSlice > 1
                         ? perSlice * static_cast<int64_t>(kSendSlice) - static_cast<int64_t>(kSendSlice)
                         : static_cast<int64_t>(kSendSlice);
    if (task_->HasAllPieces())
        amount += static_cast<int64_t>(kSendSlice);
    amount = std::min(amount, allowance);
    int64_t sum = 0;
    while (!uploads_.empty()) {
        const Upload u = uploads_.front();
        if (u.length > static_cast<uint32_t>(pieces->PieceLength())) {
            uploads_.pop_front();
            continue;
        }
        sum += u.length;
        // The budget stops the loop only while the task reports that it has already served this
        // pass.
        if (sum > amount && bt_->ServedThisPass())
            break;
        const int n = pieces->ReadBlock(static_cast<int>(u.index), static_cast<int32_t>(u.begin),
                                        static_cast<int32_t>(u.length), block_.data());
        out_.clear();
        if (n == static_cast<int>(u.length)) {
            TBTWire::AppendPieceHeader(out_, u.index, u.begin, u.length);
            out_.append(reinterpret_cast<const char*>(block_.data()), u.length);
            uploads_.pop_front();
            bt_->AddUploaded(u.length);
            bt_->MarkServed();
        } else {
            // A failed read answers with a cannot-serve message and drops every pending request
            // for that piece.
            TBTWire::AppendCannotServe(out_, u.index);
            uploads_.erase(std::remove_if(uploads_.begin(), uploads_.end(),
                                          [&](const Upload& x) { return x.index == u.index; }),
                           uploads_.end());
        }
        if (socket_->Send(out_.data(), static_cast<int>(out_.size())) < 0)
            return Fail("send failed");
        if (sum >= amount)
            break;
    }
    // Output the socket kept marks a backlog, which stops serving until it is cleared.
    if (socket_->SendLength() > 0)
        stats_.sendBacklog = true;
    return true;
}

bool TBTPeer::DoWrite() {
    if (!IsConnected())
        return false;
    // Pending request and cancel messages go out before the flush.
    WriteBatch(true);
    if (socket_->SendLength() == 0)
        return true;
    const int written = socket_->Flush();
    if (written > 0)
        lastSent_ = Now();
    return written >= 0 || Fail("send failed");
}

// Any bytes sent since the last check count as activity. Otherwise, after kKeepAliveSeconds with
// nothing waiting, a zero length prefix is sent as a keep-alive.
void TBTPeer::KeepAlive(uint64_t now) {
    if (linkState_ != kLinkEstablished)
        return;
    const uint64_t sent = socket_->BytesSent();
    if (sent != sentMark_) {
        sentMark_ = sent;
        lastSent_ = now;
        return;
    }
    if (now >= lastSent_ + kKeepAliveSeconds && socket_->SendLength() == 0) {
        const char zero[4] = {0, 0, 0, 0};
        socket_->Send(zero, sizeof zero);
        lastSent_ = now;
    }
}

// ---- the choker and the task's questions ----

bool TBTPeer::Choke() {
    // Choking drops every pending upload request of this peer.
    state_.weChoke = true;
    peerState_ = kPeerChoked;
    uploads_.clear();
    if (socket_ && linkState_ == kLinkEstablished) {
        std::string out;
        TBTWire::AppendSimple(out, TBTWire::kChoke);
        socket_->Send(out.data(), static_cast<int>(out.size()));
    }
    return IsConnected();
}

bool TBTPeer::Unchoke() {
    state_.weChoke = false;
    peerState_ = state_.remoteChokes ? kPeerChoked : kPeerMayDownload;
    if (socket_ && linkState_ == kLinkEstablished) {
        std::string out;
        TBTWire::AppendSimple(out, TBTWire::kUnchoke);
        socket_->Send(out.data(), static_cast<int>(out.size()));
    }
    return IsConnected();
}

void TBTPeer::SendHave(int piece) {
    if (!socket_ || linkState_ != kLinkEstablished || piece < 0)
        return;
    std::string out;
    TBTWire::AppendHave(out, static_cast<uint32_t>(piece));
    socket_->Send(out.data(), static_cast<int>(out.size()));
}

// Every peer is useless while P2P is off. After the grace period a complete task judges upload,
// otherwise download: 6000 bytes over 120 seconds is 50 bytes per second against
// kUselessBytesPerSecond.
bool TBTPeer::IsUseless() {
    if (!EngineSettings::P2PEnabled())
        return true;
    if (!IsConnected() || !socket_)
        return false;
    const uint64_t now = Now();
    const uint64_t since = connectStarted_;
    if (now <= since + kUselessAfterSeconds)
        return false;
    const uint64_t seconds = now - since;
    if (task_->HasAllPieces())
        return traffic_.uploadRate == 0 && socket_->BytesSent() / seconds <= kUselessBytesPerSecond;
    return Rate() == 0 && socket_->BytesReceived() / seconds <= kUselessBytesPerSecond;
}

// Estimates the remote's own download in KiB per second from the haves it sent. Example: 10 new
// pieces of 256 KiB in 100 seconds give 25. Four new pieces or fewer give 0.
int TBTPeer::GetRemoteRate() const {
    if (linkState_ != kLinkEstablished)
        return 0;
    const int d = state_.currentRemotePieces - state_.initialRemotePieces;
    if (d <= 4)
        return 0;
    const TBTWire::Geometry g = Geometry();
    const uint64_t now = Now();
    const uint64_t seconds = now > connectedAt_ ? now - connectedAt_ : 1;
    return static_cast<int>(static_cast<uint64_t>(d) * static_cast<uint64_t>(g.pieceLength / 1024) / seconds);
}

// Starved counts only once it has lasted kStarvedSeconds.
bool TBTPeer::IsStarved() {
    return state_.starved && Now() > starvedSince_ + kStarvedSeconds;
}

// Once recorded, seedSince_ makes the answer stick for the rest of the connection.
bool TBTPeer::IsSeed() {
    if (seedSince_ != 0)
        return true;
    const int count = Geometry().pieceCount;
    if (!IsConnected() || count <= 0 || state_.currentRemotePieces < count)
        return false;
    seedSince_ = Now();
    return true;
}

bool TBTPeer::IsSeedLongEnough() {
    return IsSeed() && Now() > seedSince_ + kSeedLongEnoughSeconds;
}
