/*
 * Holds the loopback socket helpers and the listener the test servers use. BindLoopback binds one
 * family's loopback address and reports the port the system chose. The listener's constructor
 * binds IPv4 first, then tries IPv6 on that same port. Accept polls both sockets for the next
 * connection until stop is set.
 */
#include "support/LoopbackListener.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

int ConnectLoopback(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int BindLoopback(int family, uint16_t& port, int backlog) {
    const int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // sockaddr_storage holds either address form; size tells bind and getsockname which one is in
    // use.
    sockaddr_storage storage{};
    socklen_t size = 0;
    if (family == AF_INET6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&storage);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        sa->sin6_port = htons(port);
        size = sizeof *sa;
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&storage);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa->sin_port = htons(port);
        size = sizeof *sa;
    }
    auto* sa = reinterpret_cast<sockaddr*>(&storage);
    // getsockname reads back the port the system picked when port was 0.
    if (bind(fd, sa, size) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
        getsockname(fd, sa, &size) != 0) {
        // errno is saved across close, so the caller sees the bind, listen or getsockname error.
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(sa)->sin6_port
                                    : reinterpret_cast<sockaddr_in*>(sa)->sin_port);
    return fd;
}

LoopbackListener::LoopbackListener() {
    // The IPv4 port may be taken on [::1] by someone else; a few tries find one free on
    // both. A machine without IPv6 cannot resolve a name to [::1] either, so there the
    // IPv4 side is enough.
    for (int attempt = 0; attempt < 5 && fds_[0] < 0; ++attempt) {
        uint16_t port = 0;
        const int v4 = BindLoopback(AF_INET, port, 16);
        // If IPv4 never binds, port_ stays 0 after five attempts.
        if (v4 < 0)
            continue;
        uint16_t same = port;
        const int v6 = BindLoopback(AF_INET6, same, 16);
        // Only a taken IPv6 port is retried, and not on the fifth attempt. Any other IPv6 error,
        // or EADDRINUSE on the last try, keeps the IPv4 socket alone, with fds_[1] at -1.
        if (v6 < 0 && errno == EADDRINUSE && attempt < 4) {
            close(v4);
            continue;
        }
        fds_[0] = v4;
        fds_[1] = v6;
        port_ = port;
    }
}

LoopbackListener::~LoopbackListener() {
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

int LoopbackListener::Accept(const std::atomic<bool>& stop) {
    while (!stop.load()) {
        pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
        // The 50 ms timeout lets the loop see stop within about that long; without IPv6 only the
        // first entry is polled.
        const int rc = poll(p, fds_[1] >= 0 ? 2 : 1, 50);
        if (rc < 0 && errno != EINTR)
            return -1;
        for (const pollfd& ready : p) {
            if (rc > 0 && ready.fd >= 0 && (ready.revents & POLLIN)) {
                // A failed accept falls through to another round of polling.
                const int fd = accept4(ready.fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0)
                    return fd;
            }
        }
    }
    return -1;
}

} // namespace testsupport
