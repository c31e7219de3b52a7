// UDP tracker datagrams: connect and announce replies of any length and content.
#include "engine/peer/TTrackerReply.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first four bytes become the transaction id that both parsers are given; a shorter input
    // has nothing left to test.
    if (size < 4)
        return 0;
    uint32_t transaction;
    std::memcpy(&transaction, data, 4);
    data += 4;
    size -= 4;
    uint64_t connection = 0;
    (void)TTrackerReply::ParseUdpConnect(data, size, transaction, connection);
    TTrackerReply reply;
    if (reply.ParseUdpAnnounce(data, size, transaction) == TTrackerReply::Status::Done) {
        // An accepted announce must be a fixed header followed by whole six-byte peer entries; any
        // other accepted length is a failure.
        if (size < TTrackerReply::kUdpAnnounceHeader || (size - TTrackerReply::kUdpAnnounceHeader) % 6 != 0)
            std::abort();
        for (const TTrackerReply::Peer& p : reply.peers)
            if (p.port == 0)
                std::abort();
    }
    return 0;
}
