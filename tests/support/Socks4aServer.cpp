/*
 * A SOCKS4/4a proxy for tests that only connects to loopback targets. Each accepted client gets a
 * thread in Serve. Serve reads one CONNECT request and records its port and host name under lock_.
 * It then either connects to 127.x.x.x, or to localhost for the loopback names, or refuses. The
 * standard 8-byte reply follows, then bytes are relayed both ways until either side closes. The
 * destructor sets stop_, joins the acceptor and then every worker.
 */
#include "support/Socks4aServer.h"

#include "support/ScriptedServer.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

namespace {

constexpr size_t kMaxRequest = 1024;

// Bytes from fd until the request is complete: 8 fixed bytes, the user id and its 0, and
// for the name form (address 0.0.0.x, x not 0) the name and its 0.
bool ReadRequest(int fd, const std::atomic<bool>& stop, std::string& request, std::string& name) {
    char c = 0;
    // Reads one byte at a time, so nothing past the request is taken from the socket and the
    // client's first data is left for Relay.
    while (request.size() < kMaxRequest) {
        if (!WaitReadableOrStop(fd, stop, 5000) || recv(fd, &c, 1, 0) != 1)
            return false;
        request.push_back(c);
        // The request can only be complete at a zero byte once there are at least 9 bytes: the 8
        // fixed bytes plus the user id's terminator.
        if (request.size() < 9 || c != '\0')
            continue;
        const unsigned char* r = reinterpret_cast<const unsigned char*>(request.data());
        // The 4a name form is the address 0.0.0.x with x not 0; any other address is the plain
        // IPv4 form.
        const bool byName = r[4] == 0 && r[5] == 0 && r[6] == 0 && r[7] != 0;
        const size_t userEnd = request.find('\0', 8);
        if (!byName)
            return true;
        // The name is complete at the next zero after the user id. For 8 bytes + "u\0host\0", size
        // is 15 and userEnd is 9, so the name is substr(10, 4), which is "host".
        if (request.size() - 1 > userEnd) {
            name = request.substr(userEnd + 1, request.size() - userEnd - 2);
            return true;
        }
    }
    // A request still incomplete after kMaxRequest bytes is dropped.
    return false;
}

void Relay(int a, int b, const std::atomic<bool>& stop) {
    char buffer[16384];
    while (!stop.load()) {
        pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
        // The 50 ms poll timeout keeps stop checked while both sides are idle.
        const int rc = poll(p, 2, 50);
        if (rc < 0)
            return;
        for (int i = 0; i < 2; ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const ssize_t n = recv(p[i].fd, buffer, sizeof buffer, 0);
            // A close or error on either side, or a failed forward, ends the relay in both
            // directions.
            if (n <= 0 || !WriteAll(p[1 - i].fd, std::string(buffer, static_cast<size_t>(n))))
                return;
        }
    }
}

} // namespace

Socks4aServer::Socks4aServer() {
    if (listener_.port() != 0)
        acceptor_ = std::thread([this] { AcceptLoop(); });
}

Socks4aServer::~Socks4aServer() {
    stop_.store(true);
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
}

std::string Socks4aServer::LastName() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lastName_;
}

uint16_t Socks4aServer::LastPort() const {
    std::lock_guard<std::mutex> hold(lock_);
    return lastPort_;
}

int Socks4aServer::Requests() const {
    std::lock_guard<std::mutex> hold(lock_);
    return requests_;
}

std::vector<uint16_t> Socks4aServer::Ports() const {
    std::lock_guard<std::mutex> hold(lock_);
    return ports_;
}

void Socks4aServer::AcceptLoop() {
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) {
        std::lock_guard<std::mutex> hold(lock_);
        threads_.emplace_back([this, fd] { Serve(fd); });
    }
}

void Socks4aServer::Serve(int fd) {
    std::string request;
    std::string name;
    // Anything but version 4 with command 1 (CONNECT) is closed without a reply and is not
    // counted.
    if (!ReadRequest(fd, stop_, request, name) || request[0] != 4 || request[1] != 1) {
        close(fd);
        return;
    }
    const unsigned char* r = reinterpret_cast<const unsigned char*>(request.data());
    const uint16_t port = static_cast<uint16_t>(r[2] << 8 | r[3]);
    {
        std::lock_guard<std::mutex> hold(lock_);
        lastName_ = name;
        lastPort_ = port;
        ports_.push_back(port);
        ++requests_;
    }
    // Targets are local test servers only; anything else is refused, as is a name that
    // is not a loopback name.
    in_addr target{};
    bool allowed = false;
    if (name.empty()) {
        std::memcpy(&target, r + 4, 4);
        // In the IPv4 form, only addresses whose first octet is 127 are let through.
        allowed = (ntohl(target.s_addr) >> 24) == 127;
    } else if (name == "localhost" || name == "127.0.0.1") {
        target.s_addr = htonl(INADDR_LOOPBACK);
        allowed = true;
    }
    int upstream = -1;
    if (allowed) {
        upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr = target;
        to.sin_port = htons(port);
        if (upstream >= 0 && connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            close(upstream);
            upstream = -1;
        }
    }
    // The reply is 0, then 90 (granted) or 91 (rejected), the port echoed back, and the target
    // address. That address is the loopback address for an accepted name and all zeros for a
    // refused one.
    std::string reply("\0", 1);
    reply.push_back(static_cast<char>(upstream >= 0 ? 90 : 91));
    reply.append(request, 2, 2);
    reply.append(reinterpret_cast<const char*>(&target), 4);
    // The relay starts only when the reply went out and the upstream connection exists.
    if (WriteAll(fd, reply) && upstream >= 0)
        Relay(fd, upstream, stop_);
    if (upstream >= 0)
        close(upstream);
    close(fd);
}

} // namespace testsupport
