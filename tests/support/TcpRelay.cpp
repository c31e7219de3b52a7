/*
 * Joins each accepted loopback connection to a fresh connection to the target port and copies
 * bytes with two Pipe threads per pair, one per direction. Each Connection is shared by its two
 * threads through a shared_ptr and listed in connections_. Its kept bytes and counter change only
 * under lock_, so the accessors read consistent copies. Descriptors are closed only in the
 * destructor, after every thread has been joined.
 */
#include "support/TcpRelay.h"

#include "support/ScriptedServer.h"

#include <algorithm>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

TcpRelay::TcpRelay(uint16_t target, size_t keep) : target_(target), keep_(keep) {
    // With no listening port no acceptor runs, which is why the destructor checks joinable().
    if (listener_.port() != 0)
        acceptor_ = std::thread([this] { AcceptLoop(); });
}

TcpRelay::~TcpRelay() {
    stop_.store(true);
    if (acceptor_.joinable())
        acceptor_.join();
    // Threads are moved out under the lock and joined without it, since Pipe takes lock_ for each
    // chunk and joining while holding it could block forever.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> hold(lock_);
        threads.swap(threads_);
    }
    for (std::thread& t : threads)
        t.join();
    for (const auto& c : connections_) {
        close(c->client);
        close(c->server);
    }
}

size_t TcpRelay::Connections() const {
    std::lock_guard<std::mutex> hold(lock_);
    return connections_.size();
}

std::string TcpRelay::Upstream(size_t connection) const {
    std::lock_guard<std::mutex> hold(lock_);
    // An index past the end gives an empty string rather than failing, so a test may ask before
    // the connection exists.
    return connection < connections_.size() ? connections_[connection]->up : std::string();
}

std::string TcpRelay::Downstream(size_t connection) const {
    std::lock_guard<std::mutex> hold(lock_);
    return connection < connections_.size() ? connections_[connection]->down : std::string();
}

uint64_t TcpRelay::Relayed(size_t connection) const {
    std::lock_guard<std::mutex> hold(lock_);
    return connection < connections_.size() ? connections_[connection]->relayed : 0;
}

void TcpRelay::AcceptLoop() {
    for (int fd; (fd = listener_.Accept(stop_)) >= 0;) {
        const int server = ConnectLoopback(target_);
        // When the target refuses, the client is dropped and nothing is listed, so connection
        // numbers count only joined pairs.
        if (server < 0) {
            close(fd);
            continue;
        }
        auto connection = std::make_shared<Connection>();
        connection->client = fd;
        connection->server = server;
        std::lock_guard<std::mutex> hold(lock_);
        connections_.push_back(connection);
        // One thread per direction, so a full buffer one way never holds up the other.
        threads_.emplace_back([this, connection] { Pipe(connection, true); });
        threads_.emplace_back([this, connection] { Pipe(connection, false); });
    }
}

void TcpRelay::Pipe(std::shared_ptr<Connection> connection, bool upstream) {
    const int from = upstream ? connection->client : connection->server;
    const int to = upstream ? connection->server : connection->client;
    std::string& kept = upstream ? connection->up : connection->down;
    char buffer[65536];
    while (WaitReadableOrStop(from, stop_)) {
        const ssize_t n = recv(from, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Kept bytes stop at keep_. With keep_ 4096, 4000 kept and 200 read, 96 are appended,
            // while relayed still grows by the full 200.
            if (kept.size() < keep_)
                kept.append(buffer, std::min(static_cast<size_t>(n), keep_ - kept.size()));
            connection->relayed += static_cast<uint64_t>(n);
        }
        if (!WriteAll(to, std::string(buffer, static_cast<size_t>(n))))
            break;
    }
    // The end of one direction is passed on; the descriptors close with the relay.
    shutdown(to, SHUT_WR);
    shutdown(from, SHUT_RD);
}

} // namespace testsupport
