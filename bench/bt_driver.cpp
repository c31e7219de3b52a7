// Downloads one torrent through the engine's flat interface, the way the package
// tasks do, and exits when the task is complete: the contender of scripts/bench-bt.sh.
//
//   bt_driver TORRENT TARGET [SOURCE_LINE...]
//
// Peers on loopback are allowed, since the benchmark's seed runs on this machine.
#include "engine/api/BrisklaneEngine.h"
#include "engine/core/EngineSettings.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TORRENT TARGET [SOURCE...]\n", argv[0]);
        return 2;
    }
    std::string sources;
    for (int i = 3; i < argc; ++i)
        sources += std::string(argv[i]) + "\n";
    if (EngineInitialize(nullptr) != kEngineOk)
        return 1;
    EngineSettings::SetP2PEnabled(true);
    EngineSettings::SetLoopbackPeers(true);
    TaskDescriptor d;
    std::memset(&d, 0, sizeof d);
    std::snprintf(d.targetPath, sizeof d.targetPath, "%s", argv[2]);
    std::snprintf(d.resumeInfoPath, sizeof d.resumeInfoPath, "%s.resume", argv[2]);
    std::snprintf(d.resourceId, sizeof d.resourceId, "file://%s", argv[1]);
    d.sources = sources.c_str();
    d.flags = kTaskFlagAccepted | kTaskFlagFullPath | kTaskFlagP2SP;
    if (EngineCreateTask(&d) != kEngineOk)
        return 1;
    int rc = 1;
    for (int waited = 0; waited < 600000; waited += 20) {
        int complete = 0;
        if (EngineIsTaskComplete(d.task, &complete) == kEngineOk && complete == 1) {
            rc = 0;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EngineCleanup();
    return rc;
}
