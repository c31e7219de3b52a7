/*
 * Runs a one-thread loopback tracker. The constructor starts Serve only when the listener got a
 * port. Serve reads each connection's request head and passes its first line to Answer. Answer
 * records the announce and builds a bencoded reply from announces_ and listed_, both read and
 * written under lock_. Tests read the same state through Announces and WaitFor, and steer replies
 * through ListAs. The destructor sets stop_, which makes the listener's Accept return -1 and ends
 * Serve, before it joins the thread.
 */
#include "support/DictionaryTracker.h"

#include "support/ScriptedServer.h"

#include <chrono>
#include <cstdlib>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace {

// Reading stops once a request holds this many bytes; a request with no blank line by then is
// closed unanswered.
constexpr size_t kMaxRequest = 16384;
constexpr int kIntervalSeconds = 60;

// The value of name in the query of a request line, still escaped; empty when absent.
std::string QueryValue(const std::string& requestLine, const std::string& name) {
    // For "GET /announce?port=6881&left=0 HTTP/1.0" and name "port", q is "port=6881&left=0", and
    // the first pair "port=6881" gives "6881". A name must match a whole key up to its '='.
    const size_t query = requestLine.find('?');
    if (query == std::string::npos)
        return {};
    const size_t end = requestLine.find(' ', query);
    // With no space after the '?', npos as the count takes the rest of the line.
    const std::string q = requestLine.substr(query + 1, end == std::string::npos ? end : end - query - 1);
    for (size_t at = 0; at < q.size();) {
        size_t amp = q.find('&', at);
        if (amp == std::string::npos)
            amp = q.size();
        const std::string pair = q.substr(at, amp - at);
        if (pair.compare(0, name.size() + 1, name + "=") == 0)
            return pair.substr(name.size() + 1);
        at = amp + 1;
    }
    return {};
}

std::string Bytes(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

} // namespace

DictionaryTracker::DictionaryTracker() {
    if (listener_.port() != 0)
        thread_ = std::thread([this] { Serve(); });
}

DictionaryTracker::~DictionaryTracker() {
    stop_.store(true);
    if (thread_.joinable())
        thread_.join();
}

std::string DictionaryTracker::AnnounceUrl() const {
    return "http://127.0.0.1:" + std::to_string(port()) + "/announce";
}

void DictionaryTracker::ListAs(uint16_t announced, uint16_t listed) {
    std::lock_guard<std::mutex> hold(lock_);
    listed_[announced] = listed;
}

std::vector<DictionaryTracker::Announce> DictionaryTracker::Announces() const {
    std::lock_guard<std::mutex> hold(lock_);
    return announces_;
}

DictionaryTracker::Announce DictionaryTracker::WaitFor(uint16_t port, int milliseconds) const {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    // The do-while checks at least once, so 0 ms still finds an announce already made. On time-out
    // the result is a default Announce, with an empty peer id and port 0.
    do {
        for (const Announce& a : Announces())
            if (a.port == port)
                return a;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < end);
    return {};
}

std::string DictionaryTracker::Unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' is decoded only when two characters follow it: "%41" gives 'A' through base-16
        // strtoul, while a trailing "%4" is copied as is.
        if (text[i] == '%' && i + 2 < text.size()) {
            out.push_back(static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

void DictionaryTracker::Serve() {
    // One request per connection (HTTP/1.0), served in turn: announces are rare.
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) {
        std::string request;
        char buffer[4096];
        // Reads until the blank line that ends the head, kMaxRequest bytes, a peer close, or 5 s
        // of silence or stop.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequest &&
               WaitReadableOrStop(fd, stop_, 5000)) {
            const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            request.append(buffer, static_cast<size_t>(n));
        }
        // Only a complete head is answered, using its request line up to the first CRLF.
        if (request.find("\r\n\r\n") != std::string::npos)
            WriteAll(fd, Answer(request.substr(0, request.find("\r\n"))));
        close(fd);
    }
}

std::string DictionaryTracker::Answer(const std::string& requestLine) {
    Announce a;
    // A missing value comes out empty, or 0 through strtoul or strtoull on an empty string.
    a.peerId = Unescape(QueryValue(requestLine, "peer_id"));
    a.port = static_cast<uint16_t>(std::strtoul(QueryValue(requestLine, "port").c_str(), nullptr, 10));
    a.left = std::strtoull(QueryValue(requestLine, "left").c_str(), nullptr, 10);
    std::string peers;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Only a 20-byte peer id is recorded, but every request gets a peer list, recorded or not.
        if (a.peerId.size() == 20)
            announces_.push_back(a);
        std::map<std::string, Announce> seeds; // the latest announce of each peer id
        // Later announces overwrite earlier ones, so a peer that announced left=500 and then
        // left=0 counts as a seed.
        for (const Announce& e : announces_)
            seeds[e.peerId] = e;
        for (const auto& [id, e] : seeds) {
            // The asker is never listed to itself, and a peer whose latest announce still has
            // bytes left is skipped.
            if (id == a.peerId || e.left != 0)
                continue;
            const auto listed = listed_.find(e.port);
            // ListAs lets a test replace an announced port with another one, such as a relay's.
            const uint16_t port = listed == listed_.end() ? e.port : listed->second;
            peers += "d2:ip" + Bytes("127.0.0.1") + "7:peer id" + Bytes(id) + "4:porti" +
                     std::to_string(port) + "ee";
        }
    }
    // With no seeds the body is "d8:intervali60e5:peerslee".
    const std::string body = "d8:intervali" + std::to_string(kIntervalSeconds) + "e5:peersl" + peers + "ee";
    return "HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

} // namespace testsupport
