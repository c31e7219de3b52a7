/*
 * Runs one tracker announce through the task's read, write and request callbacks. ConnectTo picks
 * HTTP or UDP from the source URL and records the event and the start time. DoRequest then sends
 * the HTTP GET once the socket connects, or resends the UDP connect or announce every
 * kUdpRetrySeconds up to kUdpAttempts tries, and gives up after kExchangeSeconds. DoRead hands the
 * received bytes to TTrackerReply; a parsed answer goes through Deliver to the task, and then
 * Finish closes both sockets and sets the final peer state. Reset clears the exchange so the
 * object can be connected again.
 */
#include "engine/peer/TTrackerPeer.h"

#include "engine/core/EngineClock.h"
#include "engine/core/EngineLog.h"
#include "engine/peer/TBTPeerTask.h"
#include "engine/peer/TBTWire.h"
#include "engine/peer/TPeerTask.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace {

// Bytes asked of the socket per HTTP read; the reply builds up in the socket's receive buffer
// across reads.
constexpr int kHttpReadChunk = 16384;
constexpr uint16_t kDefaultHttpPort = 80;
constexpr int kEventNone = 0;
// Indexed by event_; index 0, the regular announce, is never appended by BuildQuery.
const char* const kEventNames[] = {"", "completed", "started", "stopped"};

// Percent-encodes raw bytes for a query value: ASCII letters and digits pass through and every
// other byte becomes %xx in lowercase hex, so 0x2F becomes "%2f" while 0x41 stays "A".
std::string Escaped(const uint8_t* bytes, size_t length) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t c = bytes[i];
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

} // namespace

// bt_ is null when the task is not a TBTPeerTask, and ConnectTo then refuses to start.
TTrackerPeer::TTrackerPeer(TPeerTask* task)
    : TPeerObject(kPeerTracker, task), bt_(dynamic_cast<TBTPeerTask*>(task)) {}

// The qualified call runs this class's Reset, which also closes the UDP socket, rather than
// dispatching virtually from the destructor.
TTrackerPeer::~TTrackerPeer() {
    TTrackerPeer::Reset();
}

// An idle object with no link counts as disconnected whatever its sockets say; otherwise the
// socket of the current mode decides.
bool TTrackerPeer::IsConnected() const {
    if (linkState_ == kLinkNone && peerState_ == kPeerIdle)
        return false;
    return udpMode_ ? udp_.IsOpen() : socket_ != nullptr;
}

void TTrackerPeer::Reset() {
    udp_.Close();
    udpMode_ = announced_ = false;
    event_ = kEventNone;
    udpAttempts_ = 0;
    transactionId_ = 0;
    connectionId_ = 0;
    started_ = lastSent_ = 0;
    // Emptied so that the next HTTP announce rebuilds the query with the transfer figures of that
    // moment.
    query_.clear();
    TPeerObject::Reset();
}

// Reset comes first so that no transaction id, attempt count or cached query from an earlier
// exchange carries into this one.
bool TTrackerPeer::ConnectTo(TPeerId* source) {
    Reset();
    if (!bt_ || !task_ || !TPeerObject::ConnectTo(source))
        return false;
    // The info hash and peer id are copied out of the handshake at fixed offsets, so a handshake
    // of any other length cannot supply them.
    if (bt_->BTHandshake().size() != TBTWire::kHandshakeLength)
        return false;
    started_ = task_->Now();
    udpMode_ = source->url.trackerHttp == 0;
    event_ = bt_->TrackerEvent(source);
    // Set before any answer arrives, so IsConnected no longer sees an idle object.
    peerState_ = kPeerMayDownload;
    if (udpMode_) {
        if (!udp_.Open())
            return false;
        linkState_ = kLinkConnecting;
        // Distinct per exchange, so a late answer to an earlier one is never taken for ours.
        transactionId_ = static_cast<uint32_t>(EngineTickMs()) ^
                         (static_cast<uint32_t>(task_->Uptime()) << 20) ^
                         static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
        // The first UDP packet is the connect request; the announce follows only after ReadUdp
        // accepts a connect reply.
        return SendUdp(false);
    }
    const TSourceUrl& url = source->url;
    if (!socket_->Connect(url.address, url.port, nullptr, url.host.c_str()))
        return false;
    // The link counts as established as soon as the connect is issued; the GET itself waits in
    // DoRequest until the socket reports connected.
    linkState_ = kLinkEstablished;
    return true;
}

// Always returns true, so DoRequest writes !Finish(false) to report the failure, and the read
// paths return it to report the read as handled.
bool TTrackerPeer::Finish(bool answered) {
    peerState_ = answered ? kPeerFinished : kPeerTimedOut;
    udp_.Close();
    if (socket_)
        socket_->Close();
    return true;
}

// The query keeps the transfer figures of the moment it is built, because SendHttpAnnounce caches
// it in query_ for the rest of the exchange.
std::string TTrackerPeer::BuildQuery() {
    const std::string& hs = bt_->BTHandshake();
    const auto* bytes = reinterpret_cast<const uint8_t*>(hs.data());
    uint64_t downloaded = 0, uploaded = 0, left = 0;
    bt_->TransferFigures(downloaded, uploaded, left);
    std::string q = source_->url.path.empty() ? "/" : source_->url.path;
    q += "?info_hash=" + Escaped(bytes + TBTWire::kInfoHashOffset, TBTWire::kHashLength);
    q += "&peer_id=" + Escaped(bytes + TBTWire::kPeerIdOffset, TBTWire::kHashLength);
    q += "&port=" + std::to_string(bt_->ListenPort());
    q += "&uploaded=" + std::to_string(uploaded);
    q += "&downloaded=" + std::to_string(downloaded);
    q += "&left=" + std::to_string(left);
    // A regular announce carries no event; "stopped" would take us off the tracker's list.
    if (event_ > kEventNone && event_ <= 3)
        q += std::string("&event=") + kEventNames[event_];
    // compact=1 asks for 6-byte peer entries, which ParseBody reads through AddCompact.
    q += "&key=3800&compact=1&numwant=200";
    return q;
}

bool TTrackerPeer::SendHttpAnnounce() {
    if (query_.empty())
        query_ = BuildQuery();
    std::string r =
        "GET " + query_ + " HTTP/1.0\r\nUser-Agent: BitTorrent/4.1.2\r\nHost: " + source_->url.host;
    if (source_->url.port != kDefaultHttpPort)
        r += ":" + std::to_string(source_->url.port);
    r += "\r\nAccept-Encoding: gzip\r\nConnection: close\r\n\r\n";
    // Set before the send, so DoRequest never sends the GET twice in one exchange.
    announced_ = true;
    lastSent_ = task_->Now();
    return socket_->Send(r.data(), static_cast<int>(r.size())) >= 0;
}

// announce false sends the connect request with transactionId_; true sends the announce with
// transactionId_ + 1, so a connect reply can never pass as an announce reply, nor the other way
// round.
bool TTrackerPeer::SendUdp(bool announce) {
    std::string packet;
    if (!announce) {
        packet = TTrackerReply::UdpConnectRequest(transactionId_);
    } else {
        const std::string& hs = bt_->BTHandshake();
        TTrackerReply::Announce a;
        a.connectionId = connectionId_;
        a.transactionId = transactionId_ + 1;
        std::memcpy(a.infoHash.data(), hs.data() + TBTWire::kInfoHashOffset, TBTWire::kHashLength);
        std::memcpy(a.peerId.data(), hs.data() + TBTWire::kPeerIdOffset, TBTWire::kHashLength);
        bt_->TransferFigures(a.downloaded, a.uploaded, a.left);
        a.event = static_cast<uint32_t>(event_);
        a.port = bt_->ListenPort();
        packet = TTrackerReply::UdpAnnounceRequest(a);
        announced_ = true;
    }
    // Every send counts toward kUdpAttempts and restarts the retry clock; ReadUdp zeroes the count
    // after a connect reply, so the announce gets its own attempts.
    ++udpAttempts_;
    lastSent_ = task_->Now();
    return udp_.SendTo(source_->url.address, source_->url.port, packet.data(), packet.size());
}

bool TTrackerPeer::DoRequest() {
    if (peerState_ == kPeerFinished || peerState_ == kPeerTimedOut || !IsConnected() || !source_)
        return false;
    const uint64_t now = task_->Now();
    // Example: an exchange started at 100 is given up on the first call where now is 131.
    if (now > started_ + kExchangeSeconds)
        return !Finish(false);
    if (udpMode_) {
        if (now >= lastSent_ + kUdpRetrySeconds) {
            if (udpAttempts_ >= kUdpAttempts)
                return !Finish(false);
            // Resends whichever request is outstanding. With 5-second retries and 4 attempts,
            // requests go out at 0, 5, 10 and 15 seconds, and the call at 20 finds 4 attempts and
            // gives up.
            return SendUdp(linkState_ == kLinkEstablished);
        }
        return true;
    }
    if (!socket_->IsOpen())
        return !Finish(false);
    // The GET goes out once, on the first call after the socket reports connected.
    if (!announced_ && socket_->IsConnected())
        return SendHttpAnnounce();
    return true;
}

bool TTrackerPeer::DoWrite() {
    if (peerState_ == kPeerFinished || peerState_ == kPeerTimedOut)
        return true;
    // Only HTTP uses the socket's send buffer; a UDP datagram leaves whole in SendTo.
    if (!udpMode_ && socket_ && socket_->SendLength() > 0)
        return socket_->Flush() >= 0;
    return true;
}

bool TTrackerPeer::DoRead() {
    if (peerState_ == kPeerFinished || peerState_ == kPeerTimedOut)
        return true;
    if (!IsConnected() || !source_)
        return false;
    return udpMode_ ? ReadUdp() : ReadHttp();
}

// Nothing is expected before the GET has gone out.
bool TTrackerPeer::ReadHttp() {
    if (!announced_)
        return true;
    const int got = socket_->Receive(kHttpReadChunk);
    // The check covers the whole accumulated buffer, so a reply can cross the limit over several
    // reads.
    if (socket_->ReceiveLength() > TTrackerReply::kMaxReply) {
        LogFormat(kLogConnection, "tracker %s: reply larger than %zu bytes refused",
                  source_->url.host.c_str(), TTrackerReply::kMaxReply);
        return Finish(false);
    }
    // With an empty buffer the exchange waits on, unless the receive itself failed.
    if (socket_->ReceiveLength() == 0)
        return got >= 0 || Finish(false);
    // Each call parses the buffer again from its start, so a partial reply is simply tried again
    // once more bytes arrive.
    TTrackerReply reply;
    reply.SetSelf(bt_->ListenAddress(), bt_->ListenPort());
    const TTrackerReply::Status st = reply.ParseHttp(socket_->ReceiveData(), socket_->ReceiveLength());
    if (st == TTrackerReply::Status::Done) {
        Deliver(reply);
        return Finish(true);
    }
    // An answer without a length ends with the connection; until then it may be partial.
    if (got < 0 || !socket_->IsOpen()) {
        LogFormat(kLogConnection, "tracker %s: unusable reply", source_->url.host.c_str());
        return Finish(false);
    }
    return true;
}

bool TTrackerPeer::ReadUdp() {
    std::array<uint8_t, TTrackerReply::kUdpPacket> buffer{};
    for (;;) {
        uint32_t from = 0;
        uint16_t port = 0;
        // Drains every waiting datagram: 0 means none is left and a negative count means the
        // socket failed.
        const long n = udp_.ReceiveFrom(buffer.data(), buffer.size(), from, port);
        if (n < 0)
            return Finish(false);
        if (n == 0)
            return true;
        // Only the tracker's own answers count, and none longer than a datagram may be.
        if (from != source_->url.address || port != source_->url.port ||
            static_cast<size_t>(n) > buffer.size())
            continue;
        const size_t length = static_cast<size_t>(n);
        // While connecting, only a connect reply carrying transactionId_ moves the exchange on;
        // any other datagram is dropped and reading continues.
        if (linkState_ == kLinkConnecting) {
            if (TTrackerReply::ParseUdpConnect(buffer.data(), length, transactionId_, connectionId_)) {
                linkState_ = kLinkEstablished;
                udpAttempts_ = 0;
                if (!SendUdp(true))
                    return Finish(false);
            }
            continue;
        }
        // An announce reply must carry transactionId_ + 1; a refused one is dropped and the loop
        // reads on.
        TTrackerReply reply;
        reply.SetSelf(bt_->ListenAddress(), bt_->ListenPort());
        if (reply.ParseUdpAnnounce(buffer.data(), length, transactionId_ + 1) ==
            TTrackerReply::Status::Done) {
            Deliver(reply);
            return Finish(true);
        }
    }
}

// The answer's figures are reported first, then each peer is offered, with a peer id pointer only
// when its entry carried one.
void TTrackerPeer::Deliver(const TTrackerReply& reply) {
    bt_->TrackerAnswered(source_.get(), reply.peers.size(), reply.interval, reply.donePeers,
                         reply.numCompleted);
    for (const TTrackerReply::Peer& p : reply.peers)
        bt_->AddTrackerPeer(p.address, p.port, p.hasPeerId ? p.peerId.data() : nullptr);
}
