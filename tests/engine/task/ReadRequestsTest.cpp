/*
 * Exercises TReadRequests, where a caller thread blocks in Wait until another thread's Serve
 * completes its read through a reader callback, or until the time limit or a FailAll ends it.
 * FakeStore plays the reader: a read succeeds only once every piece it spans is present, and
 * otherwise reports Missing with the first absent piece it needs. Each Serve returns the lowest
 * missing piece still holding up a queued read, or -1 when none is left waiting. Wait takes the
 * codes it returns on a failed read and on timeout, so a test can tell the cases apart.
 */
#include "engine/task/TReadRequests.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace {

constexpr int kFail = -7;
constexpr int kTimeout = -8;

// A store of 10 pieces of 100 bytes whose byte at i is i % 251; pieces arrive when the
// test says so.
struct FakeStore {
    std::atomic<int> present{0}; // pieces 0..present-1 are there
    TReadRequests::Outcome Read(uint64_t offset, uint8_t* out, int32_t length, int& missing) {
        // Index of the piece holding the read's last byte: offset 420 with length 150 ends at byte
        // 569, which is in piece 5.
        const int last = static_cast<int>((offset + static_cast<uint64_t>(length) - 1) / 100);
        if (last >= present) {
            // The larger of the read's first piece and the first absent piece: with present 2 and
            // offset 420 this gives 4, and with present 5 it gives 5.
            missing = std::max(static_cast<int>(offset / 100), present.load());
            return TReadRequests::Outcome::Missing;
        }
        for (int32_t i = 0; i < length; ++i)
            out[i] = static_cast<uint8_t>((offset + static_cast<uint64_t>(i)) % 251);
        return TReadRequests::Outcome::Read;
    }
};

TEST(ReadRequestsTest, WaitingReadIsServedWhenItsPiecesArriveAndNamesTheFirstMissing) {
    TReadRequests reads;
    FakeStore store;
    uint8_t buf[150];
    std::atomic<int> result{1};
    std::thread caller([&] { result = reads.Wait(420, buf, 150, 10000, kFail, kTimeout); });
    auto serve = [&] {
        return reads.Serve(
            [&](uint64_t o, uint8_t* out, int32_t n, int& m) { return store.Read(o, out, n, m); });
    };
    // The caller must have queued its request before Serve runs, or Serve would find nothing to
    // do.
    while (reads.Empty())
        std::this_thread::yield();
    store.present = 2;
    EXPECT_EQ(serve(), 4); // the read starts in piece 4
    store.present = 5;
    EXPECT_EQ(serve(), 5); // and still lacks piece 5
    store.present = 6;
    EXPECT_EQ(serve(), -1);
    caller.join();
    EXPECT_EQ(result.load(), 150);
    EXPECT_EQ(buf[0], 420 % 251);
    EXPECT_EQ(buf[149], (420 + 149) % 251);
    EXPECT_TRUE(reads.Empty());
}

TEST(ReadRequestsTest, TimedOutReadLeavesAndItsBufferIsNeverWrittenLater) {
    TReadRequests reads;
    FakeStore store;
    uint8_t buf[10];
    std::memset(buf, 0xee, sizeof buf);
    // The short limit expires with nothing served, so Wait returns the timeout code and removes
    // its request from the queue.
    EXPECT_EQ(reads.Wait(0, buf, 10, 20, kFail, kTimeout), kTimeout);
    EXPECT_TRUE(reads.Empty());
    store.present = 10;
    EXPECT_EQ(
        reads.Serve([&](uint64_t o, uint8_t* out, int32_t n, int& m) { return store.Read(o, out, n, m); }),
        -1);
    // The buffer keeps its fill byte, so the later Serve did not reach the abandoned request.
    EXPECT_EQ(buf[0], 0xee);
}

TEST(ReadRequestsTest, FailedReadAndEndOfRunAnswerWithTheirCodes) {
    TReadRequests reads;
    uint8_t buf[10];
    std::atomic<int> first{1}, second{1};
    std::thread a([&] { first = reads.Wait(0, buf, 10, 10000, kFail, kTimeout); });
    while (reads.Empty())
        std::this_thread::yield();
    // A Failed outcome makes Wait return the failure code the caller passed in.
    reads.Serve([](uint64_t, uint8_t*, int32_t, int&) { return TReadRequests::Outcome::Failed; });
    a.join();
    EXPECT_EQ(first.load(), kFail);

    std::thread b([&] { second = reads.Wait(0, buf, 10, 10000, kFail, kTimeout); });
    while (reads.Empty())
        std::this_thread::yield();
    // FailAll answers each waiting read with the code given here rather than the caller's own
    // failure code.
    reads.FailAll(-107);
    b.join();
    EXPECT_EQ(second.load(), -107);
}

} // namespace
