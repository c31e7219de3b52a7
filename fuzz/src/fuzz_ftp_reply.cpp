// Control-connection replies come from any FTP server; reading them must never read
// past the input, a complete reply must lie within it, and the passive address and
// size readers must take any text.
#include "engine/peer/TFtpReply.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    TFtpReply reply;
    size_t at = 0;
    // Replies one after another, the way the connection consumes them.
    while (at < input.size() && reply.Parse(input.substr(at)) == TFtpReply::Status::Complete) {
        if (reply.Length() == 0 || reply.Length() > input.size() - at)
            std::abort();
        if (reply.Code() < 0 || reply.Code() > 999)
            std::abort();
        uint32_t address = 0;
        uint16_t port = 0;
        int64_t fileSize = 0;
        (void)TFtpReply::ParsePassive(reply.Text(), address, port);
        if (TFtpReply::ParseSize(reply.Text(), fileSize) && fileSize < 0)
            std::abort();
        at += reply.Length();
    }
    return 0;
}
