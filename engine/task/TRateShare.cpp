/*
 * Keeps each task's share of the process-wide speed limits. Each task counts its traffic into
 * atomic windows. ShareAmongTasks runs under the rate-share lock on whichever task thread calls
 * it: it takes every active torrent task's window, passes the windows and the global limits to
 * TTransferRates::ShareGlobalRates, and offers each task its resulting share. Each task later
 * collects that offer with TakePending. The file-scope timestamp and flag are shared by all tasks
 * and touched only under that lock.
 */
#include "engine/task/TRateShare.h"

#include "engine/core/EngineLocks.h"
#include "engine/core/EngineSettings.h"
#include "engine/core/QScopedLock.h"
#include "engine/task/TActiveTorrents.h"
#include "engine/task/TBaseWork.h"

#include <vector>

namespace {
// Time of the last sharing. 0 means none yet, so the first call always shares.
uint64_t g_lastShareMs = 0;
// Set once shares have been handed out, so that shares are withdrawn only once after the limits
// are found unset.
bool g_sharesOut = false;
} // namespace

TTransferRates::ShareInput TRateShare::TakeWindow(int priorityMode) {
    TTransferRates::ShareInput in;
    // exchange reads and zeroes in one step, so bytes that Count adds between a read and a reset
    // are not lost.
    in.receivedWindow = received_.exchange(0);
    in.sentWindow = sent_.exchange(0);
    in.priorityMode = priorityMode;
    return in;
}

void TRateShare::Offer(const TTransferRates::Share& share) {
    receiveShare_.store(share.receive);
    sendShare_.store(share.send);
    // Stored after both shares. All three stores use the default sequentially consistent order, so
    // a TakePending that sees the flag also sees these share values.
    pending_.store(true);
}

bool TRateShare::TakePending(TTransferRates::Share& out) {
    if (!pending_.exchange(false))
        return false;
    out.receive = receiveShare_.load();
    out.send = sendShare_.load();
    return true;
}

void TRateShare::Clear() {
    received_.store(0);
    sent_.store(0);
    receiveShare_.store(0);
    sendShare_.store(0);
    pending_.store(false);
}

void TRateShare::ShareAmongTasks(uint64_t nowMs, bool now) {
    QScopedLock guard(RateShareLock());
    // With kPeriodMs at 1000 and the last sharing at 5000, a call at 5600 returns here and a call
    // at 6000 goes ahead.
    if (!now && g_lastShareMs != 0 && nowMs - g_lastShareMs < kPeriodMs)
        return;
    g_lastShareMs = nowMs;
    const int down = EngineSettings::GlobalDownloadLimit();
    const int up = EngineSettings::GlobalUploadLimit();
    if (down == 0 && up == 0) {
        // Without a process-wide limit a share would only cap a task for no reason.
        if (g_sharesOut)
            TActiveTorrents::WithTasks([](const std::vector<TBaseWork*>& tasks) {
                for (TBaseWork* task : tasks)
                    task->RateShare().Offer({});
            });
        g_sharesOut = false;
        return;
    }
    TActiveTorrents::WithTasks([&](const std::vector<TBaseWork*>& tasks) {
        std::vector<TTransferRates::ShareInput> windows;
        windows.reserve(tasks.size());
        for (TBaseWork* task : tasks)
            windows.push_back(task->RateShare().TakeWindow(task->PriorityMode()));
        // The result is indexed like tasks, which is why shares[i] below belongs to tasks[i].
        auto shares = TTransferRates::ShareGlobalRates(windows, down, up);
        for (size_t i = 0; i < tasks.size(); ++i) {
            // A direction without a process-wide limit keeps no share.
            if (down == 0)
                shares[i].receive = 0;
            if (up == 0)
                shares[i].send = 0;
            tasks[i]->RateShare().Offer(shares[i]);
        }
    });
    g_sharesOut = true;
}
