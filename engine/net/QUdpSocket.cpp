/*
 * Wraps one IPv4 UDP descriptor: Open makes a non-blocking socket bound to any address and a
 * system-chosen port, SendTo and ReceiveFrom move single datagrams, and Close releases the
 * descriptor. fd_ is -1 whenever the socket is closed.
 */
#include "engine/net/QUdpSocket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

QUdpSocket::~QUdpSocket() {
    Close();
}

bool QUdpSocket::Open() {
    // Reopening first releases any earlier descriptor.
    Close();
    // Non-blocking and close-on-exec are set in the same call that makes the socket.
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The zeroed address binds to any local interface with port 0, so the system picks the port.
    if (bind(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        Close();
        return false;
    }
    return true;
}

void QUdpSocket::Close() {
    if (fd_ >= 0)
        close(fd_);
    fd_ = -1;
}

bool QUdpSocket::SendTo(uint32_t address, uint16_t port, const void* data, size_t length) {
    if (fd_ < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = address;
    return sendto(fd_, data, length, 0, reinterpret_cast<const sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(length);
}

long QUdpSocket::ReceiveFrom(void* out, size_t capacity, uint32_t& address, uint16_t& port) {
    if (fd_ < 0)
        return -1;
    sockaddr_in a{};
    socklen_t size = sizeof a;
    // MSG_TRUNC makes recvfrom return the datagram's full length even when only capacity bytes
    // were copied.
    const ssize_t n = recvfrom(fd_, out, capacity, MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &size);
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    address = a.sin_addr.s_addr;
    port = ntohs(a.sin_port);
    return static_cast<long>(n);
}
