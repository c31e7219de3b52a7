#pragma once
// The worker threads that fetch the resource list again while downloading and hand its
// mirrors to the tasks. Runs may overlap; each one works on the package's values as
// they were when it started. Ending the refreshes cuts their fetches short.
#include "res/ResourceList.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class MirrorRefresh {
public:
    MirrorRefresh() = default;
    ~MirrorRefresh();
    MirrorRefresh(const MirrorRefresh&) = delete;
    MirrorRefresh& operator=(const MirrorRefresh&) = delete;

    // Starts one refresh of url's list for targets, with caFile as extra authority.
    void Start(const std::string& url, const std::string& caFile, const ResourceList::Targets& targets);
    // Cuts every refresh short and waits for them. Later starts run again.
    void End();

private:
    struct Run {
        std::thread thread;
        std::atomic<bool> done{false};
    };
    void Reap();

    std::atomic<bool> cancel_{false};
    mutable std::mutex lock_;
    std::vector<std::unique_ptr<Run>> runs_;
};
