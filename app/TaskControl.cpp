/*
 * Owns one engine task and one descriptor per package file, and the finished flag kept in each
 * descriptor. Begin starts a new job and Reload an existing one; both initialize the engine and
 * then create or recover the tasks. Finishing a file, creating a task and reaching finished
 * re-share the speed limit among the tasks still running. Most queries sum the files whose task
 * answers EngineGetTaskStatus, and a file whose task does not answer counts as having none.
 * UpdateDownloadedBytes and ReportProgressEvent give the totals that the state machine's poll,
 * disk watch and statistics events use.
 */
#include "app/TaskControl.h"

#include "app/ControllerContext.h"
#include "app/ControllerSettings.h"
#include "app/ControllerState.h"
#include "app/ControllerTexts.h"
#include "app/DiskSpaceWatch.h"
#include "app/DisplayFormat.h"
#include "app/JobRecord.h"
#include "app/ResourceExtractor.h"
#include "app/ResourceIds.h"
#include "app/StatisticsEvents.h"
#include "app/TaskLimits.h"
#include "platform/Clock.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Every descriptor starts with these flags; ReleaseTorrent adds P2SP only when the torrent was
// released.
constexpr uint32_t kTaskFlags = kTaskFlagAccepted | kTaskFlagFullPath;
constexpr uint64_t kMiB = 1048576;

// Copies text into a fixed descriptor field; false when it does not fit whole.
template <size_t N> bool CopyField(char (&field)[N], const std::string& text) {
    // N includes the terminating null: with N = 260, 259 characters fit and 260 are refused,
    // leaving the field untouched.
    if (text.size() >= N)
        return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

} // namespace

TaskControl::TaskControl(const ControllerContext& context, ControllerState& state, JobRecord& job,
                         DiskSpaceWatch& disk)
    : context_(context), state_(state), job_(job), disk_(disk) {}

// Zeroing the descriptors also clears every finished flag. The peer limit totals, the reload
// failure, the saved size and the last byte counters are kept.
void TaskControl::Reset() {
    speedLimit_ = 0;
    tasksStarted_ = 0;
    downloadedBytes_ = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        tasks_[i] = 0;
        std::memset(&descriptors_[i], 0, sizeof descriptors_[i]);
    }
}

void TaskControl::SetPeerLimitTotals(uint32_t total, uint32_t pending) {
    peerLimitTotal_ = total;
    pendingPeerLimitTotal_ = pending;
}

void TaskControl::Begin() {
    // Without room to start, Begin does nothing at all: no event and no change of state.
    if (!disk_.HasSpaceToStart(job_.SavePath()))
        return;
    context_.events().Event(StatisticsEvents::kDownloadStarted, "", StatisticsEvents::kWithMachine);
    job_.WriteJobStart();
    job_.WriteSavePath();
    // Decides the sparse mode that PollState checks before running the disk watch.
    disk_.TestSparseMode(job_.SavePath());
    if (EngineInitialize(job_.DataFolder().c_str()) != kEngineOk) {
        LogLine(kLogController, texts::kLogBeginInitFailed);
        context_.events().Event(StatisticsEvents::kStartFailed, texts::kEventBeginInitFailed, 0);
        context_.DeferModal(texts::kMsgStartFailed);
    } else {
        // The stored switch reaches the engine before its tasks exist: left to the first
        // speed query, the tasks would not ask their trackers for a second or two.
        EngineSetP2PEnabled(ControllerSettings::P2PEnabled());
        for (int i = 0; i < kPackageFileCount; ++i)
            CreateTask(i);
    }
    // The limit is applied and preparing entered whether or not the engine started.
    SetSpeedLimit(speedLimit_);
    state_.Enter(ControllerState::kPreparing);
}

void TaskControl::ReleaseTorrent(int i, TaskDescriptor& d, const char* failureEvent) {
    ResourceExtractor extractor(context_.env().resourceFile);
    const std::string& name = context_.config().expectedMd5[i];
    const std::string& folder = job_.DataFolder();
    // The torrent is released into the data folder under the file's expected MD5 as its name.
    const int r =
        extractor.ReleaseResource(ResourceIds::Torrent(i), folder, name, ResourceIds::kTorrentType, false);
    if (r >= 0 && CopyField(d.resourceId, "file://" + ResourceExtractor::ReleasedPath(r, folder, name))) {
        d.flags |= kTaskFlagP2SP;
        return;
    }
    LogLine(kLogController, texts::kTorrentReleaseFailed);
    context_.events().Event(failureEvent, texts::kResourceReleaseFailed, 0);
}

int TaskControl::CreateTask(int i) {
    if (i < 0 || i >= kPackageFileCount)
        return kEngineBadArgument;
    TaskDescriptor& d = descriptors_[i];
    // Clears the finished flag too, so a re-created file counts as unfinished.
    std::memset(&d, 0, sizeof d);
    d.flags = kTaskFlags;
    // The descriptor points into the configuration's string rather than holding a copy.
    d.sources = context_.config().packageUrls[i].c_str();
    ReleaseTorrent(i, d, StatisticsEvents::kResourceReleaseFailed);
    // A path cut to fit would name another file.
    if (!CopyField(d.targetPath, job_.FilePath(i)) || !CopyField(d.resumeInfoPath, job_.ResumeInfoPath(i)))
        return kEngineBadArgument;
    const int r = EngineCreateTask(&d);
    if (r == kEngineOk)
        tasks_[i] = d.task;
    // Re-sharing the limit after each creation spreads it over the tasks that answer so far.
    tasksStarted_ = 1;
    SetSpeedLimit(speedLimit_);
    return r;
}

void TaskControl::Reload() {
    job_.WriteJobStart();
    if (EngineInitialize(job_.DataFolder().c_str()) != kEngineOk) {
        LogLine(kLogController, texts::kLogReloadInitFailed);
        context_.events().Event(StatisticsEvents::kStartFailed, texts::kEventReloadInitFailed, 0);
        context_.DeferModal(texts::kMsgStartFailed);
    } else {
        EngineSetP2PEnabled(ControllerSettings::P2PEnabled());
        for (int j = 0; j < kPackageFileCount; ++j) {
            job_.IsFileIntact(j, true);
            if (job_.IsMissing(j))
                ReloadTask(j, false);
            else
                SetFinished(j, true);
        }
    }
    // tasksStarted_ is only set when at least one recovered task answers; with every file intact
    // the job counts as not started in this run.
    if (RunningTaskCount() > 0) {
        context_.events().Event(StatisticsEvents::kContinued, "", 0);
        tasksStarted_ = 1;
        SetSpeedLimit(speedLimit_);
    } else {
        tasksStarted_ = 0;
    }
}

int TaskControl::ReloadTask(int i, bool force) {
    if (i < 0 || i >= kPackageFileCount)
        return kEngineBadArgument;
    const std::string& url = context_.config().packageUrls[i];
    // An empty source is reported, but the recovery is still attempted.
    if (url.empty())
        context_.ShowNotice(texts::kMsgBadSource);
    TaskDescriptor& d = descriptors_[i];
    d.sources = url.c_str();
    d.flags = kTaskFlags;
    ReleaseTorrent(i, d, StatisticsEvents::kStartFailed);
    // Stays kEngineBadArgument when a path does not fit, so the failure branch shows that code.
    int r = kEngineBadArgument;
    if (CopyField(d.resumeInfoPath, job_.ResumeInfoPath(i)) && CopyField(d.targetPath, job_.FilePath(i)))
        r = EngineRecoverTask(&d, force);
    if (r != kEngineOk) {
        // Only forced recoveries set or clear reloadFailed_; a failed unforced one leaves it as it
        // was.
        if (force)
            reloadFailed_ = 1;
        LogLine(kLogController, texts::kLogReloadFailed);
        char text[64];
        std::snprintf(text, sizeof text, "ErrorCode : %d", r);
        context_.ShowNotice(text);
    } else {
        if (force)
            reloadFailed_ = 0;
        LogLine(kLogController, texts::kLogReloadOk);
        tasks_[i] = d.task;
        job_.WriteTaskName(i);
    }
    return r;
}

void TaskControl::Pause() {
    ReportProgressEvent(StatisticsEvents::kPaused);
    PauseAll();
}

void TaskControl::PauseAll() {
    EngineTask list[kPackageFileCount];
    int results[kPackageFileCount];
    unsigned n = 0;
    // Only non-zero handles are passed, so n may be 0; pause is entered whatever the engine
    // returns.
    for (EngineTask t : tasks_) {
        if (t != 0)
            list[n++] = t;
    }
    EngineStopTasks(list, n, 0, results);
    state_.Enter(ControllerState::kPause);
}

void TaskControl::Continue() {
    context_.events().Event(StatisticsEvents::kContinued, "", 0);
    for (int i = 0; i < kPackageFileCount; ++i) {
        // Intact files stay finished; every other file is unflagged and its task restarted if it
        // has one.
        if (job_.IsFileIntact(i, false))
            continue;
        SetFinished(i, false);
        if (tasks_[i] != 0)
            EngineRestartTask(tasks_[i]);
    }
    state_.Enter(ControllerState::kResume);
}

int TaskControl::StopTask(int i) {
    if (i < 0 || i >= kPackageFileCount)
        return kEngineNoTask;
    return EngineStopTask(tasks_[i], 0);
}

void TaskControl::SetSpeedLimit(int kib) {
    // 0 is stored as kNoLimit, but the share is computed from the raw kib. Each handle in tasks_
    // gets the share, finished or not.
    speedLimit_ = kib != 0 ? kib : TaskLimits::kNoLimit;
    const int per = TaskLimits::SpeedPerTask(kib, RunningTaskCount());
    for (EngineTask t : tasks_)
        EngineSetTaskSpeedLimit(t, kSpeedLimitDownload, per);
}

void TaskControl::ApplyPeerLimits(uint32_t a, uint32_t b) {
    const int n = RunningTaskCount();
    // Only a and the running count are compared; a change in b alone does not re-share the limits.
    if (a == lastPeerLimit_ && n == lastPeerLimitCount_)
        return;
    lastPeerLimit_ = a;
    peerLimitTotal_ = a;
    lastPeerLimitCount_ = n;
    // With no task running the new total is remembered and shared out once a task runs.
    if (n == 0)
        return;
    std::array<bool, kPackageFileCount> finished{};
    for (int i = 0; i < kPackageFileCount; ++i)
        finished[i] = IsFinished(i);
    const auto limits = TaskLimits::PeerLimitsPerFile(static_cast<int>(a), static_cast<int>(b), n, finished);
    for (int i = 0; i < kPackageFileCount; ++i) {
        if (!finished[i])
            EngineSetTaskPeerLimits(tasks_[i], limits[i].first, limits[i].second);
    }
}

void TaskControl::ApplyPeerLimits() {
    ApplyPeerLimits(peerLimitTotal_, pendingPeerLimitTotal_);
}

int TaskControl::RunningTaskCount() const {
    int n = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (!IsFinished(i) && EngineGetTaskStatus(tasks_[i], &st) == kEngineOk)
            ++n;
    }
    return n;
}

void TaskControl::FinishDetection(int i) {
    int complete = 0;
    // Acts once per file: a file already flagged or not reported complete is left alone.
    if (EngineIsTaskComplete(tasks_[i], &complete) != kEngineOk || complete != 1 || IsFinished(i))
        return;
    SetFinished(i, true);
    job_.RecordFinishedFile(i);
    // The file no longer counts as running, so the limit is shared among fewer tasks.
    SetSpeedLimit(speedLimit_);
    context_.events().FileEvent(StatisticsEvents::kFileFinished, context_.FileName(i), "");
}

void TaskControl::NoticeFinishedFiles() {
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (!IsFinished(i) && EngineGetTaskStatus(tasks_[i], &st) == kEngineOk)
            FinishDetection(i);
    }
}

int TaskControl::ConnectedPeers() const {
    int n = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        int32_t peers = 0;
        // The engine is asked only for the peer count; the second output is null.
        if (EngineGetTaskPeerInfo(tasks_[i], &peers, nullptr) == kEngineOk)
            n += peers;
    }
    return n;
}

TaskControl::Statuses TaskControl::ReadStatuses() const {
    Statuses out;
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (EngineGetTaskStatus(tasks_[i], &st) == kEngineOk)
            out[i] = st;
    }
    return out;
}

unsigned TaskControl::DownloadProgress(const Statuses& statuses) const {
    uint64_t sum = 0, weight = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        if (IsFinished(i)) {
            // Finished files weigh their expected size in whole MiB and count at 10000. For
            // example, a finished 2048 MiB file and a 1024 MiB file at 5000 give (20480000 +
            // 5120000) / 3072 = 8333.
            const uint64_t w = context_.config().expectedSizes[i] / kMiB;
            weight += w;
            sum += w * 10000;
            continue;
        }
        // No task, or one that has ended: the file does not count.
        if (!statuses[i])
            continue;
        const TaskStatus& st = *statuses[i];
        // Files under 1 MiB weigh 0 and cannot move the result.
        const uint64_t w = st.totalKiB / 1024;
        weight += w;
        // Progress above 9999 counts as complete and 0 adds nothing.
        if (st.progress > 9999)
            sum += w * 10000;
        else if (st.progress >= 1)
            sum += w * st.progress;
    }
    // With no weight at all every term was 0, so the sum, and the result, is 0.
    return static_cast<unsigned>(weight != 0 ? sum / weight : sum);
}

uint32_t TaskControl::TotalSpeed() const {
    uint64_t total = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (!IsFinished(i) && EngineGetTaskStatus(tasks_[i], &st) == kEngineOk)
            total += st.downloadRate;
    }
    // Clamped so that a total above 4 GiB/s does not wrap in the 32-bit result.
    return static_cast<uint32_t>(std::min<uint64_t>(total, std::numeric_limits<uint32_t>::max()));
}

uint64_t TaskControl::UpdateDownloadedBytes() {
    uint64_t total = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (EngineGetTaskStatus(tasks_[i], &st) == kEngineOk) {
            total += st.downloadedBytes;
        } else {
            // A file with no answering task counts its allocated size on disk; a negative answer
            // adds nothing.
            const int64_t allocated = EngineGetAllocatedSize(job_.FilePath(i).c_str());
            if (allocated >= 0)
                total += static_cast<uint64_t>(allocated);
        }
    }
    switch (state_.Get()) {
    case ControllerState::kBack:
    case ControllerState::kReady:
    case ControllerState::kPause:
    case ControllerState::kFailed:
    case ControllerState::kFinished:
    case ControllerState::kMd5Checking:
    case ControllerState::kInstalling:
    case ControllerState::kUnused14:
    case ControllerState::kClosedWithoutExit:
        break;
    default:
        // The poll runs ten times a second; the stored size is only for reading by people,
        // so it is written at most once a second, a change at once after a quiet spell.
        // Each write replaces the job file with a flush to the disk, which at poll rate
        // held the download's own writes back.
        if (total != downloadedBytes_ || total != savedBytes_) {
            const uint64_t now = platform::TickCount64();
            if (savedAtMs_ == 0 || now - savedAtMs_ >= kSizeSaveIntervalMs) {
                job_.SaveDownloadedSize(total);
                savedBytes_ = total;
                savedAtMs_ = now;
            }
        }
        break;
    }
    // Updated in every state, even the ones that never write the job file.
    downloadedBytes_ = total;
    return total;
}

void TaskControl::ReportProgressEvent(const std::string& code, const std::string& message) {
    uint64_t http = 0, p2p = 0;
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (EngineGetTaskStatus(tasks_[i], &st) == kEngineOk) {
            // Remembered per task, so a task that has ended keeps adding its last counters to the
            // totals.
            lastHttpBytes_[i] = st.httpBytes;
            lastPeerBytes_[i] = st.peerBytes;
        }
        http += lastHttpBytes_[i];
        p2p += lastPeerBytes_[i];
    }
    const uint32_t seconds = job_.RunSeconds();
    EventReporter::Progress p;
    p.code = code;
    p.totalTime = seconds;
    p.totalBytes = http + p2p;
    // With no run time, the averages are left as Progress has them, so there is no division by
    // zero.
    if (seconds != 0) {
        p.averageSpeed = p.totalBytes / seconds;
        p.httpAverage = http / seconds;
        p.p2pAverage = p2p / seconds;
    }
    // Files that have just finished count in full in the figure reported.
    NoticeFinishedFiles();
    p.progress = DisplayFormat::Percent(DownloadProgress());
    p.httpBytes = http;
    p.p2pBytes = p2p;
    p.errorMessage = message;
    context_.events().ProgressEvent(p);
}
