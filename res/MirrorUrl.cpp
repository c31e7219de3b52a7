/*
 * Decides whether a text is usable as a mirror URL by checking it in stages (size, byte range,
 * scheme, authority, host, port) and rejecting at the first rule it breaks.
 */
#include "res/MirrorUrl.h"

#include "platform/AsciiText.h"

namespace {

constexpr unsigned kHighestPort = 65535;
constexpr size_t kMaxUrlBytes = 2048;

bool HostChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

bool Ipv6Char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

} // namespace

bool MirrorUrl::IsUsable(std::string_view url) {
    if (url.size() > kMaxUrlBytes)
        return false;
    // Any byte at or below space, or at or above 0x7f, rejects the URL, so spaces, control bytes
    // and non-ASCII text never pass.
    for (char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f)
            return false;
    std::string_view rest;
    if (platform::StartsWithNoCase(url, "http://"))
        rest = url.substr(7);
    else if (platform::StartsWithNoCase(url, "ftp://"))
        rest = url.substr(6);
    else
        return false;
    const size_t slash = rest.find('/');
    // With no slash, find gives npos and the whole rest is the authority.
    std::string_view authority = rest.substr(0, slash);
    // An '@' would bring in user information, which is never accepted.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return false;
    std::string_view host = authority, port;
    if (authority.front() == '[') {
        const size_t close = authority.find(']');
        // close == 1 is the empty form "[]".
        if (close == std::string_view::npos || close == 1)
            return false;
        for (char c : authority.substr(1, close - 1))
            if (!Ipv6Char(c))
                return false;
        std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':')
                return false;
            port = after.substr(1);
            if (port.empty())
                return false;
        }
        host = {};
    } else {
        const size_t colon = authority.find(':');
        // Only the first colon splits host from port, so "a:b:c" yields the port "b:c", which then
        // fails the digit check.
        if (colon != std::string_view::npos) {
            host = authority.substr(0, colon);
            port = authority.substr(colon + 1);
            if (port.empty())
                return false;
        }
        if (host.empty())
            return false;
        for (char c : host)
            if (!HostChar(c))
                return false;
    }
    if (!port.empty()) {
        // Five digits at most keeps value below 100000, so the sum cannot overflow; leading zeros
        // pass, e.g. "00080" reads as 80, while "0" and "65536" are refused.
        if (port.size() > 5)
            return false;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9')
                return false;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > kHighestPort)
            return false;
    }
    return true;
}
