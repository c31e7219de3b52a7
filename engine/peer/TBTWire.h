#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

// The BitTorrent peer wire format as pure functions over bytes: the handshake, the
// length-prefixed messages, and the bounds every message from a remote side must keep
// before anything in it is used. Nothing here owns a socket, so the remote side's
// bytes can be checked (and fuzzed) on their own.
class TBTWire {
public:
    static constexpr size_t kHandshakeLength = 68;
    static constexpr size_t kProtocolLength = 19;
    static constexpr size_t kInfoHashOffset = 28;
    static constexpr size_t kPeerIdOffset = 48;
    static constexpr size_t kHashLength = 20;
    static constexpr uint32_t kMaxMessageLength = 524288;
    static constexpr int32_t kMaxPieceData = 131072;
    // What we serve and accept as one request.
    static constexpr int32_t kMaxRequestLength = 16384;
    static constexpr size_t kRequestMessageLength = 17;

    enum MessageId : int {
        kKeepAlive = -1,
        kChoke = 0,
        kUnchoke = 1,
        kInterested = 2,
        kNotInterested = 3,
        kHave = 4,
        kBitfield = 5,
        kRequest = 6,
        kPiece = 7,
        kCancel = 8,
    };

    enum class Framing {
        NeedMore, // not a whole message yet
        Message,  // one whole message (or a keep-alive) at the front
        TooLong,  // a length the connection must not accept
    };

    // What a connection does with a whole message once its bounds are known.
    enum class Verdict {
        Use,       // well-formed and within the torrent
        Skip,      // an id we do not speak: passed over
        Malformed, // wrong payload size of have, request or cancel: counted, buffer dropped
        End,       // the connection ends (wrong bitfield or piece form, anything out of bounds)
    };

    // What the torrent allows; a message is judged against it.
    struct Geometry {
        int32_t pieceCount = 0;
        int32_t pieceLength = 0;
        uint64_t totalSize = 0;
        // The size of one piece (the last one may be shorter); 0 for a bad index.
        int32_t PieceSize(int64_t index) const;
        size_t BitfieldBytes() const { return (static_cast<size_t>(pieceCount) + 7) / 8; }
    };

    struct Message {
        int id = kKeepAlive;
        uint32_t length = 0; // the length prefix: id and payload
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        // have, request, piece and cancel.
        uint32_t index = 0;
        uint32_t begin = 0;
        uint32_t blockLength = 0;      // request and cancel
        const uint8_t* data = nullptr; // piece
        size_t dataLength = 0;
    };

    // Looks at the front of a receive buffer. A Message reports its whole size in
    // consumed; the fields that depend on its payload are filled only when the payload
    // has the form they need.
    static Framing Frame(const uint8_t* data, size_t length, Message& out, size_t& consumed);
    // How much of a piece message has arrived: the buffered prefix of length bytes holds
    // the header of a piece message whose data is not complete yet.
    static bool PartialPiece(const uint8_t* data, size_t length, uint32_t& total);

    // Bounds of a whole message. Piece data beyond a piece's end, a request longer than
    // kMaxRequestLength or reaching beyond its piece, an index beyond the piece count and a
    // bitfield of the wrong size or with spare bits set all end the connection.
    static Verdict Judge(const Message& m, const Geometry& g);

    // The handshake: protocol, reserved bytes, info hash and peer id.
    static std::string BuildHandshake(const uint8_t* infoHash, const uint8_t* peerId);
    // True when data starts with a whole handshake of the protocol for infoHash.
    static bool MatchHandshake(const uint8_t* data, size_t length, const uint8_t* infoHash);

    // The HTTP-looking head an engine of ours may put before its handshake: it starts
    // with "HTTP", "POST" or "GET" and ends with the first blank line ("\r\n\r\n" or
    // "\n\n"). The data need not be terminated; only length bytes are looked at.
    enum class Preamble {
        None,    // the data does not start like one
        Partial, // it does, but its blank line has not arrived yet
        Whole,   // a whole head of skip bytes, blank line included
    };
    static Preamble FindPreamble(const uint8_t* data, size_t length, size_t& skip);

    // Appends a message with no payload (choke ... not interested).
    static void AppendSimple(std::string& out, int id);
    static void AppendHave(std::string& out, uint32_t index);
    static void AppendBitfield(std::string& out, const uint8_t* bits, size_t length);
    // request or cancel: 17 bytes.
    static void AppendBlockMessage(std::string& out, int id, uint32_t index, uint32_t begin, uint32_t length);
    // The header of a piece message carrying dataLength bytes (the data follows it).
    static void AppendPieceHeader(std::string& out, uint32_t index, uint32_t begin, uint32_t dataLength);
    // The malformed piece message that tells the remote side a piece cannot be served.
    static void AppendCannotServe(std::string& out, uint32_t index);

    static uint32_t ReadU32(const uint8_t* p);
    static void AppendU32(std::string& out, uint32_t v);
};
