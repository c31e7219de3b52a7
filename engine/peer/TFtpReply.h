#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Reading an FTP server's replies from the control connection's buffer. Pure text
// work: no sockets, so it can be tested and fuzzed on its own.
//
// A reply is one line "ddd text\r\n", or several lines where the first is "ddd-..."
// and the last "ddd text\r\n" with the same code. A line of only the code ("226\r\n")
// ends nothing: such a reply stays incomplete until the connection times out. The
// server decides how much it sends; we do not: a line or a reply past the bounds below
// is refused instead of buffered.
class TFtpReply {
public:
    // The longest line we wait for the end of.
    static constexpr size_t kMaxLineBytes = 65536;
    // The most a reply of many lines may span.
    static constexpr size_t kMaxReplyBytes = 262144;
    // A passive reply's address list is looked for in at most this much text.
    static constexpr size_t kMaxPassiveList = 1023;

    enum class Status {
        Incomplete, // wait for more bytes
        Complete,   // code, text and length are set
        Refused,    // not a reply, or beyond the bounds: the connection ends
    };

    // Looks at the start of buffer for one whole reply. Bytes after it (a next reply
    // that arrived in the same read) are left for the next call: length says how many
    // belong to this one.
    Status Parse(std::string_view buffer);

    int Code() const { return code_; }
    // The first line's text after the code and its separator, without CR LF.
    const std::string& Text() const { return text_; }
    size_t Length() const { return length_; }

    // The host and port of a passive reply's text "... (h1,h2,h3,h4,p1,p2) ...": exactly
    // six numbers of 0..255 between the first "(" and the next ")", separated by commas
    // or blanks. Address in network byte order, port in host order.
    static bool ParsePassive(std::string_view text, uint32_t& address, uint16_t& port);
    // A SIZE reply's text: a decimal number of at most 18 digits with nothing but
    // blanks around it.
    static bool ParseSize(std::string_view text, int64_t& size);

private:
    int code_ = 0;
    std::string text_;
    size_t length_ = 0;
};
