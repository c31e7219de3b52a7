#pragma once
#include <cstddef>
#include <cstdint>

// A non-blocking UDP socket bound to any local port: datagrams out and in, nothing
// waits. Addresses are IPv4 in network byte order, ports in host byte order.
class QUdpSocket {
public:
    QUdpSocket() = default;
    ~QUdpSocket();
    QUdpSocket(const QUdpSocket&) = delete;
    QUdpSocket& operator=(const QUdpSocket&) = delete;

    bool Open();
    void Close();
    bool IsOpen() const { return fd_ >= 0; }
    // False when the datagram could not be handed to the system.
    bool SendTo(uint32_t address, uint16_t port, const void* data, size_t length);
    // One waiting datagram into out: its length (more than capacity when it did not fit
    // and was cut), 0 when none waits, -1 on an error. address and port tell where it came from.
    long ReceiveFrom(void* out, size_t capacity, uint32_t& address, uint16_t& port);

private:
    int fd_ = -1;
};
