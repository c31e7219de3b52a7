/*
 * Runs each resource-list refresh on its own thread, which shares the one cancel flag and stores
 * the P2P switch the list decides. Each thread sets its Run's done flag when it ends. Start reaps
 * the finished runs before adding a new one. End cancels the runs, takes them over under the lock
 * and joins them.
 */
#include "app/MirrorRefresh.h"

#include "app/ControllerSettings.h"

MirrorRefresh::~MirrorRefresh() {
    End();
}

void MirrorRefresh::Reap() {
    for (auto it = runs_.begin(); it != runs_.end();) {
        // Only runs whose thread has set done are joined here, so Start never waits on a fetch
        // still in progress.
        if ((*it)->done.load()) {
            (*it)->thread.join();
            it = runs_.erase(it);
        } else {
            ++it;
        }
    }
}

void MirrorRefresh::Start(const std::string& url, const std::string& caFile,
                          const ResourceList::Targets& targets) {
    std::lock_guard<std::mutex> hold(lock_);
    Reap();
    // Cleared at each start so that runs begun after an End are not cancelled at once.
    cancel_.store(false);
    auto run = std::make_unique<Run>();
    Run* self = run.get();
    run->thread = std::thread([this, self, url, caFile, targets] {
        ResourceList list(url, caFile, &cancel_);
        list.RefreshMirrors(targets, [](int on) { ControllerSettings::SetP2PEnabled(on); });
        self->done.store(true);
    });
    runs_.push_back(std::move(run));
}

void MirrorRefresh::End() {
    std::vector<std::unique_ptr<Run>> runs;
    {
        std::lock_guard<std::mutex> hold(lock_);
        cancel_.store(true);
        // The runs are joined after the lock is released, so a Start is not held up while the
        // cancelled fetches wind down.
        runs.swap(runs_);
    }
    for (auto& r : runs)
        r->thread.join();
}
