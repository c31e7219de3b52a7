/*
 * Callers put a Request that lives on their own stack into a list under one mutex and sleep on a
 * condition variable. The task thread's Serve or FailAll fills in result and done, unlinks the
 * request and wakes all waiters. Each waiter then checks only its own done flag.
 */
#include "engine/task/TReadRequests.h"

#include <algorithm>
#include <chrono>

int TReadRequests::Wait(uint64_t offset, uint8_t* out, int32_t length, uint32_t timeoutMs, int failCode,
                        int timeoutCode) {
    // Only the address goes on the list, so the request must leave the list before Wait returns.
    Request r{offset, out, length};
    std::unique_lock<std::mutex> guard(lock_);
    waiting_.push_back(&r);
    const bool served =
        answered_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&r] { return r.done; });
    if (served)
        return r.result == 0 ? failCode : r.result;
    // The task may not touch the caller's buffer once the caller has left.
    waiting_.remove(&r);
    return timeoutCode;
}

int TReadRequests::Serve(const Reader& read) {
    std::lock_guard<std::mutex> guard(lock_);
    int firstMissing = -1;
    bool woke = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
        Request* r = *it;
        int missing = -1;
        const Outcome outcome = read(r->offset, r->out, r->length, missing);
        // Missing requests stay queued in their order, so the first missing piece seen belongs to
        // the oldest of them.
        if (outcome == Outcome::Missing) {
            if (firstMissing < 0)
                firstMissing = missing;
            ++it;
            continue;
        }
        r->result = outcome == Outcome::Read ? r->length : 0;
        r->done = true;
        woke = true;
        it = waiting_.erase(it);
    }
    if (woke)
        answered_.notify_all();
    return firstMissing;
}

void TReadRequests::FailAll(int code) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Request* r : waiting_) {
        r->result = code;
        r->done = true;
    }
    waiting_.clear();
    answered_.notify_all();
}

bool TReadRequests::Empty() {
    std::lock_guard<std::mutex> guard(lock_);
    return waiting_.empty();
}
