#pragma once
#include "engine/task/TTransferRates.h"

#include <atomic>
#include <cstdint>

// One task's part in the process-wide speed limits: what it moved since the last
// sharing, and the share handed to it that it takes into effect at its next tick.
// Counted on the task's thread, shared from whichever task thread runs the sharing,
// so everything here is atomic.
class TRateShare {
public:
    void Count(uint64_t received, uint64_t sent) {
        received_.fetch_add(received, std::memory_order_relaxed);
        sent_.fetch_add(sent, std::memory_order_relaxed);
    }
    // What was moved since the last call; the window starts again.
    TTransferRates::ShareInput TakeWindow(int priorityMode);
    void Offer(const TTransferRates::Share& share);
    // The share handed over since the last call; false when none is pending.
    bool TakePending(TTransferRates::Share& out);
    void Clear();

    // Splits the process-wide limits among the active torrent tasks, at most once per
    // kPeriodMs whoever asks (unless now is set); with no limit set, shares handed out
    // earlier are taken back.
    static void ShareAmongTasks(uint64_t nowMs, bool now = false);
    static constexpr uint64_t kPeriodMs = 1000;

private:
    std::atomic<uint64_t> received_{0};
    std::atomic<uint64_t> sent_{0};
    std::atomic<int64_t> receiveShare_{0};
    std::atomic<int64_t> sendShare_{0};
    std::atomic<bool> pending_{false};
};
