// Crashes on purpose after installing the crash report handler:
//   crash_probe segv|abort|thread|twice FOLDER
// "twice" faults again inside a second thread while the first report is written.
#include "stats/CrashReport.h"

#include <cstdlib>
#include <cstring>
#include <sys/mman.h>
#include <thread>

extern "C" __attribute__((noinline)) void CrashHere(const char* how) {
    if (std::strcmp(how, "abort") == 0)
        std::abort();
    // A page that may not be touched: a real fault, which no sanitizer reports first.
    void* page = ::mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    volatile int* nowhere = static_cast<volatile int*>(page);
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
