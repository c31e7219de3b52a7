// Downloads one torrent through the engine's flat interface, the way the package
// tasks do: the engine's contender of scripts/bench-bt.sh.
//
//   bt_driver [--port PORT] [--stay] TORRENT TARGET [SOURCE_LINE...]
//
// Without --stay it exits when the task is complete. With --stay (a member of a swarm of
// ours) it prints "complete" once the task is, keeps serving the others until SIGTERM or
// SIGINT, and then prints "uploaded BYTES". --port sets the port it listens on.
//
// Peers on loopback are allowed, since the benchmark's peers run on this machine.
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

constexpr int kPollMs = 20;
constexpr int kLongestRunMs = 600000;

std::atomic<bool> g_stop{false};

void OnSignal(int) {
    g_stop = true;
}

} // namespace

int main(int argc, char** argv) {
    int port = 0;
    bool stay = false;
    int arg = 1;
    for (; arg < argc && std::strncmp(argv[arg], "--", 2) == 0; ++arg) {
        if (std::strcmp(argv[arg], "--stay") == 0)
            stay = true;
        else if (std::strcmp(argv[arg], "--port") == 0 && arg + 1 < argc)
            port = std::atoi(argv[++arg]);
        else
            break;
    }
    if (argc - arg < 2) {
        std::fprintf(stderr, "usage: %s [--port PORT] [--stay] TORRENT TARGET [SOURCE...]\n", argv[0]);
        return 2;
    }
    const char* torrent = argv[arg];
    const char* target = argv[arg + 1];
    std::string sources;
    for (int i = arg + 2; i < argc; ++i)
        sources += std::string(argv[i]) + "\n";
    std::signal(SIGTERM, OnSignal);
    std::signal(SIGINT, OnSignal);
    if (EngineInitialize(nullptr) != kEngineOk)
        return 1;
    EngineSettings::SetP2PEnabled(true);
    EngineSettings::SetLoopbackPeers(true);
    if (port > 0 && EngineSetListenPort(port) != kEngineOk)
        return 1;
    TaskDescriptor d;
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.targetPath, sizeof d.targetPath, "%s", target);
    std::snprintf(d.resumeInfoPath, sizeof d.resumeInfoPath, "%s.resume", target);
    std::snprintf(d.resourceId, sizeof d.resourceId, "file://%s", torrent);
    d.sources = sources.c_str();
    d.flags = kTaskFlagAccepted | kTaskFlagFullPath | kTaskFlagP2SP;
    if (EngineCreateTask(&d) != kEngineOk)
        return 1;
    int rc = 1;
    for (int waited = 0; waited < kLongestRunMs && !g_stop; waited += kPollMs) {
        int complete = 0;
        if (EngineIsTaskComplete(d.task, &complete) == kEngineOk && complete == 1) {
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
    }
    if (stay && rc == 0) {
        std::printf("complete\n");
        std::fflush(stdout);
        while (!g_stop)
            std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        int32_t peers = 0;
        uint64_t uploaded = 0;
        EngineGetTaskPeerInfo(d.task, &peers, &uploaded);
        std::printf("uploaded %llu\n", static_cast<unsigned long long>(uploaded));
        std::fflush(stdout);
    }
    EngineCleanup();
    return rc;
}
