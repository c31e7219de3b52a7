/*
 * Holds the engine's process-wide switches and limits, each kept in its own atomic and read or
 * written alone, with no ordering between them. The data folder is a string and cannot be atomic,
 * so a mutex guards it and readers get a copy. Both the string and its lock outlive every caller.
 */
#include "engine/core/EngineSettings.h"

#include <atomic>
#include <mutex>

namespace {
std::atomic<bool> g_p2p{false};
std::atomic<bool> g_disguise{false};
std::atomic<bool> g_loopbackPeers{false};
std::atomic<int> g_listenPort{0};
std::atomic<bool> g_initialized{false};
std::atomic<int> g_globalDown{0};
std::atomic<int> g_globalUp{0};
std::mutex g_pathLock;
// Never destroyed: a task thread may still ask while the process exits.
std::string* g_dataPath = new std::string;
} // namespace

namespace EngineSettings {

bool P2PEnabled() {
    return g_p2p.load();
}
void SetP2PEnabled(bool on) {
    g_p2p.store(on);
}

bool HttpDisguise() {
    return g_disguise.load();
}
void SetHttpDisguise(bool on) {
    g_disguise.store(on);
}

bool LoopbackPeers() {
    return g_loopbackPeers.load();
}
void SetLoopbackPeers(bool on) {
    g_loopbackPeers.store(on);
}

int ListenPort() {
    return g_listenPort.load();
}
void SetListenPort(int port) {
    g_listenPort.store(port);
}

int GlobalDownloadLimit() {
    return g_globalDown.load();
}
int GlobalUploadLimit() {
    return g_globalUp.load();
}
void SetGlobalLimits(int downloadKiB, int uploadKiB) {
    // Example: -5 and 2000000 become 0, meaning no limit, while 512 is kept.
    auto inRange = [](int v) { return v < 0 || v > kMaxGlobalLimitKiB ? 0 : v; };
    g_globalDown.store(inRange(downloadKiB));
    g_globalUp.store(inRange(uploadKiB));
}

bool Initialized() {
    return g_initialized.load();
}
void SetInitialized(bool on) {
    g_initialized.store(on);
}

// Returns a copy taken under the lock, so a concurrent SetDataPath cannot change it while it is in
// use.
std::string DataPath() {
    std::lock_guard<std::mutex> g(g_pathLock);
    return *g_dataPath;
}
void SetDataPath(const std::string& path) {
    std::lock_guard<std::mutex> g(g_pathLock);
    *g_dataPath = path;
}

} // namespace EngineSettings
