// Crashes on purpose after installing the crash report handler:
//   crash_probe segv|abort|thread|twice FOLDER
// "twice" faults again inside a second thread while the first report is written.
#include "stats/CrashReport.h"

#include <cstdlib>
#include <cstring>
#include <thread>

extern "C" __attribute__((noinline)) void CrashHere(const char* how) {
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    volatile int* nowhere = nullptr;
    *nowhere = 1;
}

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    CrashReport::Install(argv[2]);
    const char* how = argv[1];
    if (std::strcmp(how, "thread") == 0) {
        std::thread([how] { CrashHere(how); }).join();
    } else if (std::strcmp(how, "twice") == 0) {
        std::thread other([how] { CrashHere(how); });
        CrashHere(how);
        other.join();
    } else {
        CrashHere(how);
    }
    return 0;
}
