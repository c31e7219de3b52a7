#pragma once
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>

// Reads of stored data asked for by other threads and served by the task thread,
// which alone may touch the piece map. A caller waits until its range is present and
// read, the task gives up on it, or its time runs out; a range not yet present names
// the piece the connections should fetch first.
class TReadRequests {
public:
    // What a read attempt found: the bytes were copied, a piece is still missing (its
    // index in missingPiece), or reading failed.
    enum class Outcome { Read, Missing, Failed };
    using Reader = std::function<Outcome(uint64_t offset, uint8_t* out, int32_t length, int& missingPiece)>;

    // Caller side: blocks until served. Returns length, or failCode when reading failed
    // or the task ended, or timeoutCode when the time ran out first.
    int Wait(uint64_t offset, uint8_t* out, int32_t length, uint32_t timeoutMs, int failCode,
             int timeoutCode);

    // Task side: tries every waiting request; answered ones are woken. Returns the
    // missing piece of the oldest request still waiting, or -1 when none waits.
    int Serve(const Reader& read);
    // Task side: answers every waiting request with code (the run ends).
    void FailAll(int code);
    bool Empty();

private:
    struct Request {
        uint64_t offset;
        uint8_t* out;
        int32_t length;
        bool done = false;
        int result = 0;
    };
    std::mutex lock_;
    std::condition_variable answered_;
    std::list<Request*> waiting_;
};
