#pragma once
// A statistics server on loopback: records the body of every POST and answers with an
// acknowledgement (or a refusal, or nothing at all while it holds the connection).
#include "support/LoopbackListener.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StatisticsSink {
public:
    enum class Answer { Acknowledge, Refuse, Hold };

    explicit StatisticsSink(Answer answer = Answer::Acknowledge);
    ~StatisticsSink();
    StatisticsSink(const StatisticsSink&) = delete;
    StatisticsSink& operator=(const StatisticsSink&) = delete;

    uint16_t port() const { return listener_.port(); }
    std::string Url(const std::string& path) const;
    // The bodies received so far, in order, as sent (form-encoded).
    std::vector<std::string> Bodies() const;
    // The request paths, in the same order.
    std::vector<std::string> Paths() const;
    // Waits until at least count bodies arrived; false when the time ran out.
    bool WaitFor(size_t count, int timeoutMs) const;

    // The JSON text inside a batch body: "data=" taken off, "_" back to a blank, "%XX"
    // back to its byte.
    static std::string Decode(const std::string& body);

private:
    void AcceptLoop();
    void Serve(int fd);

    Answer answer_;
    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<std::string> bodies_;
    std::vector<std::string> paths_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

} // namespace testsupport
