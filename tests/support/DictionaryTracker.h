#pragma once
// A loopback HTTP tracker that hands out peers with their ids: every announce is
// remembered (peer id, port, bytes left), and the answer is a dictionary peer list of the
// seeds (left=0) that announced, other than the one asking, each under the address and
// port the test chose for it (a relay in front of it, say).
#include "support/LoopbackListener.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class DictionaryTracker {
public:
    struct Announce {
        std::string peerId; // the 20 raw bytes
        uint16_t port = 0;
        uint64_t left = 0;
    };

    DictionaryTracker();
    ~DictionaryTracker();
    DictionaryTracker(const DictionaryTracker&) = delete;
    DictionaryTracker& operator=(const DictionaryTracker&) = delete;

    // 0 when the tracker could not listen.
    uint16_t port() const { return listener_.port(); }
    std::string AnnounceUrl() const;
    // A peer that announced port is listed as 127.0.0.1:listed.
    void ListAs(uint16_t announced, uint16_t listed);
    // Every announce so far, in order of arrival.
    std::vector<Announce> Announces() const;
    // Waits until a peer announced port; its announce, or an empty peer id on time-out.
    Announce WaitFor(uint16_t port, int milliseconds) const;

    // %XX escapes of a query value undone.
    static std::string Unescape(const std::string& text);

private:
    void Serve();
    std::string Answer(const std::string& request);

    LoopbackListener listener_;
    std::atomic<bool> stop_{false};
    mutable std::mutex lock_;
    std::vector<Announce> announces_;
    std::map<uint16_t, uint16_t> listed_;
    std::thread thread_;
};

} // namespace testsupport
