/*
 * Relays each accepted client to a fresh connection to target_, on a thread of its own. The
 * client's bytes pass freely; the server's pass only as far as a shared allowance permits. Every
 * relay thread draws on one budget through Take and Return under lock_, so relayed_ counts the
 * server bytes of all connections together against AllowanceLocked. Allow and Open change that
 * budget from the test's thread. The destructor stops the acceptor, shuts down every tracked
 * socket and joins the relay threads.
 */
#include "support/GatedRelay.h"

#include "support/ScriptedServer.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {
namespace {

// How often a relay rechecks the meter and stop_ while nothing is readable.
constexpr int kPollMs = 20;
constexpr size_t kChunk = 65536;

} // namespace

GatedRelay::GatedRelay(uint16_t targetPort, Meter meter)
    : target_(targetPort), meter_(meter), start_(std::chrono::steady_clock::now()) {
    if (listener_.port() != 0)
        acceptor_ = std::thread([this] { AcceptLoop(); });
}

GatedRelay::~GatedRelay() {
    stop_.store(true);
    // The acceptor is joined first, so no thread is added to threads_ after the swap below.
    if (acceptor_.joinable())
        acceptor_.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(threads_);
        // A relay thread may be blocked writing to a client that no longer reads.
        for (int fd : sockets_)
            shutdown(fd, SHUT_RDWR);
    }
    // Joined outside lock_, since relay threads take it in Take, Return and Track.
    for (std::thread& t : threads)
        t.join();
}

void GatedRelay::Allow(uint64_t bytes) {
    std::lock_guard<std::mutex> hold(lock_);
    // Raises the first share; AllowanceLocked still caps the total at capBytes.
    meter_.freeBytes += bytes;
}

void GatedRelay::Open() {
    std::lock_guard<std::mutex> hold(lock_);
    open_ = true;
}

uint64_t GatedRelay::Relayed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return relayed_;
}

uint64_t GatedRelay::AllowanceLocked() const {
    // The caller holds lock_.
    if (open_)
        return UINT64_MAX;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_)
            .count();
    // Worked: freeBytes 1000, 500 per second and 3000 ms since start give 2500; with capBytes 2000
    // the allowance is 2000.
    return std::min(meter_.capBytes,
                    meter_.freeBytes + meter_.tricklePerSecond * static_cast<uint64_t>(ms) / 1000);
}

bool GatedRelay::Allowed() const {
    std::lock_guard<std::mutex> hold(lock_);
    return AllowanceLocked() > relayed_;
}

size_t GatedRelay::Take(size_t want) {
    std::lock_guard<std::mutex> hold(lock_);
    const uint64_t allowance = AllowanceLocked();
    // Reserving before recv keeps relays from overspending together. With allowance 2500 and
    // relayed_ 2000, a want of 65536 gets 500; once relayed_ reaches the allowance, every request
    // gets 0.
    const uint64_t allowed = allowance > relayed_ ? std::min<uint64_t>(want, allowance - relayed_) : 0;
    relayed_ += allowed;
    return static_cast<size_t>(allowed);
}

void GatedRelay::Return(size_t unused) {
    std::lock_guard<std::mutex> hold(lock_);
    relayed_ -= unused;
}

void GatedRelay::AcceptLoop() {
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) {
        std::lock_guard<std::mutex> hold(lock_);
        threads_.emplace_back([this, fd] { Relay(fd); });
    }
}

void GatedRelay::Relay(int client) {
    // A failed connect gives -1: the loop is skipped and only the client is closed.
    const int server = ConnectLoopback(target_);
    Track(client, true);
    Track(server, true);
    std::string buffer(kChunk, '\0');
    while (server >= 0 && !stop_.load()) {
        // The server's side is read only as far as the meter allows, so that what it
        // holds back waits in the server's socket, not here.
        const bool metered = !Allowed();
        // With no events requested on the server, poll still reports its POLLHUP or POLLERR, so
        // the branch below can see a hang-up while metered.
        pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(metered ? 0 : POLLIN), 0}};
        const int rc = poll(p, 2, kPollMs);
        if (rc < 0 && errno != EINTR)
            break;
        if (rc <= 0)
            continue;
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
            // Client-to-server bytes pass unmetered; a closed client or a failed write ends both
            // directions.
            if (n <= 0 || !WriteAll(server, std::string(buffer.data(), static_cast<size_t>(n))))
                break;
        }
        if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
            const size_t take = Take(kChunk);
            if (take == 0) {
                // The server hung up while its bytes are held: they wait for the gate.
                std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
                continue;
            }
            const ssize_t n = recv(server, buffer.data(), take, 0);
            const size_t used = n > 0 ? static_cast<size_t>(n) : 0;
            // Whatever recv did not fill goes back to the shared allowance.
            Return(take - used);
            if (n <= 0 || !WriteAll(client, std::string(buffer.data(), used)))
                break;
        }
    }
    // Sockets leave the set before they are closed, so the destructor never shuts down a
    // descriptor number that was already closed and reused.
    Track(client, false);
    Track(server, false);
    if (server >= 0)
        close(server);
    close(client);
}

void GatedRelay::Track(int fd, bool open) {
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> hold(lock_);
    // A socket opened after stop_ was set may have missed the destructor's sweep, so it is shut
    // down at once and its relay ends.
    if (open && !stop_.load())
        sockets_.insert(fd);
    else if (open)
        shutdown(fd, SHUT_RDWR);
    else
        sockets_.erase(fd);
}

} // namespace testsupport
