/*
 * Keeps a process-wide registry of tasks paired with their info hashes in two parallel vectors,
 * each access taken under a mutex of its own. Register adds a task or updates its hash, Unregister
 * erases the same index from both vectors, and lookups scan the hash vector linearly. The lists
 * and the mutex are allocated once and never deleted, so they are still usable while static
 * objects are being destroyed.
 */
#include "engine/task/TActiveTorrents.h"

#include <algorithm>
#include <mutex>

namespace {
struct Lists {
    std::vector<TBaseWork*> tasks;
    std::vector<InfoHash> hashes; // parallel to tasks
};
Lists& Active() {
    static auto* lists = new Lists;
    return *lists;
}
// Innermost: a task unregisters while it holds its own lock, and the registry lock is
// taken before a task's lock elsewhere, so the list cannot share the registry lock.
std::mutex& ListLock() {
    static auto* m = new std::mutex;
    return *m;
}
} // namespace

bool TActiveTorrents::Register(TBaseWork* task, const InfoHash& hash) {
    if (std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; }))
        return false;
    std::lock_guard<std::mutex> guard(ListLock());
    Lists& a = Active();
    auto it = std::find(a.tasks.begin(), a.tasks.end(), task);
    if (it != a.tasks.end()) {
        // A task already present only has its hash replaced at its index, so each task appears at
        // most once.
        a.hashes[static_cast<size_t>(it - a.tasks.begin())] = hash;
        return true;
    }
    a.tasks.push_back(task);
    a.hashes.push_back(hash);
    return true;
}

void TActiveTorrents::Unregister(TBaseWork* task) {
    std::lock_guard<std::mutex> guard(ListLock());
    Lists& a = Active();
    auto it = std::find(a.tasks.begin(), a.tasks.end(), task);
    if (it == a.tasks.end())
        return;
    // The index is taken before the erase, which invalidates the iterator, so the hash vector
    // loses the matching entry.
    const auto i = it - a.tasks.begin();
    a.tasks.erase(it);
    a.hashes.erase(a.hashes.begin() + i);
}

TBaseWork* TActiveTorrents::FindByHash(const InfoHash& hash) {
    std::lock_guard<std::mutex> guard(ListLock());
    Lists& a = Active();
    // When two tasks carry the same hash, the earlier registered one is returned.
    for (size_t i = 0; i < a.hashes.size(); ++i)
        if (a.hashes[i] == hash)
            return a.tasks[i];
    return nullptr;
}

std::vector<TBaseWork*> TActiveTorrents::Tasks() {
    std::lock_guard<std::mutex> guard(ListLock());
    // The returned vector is a copy, so its pointers are no longer protected once the lock is
    // released; WithTasks holds the lock for the caller.
    return Active().tasks;
}

void TActiveTorrents::WithTasks(const std::function<void(const std::vector<TBaseWork*>&)>& fn) {
    std::lock_guard<std::mutex> guard(ListLock());
    fn(Active().tasks);
}

void TActiveTorrents::Clear() {
    std::lock_guard<std::mutex> guard(ListLock());
    Active().tasks.clear();
    Active().hashes.clear();
}
