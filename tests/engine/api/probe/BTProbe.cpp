// One engine with one torrent task, as a separate process: the swarm tests run several of
// these side by side, since one process has one listener.
//
//   bt_probe [--disguise] TORRENT TARGET LISTEN_PORT SECONDS UPLOAD_LIMIT_KIB [SOURCE_LINE...]
//
// --disguise dresses every connection it dials to an engine of ours as an HTTP exchange.
//
// Prints "status PROGRESS STATE PEER_BYTES UPLOADED PEERS" every 200 ms and ends after
// SECONDS, or at SIGTERM.
#include "engine/api/BrisklaneEngine.h"
#include "engine/core/EngineSettings.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

} // namespace

int main(int argc, char** argv) {
    const char* program = argv[0];
    const bool disguise = argc > 1 && std::strcmp(argv[1], "--disguise") == 0;
    if (disguise) {
        --argc;
        ++argv;
    }
    if (argc < 6) {
        std::fprintf(
            stderr,
            "usage: %s [--disguise] TORRENT TARGET LISTEN_PORT SECONDS UPLOAD_LIMIT_KIB [SOURCE...]\n",
            program);
        return 2;
    }
    std::signal(SIGTERM, OnSignal);
    const std::string torrent = argv[1], target = argv[2];
    const int port = std::atoi(argv[3]), seconds = std::atoi(argv[4]), uploadLimit = std::atoi(argv[5]);
    std::string sources;
    for (int i = 6; i < argc; ++i)
        sources += std::string(argv[i]) + "\n";

    if (EngineInitialize(nullptr) != kEngineOk)
        return 1;
    EngineSettings::SetP2PEnabled(true);
    EngineSettings::SetLoopbackPeers(true);
    EngineSetHttpDisguise(disguise ? 1 : 0);
    EngineSetListenPort(port);
    TaskDescriptor d;
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.targetPath, sizeof d.targetPath, "%s", target.c_str());
    std::snprintf(d.resumeInfoPath, sizeof d.resumeInfoPath, "%s.resume", target.c_str());
    std::snprintf(d.resourceId, sizeof d.resourceId, "file://%s", torrent.c_str());
    d.sources = sources.c_str();
    d.flags = kTaskFlagAccepted | kTaskFlagFullPath | kTaskFlagP2SP;
    if (EngineCreateTask(&d) != kEngineOk)
        return 1;
    if (uploadLimit > 0)
        EngineSetTaskSpeedLimit(d.task, kSpeedLimitUpload, uploadLimit);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!g_stop && std::chrono::steady_clock::now() < end) {
        TaskStatus s{};
        int32_t peers = 0;
        uint64_t uploaded = 0;
        EngineGetTaskStatus(d.task, &s);
        EngineGetTaskPeerInfo(d.task, &peers, &uploaded);
        std::printf("status %u %u %llu %llu %d\n", s.progress, s.state,
                    static_cast<unsigned long long>(s.peerBytes), static_cast<unsigned long long>(uploaded),
                    peers);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EngineCleanup();
    return 0;
}
