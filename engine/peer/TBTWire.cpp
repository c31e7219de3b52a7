/*
 * Reads and writes the BitTorrent peer wire format over raw buffers. Frame cuts one
 * length-prefixed message off the front of a receive buffer and fills the fields its id needs, and
 * Judge then checks those fields against the torrent's Geometry before a connection acts on them.
 * The Append helpers build outgoing messages in place in a caller's string, and the handshake and
 * HTTP-looking preamble helpers deal with the bytes that come before the first message. All
 * integers on the wire are four-byte big-endian, through ReadU32 and AppendU32.
 */
#include "engine/peer/TBTWire.h"

#include "engine/piece/TPiece.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

constexpr char kProtocol[] = "BitTorrent protocol";
constexpr size_t kReservedLength = 8;
constexpr size_t kPrefixLength = 4;
constexpr size_t kBlockFields = 12; // index, begin, length
constexpr size_t kPieceHeader = 8;  // index, begin
constexpr uint8_t kCannotServeMark = 0x35;
constexpr uint32_t kCannotServeBegin = 2;

} // namespace

// Big-endian: bytes 00 00 01 02 give 258.
uint32_t TBTWire::ReadU32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

void TBTWire::AppendU32(std::string& out, uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    out.append(b, sizeof b);
}

// The last piece is cut to what is left of the total size. For example, 3 pieces of 16384 in 40000
// bytes: index 2 starts at 32768, so its size is min(16384, 7232) = 7232.
int32_t TBTWire::Geometry::PieceSize(int64_t index) const {
    if (index < 0 || index >= pieceCount || pieceLength <= 0)
        return 0;
    // The product is taken in 64 bits so that a large index times the piece length cannot
    // overflow.
    const uint64_t start = static_cast<uint64_t>(index) * static_cast<uint64_t>(pieceLength);
    if (start >= totalSize)
        return 0;
    return static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(pieceLength), totalSize - start));
}

// The four-byte prefix counts the id and the payload but not itself, so a whole message takes 4 +
// n bytes of the buffer.
TBTWire::Framing TBTWire::Frame(const uint8_t* data, size_t length, Message& out, size_t& consumed) {
    out = Message{};
    consumed = 0;
    if (length < kPrefixLength)
        return Framing::NeedMore;
    const uint32_t n = ReadU32(data);
    // A prefix above the limit is refused before waiting for its bytes, so a buffer is never grown
    // toward a huge announced length.
    if (n > kMaxMessageLength)
        return Framing::TooLong;
    if (length < kPrefixLength + n)
        return Framing::NeedMore;
    consumed = kPrefixLength + n;
    out.length = n;
    // A zero prefix is a keep-alive; the id keeps its kKeepAlive default and there is no payload.
    if (n == 0)
        return Framing::Message;
    out.id = data[kPrefixLength];
    out.payload = data + kPrefixLength + 1;
    out.payloadLength = n - 1;
    const uint8_t* p = out.payload;
    switch (out.id) {
    case kHave:
        if (out.payloadLength == 4)
            out.index = ReadU32(p);
        break;
    case kRequest:
    case kCancel:
        if (out.payloadLength == kBlockFields) {
            out.index = ReadU32(p);
            out.begin = ReadU32(p + 4);
            out.blockLength = ReadU32(p + 8);
        }
        break;
    case kPiece:
        // A piece needs more than its 8 header bytes, so data of at least one byte is present
        // whenever data is set.
        if (out.payloadLength > kPieceHeader) {
            out.index = ReadU32(p);
            out.begin = ReadU32(p + 4);
            out.data = p + kPieceHeader;
            out.dataLength = out.payloadLength - kPieceHeader;
        }
        break;
    default:
        break;
    }
    return Framing::Message;
}

// Needs at least the prefix, the id and the 8-byte header (13 bytes) before it answers. It is true
// only while the piece message's whole 4 + total bytes are not buffered yet.
bool TBTWire::PartialPiece(const uint8_t* data, size_t length, uint32_t& total) {
    total = 0;
    if (length < kPrefixLength + 1 + kPieceHeader || data[kPrefixLength] != kPiece)
        return false;
    total = ReadU32(data);
    return total <= kMaxMessageLength && length < kPrefixLength + total;
}

TBTWire::Verdict TBTWire::Judge(const Message& m, const Geometry& g) {
    switch (m.id) {
    case kKeepAlive:
    case kChoke:
    case kUnchoke:
    case kInterested:
    case kNotInterested:
        return Verdict::Use;
    case kHave:
        if (m.payloadLength != 4)
            return Verdict::Malformed;
        // The index is compared as unsigned, and a negative piece count counts as 0, so every
        // index is then out of bounds.
        return m.index < static_cast<uint32_t>(std::max(g.pieceCount, 0)) ? Verdict::Use : Verdict::End;
    case kBitfield: {
        if (g.pieceCount <= 0)
            return Verdict::End;
        if (m.payloadLength != g.BitfieldBytes())
            return Verdict::End;
        // For example, 10 pieces take 2 bytes: spare = 16 - 10 = 6 and the mask is 0x3F, so the
        // low 6 bits of the last byte must be zero. With a multiple of 8 pieces the mask is 0 and
        // any last byte passes.
        const int spare = static_cast<int>(g.BitfieldBytes() * 8 - static_cast<size_t>(g.pieceCount));
        const uint8_t spareMask = static_cast<uint8_t>((1u << spare) - 1u);
        return (m.payload[m.payloadLength - 1] & spareMask) == 0 ? Verdict::Use : Verdict::End;
    }
    case kRequest:
    case kCancel: {
        if (m.payloadLength != kBlockFields)
            return Verdict::Malformed;
        const int32_t size = g.PieceSize(m.index);
        // The sum begin + length is taken in 64 bits so a wrapped 32-bit value cannot slip past.
        // For example, with a piece of 7232 bytes, begin 0 and length 16384 reach beyond the
        // piece, and the connection ends.
        if (size <= 0 || m.blockLength == 0 || m.blockLength > static_cast<uint32_t>(kMaxRequestLength) ||
            m.begin >= static_cast<uint32_t>(size) ||
            static_cast<uint64_t>(m.begin) + m.blockLength > static_cast<uint64_t>(size))
            return Verdict::End;
        return Verdict::Use;
    }
    case kPiece: {
        if (m.payloadLength <= kPieceHeader)
            return Verdict::End;
        // The data length is capped before the piece's own size is looked up, so oversized blocks
        // end the connection however large the piece length is.
        if (m.dataLength > static_cast<size_t>(kMaxPieceData))
            return Verdict::End;
        const int32_t size = g.PieceSize(m.index);
        // Blocks are asked for at whole multiples of the block size; data anywhere else
        // would land on the wrong bytes of the block it names.
        if (size <= 0 || m.begin % static_cast<uint32_t>(kBlockSize) != 0 ||
            m.begin >= static_cast<uint32_t>(size) ||
            static_cast<uint64_t>(m.begin) + m.dataLength > static_cast<uint64_t>(size))
            return Verdict::End;
        return Verdict::Use;
    }
    default:
        return Verdict::Skip;
    }
}

// 1 + 19 + 8 + 20 + 20 gives the 68 bytes of kHandshakeLength. All reserved bytes are zero.
std::string TBTWire::BuildHandshake(const uint8_t* infoHash, const uint8_t* peerId) {
    std::string out;
    out.reserve(kHandshakeLength);
    out.push_back(static_cast<char>(kProtocolLength));
    out.append(kProtocol, kProtocolLength);
    out.append(kReservedLength, '\0');
    out.append(reinterpret_cast<const char*>(infoHash), kHashLength);
    out.append(reinterpret_cast<const char*>(peerId), kHashLength);
    return out;
}

// Only the length byte, the protocol name and the info hash are compared. The reserved bytes and
// the peer id are not checked here.
bool TBTWire::MatchHandshake(const uint8_t* data, size_t length, const uint8_t* infoHash) {
    return length >= kHandshakeLength && data[0] == kProtocolLength &&
           std::memcmp(data + 1, kProtocol, kProtocolLength) == 0 &&
           std::memcmp(data + kInfoHashOffset, infoHash, kHashLength) == 0;
}

TBTWire::Preamble TBTWire::FindPreamble(const uint8_t* data, size_t length, size_t& skip) {
    skip = 0;
    // Three bytes tell a head from a handshake, whose first byte is 19.
    if (!data || length < 3)
        return Preamble::None;
    const std::string_view text(reinterpret_cast<const char*>(data), length);
    const auto startsWith = [&](std::string_view word) {
        // The word is cut to the bytes present. For example, a 3-byte buffer "HTT" already counts
        // as starting with "HTTP".
        return text.substr(0, word.size()) == word.substr(0, std::min(word.size(), length));
    };
    if (!startsWith("HTTP") && !startsWith("POST") && !startsWith("GET"))
        return Preamble::None;
    // Whichever blank line comes first ends the head: what follows is binary.
    const size_t crlf = text.find("\r\n\r\n");
    const size_t lf = text.find("\n\n");
    if (crlf == std::string_view::npos && lf == std::string_view::npos)
        return Preamble::Partial;
    // A separator that was not found is npos, the largest value, so the one that was found wins.
    // In "GET /\n\nX", lf is 5 and skip is 7.
    skip = crlf < lf ? crlf + 4 : lf + 2;
    return Preamble::Whole;
}

void TBTWire::AppendSimple(std::string& out, int id) {
    AppendU32(out, 1);
    out.push_back(static_cast<char>(id));
}

void TBTWire::AppendHave(std::string& out, uint32_t index) {
    AppendU32(out, 5);
    out.push_back(static_cast<char>(kHave));
    AppendU32(out, index);
}

void TBTWire::AppendBitfield(std::string& out, const uint8_t* bits, size_t length) {
    AppendU32(out, static_cast<uint32_t>(length + 1));
    out.push_back(static_cast<char>(kBitfield));
    out.append(reinterpret_cast<const char*>(bits), length);
}

void TBTWire::AppendBlockMessage(std::string& out, int id, uint32_t index, uint32_t begin, uint32_t length) {
    // The prefix is 17 - 4 = 13: the id byte and the 12 bytes of index, begin and length.
    AppendU32(out, static_cast<uint32_t>(kRequestMessageLength - kPrefixLength));
    out.push_back(static_cast<char>(id));
    AppendU32(out, index);
    AppendU32(out, begin);
    AppendU32(out, length);
}

// The prefix already counts the dataLength bytes, which the caller must append right after this
// header.
void TBTWire::AppendPieceHeader(std::string& out, uint32_t index, uint32_t begin, uint32_t dataLength) {
    AppendU32(out, static_cast<uint32_t>(1 + kPieceHeader + dataLength));
    out.push_back(static_cast<char>(kPiece));
    AppendU32(out, index);
    AppendU32(out, begin);
}

void TBTWire::AppendCannotServe(std::string& out, uint32_t index) {
    // Its 5 data bytes are the mark byte and the four-byte index of the piece that cannot be
    // served, placed in a piece message for index 0 at kCannotServeBegin.
    AppendPieceHeader(out, 0, kCannotServeBegin, 5);
    out.push_back(static_cast<char>(kCannotServeMark));
    AppendU32(out, index);
}
