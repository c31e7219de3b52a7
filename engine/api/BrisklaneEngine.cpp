/*
 * Implements the flat engine interface by mapping opaque handles to task objects through the task
 * registry. WithTask runs each task call under the engine-wide API lock and turns any exception
 * into kEngineFailure. BuildTask configures a new work thread and refuses a second task for the
 * same download unless it is recovering with skipDuplicateTest. It then writes the handle into the
 * descriptor and starts or resumes the task. EngineCleanup asks every task to stop, deletes them
 * one at a time and clears the initialized flag, so that EngineInitialize can run again. The
 * statistics calls fill a StatisticsRecord, turning null strings into empty ones, and
 * EngineMessageBox shows its text on a detached thread.
 */
#include "engine/api/BrisklaneEngine.h"

#include "engine/api/CBrisklaneCore.h"

#include "engine/core/DataUpload.h"
#include "engine/core/EngineLocks.h"
#include "engine/core/EngineLog.h"
#include "engine/core/EngineSettings.h"
#include "engine/core/QScopedLock.h"
#include "engine/core/QTimeThread.h"
#include "engine/net/QProxyEnvironment.h"
#include "engine/piece/TFileStore.h"
#include "engine/task/QTaskRegistry.h"
#include "engine/task/TActiveTorrents.h"
#include "engine/task/TWorkThread.h"
#include "platform/Clock.h"
#include "platform/Disk.h"
#include "platform/MessageSink.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {

// The dynamic_cast gives null for a registry entry that is not a TWorkThread, so the callers treat
// such a handle exactly like an unknown one.
TWorkThread* FindTask(EngineTask handle) {
    return dynamic_cast<TWorkThread*>(QTaskRegistry::Find(handle));
}

// Runs a task call under the API lock with the handle checked; any exception becomes
// kEngineFailure.
template <typename F> int WithTask(EngineTask handle, F&& f) {
    QScopedLock api(EngineApiLock());
    try {
        TWorkThread* task = FindTask(handle);
        if (!task)
            return kEngineNoTask;
        return f(*task);
    } catch (...) {
        return kEngineFailure;
    }
}

// Configuring the task and testing it for duplicates both happen under the API lock, and the
// registry lock is held only for the scan. Starting the task goes through WithTask, which takes
// the API lock again after this block has released it.
int BuildTask(TaskDescriptor* d, bool recover, bool skipDuplicateTest) {
    if (!d)
        return kEngineBadArgument;
    EngineTask handle = 0;
    {
        QScopedLock api(EngineApiLock());
        try {
            // Allocating with nothrow lets a failed allocation report kEngineNoMemory instead of
            // the generic kEngineFailure from the outer catch.
            TWorkThread* task = new (std::nothrow) TWorkThread;
            if (!task)
                return kEngineNoMemory;
            try {
                task->Configure(*d);
                // A create always runs the duplicate test; it is skipped only when recovering with
                // skipDuplicateTest set.
                if (!(recover && skipDuplicateTest)) {
                    bool duplicate = false;
                    {
                        QScopedLock reg(RegistryLock());
                        // The other != task test keeps the new task from matching itself, in case
                        // it already appears in the snapshot.
                        for (TBaseWork* other : QTaskRegistry::Snapshot())
                            if (other != task && task->SameDownloadAs(*other)) {
                                duplicate = true;
                                break;
                            }
                    }
                    if (duplicate) {
                        delete task;
                        return kEngineDuplicate;
                    }
                }
            } catch (...) {
                // The task is deleted before rethrowing so the outer catch can return
                // kEngineFailure without leaving the object behind.
                delete task;
                throw;
            }
            handle = task->Handle();
            // The handle reaches the caller's descriptor before the start, so it is already set
            // even when the start below fails.
            d->task = handle;
            LogFormat(kLogTaskLifecycle,
                      recover ? "Recover %s, Download, ID : %lu] [Target File : (%s) "
                              : "Create %s, Download, ID : %lu] [Target File : (%s) ",
                      task->Label().c_str(), static_cast<unsigned long>(handle), task->TargetFile().c_str());
        } catch (...) {
            return kEngineFailure;
        }
    }
    // A recovered task resumes with ContinueDownload and a new one begins with StartDownload; that
    // result becomes the call's result.
    return WithTask(handle,
                    [&](TWorkThread& t) { return recover ? t.ContinueDownload() : t.StartDownload(); });
}

// EngineMessageBox and its thread share this through a shared_ptr, so it stays alive even when the
// caller has stopped waiting after its 2 s. The thread sets copied and notifies cv once it has
// started running.
struct MessageHandOff {
    std::mutex m;
    std::condition_variable cv;
    bool copied = false;
};
} // namespace

void EngineOpenLog() {
    OpenEngineLog();
}

int EngineSetListenPort(int port) {
    EngineSettings::SetListenPort(port);
    return kEngineOk;
}

int EngineInitialize(const char* dataPath) {
    QScopedLock api(EngineApiLock());
    // While the engine is initialized, a repeated call changes nothing and still returns
    // kEngineOk.
    if (EngineSettings::Initialized())
        return kEngineOk;
    // A peer that closes its end must fail the send, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    // The data path is cut to kEnginePathSize - 1 characters, leaving room for the terminator.
    if (dataPath)
        EngineSettings::SetDataPath(std::string(dataPath).substr(0, kEnginePathSize - 1));
    // The proxy the user configured for command-line tools applies to every connection.
    LoadProxyFromEnvironment();
    // A listener pinned to loopback (tests, the demo) can only meet peers on this machine,
    // so peers at 127.x are taken then rather than refused as ourselves.
    if (const char* pin = std::getenv("BRISKLANE_LISTEN_ADDRESS"); pin && std::strncmp(pin, "127.", 4) == 0)
        EngineSettings::SetLoopbackPeers(true);
    // The initialized flag is set only after every setting above has been applied.
    EngineSettings::SetInitialized(true);
    return kEngineOk;
}

int EngineSetP2PEnabled(int on) {
    EngineSettings::SetP2PEnabled(on != 0);
    return kEngineOk;
}

void EngineSetHttpDisguise(int on) {
    EngineSettings::SetHttpDisguise(on != 0);
}

// Only the limit of the given kind changes; the other is read back and passed on unchanged. For
// example, download with 500 calls SetGlobalLimits(500, current upload limit).
int EngineSetGlobalSpeedLimit(int kind, int value) {
    if (kind != kSpeedLimitUpload && kind != kSpeedLimitDownload)
        return kEngineBadArgument;
    const bool down = kind == kSpeedLimitDownload;
    QScopedLock api(EngineApiLock());
    EngineSettings::SetGlobalLimits(down ? value : EngineSettings::GlobalDownloadLimit(),
                                    down ? EngineSettings::GlobalUploadLimit() : value);
    return kEngineOk;
}

void CollectDataUpload(const char* statsInit, const char* gameId, const char* appVersion,
                       const char* gameVersion, const char* channel) {
    StartDataUpload(statsInit, gameId, appVersion, gameVersion, channel);
}

void EngineCloseServices() {
    // The upload thread writes to the log until it has ended.
    StopDataUpload();
    CloseEngineLog();
}

int EngineCleanup() {
    QScopedLock api(EngineApiLock());
    try {
        // Before initialization, or after an earlier cleanup, this returns kEngineOk without
        // touching anything.
        if (!EngineSettings::Initialized())
            return kEngineOk;
        // Every running task is asked to stop first, so they wind down side by side
        // and each deletion below finds its thread ended or about to end.
        for (TBaseWork* task : QTaskRegistry::Snapshot()) {
            uint32_t id = 0;
            task->RequestStop(id);
        }
        // One at a time, always the first, without the registry lock held while a
        // task is deleted (its destructor takes it to unregister).
        while (TBaseWork* task = QTaskRegistry::First())
            delete task;
        // The active torrent list, the clock thread and the loopback flag are reset only after
        // every task object is gone. The next EngineInitialize therefore starts with loopback
        // peers refused unless it sets them again.
        TActiveTorrents::Clear();
        if (StopClock())
            LogLine(kLogServiceStopped, "Time Ensure Thread Stopped.. ");
        EngineSettings::SetLoopbackPeers(false);
        EngineSettings::SetInitialized(false);
        return kEngineOk;
    } catch (...) {
        return kEngineFailure;
    }
}

int EngineCreateTask(TaskDescriptor* d) {
    return BuildTask(d, false, false);
}

int EngineRecoverTask(TaskDescriptor* d, bool skipDuplicateTest) {
    return BuildTask(d, true, skipDuplicateTest);
}

// Only a failed StopDownload gives kEngineFailure; after it the sources are reset, and a nonzero
// release also calls Reset(true, true).
int EngineStopTask(EngineTask task, int release) {
    return WithTask(task, [&](TWorkThread& t) {
        if (t.StopDownload() != kEngineOk)
            return kEngineFailure;
        t.ResetSources();
        if (release)
            t.Reset(true, true);
        return kEngineOk;
    });
}

// This works in two phases: every found task is asked to stop first, then the tasks are polled
// every 50 ms until each has ended or left the registry. The API lock is held throughout, so other
// engine calls wait. The return value is always kEngineOk; per-task outcomes go to results.
int EngineStopTasks(const EngineTask* tasks, unsigned count, int release, int* results) {
    QScopedLock api(EngineApiLock());
    std::vector<int> own;
    // When the caller passes no results array, a local one is used so the loops can still write to
    // it.
    if (!results) {
        own.resize(count);
        results = own.data();
    }
    // A zero id means there is nothing to wait for. Unknown handles, or a null tasks array, leave
    // it zero, so such entries skip the polling.
    std::vector<uint32_t> ids(count, 0);
    for (unsigned i = 0; i < count; ++i) {
        TWorkThread* t = tasks ? FindTask(tasks[i]) : nullptr;
        results[i] = t ? kEngineOk : kEngineNoTask;
        if (t)
            t->RequestStop(ids[i]);
    }
    for (;;) {
        bool anyRunning = false;
        for (unsigned i = 0; i < count; ++i) {
            if (ids[i] == 0)
                continue;
            try {
                TWorkThread* t = FindTask(tasks[i]);
                // A task that has left the registry meanwhile counts as stopped.
                if (!t) {
                    ids[i] = 0;
                    continue;
                }
                if (!t->HasEnded(ids[i])) {
                    anyRunning = true;
                    continue;
                }
                // Sources are reset, and the task optionally released, only once its thread has
                // ended.
                t->ResetSources();
                if (release)
                    t->Reset(true, true);
                ids[i] = 0;
            } catch (...) {
                results[i] = kEngineFailure;
                anyRunning = true;
            }
        }
        if (!anyRunning)
            break;
        platform::SleepMs(50);
    }
    return kEngineOk;
}

int EngineRestartTask(EngineTask task) {
    // A running task is not restarted; the call then gives kEngineFailure.
    return WithTask(task, [](TWorkThread& t) { return t.IsRunning() ? kEngineFailure : t.StartDownload(); });
}

int EngineGetTaskStatus(EngineTask task, TaskStatus* out) {
    return WithTask(task, [&](TWorkThread& t) {
        if (!out)
            return kEngineBadArgument;
        t.GetStatus(*out);
        return kEngineOk;
    });
}

int EngineGetTaskPeerInfo(EngineTask task, int32_t* connectedPeers, uint64_t* uploadedBytes) {
    return WithTask(task, [&](TWorkThread& t) {
        if (connectedPeers)
            *connectedPeers = t.ConnectedBTPeers();
        if (uploadedBytes)
            *uploadedBytes = t.UploadedBytes();
        return kEngineOk;
    });
}

int EngineIsTaskComplete(EngineTask task, int* out) {
    return WithTask(task, [&](TWorkThread& t) {
        if (!out)
            return kEngineBadArgument;
        *out = t.IsComplete() ? 1 : 0;
        return kEngineOk;
    });
}

int EngineSetTaskSpeedLimit(EngineTask task, int kind, int value) {
    return WithTask(
        task, [&](TWorkThread& t) { return t.SetSpeedLimit(kind, value) ? kEngineOk : kEngineBadArgument; });
}

int EngineSetTaskPeerLimits(EngineTask task, int maxSourceConnections, int maxPeerConnections) {
    return WithTask(task, [&](TWorkThread& t) {
        t.SetPeerLimits(maxSourceConnections, maxPeerConnections);
        return kEngineOk;
    });
}

int EngineClearTaskMirrors(EngineTask task) {
    return WithTask(task, [](TWorkThread& t) {
        t.ClearMirrors();
        return kEngineOk;
    });
}

int EngineAddTaskMirror(EngineTask task, const char* urls, const char* hosts) {
    return WithTask(task, [&](TWorkThread& t) {
        t.SetMirrors(urls, hosts);
        return kEngineOk;
    });
}

int EngineGetTaskTorrentInfo(EngineTask task, TorrentInfoRecord* out) {
    // A null out pointer is refused before the API lock is taken.
    if (!out)
        return kEngineBadArgument;
    return WithTask(task,
                    [&](TWorkThread& t) { return t.GetTorrentInfo(*out) ? kEngineOk : kEngineFailure; });
}

int EngineReadTaskData(EngineTask task, uint64_t offset, unsigned char* buf, int len, unsigned timeoutMs) {
    // The task thread serves the read; the API lock held meanwhile keeps the task alive.
    return WithTask(task, [&](TWorkThread& t) { return t.ReadRequest(offset, buf, len, timeoutMs); });
}

int EngineGetTaskBitfieldSize(EngineTask task) {
    // Handles are registry numbers, so even this lock-free call must look the task up;
    // an unknown handle is answered, not dereferenced.
    QScopedLock api(EngineApiLock());
    try {
        TWorkThread* t = FindTask(task);
        if (!t)
            return kEngineBitfieldError;
        // The bitfield size is read under the task's object lock, as in EngineGetTaskBitfield.
        QScopedLock guard(t->ObjectLock());
        return static_cast<int>(t->Bitfield().size());
    } catch (...) {
        return kEngineBitfieldError;
    }
}

// At most len bytes are copied and the count copied is returned. For example, a 10-byte bitfield
// with len 4 returns 4. A null buf or len <= 0 returns 0, and an unknown handle gives
// kEngineBitfieldError.
int EngineGetTaskBitfield(EngineTask task, unsigned char* buf, int len) {
    QScopedLock api(EngineApiLock());
    try {
        TWorkThread* t = FindTask(task);
        if (!t)
            return kEngineBitfieldError;
        if (!buf || len <= 0)
            return 0;
        QScopedLock guard(t->ObjectLock());
        const auto& bits = t->Bitfield();
        const size_t n = std::min(bits.size(), static_cast<size_t>(len));
        if (n)
            std::memcpy(buf, bits.data(), n);
        return static_cast<int>(n);
    } catch (...) {
        return kEngineBitfieldError;
    }
}

// The owner argument is ignored. The message is copied by value into the thread, so the caller's
// strings may go away once this returns. The return is 0 when the thread cannot be created or has
// not signalled within 2 s.
int EngineMessageBox(void* /*owner*/, const char* text, const char* caption, unsigned type) {
    auto handOff = std::make_shared<MessageHandOff>();
    platform::ShownMessage msg;
    msg.text = text ? text : "";
    msg.caption = caption ? caption : "";
    msg.type = type;
    try {
        std::thread([handOff, msg]() mutable {
            {
                std::lock_guard<std::mutex> g(handOff->m);
                // Signalling happens at the start, before the session code lookup and the display,
                // so the caller waits only for the thread to start, never for the user.
                handOff->copied = true;
            }
            handOff->cv.notify_all();
            std::string code = StatisticsSessionCode();
            // When the code is found here, it is stored so that later messages need not query it
            // again.
            if (code.empty()) {
                // The client may have had no code yet when the upload thread started.
                code = QueryStatisticsSessionCode();
                if (!code.empty())
                    SetStatisticsSessionCode(code);
            }
            if (!code.empty())
                msg.text += "\n\xA3\xA8" + code + "\xA3\xA9"; // full-width parentheses in GBK
            platform::ShowMessage(msg);
        }).detach();
    } catch (...) {
        return 0;
    }
    std::unique_lock<std::mutex> g(handOff->m);
    return handOff->cv.wait_for(g, std::chrono::milliseconds(2000), [&] { return handOff->copied; }) ? 1 : 0;
}

uint64_t EngineGetFreeDiskSpace(const char* path) {
    uint64_t bytes = 0;
    // A null or empty path and a failed query all give 0, the same as a full disk.
    if (!path || !*path || !platform::FreeBytesForCaller(path, bytes))
        return 0;
    return bytes;
}

int64_t EngineGetAllocatedSize(const char* path) {
    // A null path gives 0, the same answer as for a missing file.
    return path ? TFileStore::AllocatedSize(path) : 0;
}

namespace {
// Turns a null pointer into an empty string, so none of the record's text fields is ever built
// from null.
std::string Text(const char* s) {
    return s ? s : "";
}
} // namespace

void EngineReportTransfer(const char* code, const char* serverIp, const char* httpResult, uint32_t totalTime,
                          uint64_t totalBytes, uint64_t averageSpeed, const char* progress,
                          uint64_t httpTotalBytes, uint64_t httpAverageSpeed, uint64_t p2pTotalBytes,
                          uint64_t p2pAverageSpeed, uint32_t corruptPakId, const char* fileName,
                          const char* url, const char* errorMsg, int32_t flag) {
    StatisticsRecord r;
    r.code = Text(code);
    r.serverIp = Text(serverIp);
    r.httpResult = Text(httpResult);
    r.totalTime = totalTime;
    r.totalBytes = totalBytes;
    r.averageSpeed = averageSpeed;
    r.progress = Text(progress);
    r.httpTotalBytes = httpTotalBytes;
    r.httpAverageSpeed = httpAverageSpeed;
    r.p2pTotalBytes = p2pTotalBytes;
    r.p2pAverageSpeed = p2pAverageSpeed;
    r.corruptPakId = corruptPakId;
    r.fileName = Text(fileName);
    r.url = Text(url);
    r.errorMsg = Text(errorMsg);
    r.flag = flag;
    ReportStatistics(r);
}

void EngineReportEvent(const char* code, const char* errorMsg, int32_t flag) {
    // Only the code, error message and flag are set; every other field of the record keeps its
    // default value.
    StatisticsRecord r;
    r.code = Text(code);
    r.errorMsg = Text(errorMsg);
    r.flag = flag;
    ReportStatistics(r);
}

// The flag is not set here either, so it keeps its default value as well.
void EngineReportFileEvent(const char* code, const char* fileName, const char* errorMsg) {
    StatisticsRecord r;
    r.code = Text(code);
    r.fileName = Text(fileName);
    r.errorMsg = Text(errorMsg);
    ReportStatistics(r);
}

namespace {
CBrisklaneCore g_core;
}

bool EngineInitialized() {
    return EngineSettings::Initialized();
}
