/*
 * Finds the end and code of an FTP reply at the start of the control buffer, and reads the two
 * reply texts the FTP peer needs: the host and port of a passive reply and a file size. Parse is
 * the only stateful part: it rewrites code, text and length on every call, so they describe only
 * the latest Complete result.
 */
#include "engine/peer/TFtpReply.h"

#include <algorithm>
#include <arpa/inet.h>

namespace {

constexpr size_t kCodeDigits = 3;
// "ddd " and at least one byte of text before CR LF.
constexpr size_t kShortestEnd = kCodeDigits + 1 + 1;
// At most 18 decimal digits is below 10^18, so the sum in ParseSize cannot overflow int64_t.
constexpr size_t kMaxSizeDigits = 18;
constexpr int kPassiveNumbers = 6;
constexpr int kMaxByte = 255;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

bool StartsWithCode(std::string_view line) {
    return line.size() >= kCodeDigits && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]);
}

} // namespace

TFtpReply::Status TFtpReply::Parse(std::string_view buffer) {
    code_ = 0;
    text_.clear();
    length_ = 0;

    size_t lineStart = 0;
    std::string_view first;
    for (;;) {
        // Only the first kMaxReplyBytes are searched, so a reply can never be longer than that.
        const size_t bound = std::min(buffer.size(), kMaxReplyBytes);
        const size_t end = buffer.substr(0, bound).find("\r\n", lineStart);
        if (end == std::string_view::npos) {
            // Unended: wait for the rest while it may still fit.
            if (buffer.size() - lineStart > kMaxLineBytes || buffer.size() >= kMaxReplyBytes)
                return Status::Refused;
            return Status::Incomplete;
        }
        if (end - lineStart > kMaxLineBytes)
            return Status::Refused;
        const std::string_view line = buffer.substr(lineStart, end - lineStart);
        if (lineStart == 0) {
            // A first line without three digits is not a reply.
            if (!StartsWithCode(line))
                return Status::Refused;
            first = line;
        }
        // The line that ends the reply: the first line's code followed by a blank.
        const bool ends = line.size() + 2 > kShortestEnd &&
                          line.compare(0, kCodeDigits, first, 0, kCodeDigits) == 0 &&
                          line[kCodeDigits] == ' ';
        // A line ends the reply when it is at least four bytes long, starts with the first line's
        // code and has a blank after it. "220-Hi\r\n220 ok\r\n" does not end at "220-Hi" because
        // of the '-'. It ends at "220 ok", with length 16, code 220 and text "Hi".
        lineStart = end + 2;
        if (ends)
            break;
    }
    code_ = (first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0');
    if (first.size() > kCodeDigits + 1)
        text_.assign(first.substr(kCodeDigits + 1));
    length_ = lineStart;
    return Status::Complete;
}

bool TFtpReply::ParsePassive(std::string_view text, uint32_t& address, uint16_t& port) {
    const size_t open = text.find('(');
    if (open == std::string_view::npos)
        return false;
    // The search for ")" covers at most kMaxPassiveList bytes after "(".
    std::string_view list = text.substr(open + 1, kMaxPassiveList);
    const size_t close = list.find(')');
    if (close == std::string_view::npos)
        return false;
    list = list.substr(0, close);

    int numbers[kPassiveNumbers] = {};
    int count = 0;
    size_t at = 0;
    while (at < list.size()) {
        if (list[at] == ',' || IsBlank(list[at])) {
            ++at;
            continue;
        }
        // A seventh number, or any byte that is not a digit, comma or blank, rejects the list.
        if (!IsDigit(list[at]) || count == kPassiveNumbers)
            return false;
        int value = 0;
        while (at < list.size() && IsDigit(list[at])) {
            value = value * 10 + (list[at] - '0');
            // Values are checked digit by digit, so a long run of digits stops at 256 instead of
            // overflowing.
            if (value > kMaxByte)
                return false;
            ++at;
        }
        numbers[count++] = value;
    }
    if (count != kPassiveNumbers)
        return false;
    const uint32_t host = static_cast<uint32_t>(numbers[0]) << 24 | static_cast<uint32_t>(numbers[1]) << 16 |
                          static_cast<uint32_t>(numbers[2]) << 8 | static_cast<uint32_t>(numbers[3]);
    address = htonl(host);
    port = static_cast<uint16_t>(numbers[4] * 256 + numbers[5]);
    return true;
}

// Rejects empty text and signs. Leading and trailing blanks are dropped, but blanks inside the
// number are not.
bool TFtpReply::ParseSize(std::string_view text, int64_t& size) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    if (text.empty() || text.size() > kMaxSizeDigits)
        return false;
    int64_t value = 0;
    for (char c : text) {
        if (!IsDigit(c))
            return false;
        value = value * 10 + (c - '0');
    }
    size = value;
    return true;
}
