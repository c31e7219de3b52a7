// A tracker's HTTP answer is read from whatever the other end sends: never past the
// input, and every peer it yields has a port and is not ourselves.
#include "engine/peer/TTrackerReply.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TTrackerReply reply;
    reply.SetSelf(0x0100007f, 6881);
    if (reply.ParseHttp(reinterpret_cast<const char*>(data), size) == TTrackerReply::Status::Done) {
        if (reply.interval < TTrackerReply::kMinInterval || reply.interval > TTrackerReply::kMaxInterval)
            std::abort();
        for (const TTrackerReply::Peer& p : reply.peers)
            if (p.port == 0 || (p.address == 0x0100007f && p.port == 6881))
                std::abort();
    }
    return 0;
}
