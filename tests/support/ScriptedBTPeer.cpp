/*
 * Plays the far side of one BitTorrent connection under a test's direct control. The socket comes
 * either from Accept on the loopback listener or from Dial. Send writes bytes in full, and Pump
 * drains whatever has arrived into received_ without blocking. Pump sets closed_ once the other
 * side is gone. The static functions only build the protocol's length-prefixed byte forms and
 * touch no socket.
 */
#include "support/ScriptedBTPeer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

ScriptedBTPeer::ScriptedBTPeer() = default;

ScriptedBTPeer::~ScriptedBTPeer() {
    if (fd_ >= 0)
        close(fd_);
}

bool ScriptedBTPeer::Accept(int milliseconds) {
    // The listener's Accept only gives up when this flag is set, so a timer thread sets it at the
    // deadline.
    std::atomic<bool> stop{false};
    std::thread timer([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        while (!stop.load() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Setting the flag after the loop ends covers the deadline case as well as the early stop.
        stop = true;
    });
    fd_ = listener_.Accept(stop);
    // Ends the timer early once a connection came, so join does not wait out the full deadline.
    stop = true;
    timer.join();
    return fd_ >= 0;
}

bool ScriptedBTPeer::Dial(uint16_t port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A blocking connect; on failure fd_ stays open and Send still tries it.
    return connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
}

bool ScriptedBTPeer::Send(const std::string& bytes) {
    size_t done = 0;
    while (fd_ >= 0 && done < bytes.size()) {
        // MSG_NOSIGNAL turns writing to a closed peer into an error here instead of a SIGPIPE that
        // would end the test process.
        const ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // Only a non-blocking socket gives this. Waiting up to 50 ms for room and retrying keeps
        // Send writing everything.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd p{fd_, POLLOUT, 0};
            poll(&p, 1, 50);
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return fd_ >= 0;
}

bool ScriptedBTPeer::Pump() {
    if (fd_ < 0 || closed_)
        return false;
    // Loops until the socket is empty (EAGAIN). A return of 0 (orderly close) or any other error
    // marks the connection closed.
    char buffer[65536];
    for (;;) {
        const ssize_t n = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            received_.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        closed_ = true;
        return false;
    }
}

// Big-endian: 258 gives the bytes 00 00 01 02.
std::string ScriptedBTPeer::U32(uint32_t v) {
    const char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
    return std::string(b, 4);
}

std::string ScriptedBTPeer::Handshake(const std::string& infoHash, const std::string& peerId) {
    // 0x13 is 19, the length of "BitTorrent protocol". Eight zero reserved bytes follow, then the
    // hash and id as given; with 20-byte values the whole handshake is 68 bytes.
    std::string s(1, '\x13');
    s += "BitTorrent protocol";
    s.append(8, '\0');
    return s + infoHash + peerId;
}

std::string ScriptedBTPeer::Message(int id, const std::string& payload) {
    // The length counts the id byte too, so Message(id) with no payload is 00 00 00 01 followed by
    // id.
    return U32(static_cast<uint32_t>(payload.size() + 1)) + std::string(1, static_cast<char>(id)) + payload;
}

std::string ScriptedBTPeer::Have(uint32_t index) {
    return Message(4, U32(index));
}

// The id is a parameter so the same index/begin/length form can build any message with that
// layout.
std::string ScriptedBTPeer::Request(int id, uint32_t index, uint32_t begin, uint32_t length) {
    return Message(id, U32(index) + U32(begin) + U32(length));
}

std::string ScriptedBTPeer::Piece(uint32_t index, uint32_t begin, const std::string& data) {
    return Message(7, U32(index) + U32(begin) + data);
}

} // namespace testsupport
