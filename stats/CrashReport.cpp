#include "stats/CrashReport.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <execinfo.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

constexpr int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGSYS};
constexpr int kMaxFrames = 64;
constexpr size_t kPathBytes = 4096;
constexpr size_t kAltStackBytes = 64 * 1024;
constexpr long kSecondsPerDay = 86400;
constexpr int kWaitForReportSteps = 20;
constexpr long kWaitStepNs = 100 * 1000 * 1000;

std::atomic<bool> g_installed{false};
std::atomic<long> g_reporter{0}; // the thread writing the report
char g_folder[kPathBytes];       // ends with '/' unless empty
long g_utcOffset = 0;            // seconds east of UTC when the handler was installed

// Small writers that touch no allocator and no lock.
size_t Append(char* out, size_t at, size_t cap, const char* text) {
    while (*text && at + 1 < cap)
        out[at++] = *text++;
    out[at] = '\0';
    return at;
}

size_t AppendNumber(char* out, size_t at, size_t cap, unsigned long value, int width) {
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value && n < 24);
    while (n < width && n < 24)
        digits[n++] = '0';
    while (n > 0 && at + 1 < cap)
        out[at++] = digits[--n];
    out[at] = '\0';
    return at;
}

void WriteText(int fd, const char* text) {
    size_t left = std::strlen(text);
    while (left > 0) {
        const ssize_t n = ::write(fd, text, left);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return;
        }
        text += n;
        left -= static_cast<size_t>(n);
    }
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library.
void CivilFromDays(long z, int& y, int& m, int& d) {
    z += 719468;
    const long era = (z >= 0 ? z : z - 146096) / 146097;
    const long doe = z - era * 146097;
    const long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const long mp = (5 * doy + 2) / 153;
    d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

void Handler(int sig, siginfo_t* info, void*) {
    const long self = ::syscall(SYS_gettid);
    long idle = 0;
    if (!g_reporter.compare_exchange_strong(idle, self)) {
        // A fault while writing the report ends the process at once; another thread's
        // fault waits a little for the report under way, whose end ends the process.
        if (idle != self)
            for (int i = 0; i < kWaitForReportSteps; ++i) {
                const timespec step{0, kWaitStepNs};
                ::nanosleep(&step, nullptr);
            }
        ::signal(sig, SIG_DFL);
        ::raise(sig);
        ::_exit(128 + sig);
    }
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const long local = now.tv_sec + g_utcOffset;
    long days = local / kSecondsPerDay, rest = local % kSecondsPerDay;
    if (rest < 0) {
        rest += kSecondsPerDay;
        --days;
    }
    int year = 0, month = 0, day = 0;
    CivilFromDays(days, year, month, day);
    const unsigned number = static_cast<unsigned>(now.tv_nsec / 1000 + ::getpid()) % 100;

    char path[kPathBytes + 64];
    size_t at = Append(path, 0, sizeof path, g_folder);
    const unsigned long fields[] = {static_cast<unsigned long>(year),
                                    static_cast<unsigned long>(month),
                                    static_cast<unsigned long>(day),
                                    static_cast<unsigned long>(rest / 3600),
                                    static_cast<unsigned long>(rest / 60 % 60),
                                    static_cast<unsigned long>(rest % 60),
                                    static_cast<unsigned long>(now.tv_nsec / 1000000),
                                    number};
    const int widths[] = {4, 2, 2, 2, 2, 2, 2, 2};
    for (int i = 0; i < 8; ++i) {
        if (i > 0)
            at = Append(path, at, sizeof path, "-");
        at = AppendNumber(path, at, sizeof path, fields[i], widths[i]);
    }
    Append(path, at, sizeof path, ".dmp");

    const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[256];
        size_t n = Append(line, 0, sizeof line, "fatal signal ");
        n = AppendNumber(line, n, sizeof line, static_cast<unsigned long>(sig), 1);
        n = Append(line, n, sizeof line, " (");
        n = Append(line, n, sizeof line, sigabbrev_np(sig) ? sigabbrev_np(sig) : "?");
        n = Append(line, n, sizeof line, ") in process ");
        n = AppendNumber(line, n, sizeof line, static_cast<unsigned long>(::getpid()), 1);
        n = Append(line, n, sizeof line, " thread ");
        n = AppendNumber(line, n, sizeof line, static_cast<unsigned long>(self), 1);
        n = Append(line, n, sizeof line, " at address 0x");
        // The faulting address in hexadecimal.
        uintptr_t addr = info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0;
        char hex[2 * sizeof addr + 1];
        for (int i = static_cast<int>(2 * sizeof addr) - 1; i >= 0; --i, addr >>= 4)
            hex[i] = "0123456789abcdef"[addr & 0xf];
        hex[2 * sizeof addr] = '\0';
        n = Append(line, n, sizeof line, hex);
        Append(line, n, sizeof line, "\nbacktrace:\n");
        WriteText(fd, line);
        void* frames[kMaxFrames];
        const int count = ::backtrace(frames, kMaxFrames);
        ::backtrace_symbols_fd(frames, count, fd);
        ::close(fd);
    }
    // The default action ends the process with the signal that struck it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    ::_exit(128 + sig);
}

} // namespace

std::string CrashReport::FileName(int year, int month, int day, int hour, int minute, int second,
                                  int millisecond, int number) {
    char name[64];
    std::snprintf(name, sizeof name, "%04d-%02d-%02d-%02d-%02d-%02d-%02d-%02d.dmp", year, month, day, hour,
                  minute, second, millisecond, number);
    return name;
}

void CrashReport::Install(const std::string& folder) {
    if (g_installed.exchange(true))
        return;
    if (!folder.empty() && folder.size() + 2 < kPathBytes) {
        std::snprintf(g_folder, sizeof g_folder, "%s%s", folder.c_str(), folder.back() == '/' ? "" : "/");
    }
    const time_t now = ::time(nullptr);
    tm local{};
    if (::localtime_r(&now, &local))
        g_utcOffset = local.tm_gmtoff;
    // The first backtrace loads the unwinder; done here, the handler never allocates.
    void* warm[2];
    ::backtrace(warm, 2);
    // A stack of its own lets the report be written after a stack overflow on this thread.
    // A thread that has one already keeps it: whoever set it (a sanitizer's runtime, for
    // one) also takes it down when the thread ends, and would fail on ours.
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) != 0) {
        static char* altStack = new char[kAltStackBytes];
        stack_t ss{};
        ss.ss_sp = altStack;
        ss.ss_size = kAltStackBytes;
        ::sigaltstack(&ss, nullptr);
    }

    struct sigaction sa {};
    sa.sa_sigaction = Handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    for (int sig : kFatalSignals)
        ::sigaction(sig, &sa, nullptr);
}
