#pragma once
// A loopback TCP relay between a program under test and its peer: every connection it
// accepts is joined to a new connection to 127.0.0.1:target, bytes flow both ways
// unchanged, and the first bytes of each direction are kept for the test to read.
#include "support/LoopbackListener.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TcpRelay {
public:
    // keep: how many bytes of each direction are recorded per connection.
    explicit TcpRelay(uint16_t target, size_t keep = 4096);
    ~TcpRelay();
    TcpRelay(const TcpRelay&) = delete;
    TcpRelay& operator=(const TcpRelay&) = delete;

    // 0 when the relay could not listen.
    uint16_t port() const { return listener_.port(); }
    size_t Connections() const;
    // The first bytes connection number i sent towards the target (upstream) and those
    // the target sent back (downstream), so far.
    std::string Upstream(size_t connection = 0) const;
    std::string Downstream(size_t connection = 0) const;
    // All bytes that went through connection i, both directions together.
    uint64_t Relayed(size_t connection = 0) const;

private:
    struct Connection {
        int client = -1;
        int server = -1;
        std::string up;
        std::string down;
        uint64_t relayed = 0;
    };

    void AcceptLoop();
    void Pipe(std::shared_ptr<Connection> connection, bool upstream);

    uint16_t target_;
    size_t keep_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::shared_ptr<Connection>> connections_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testsupport
