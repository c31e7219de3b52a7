#pragma once
// A loopback TCP relay in front of another local server that meters what the server
// answers: a first share passes at once, the rest trickles, and never more than a cap
// until the test opens the gate. A test can so hold a download short of its end for as
// long as it needs, however late its own checks come on a loaded machine.
#include "support/LoopbackListener.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace testsupport {

class GatedRelay {
public:
    struct Meter {
        uint64_t freeBytes = 0;        // the answers' first bytes, all connections together
        uint64_t tricklePerSecond = 0; // then, counted from the relay's start
        uint64_t capBytes = 0;         // never more than this in all while the gate is shut
    };

    GatedRelay(uint16_t targetPort, Meter meter);
    ~GatedRelay();
    GatedRelay(const GatedRelay&) = delete;
    GatedRelay& operator=(const GatedRelay&) = delete;

    // 0 when the relay could not listen.
    uint16_t port() const { return listener_.port(); }
    // Lets so many more bytes pass at once, still within the cap.
    void Allow(uint64_t bytes);
    // Lets every byte through from now on.
    void Open();
    // The server's bytes passed on to the clients so far.
    uint64_t Relayed() const;

private:
    void AcceptLoop();
    void Relay(int client);
    uint64_t AllowanceLocked() const;
    bool Allowed() const;
    // Reserves up to want bytes of the allowance; the unused part goes back through
    // Return.
    size_t Take(size_t want);
    void Return(size_t unused);
    // Keeps the open sockets, so that the destructor can end a relay blocked on one.
    void Track(int fd, bool open);

    const uint16_t target_;
    Meter meter_;
    const std::chrono::steady_clock::time_point start_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    bool open_ = false;
    uint64_t relayed_ = 0;
    std::set<int> sockets_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testsupport
