/*
 * Runs a small HTTP server on a loopback listener. An acceptor thread gives each accepted socket a
 * thread of its own, which reads one request, stores its path and body under lock_, and then
 * answers according to answer_. Tests read the stored lists through Bodies(), Paths() or
 * WaitFor(), each of which copies them under the same lock. The destructor raises stop_, which
 * ends the accept wait and every per-connection wait, and then joins all threads.
 */
#include "support/StatisticsSink.h"

#include "support/ScriptedServer.h"

#include <chrono>
#include <cstdlib>
#include <unistd.h>

namespace testsupport {

StatisticsSink::StatisticsSink(Answer answer) : answer_(answer) {
    acceptor_ = std::thread([this] { AcceptLoop(); });
}

StatisticsSink::~StatisticsSink() {
    stop_.store(true);
    // The acceptor is joined before the loop over threads_, so no thread can be added while they
    // are being joined.
    acceptor_.join();
    for (auto& t : threads_)
        t.join();
}

std::string StatisticsSink::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void StatisticsSink::AcceptLoop() {
    for (;;) {
        const int fd = listener_.Accept(stop_);
        if (fd < 0)
            return;
        std::lock_guard<std::mutex> hold(lock_);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void StatisticsSink::Serve(int fd) {
    std::string in;
    size_t headerEnd = std::string::npos, length = 0;
    char buf[65536];
    // Reads until the whole request is in: the headers up to the blank line plus Content-Length
    // body bytes. For example, headerEnd 100 and length 20 need 124 bytes. End of stream, a read
    // error or stop_ ends it early, and the 100 ms wait lets stop_ be noticed.
    while (!stop_.load()) {
        if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + length)
            break;
        if (!WaitReadableOrStop(fd, stop_, 100))
            continue;
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0)
            break;
        in.append(buf, static_cast<size_t>(n));
        if (headerEnd == std::string::npos && (headerEnd = in.find("\r\n\r\n")) != std::string::npos) {
            const size_t at = in.find("Content-Length:");
            // Only a header found before the blank line counts. Without one the body length stays
            // 0 and only the headers are awaited.
            if (at != std::string::npos && at < headerEnd)
                length = std::strtoul(in.c_str() + at + 15, nullptr, 10);
        }
    }
    if (headerEnd != std::string::npos) {
        // The path lies between the first two blanks of the request line, e.g. "/submit" from
        // "POST /submit HTTP/1.1". Nothing is recorded when the headers never completed.
        const size_t space = in.find(' '), space2 = in.find(' ', space + 1);
        std::lock_guard<std::mutex> hold(lock_);
        paths_.push_back(in.substr(space + 1, space2 - space - 1));
        bodies_.push_back(in.substr(headerEnd + 4, length));
    }
    // Hold never answers and keeps the socket open until the sink is destroyed.
    if (answer_ == Answer::Hold) {
        while (!stop_.load())
            WaitReadableOrStop(fd, stop_, 100);
    } else {
        const std::string body = answer_ == Answer::Acknowledge ? "{\"error\":0}" : "{\"error\":1}";
        WriteAll(
            fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    ::close(fd);
}

std::vector<std::string> StatisticsSink::Bodies() const {
    std::lock_guard<std::mutex> hold(lock_);
    return bodies_;
}

std::vector<std::string> StatisticsSink::Paths() const {
    std::lock_guard<std::mutex> hold(lock_);
    return paths_;
}

// Polls every 20 ms. It counts bodies, which are stored only once a request's headers have
// completed.
bool StatisticsSink::WaitFor(size_t count, int timeoutMs) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        if (Bodies().size() >= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

std::string StatisticsSink::Decode(const std::string& body) {
    std::string text = body.rfind("data=", 0) == 0 ? body.substr(5) : body;
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '_') {
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace testsupport
