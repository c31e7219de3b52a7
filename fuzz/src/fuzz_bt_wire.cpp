// Peer messages come from anyone on the network: framing must never read past the
// input, and a message judged usable must keep within the torrent it was judged against.
#include "engine/peer/TBTWire.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6)
        return 0;
    // The first bytes choose the torrent's shape, so the bounds checks meet every shape.
    TBTWire::Geometry g;
    g.pieceCount = 1 + (data[0] | data[1] << 8) % 5000;
    g.pieceLength = 16384 << (data[2] % 6);
    const uint64_t full = static_cast<uint64_t>(g.pieceCount) * static_cast<uint64_t>(g.pieceLength);
    g.totalSize = full - (static_cast<uint64_t>(data[3]) * 97) % static_cast<uint64_t>(g.pieceLength);
    data += 4;
    size -= 4;
    (void)TBTWire::MatchHandshake(data, size, data);
    // An HTTP-looking head ends inside the input, never at its first byte.
    size_t head = 0;
    if (TBTWire::FindPreamble(data, size, head) == TBTWire::Preamble::Whole && (head == 0 || head > size))
        std::abort();
    size_t at = 0;
    while (at < size) {
        TBTWire::Message m;
        size_t used = 0;
        const TBTWire::Framing f = TBTWire::Frame(data + at, size - at, m, used);
        if (f != TBTWire::Framing::Message) {
            uint32_t total = 0;
            (void)TBTWire::PartialPiece(data + at, size - at, total);
            break;
        }
        if (used == 0 || used > size - at)
            std::abort();
        if (m.payload && m.payload + m.payloadLength > data + at + used)
            std::abort();
        if (TBTWire::Judge(m, g) == TBTWire::Verdict::Use) {
            if ((m.id == TBTWire::kHave || m.id == TBTWire::kRequest || m.id == TBTWire::kPiece) &&
                m.index >= static_cast<uint32_t>(g.pieceCount))
                std::abort();
            if (m.id == TBTWire::kPiece &&
                static_cast<uint64_t>(m.begin) + m.dataLength > static_cast<uint64_t>(g.PieceSize(m.index)))
                std::abort();
            if (m.id == TBTWire::kRequest && (m.blockLength == 0 || m.blockLength > 16384))
                std::abort();
        }
        at += used;
    }
    return 0;
}
