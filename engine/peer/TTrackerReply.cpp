/*
 * Turns tracker answers into a checked peer list and builds the UDP request packets. ParseHttp
 * finds the header end, requires status 200 and honours an optional Content-Length, then hands the
 * body to ParseBody. ParseBody decodes the bencoded dictionary and reads the interval, the
 * counters and the peers, either as a compact string or as a list of dictionaries. ParseUdpConnect
 * and ParseUdpAnnounce check the action and transaction id before reading anything else, and the
 * announce's payload holds compact entries. Each peer passes through AddPeer, whose self filter
 * relies on SetSelf having been called before parsing.
 */
#include "engine/peer/TTrackerReply.h"

#include "engine/bencode/Bencode.h"
#include "engine/bencode/QElement.h"
#include "platform/AsciiText.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>
#include <string_view>

namespace {

constexpr char kContentLength[] = "content-length:";
// Most peers kept from one reply.
constexpr size_t kMaxPeers = 4096;

// Big-endian read of four bytes: 00 00 01 00 gives 256.
uint32_t Read32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
           static_cast<uint32_t>(p[2]) << 8 | p[3];
}

// Big-endian append, most significant byte first: 0x01020304 appends 01 02 03 04.
void Put32(std::string& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>(v >> shift));
}

void Put64(std::string& out, uint64_t v) {
    Put32(out, static_cast<uint32_t>(v >> 32));
    Put32(out, static_cast<uint32_t>(v));
}

// The transaction id travels in the byte order it was written in.
void PutRaw32(std::string& out, uint32_t v) {
    out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Counterpart of PutRaw32: a plain copy, so a reply's id is compared with the id exactly as it was
// sent.
uint32_t ReadRaw32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

const QElement* Value(const QElement& dict, const char* key) {
    return dict.FindValue(key, -1);
}

// Integers are read from string-kind elements that report HasInteger; a missing key or any other
// kind leaves out untouched and returns false.
bool IntegerOf(const QElement& dict, const char* key, int64_t& out) {
    const QElement* e = Value(dict, key);
    if (!e || e->Kind() != QElement::kStringKind || !e->HasInteger())
        return false;
    out = e->Integer();
    return true;
}

} // namespace

void TTrackerReply::AddPeer(const Peer& p) {
    if (p.port == 0 || p.address == 0 || p.address == INADDR_NONE)
        return;
    if (p.address == selfAddress_ && p.port == selfPort_)
        return;
    if (peers.size() >= kMaxPeers)
        return;
    peers.push_back(p);
}

// Each 6-byte entry is four address bytes, copied as they are so the address stays in network
// order, followed by a big-endian port: bytes 1A E1 give port 6881.
bool TTrackerReply::AddCompact(const uint8_t* data, size_t length) {
    // A 13-byte string is refused whole; an empty one is accepted and adds nothing.
    if (length % kCompactEntry != 0)
        return false;
    for (size_t at = 0; at < length; at += kCompactEntry) {
        Peer p;
        std::memcpy(&p.address, data + at, 4);
        p.port = static_cast<uint16_t>(data[at + 4] << 8 | data[at + 5]);
        AddPeer(p);
    }
    return true;
}

TTrackerReply::Status TTrackerReply::ParseHttp(const char* data, size_t length) {
    if (length > kMaxReply)
        return Status::Refused;
    const std::string_view text(data, length);
    // Both a CRLF blank line and a bare LF one end the header; the body starts after the
    // separator.
    size_t headerEnd = text.find("\r\n\r\n");
    size_t bodyStart = headerEnd == std::string_view::npos ? std::string_view::npos : headerEnd + 4;
    if (headerEnd == std::string_view::npos) {
        headerEnd = text.find("\n\n");
        bodyStart = headerEnd == std::string_view::npos ? std::string_view::npos : headerEnd + 2;
    }
    if (bodyStart == std::string_view::npos)
        return Status::NeedMore;
    if (text.compare(0, 5, "HTTP/") != 0)
        return Status::Refused;
    const size_t space = text.find(' ');
    // The status is the three characters after the first space and must lie before the header end:
    // "HTTP/1.1 200 OK" passes, "HTTP/1.1 302 Found" is refused.
    if (space == std::string_view::npos || space + 4 > headerEnd || text.compare(space + 1, 3, "200") != 0)
        return Status::Refused;
    // The body length when the header gives one; otherwise the reply ends with the connection.
    std::string header(text.substr(0, headerEnd));
    // Lowercased so that "Content-Length:" and "CONTENT-LENGTH:" both match kContentLength.
    for (char& c : header)
        c = platform::AsciiLower(c);
    size_t bodyLength = length - bodyStart;
    const size_t at = header.find(kContentLength);
    if (at != std::string::npos) {
        // sizeof counts the terminating NUL, hence the minus one.
        size_t i = at + sizeof kContentLength - 1;
        while (i < header.size() && header[i] == ' ')
            ++i;
        uint64_t n = 0;
        bool digits = false;
        // Accumulation stops once n passes kMaxReply, so an over-long number cannot overflow and
        // is refused just below. Example: "content-length: 250" gives 250; with only 100 body
        // bytes in, the reply needs more.
        while (i < header.size() && header[i] >= '0' && header[i] <= '9' && n <= kMaxReply) {
            n = n * 10 + static_cast<uint64_t>(header[i] - '0');
            digits = true;
            ++i;
        }
        if (!digits || n > kMaxReply || n == 0)
            return Status::Refused;
        if (length - bodyStart < n)
            return Status::NeedMore;
        // Bytes past the stated length are ignored.
        bodyLength = static_cast<size_t>(n);
    }
    // Without a stated length, an empty body keeps the reply waiting.
    if (bodyLength == 0)
        return Status::NeedMore;
    return ParseBody(data + bodyStart, bodyLength);
}

TTrackerReply::Status TTrackerReply::ParseBody(const char* data, size_t length) {
    if (length == 0 || length > kMaxReply)
        return Status::Refused;
    std::unique_ptr<QElement> root = ParseElement(data, length);
    const QElement* dict = root.get();
    // A top-level list is unwrapped to its first element, so a dictionary wrapped in one is
    // accepted too.
    if (dict && dict->Kind() == QElement::kSequenceKind)
        dict = dict->ChildAt(0);
    if (!dict || dict->Kind() != QElement::kDictionaryKind)
        return Status::Refused;
    // A "failure reason" key refuses the reply whatever else it holds.
    if (Value(*dict, "failure reason"))
        return Status::Refused;
    int64_t n = 0;
    // Reset to the default first. An interval under kMinInterval keeps it and one over
    // kMaxInterval is cut: 30 gives 600, 7200 gives 3600.
    interval = kDefaultInterval;
    if (IntegerOf(*dict, "interval", n) && n >= kMinInterval)
        interval = static_cast<int>(std::min<int64_t>(n, kMaxInterval));
    // donePeers and numCompleted keep -1 when the keys are absent.
    if (IntegerOf(*dict, "done peers", n))
        donePeers = n;
    if (IntegerOf(*dict, "num completed", n))
        numCompleted = n;
    const QElement* list = Value(*dict, "peers");
    // A reply without a peers key is still Done, with no peers.
    if (!list)
        return Status::Done;
    if (list->Kind() == QElement::kStringKind) {
        // A string that reads as an integer is not taken as a compact list.
        if (list->HasInteger())
            return Status::Refused;
        const std::string_view raw = list->RawText();
        return AddCompact(reinterpret_cast<const uint8_t*>(raw.data()), raw.size()) ? Status::Done
                                                                                    : Status::Refused;
    }
    if (list->Kind() != QElement::kListKind)
        return Status::Refused;
    // Entries failing a check are skipped one at a time, while a malformed compact string fails
    // the whole reply.
    for (int i = 0; i < list->Count(); ++i) {
        const QElement* entry = list->ChildAt(i);
        if (!entry || entry->Kind() != QElement::kDictionaryKind)
            continue;
        Peer p;
        int64_t port = 0;
        if (!IntegerOf(*entry, "port", port) || port < 1 || port > 65535)
            continue;
        p.port = static_cast<uint16_t>(port);
        const QElement* ip = Value(*entry, "ip");
        if (!ip || ip->Kind() != QElement::kStringKind || ip->HasInteger())
            continue;
        const std::string dotted(ip->RawText());
        in_addr a{};
        if (dotted.size() > 15 || inet_pton(AF_INET, dotted.c_str(), &a) != 1)
            continue;
        p.address = a.s_addr;
        const QElement* id = Value(*entry, "peer id");
        // Peer ids shorter than 20 bytes are ignored and longer ones are cut to their first 20.
        if (id && id->Kind() == QElement::kStringKind && !id->HasInteger() && id->RawText().size() >= 20) {
            std::memcpy(p.peerId.data(), id->RawText().data(), 20);
            p.hasPeerId = true;
        }
        AddPeer(p);
    }
    return Status::Done;
}

bool TTrackerReply::ParseUdpConnect(const uint8_t* data, size_t length, uint32_t transactionId,
                                    uint64_t& connectionId) {
    if (length < kUdpConnectReply || Read32(data) != kActionConnect || ReadRaw32(data + 4) != transactionId)
        return false;
    // The 64-bit connection id follows action and transaction id at byte 8, as two big-endian
    // halves.
    connectionId = static_cast<uint64_t>(Read32(data + 8)) << 32 | Read32(data + 12);
    return true;
}

TTrackerReply::Status TTrackerReply::ParseUdpAnnounce(const uint8_t* data, size_t length,
                                                      uint32_t transactionId) {
    if (length < kUdpAnnounceHeader || length > kUdpPacket || Read32(data) != kActionAnnounce ||
        ReadRaw32(data + 4) != transactionId)
        return Status::Refused;
    // The interval sits at byte 8 and bytes 12 to 19 are not read; compact entries start at byte
    // 20, so a full 2048-byte datagram carries 2028 bytes, or 338 entries.
    const uint32_t given = Read32(data + 8);
    interval = given >= static_cast<uint32_t>(kMinInterval)
                   ? static_cast<int>(std::min<uint32_t>(given, kMaxInterval))
                   : kDefaultInterval;
    return AddCompact(data + kUdpAnnounceHeader, length - kUdpAnnounceHeader) ? Status::Done
                                                                              : Status::Refused;
}

// A 16-byte packet: protocol id, connect action, transaction id.
std::string TTrackerReply::UdpConnectRequest(uint32_t transactionId) {
    std::string out;
    Put64(out, kUdpProtocolId);
    Put32(out, kActionConnect);
    PutRaw32(out, transactionId);
    return out;
}

// A 98-byte packet: 8 + 4 + 4 header bytes, 20 + 20 for hash and id, 3 × 8 for the figures in the
// order downloaded, left, uploaded, four 32-bit fields, then a 2-byte port.
std::string TTrackerReply::UdpAnnounceRequest(const Announce& a) {
    std::string out;
    Put64(out, a.connectionId);
    Put32(out, kActionAnnounce);
    PutRaw32(out, a.transactionId);
    out.append(reinterpret_cast<const char*>(a.infoHash.data()), a.infoHash.size());
    out.append(reinterpret_cast<const char*>(a.peerId.data()), a.peerId.size());
    Put64(out, a.downloaded);
    Put64(out, a.left);
    Put64(out, a.uploaded);
    Put32(out, a.event);
    Put32(out, 0);   // our address: the tracker takes the sender's
    Put32(out, 0);   // key
    Put32(out, 200); // peers wanted
    // The port goes big-endian, high byte first.
    out.push_back(static_cast<char>(a.port >> 8));
    out.push_back(static_cast<char>(a.port));
    return out;
}
