#pragma once
// Whether a text is an HTTP or FTP URL the engine can use as a mirror: a scheme of
// those two, a host of name characters (or a bracketed IPv6 address), an optional
// port 1..65535 and a path, nothing blank or out of ASCII's printable range.
#include <string_view>

class MirrorUrl {
public:
    static bool IsUsable(std::string_view url);
};
