/*
 * Moves the controller state from the status poll, the tick, the primary button and the engine's
 * task codes. The current state lives in ControllerState, which TaskControl also enters. This
 * class keeps only the progress, the speeds, the counters and the codes last seen. PollState looks
 * at the tasks, ends the download once every file is done, refreshes progress and downloaded
 * bytes, and runs the disk watch in sparse mode. It then moves preparing to reload once progress
 * shows, and announces the start state when TakeChange reports a change. Tick counts active
 * seconds and finished files, and then measures the speed, which moves an active job to
 * downloading and paces the mirror refreshes.
 */
#include "app/DownloadStateMachine.h"

#include "app/ControllerContext.h"
#include "app/ControllerSettings.h"
#include "app/ControllerState.h"
#include "app/ControllerTexts.h"
#include "app/DiskSpaceWatch.h"
#include "app/DisplayFormat.h"
#include "app/IControllerSeams.h"
#include "app/JobRecord.h"
#include "app/StatisticsEvents.h"
#include "app/TaskControl.h"
#include "engine/api/BrisklaneEngine.h"

namespace {

using S = ControllerState;

constexpr uint32_t kTransferringAbove = 1024; // bytes per second that count as downloading
constexpr uint32_t kMirrorRefreshEvery = 600; // seconds of downloading between resource-list fetches
// At one tick a second, a progress event every five minutes of active time.
constexpr uint32_t kProgressEventEvery = 300; // ticks of an active job between progress events
// Passed to ShutdownIn when the finished announcement finds shutdown-when-done set.
constexpr unsigned kShutdownDelaySeconds = 60;
// How long CheckDiskSpace sleeps, unlocked, before it counts the downloaded bytes a second time.
constexpr uint32_t kDiskRecheckMs = 50;

} // namespace

DownloadStateMachine::DownloadStateMachine(const ControllerContext& context, ControllerState& state,
                                           JobRecord& job, DiskSpaceWatch& disk, TaskControl& tasks)
    : context_(context), state_(state), job_(job), disk_(disk), tasks_(tasks) {}

// Only progress and the shown speed are cleared; the tick and speed counters and the remembered
// task codes keep their values.
void DownloadStateMachine::Reset() {
    progress_ = 0;
    displaySpeed_ = 0;
}

// ---------------------------------------------------------------------------------
// The status poll

int DownloadStateMachine::PollState() {
    // s is read before any step below, so the value returned and announced is the start state even
    // when this poll enters another.
    const uint32_t s = state_.Get();
    ObserveTasks();
    // The last file seen done here ends the download now rather than at the next tick,
    // up to a second later, which a player waits out before verification or the
    // installer starts.
    if (ControllerState::IsActive(s))
        FinishWhenAllDone();
    // Read from fresh engine statuses, after ObserveTasks has flagged any file that just
    // completed, so that file counts in full.
    progress_ = tasks_.DownloadProgress();
    // Also stores a changed total in the job file while the job is active; d feeds the disk check
    // below.
    const uint64_t d = tasks_.UpdateDownloadedBytes();
    if (disk_.SparseMode())
        CheckDiskSpace(s, d);
    // Only while still preparing: an error or a pause met in this poll stays.
    if (s == S::kPreparing && state_.Get() == S::kPreparing && progress_ != 0)
        state_.Enter(S::kReload);
    if (state_.TakeChange(s))
        Announce(s);
    return static_cast<int>(s);
}

// Tasks already flagged finished, or whose status the engine does not return, are skipped.
void DownloadStateMachine::ObserveTasks() {
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        if (tasks_.IsFinished(i) || EngineGetTaskStatus(tasks_.Task(i), &st) != kEngineOk)
            continue;
        tasks_.FinishDetection(i);
        // One last code for all tasks: two tasks with different codes show theirs in turn.
        if (st.state != lastTaskCode_) {
            lastTaskCode_ = st.state;
            // HandleTaskError drops the code again if it is the one last shown, so lastTaskCode_
            // and lastShownCode_ filter repeats at two levels.
            HandleTaskError(st.state);
        }
    }
}

// LogLineOf may return null, and then a non-finished state is announced with no line at all.
void DownloadStateMachine::Announce(uint32_t s) {
    if (s != S::kFinished) {
        if (const char* line = ControllerState::LogLineOf(s))
            LogLine(kLogController, line);
        return;
    }
    for (int i = 0; i < kPackageFileCount; ++i)
        job_.RecordFinishedFile(i);
    // The finished event is only reported when tasks were started or restarted in this run, not
    // for a job that was already complete when loaded.
    if (tasks_.TasksStarted())
        tasks_.ReportProgressEvent(StatisticsEvents::kDownloadFinished);
    // Re-applying the stored limit makes SetSpeedLimit share it again among the tasks still
    // running.
    tasks_.SetSpeedLimit(tasks_.SpeedLimit());
    LogLine(kLogController, texts::kLogStateFinished);
    if (shutdownWhenDone_) {
        LogLine(kLogController, texts::kLogAutoShutdown);
        IControllerSeams* seams = &context_.seams();
        // The shutdown is queued through Defer, not run from within the poll.
        context_.Defer([seams] { seams->ShutdownIn(kShutdownDelaySeconds); });
    }
}

// Free space plus what the tasks already hold must reach the required space, e.g. 4 GiB free + 7
// GiB downloaded ≥ 10 GiB required passes.
void DownloadStateMachine::CheckDiskSpace(uint32_t s, uint64_t downloaded) {
    const uint64_t required = disk_.RequiredSpace();
    const uint64_t free = disk_.FreeSpace(job_.SavePath());
    if (free + downloaded >= required) {
        state_.SetDiskSpaceLow(false);
        // Only a job that was and still is back returns to ready; a change made by another thread
        // in this poll is left alone.
        if (s == S::kBack && state_.Get() == S::kBack)
            state_.Enter(S::kReady);
        return;
    }
    context_.SleepUnlocked(kDiskRecheckMs);
    // Another thread may have moved the job on meanwhile; the next poll judges anew.
    if (state_.Get() != s)
        return;
    const uint64_t d2 = tasks_.UpdateDownloadedBytes();
    // The second look uses the bytes counted after the sleep and the free space read before it,
    // plus kSpaceMargin; only when still short does the job react.
    if (free + d2 + DiskSpaceWatch::kSpaceMargin >= required)
        return;
    // A ready job goes back with a notice. Back and pause only raise the low flag. A downloading
    // job is paused, reported as disk-full and given a notice. Every other state is left as it is.
    switch (s) {
    case S::kReady:
        state_.Enter(S::kBack);
        context_.ShowNotice(texts::kMsgNoSpaceBack);
        state_.SetDiskSpaceLow(true);
        break;
    case S::kBack:
    case S::kPause:
        state_.SetDiskSpaceLow(true);
        break;
    case S::kDownloading:
        tasks_.PauseAll();
        tasks_.ReportProgressEvent(StatisticsEvents::kDiskFull);
        context_.ShowNotice(texts::kMsgReserveTooSmall);
        state_.SetDiskSpaceLow(true);
        break;
    default:
        break;
    }
}

// ---------------------------------------------------------------------------------
// The tick

void DownloadStateMachine::Tick() {
    // Counting runs first, so a download that ends in this tick is no longer active when the speed
    // is measured.
    CountTick();
    MeasureSpeed();
}

void DownloadStateMachine::CountTick() {
    const uint32_t s = state_.Get();
    // In these states nothing is counted and no finish is looked for.
    if (s == S::kBack || s == S::kReady || s == S::kFailed || s == S::kClosedWithoutExit)
        return;
    if (ControllerState::IsActive(s)) {
        ++tickCount_;
        if (tickCount_ % kProgressEventEvery == 0)
            tasks_.ReportProgressEvent(StatisticsEvents::kProgress);
        job_.CountDownloadSecond();
    } else {
        // Any other inactive state restarts the progress-event count, so the next active spell
        // waits a full kProgressEventEvery again.
        tickCount_ = 0;
    }
    for (int i = 0; i < kPackageFileCount; ++i) {
        TaskStatus st;
        // Unlike ObserveTasks, this checks flagged files too; FinishDetection itself returns at
        // once for a file already finished.
        if (EngineGetTaskStatus(tasks_.Task(i), &st) == kEngineOk)
            tasks_.FinishDetection(i);
    }
    FinishWhenAllDone();
}

void DownloadStateMachine::FinishWhenAllDone() {
    bool all = true;
    for (int i = 0; i < kPackageFileCount; ++i)
        all = all && tasks_.IsFinished(i);
    const uint32_t now = state_.Get();
    // The verification and repair states are never overwritten with finished, even when every file
    // is flagged.
    if (now != S::kMd5Checking && now != S::kCheckRecover && now != S::kCheckFinished && all &&
        tasks_.RunningTaskCount() == 0) {
        state_.Enter(S::kFinished);
        job_.MarkJobComplete();
    }
}

void DownloadStateMachine::MeasureSpeed() {
    // The P2P switch is passed to the engine each second, so a change stored by a mirror refresh
    // reaches the tasks within a second.
    EngineSetP2PEnabled(ControllerSettings::P2PEnabled());
    IControllerSeams* seams = &context_.seams();
    // speedCount_ starts at 0, so the first counted second queues a refresh, and then every
    // kMirrorRefreshEvery seconds after it.
    auto count = [&] {
        if (speedCount_ % kMirrorRefreshEvery == 0)
            context_.Defer([seams] { seams->StartMirrorRefresh(); });
        ++speedCount_;
    };
    const uint32_t s = state_.Get();
    if (ControllerState::IsActive(s)) {
        totalSpeed_ = tasks_.TotalSpeed();
        // Any active state goes to downloading once the tasks move more than 1024 B/s.
        // ApplyPeerLimits returns early unless the total or the running count has changed.
        if (totalSpeed_ > kTransferringAbove) {
            state_.Enter(S::kDownloading);
            tasks_.ApplyPeerLimits();
        }
        if (state_.Get() == S::kDownloading)
            count();
        else
            speedCount_ = 0;
        const int limit = tasks_.SpeedLimit();
        // The limit is in KiB/s, so 500 gives a cap of 512000 B/s.
        const uint64_t cap = static_cast<uint64_t>(limit > 0 ? limit : 0) * 1024;
        if (limit != 0 && cap < totalSpeed_) {
            // Above the cap, the shown speed rises halfway toward the real speed until it passes
            // the cap, then halves its distance to the cap. For example, with a cap of 512000 and
            // 600000 real: 0 → 300000 → 450000 → 525000 → 518500, closing in on 512000.
            const uint64_t toward = displaySpeed_ < cap ? totalSpeed_ : cap;
            displaySpeed_ = static_cast<uint32_t>((toward + displaySpeed_) / 2);
        } else {
            displaySpeed_ = totalSpeed_;
        }
    } else if (s == S::kCheckRecover) {
        // Repairing keeps the mirror refresh paced without measuring a speed.
        count();
    } else {
        speedCount_ = 0;
    }
}

std::string DownloadStateMachine::SpeedText() const {
    const uint32_t s = state_.Get();
    if (ControllerState::IsActive(s))
        return DisplayFormat::Speed(displaySpeed_);
    // While repairing the front end shows the repair's speed instead.
    if (s == S::kCheckRecover)
        return "";
    // Any state that is neither active nor repairing shows a fixed zero.
    return "0 B/s";
}

// ---------------------------------------------------------------------------------
// The primary button and the engine's codes

void DownloadStateMachine::PrimaryAction() {
    // The button's meaning follows the current state; states not listed ignore it.
    IControllerSeams* seams = &context_.seams();
    switch (state_.Get()) {
    case S::kBack:
    case S::kReady:
        // Begin itself returns without starting when the package does not fit.
        tasks_.Begin();
        break;
    case S::kDownloading:
    case S::kResume:
        // Pause also reports the paused event, which PauseAll alone does not.
        tasks_.Pause();
        break;
    case S::kPause:
        tasks_.Continue();
        break;
    case S::kFinished:
        context_.events().Event(StatisticsEvents::kInstallPressed, "", 0);
        context_.Defer([seams] { seams->AskVerifyThenInstall(); });
        break;
    case S::kMd5Checking:
        context_.ShowNotice(texts::kMsgMd5Working);
        break;
    case S::kCheckRecover:
        context_.ShowNotice(texts::kMsgRepairing);
        break;
    case S::kCheckFinished:
        context_.events().Event(StatisticsEvents::kInstallPressed, texts::kMsgAlreadyVerified, 0);
        // An already verified package skips verification and installs at once.
        context_.Defer([seams] { seams->Install(true); });
        break;
    default:
        break;
    }
}

bool DownloadStateMachine::HandleTaskError(uint32_t code) {
    // A repeat of the code last shown, or no code, shows nothing and counts as handled.
    if (code == kTaskStateNone || code == lastShownCode_)
        return true;
    // Stored before the switch, so an unknown code in between lets a repeated known code show
    // again.
    lastShownCode_ = code;
    switch (code) {
    case kTaskStateNetworkError:
        context_.ShowNotice(texts::kMsgNetworkError);
        return false;
    case kTaskStateMetadataTimeout:
        tasks_.ReportProgressEvent(StatisticsEvents::kConnectTimeout);
        context_.ShowNotice(texts::kMsgConnectTimeout);
        return false;
    case kTaskStateDiskFull:
        // Only a downloading job is paused, but every state gets the low-space flag and the
        // disk-full event.
        if (state_.Get() == S::kDownloading)
            tasks_.PauseAll();
        state_.SetDiskSpaceLow(true);
        tasks_.ReportProgressEvent(StatisticsEvents::kDiskFull);
        context_.ShowNotice(texts::kMsgDiskFull);
        return false;
    case kTaskStateGaveUp:
        context_.ShowNotice(texts::kMsgDownloadError);
        return false;
    case kTaskStateDiskError:
        // A broken disk is the only code that moves the job to failed.
        state_.Enter(S::kFailed);
        context_.ShowNotice(texts::kMsgDiskBroken);
        return false;
    default:
        // Codes not listed show nothing.
        return true;
    }
}
