/*
 * Runs one download task on its own thread and answers the engine interface from other threads.
 * The interface calls (start, stop, status, reads, tracker text) take the object lock. Run drives
 * a single run: Prepare loads torrent metadata and tracker sources; MainLoop repeats Tick and
 * timed passes until stop, completion, a metadata timeout or giving up; AfterLoop announces the
 * stop, saves or deletes resume data and fails any pending reads. The loop updates live_, and
 * PublishStatus copies it to published_, which the status calls read. The class also serves
 * connections as their callback target for block writes, traffic counts, source failures and the
 * BitTorrent tracker exchange.
 */
#include "engine/task/TWorkThread.h"

#include "engine/core/EngineClock.h"
#include "engine/core/EngineLocks.h"
#include "engine/core/EngineLog.h"
#include "engine/core/EngineSettings.h"
#include "engine/core/QScopedLock.h"
#include "engine/peer/TBTPeer.h"
#include "engine/peer/TBTWire.h"
#include "engine/peer/TPeerFactory.h"
#include "engine/peer/TPeerObject.h"
#include "engine/task/TIncomingRouter.h"
#include "platform/Clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>

TWorkThread::TWorkThread() = default;

TWorkThread::~TWorkThread() {
    // Stop comes first so that the run is over before peers and pieces are reset.
    Stop();
    Reset(true, true);
}

int TWorkThread::StopDownload() {
    return Stop() ? kEngineOk : kEngineFailure;
}

int TWorkThread::StartDownload() {
    return Start("StartDownload") ? kEngineOk : kEngineFailure;
}

int TWorkThread::ContinueDownload() {
    // Resume data is read only while the task is stopped.
    if (IsRunning())
        return kEngineFailure;
    ReadResumeInformation();
    return Start("ContinueDownload") ? kEngineOk : kEngineFailure;
}

int TWorkThread::PauseDownload() {
    return SetPause(true) ? kEngineOk : kEngineFailure;
}

int TWorkThread::RestartDownload() {
    LogLine(kLogRestart, "Download Restarted..");
    // Files and resume data are deleted only once the run has stopped.
    if (!Stop())
        return kEngineFailure;
    {
        QScopedLock guard(ObjectLock());
        DeleteDownloadFiles();
        DeleteResumeInformation();
        ResetStatusRecords();
    }
    Reset(true, true);
    return ResumeDownload();
}

// release and full are passed on to ResetPeers and ResetPieces. Only a full reset also clears the
// priority piece, the completion flag and the byte counters.
void TWorkThread::Reset(bool release, bool full) {
    QScopedLock guard(ObjectLock());
    ResetPeers(release, full);
    ResetPieces(release, full);
    completionTime_ = 0;
    if (full) {
        priorityPiece_.store(-1);
        complete_ = false;
        httpBytes_ = 0;
        peerBytes_ = 0;
    }
}

bool TWorkThread::GetTorrentInfo(TorrentInfoRecord& out) {
    // Zero-filled first, so a false return leaves a blank record and the name and comment in text
    // stay terminated.
    std::memset(&out, 0, sizeof out);
    QScopedLock guard(ObjectLock());
    if (!HasMetadata())
        return false;
    out.totalSize = pieces_->TotalSize();
    out.fileCount = GetFileCount();
    const std::string& name = pieces_->Name();
    const size_t nameLength = std::min<size_t>(name.size(), kTorrentInfoNameLength);
    std::memcpy(out.text, name.data(), nameLength);
    // text[nameLength] stays the zero byte between the two.
    if (torrent_) {
        const std::string& comment = torrent_->Comment();
        // room keeps one zero byte after the name and one at the end. With a 10-byte name in a
        // 256-byte text, the comment starts at 11 and gets at most 244 bytes, ending at 254, so
        // text[255] stays zero.
        const size_t room = sizeof out.text - nameLength - 2;
        std::memcpy(out.text + nameLength + 1, comment.data(), std::min(comment.size(), room));
    }
    return true;
}

int TWorkThread::ReadRequest(uint64_t offset, uint8_t* out, int32_t length, uint32_t timeoutMs) {
    if (!out || length <= 0 || length > kEngineMaxReadLength)
        return kEngineBadArgument;
    {
        QScopedLock guard(ObjectLock());
        // Written as a subtraction so that offset plus length cannot overflow; offset is checked
        // first so the subtraction cannot wrap. Example: total 1000, offset 900 and length 200
        // give 200 > 100, so the read is refused.
        if (!HasMetadata() || offset > pieces_->TotalSize() ||
            static_cast<uint64_t>(length) > pieces_->TotalSize() - offset)
            return kEngineBadArgument;
    }
    if (!IsRunning())
        return kEngineFailure;
    // The wait never exceeds kEngineMaxReadWaitMs, whatever the caller asks for.
    return reads_.Wait(offset, out, length, std::min(timeoutMs, kEngineMaxReadWaitMs), kEngineFailure,
                       kEngineTimedOut);
}

// Called on the task thread from Serve while the request list's mutex is held.
TReadRequests::Outcome TWorkThread::ReadStored(uint64_t offset, uint8_t* out, int32_t length,
                                               int& missingPiece) {
    if (!HasMetadata() || offset + static_cast<uint64_t>(length) > pieces_->TotalSize())
        return TReadRequests::Outcome::Failed;
    const auto pieceLength = static_cast<uint64_t>(pieces_->PieceLength());
    // Every piece first: a read is answered whole or not at all.
    for (uint64_t at = offset - offset % pieceLength; at < offset + static_cast<uint64_t>(length);
         at += pieceLength)
        if (!pieces_->HasPiece(static_cast<int>(at / pieceLength))) {
            missingPiece = static_cast<int>(at / pieceLength);
            return TReadRequests::Outcome::Missing;
        }
    int32_t copied = 0;
    // Copies at most one piece per round. In the example above, 12768 bytes come from piece 1 at
    // 3616, then 7232 from piece 2 at 0.
    while (copied < length) {
        const uint64_t at = offset + static_cast<uint64_t>(copied);
        const int piece = static_cast<int>(at / pieceLength);
        const auto inPiece = static_cast<int32_t>(at % pieceLength);
        const uint64_t pieceEnd =
            std::min<uint64_t>((static_cast<uint64_t>(piece) + 1) * pieceLength, pieces_->TotalSize());
        const auto n =
            static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(length - copied), pieceEnd - at));
        if (n <= 0 || pieces_->ReadBlock(piece, inPiece, n, out + copied) != n)
            return TReadRequests::Outcome::Failed;
        copied += n;
    }
    return TReadRequests::Outcome::Read;
}

void TWorkThread::ServeReadRequests() {
    // When nothing waits, the reader callback is never built.
    if (reads_.Empty())
        return;
    const int missing =
        reads_.Serve([this](uint64_t offset, uint8_t* out, int32_t length, int& missingPiece) {
            return ReadStored(offset, out, length, missingPiece);
        });
    // The oldest waiting read's missing piece becomes the priority piece. With nothing missing,
    // the earlier priority stays.
    if (missing >= 0)
        priorityPiece_.store(missing);
}

void TWorkThread::GetStatus(TaskStatus& out) {
    std::memset(&out, 0, sizeof out);
    QScopedLock guard(ObjectLock());
    const TaskInfo& p = published_;
    // strncpy with size - 1 into the zero-filled record always leaves a terminating zero.
    std::strncpy(out.name, p.name.c_str(), sizeof out.name - 1);
    out.progress = p.Progress();
    // A progress of 10000 or more is reported as complete, whatever the state code says.
    out.state = out.progress >= 10000 ? kTaskStateComplete : static_cast<uint32_t>(p.stateCode);
    out.downloadRate = static_cast<uint32_t>(p.downloadRate);
    out.secondsLeft = static_cast<uint32_t>(p.secondsLeft);
    out.totalKiB = static_cast<uint32_t>(p.totalBytes / 1024);
    out.httpBytes = HttpBytes();
    out.peerBytes = PeerBytes();
    out.downloadedBytes = p.doneBytes;
    std::strncpy(out.noSourceAnswer, p.noSourceAnswer.c_str(), sizeof out.noSourceAnswer - 1);
}

void TWorkThread::GetDetailedStatus(TaskDetailedStatus& out) {
    GetStatus(out.status);
    // GetStatus takes the lock on its own, and the extra figures are read under a separate hold.
    QScopedLock guard(ObjectLock());
    out.allocatedBytes = allocatedSize_;
    out.peerCount = ConnectedPeerCount();
    out.secondsSinceStart = IsRunning() ? SecondsRunning() : 0;
}

void TWorkThread::AddTrackerText(const std::string& text) {
    QScopedLock guard(ObjectLock());
    // Keeps each added text on its own line.
    if (!extraTrackerText_.empty() && extraTrackerText_.back() != '\n')
        extraTrackerText_ += '\n';
    extraTrackerText_ += text;
}

bool TWorkThread::IsComplete() {
    QScopedLock guard(ObjectLock());
    const TaskInfo& p = published_;
    // Every byte, not "above 99.99 %": in a file of a few GiB the last piece is less than
    // a ten-thousandth, and the controller would take an unfinished file as done. The
    // published count reaches the total only once the files have their final names.
    return p.totalBytes != 0 && p.doneBytes >= p.totalBytes;
}

void TWorkThread::Refresh() {
    bool changed;
    {
        QScopedLock guard(ObjectLock());
        const TaskInfo& p = published_;
        // Republishes only when a counted figure or the state differs between the live and
        // published records, so idle ticks publish nothing here.
        changed = p.totalBytes != live_.totalBytes || p.doneBytes != live_.doneBytes ||
                  p.pieceCount != live_.pieceCount || p.piecesDone != live_.piecesDone ||
                  p.stateCode != live_.stateCode || p.phase != live_.phase;
    }
    if (changed)
        PublishStatus(true, false);
}

void TWorkThread::ReleaseLocksAfterFailure() {
    // The object lock was already released by the thread body.
    while (RegistryLock().Unlock() || ProxySettingsLock().Unlock() || DiskLock().Unlock())
        platform::SleepMs(20);
}

uint32_t TWorkThread::SecondsRunning() {
    const uint32_t start = StartTime();
    const uint32_t now = EngineUptime();
    // Reports 0 while the uptime is not past the start.
    return now > start ? now - start : 0;
}

void TWorkThread::RecordAllocatedSize() {
    if (TargetFile().empty())
        return;
    const int64_t size = TFileStore::AllocatedSize(TargetFile());
    // Only a positive size is stored, so a failed query keeps the previous figure.
    if (size > 0)
        allocatedSize_ = size;
}

uint64_t TWorkThread::Tick() {
    // Sampled before the connections run, to measure what this tick received.
    const uint64_t before = rates_.ReceivedThisSecond();
    ServiceConnections();
    ServeReadRequests();
    StoreBufferedData();
    Refresh();
    PeerReview(false);
    // While the sockets deliver faster than a tick can read, sleeping only leaves the
    // data waiting in the kernel; the pace applies again once a tick moves less.
    const uint64_t moved = rates_.ReceivedThisSecond() - std::min(before, rates_.ReceivedThisSecond());
    if (moved < kBusyTickBytes)
        platform::SleepMs(TickInterval());
    return EngineWallClock();
}

bool TWorkThread::CompleteCheck(uint64_t now) {
    bool all;
    // A now of 0, as AfterLoop passes, may still record completion and finish the files, but it
    // always returns false.
    const uint64_t stamp = now ? now : EngineWallClock();
    {
        QScopedLock guard(ObjectLock());
        all = live_.pieceCount > 0 && live_.piecesDone >= live_.pieceCount;
        // Only the first time all pieces are counted does the completion time get stamped.
        if (all && completionTime_ == 0) {
            completionTime_ = stamp;
            // Trackers hear "completed" now rather than at their next regular announce.
            TrackersDue();
            // Unless phase is 3, the files are flushed and closed and the pieces counted again.
            // complete_ is set only if every piece still counts as done.
            if (live_.phase != 3) {
                FlushAndCloseFiles();
                all = live_.pieceCount > 0 && live_.piecesDone >= live_.pieceCount;
                if (all)
                    complete_ = true;
            }
        }
        if (!all) {
            // Any shortfall clears the stamp, so seeding time starts over once all pieces are
            // back.
            completionTime_ = 0;
            return false;
        }
        if (now == 0)
            return false;
        if (!IsTorrentBased())
            return live_.doneBytes >= live_.totalBytes;
        // Example: completed at 1000, now at 44200 gives 43200 / 3600 = 12 hours, which meets the
        // default seedHours of 12.
        const uint64_t hours = now > completionTime_ ? (now - completionTime_) / 3600 : 0;
        return hours >= static_cast<uint64_t>(settings_.seedHours);
    }
}

bool TWorkThread::Prepare() {
    RecordAllocatedSize();
    if (IsTorrentBased() && !Identifier().empty()) {
        {
            QScopedLock guard(ObjectLock());
            live_.phase = 1;
        }
        if (Identifier().compare(0, 7, "file://") == 0 && !HasMetadata()) {
            if (torrentData_.empty() && !ReadTorrentFile(Identifier())) {
                {
                    QScopedLock guard(ObjectLock());
                    live_.stateCode = kTaskStateTorrentUnreadable;
                }
                PublishStatus(true, true);
                uint32_t id;
                RequestStop(id);
                return false;
            }
        }
        // Metadata is loaded from torrent data already held, or when the identifier contains
        // "$End$".
        if (!HasMetadata() && (!torrentData_.empty() || Identifier().find("$End$") != std::string::npos))
            LoadMetadata();
        AddTrackerSources();
        QScopedLock guard(ObjectLock());
        live_.phase = 4;
    }
    QScopedLock guard(ObjectLock());
    // A torrent task goes on without metadata only when it has sources to ask.
    return !IsTorrentBased() || HasMetadata() || !sources_.empty();
}

void TWorkThread::Run() {
    // Per-run flags and sets start empty. handshake_ is rebuilt because runStarted_ changes with
    // each run.
    failed_ = timedOut_ = false;
    runStarted_ = EngineWallClock();
    handshake_.clear();
    startedSent_.clear();
    completedSent_.clear();
    ResetRates();
    if (Prepare())
        MainLoop();
    AfterLoop();
}

void TWorkThread::MainLoop() {
    {
        QScopedLock guard(ObjectLock());
        live_.phase = 4;
    }
    PublishStatus(true, true);
    // The timers start at 0, so the 15-second and 8-second passes run on the first round.
    uint64_t last15 = 0, last8 = 0, last10 = 0;
    unsigned eightCount = 0;
    uint64_t now = EngineWallClock();
    for (;;) {
        if (CheckStop())
            break;
        // Stop is checked before completion, so a requested stop always ends the loop first.
        if (CompleteCheck(now)) {
            LogFormat(kLogTaskLifecycle, "%s%s is Download Complete", ThreadPrefix().c_str(),
                      live_.name.c_str());
            break;
        }
        // A file system query per tick would be hundreds a second; the figure is only
        // for diagnostics, and a second's worth of change does not matter there.
        if (now != lastAllocatedCheck_) {
            lastAllocatedCheck_ = now;
            RecordAllocatedSize();
        }
        now = Tick();
        // Every 15 seconds the loop feeds sources and refreshes peers.
        if (now - last15 >= 15) {
            last15 = now;
            FeedSources();
            RefreshPeers();
        }
        const uint32_t running = SecondsRunning();
        // No metadata after metadataTimeout seconds of running ends the run as timed out;
        // AfterLoop records the state.
        if (!HasMetadata() && running > static_cast<uint32_t>(settings_.metadataTimeout)) {
            timedOut_ = true;
            break;
        }
        // Gives up after kGiveUpSeconds with nothing coming in and no peer connected. A torrent
        // task with metadata never gives up here.
        if (SmoothedDownloadRate() == 0 && running > kGiveUpSeconds &&
            (!IsTorrentBased() || !HasMetadata()) && ConnectedPeerCount() == 0) {
            failed_ = true;
            ResetSources();
            break;
        }
        if (now - last8 >= 8) {
            last8 = now;
            // Every fourth 8-second pass, about every 32 seconds, housekeeping runs and the next
            // publish is a full one.
            if (++eightCount % 4 == 0) {
                PieceHousekeeping();
                fullRefresh_ = true;
            }
        }
        if (metadataChanged_) {
            metadataChanged_ = false;
            ReloadMetadata();
        }
        if (now - last10 >= 10) {
            last10 = now;
            // The local-network announcement step joins here.
        }
        // Publishes at most once per clock second and clears the full-refresh request afterwards.
        if (now != lastPublish_) {
            lastPublish_ = now;
            PublishStatus(fullRefresh_, false);
            fullRefresh_ = false;
        }
    }
}

void TWorkThread::AfterLoop() {
    // Runs first, while startedSent_ still lists the trackers that were told "started".
    AnnounceStopped();
    if (!complete_)
        CompleteCheck(0);
    ResetSources();
    Reset(false, false);
    // A complete task drops its resume data; any other task saves it.
    if (complete_)
        DeleteResumeInformation();
    else
        WriteResumeInformation();
    {
        QScopedLock guard(ObjectLock());
        live_.phase = 1;
        if (!complete_) {
            // MainLoop sets these flags; they change the state only for an unfinished run.
            if (failed_)
                live_.stateCode = kTaskStateGaveUp;
            if (timedOut_)
                live_.stateCode = kTaskStateMetadataTimeout;
        }
    }
    PublishStatus(true, true);
    Reset(false, false);
    // Callers still waiting get kEngineFailure, since no Serve runs after the loop.
    reads_.FailAll(kEngineFailure);
}

uint64_t TWorkThread::EngineWallClockNow() {
    return EngineWallClock();
}

uint32_t TWorkThread::Uptime() {
    return EngineUptime();
}

void TWorkThread::BuildRanges() {
    // Ranges are built only once, while the range set is still empty.
    if (!ranges_ || !ranges_->Empty())
        return;
    std::vector<TPieceRanges::SourceShare> shares;
    for (size_t i = 0; i < Candidates().Size(); ++i) {
        TPeerId* c = Candidates().At(i);
        if (c->IsHttpOrFtp() && c->Resolved())
            shares.push_back(
                {c, std::max(c->connectionLimit, static_cast<int>(settings_.minConnectionsPerSource))});
    }
    ranges_->BuildInitialRanges(shares);
}

bool TWorkThread::PieceWanted(int piece) {
    if (!pieces_ || !pieces_->PieceNeeded(piece))
        return false;
    if (!work_)
        return true;
    // Example: with 2 allowed workers and 2 already on the piece, it is not wanted unless the end
    // game is on.
    return work_->EndGame() || work_->InProgressCount(piece) < work_->AllowedWorkers();
}

int TWorkThread::WriteBlock(uint32_t block, const uint8_t* data, int32_t length, TPeerId* source,
                            bool& completed) {
    // Cleared first, so a missing piece map reports no completion.
    completed = false;
    if (!pieces_)
        return 0;
    return pieces_->WriteBlock(block, data, length, source, completed);
}

void TWorkThread::ReturnRequests(const std::vector<TBlockRequest>& /*requests*/) {
    // Blocks of HTTP and FTP connections belong to their ranges, which the allocator
    // hands on; nothing is queued for others here.
}

void TWorkThread::LearnSize(uint64_t size, const std::string& name) {
    // A source that has told its size takes its further connections now: left to the
    // once-a-second pass, a fast download would spend its first second on one connection.
    if (CommitPlainLayout(size, name) || HasLayout())
        passesNow_ = true;
}

void TWorkThread::AddTraffic(uint64_t received, uint64_t sent) {
    rates_.AddReceived(received);
    rates_.AddSent(sent);
    rateShare_.Count(received, sent);
}

bool TWorkThread::SourceFailed(TPeerId* source, bool retry, int backoffSeconds) {
    return SourceFailedImpl(source, retry, backoffSeconds);
}

void TWorkThread::AddSource(TPeerId* source) {
    if (source)
        AddCandidate(*source, false, false);
}

void TWorkThread::SetStateCode(int code) {
    {
        QScopedLock guard(ObjectLock());
        live_.stateCode = code;
    }
    PublishStatus(true, true);
}

void TWorkThread::AdjustPublished(TaskInfo& record) {
    // Until complete_ is set, done is published one byte short of the total, which IsComplete's
    // every-byte test depends on. Total 1000 and done 1000 are published as 999.
    if (!complete_ && record.totalBytes > 0 && record.doneBytes >= record.totalBytes)
        record.doneBytes = record.totalBytes - 1;
}

// ---- BitTorrent ----

const std::string& TWorkThread::BTHandshake() {
    // Built once per run, because Run clears it.
    if (!handshake_.empty())
        return handshake_;
    const InfoHash& hash = GetInfoHash();
    // With an all-zero hash, the empty handshake_ is returned and nothing is stored, so a later
    // call tries again.
    if (std::all_of(hash.begin(), hash.end(), [](uint8_t b) { return b == 0; }))
        return handshake_;
    // Differs per task and per run, so two engines never greet with the same id.
    const std::string text = Identifier() + "|" + std::to_string(reinterpret_cast<uintptr_t>(this)) + "|" +
                             std::to_string(EngineTickMs()) + "|" + std::to_string(runStarted_);
    const std::array<uint8_t, 20> id = TBTPeer::MakePeerId(text);
    handshake_ = TBTWire::BuildHandshake(hash.data(), id.data());
    return handshake_;
}

bool TWorkThread::AcceptingBitTorrent() {
    return EngineSettings::P2PEnabled() && HasMetadata() && !QThread::StopRequested();
}

int64_t TWorkThread::SendAllowanceLeft() {
    // -1 stands for no send limit.
    if (rates_.SendAllowance() == TTransferRates::kUnlimited)
        return -1;
    return static_cast<int64_t>(rates_.SendAllowanceLeft());
}

bool TWorkThread::ServersAtWork() {
    for (size_t i = 0; i < Candidates().Size(); ++i) {
        const TPeerId* c = Candidates().At(i);
        // Counts only HTTP and FTP candidates not marked wholeBody that have an open connection.
        if (c->IsHttpOrFtp() && !c->wholeBody && c->openConnections > 0)
            return true;
    }
    return false;
}

void TWorkThread::AddTrackerSources() {
    // Added whatever the peer-to-peer switch says now: the switch may come on later, and
    // the peer pass asks trackers only while it is on.
    if (!torrent_)
        return;
    for (const std::string& url : torrent_->Trackers()) {
        TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
        // A tracker that does not resolve is just not asked; it is no fault of the download.
        if (!id->Parse("tracker://" + url) || id->Kind() != kPeerTracker)
            continue;
        id->originCode = TPeerId::kOriginSource;
        AddCandidate(*id, false, false);
    }
}

uint16_t TWorkThread::ListenPort() {
    return TIncomingRouter::Instance().ListenPort();
}

uint32_t TWorkThread::ListenAddress() {
    return TIncomingRouter::Instance().ListenAddress();
}

void TWorkThread::TransferFigures(uint64_t& downloaded, uint64_t& uploaded, uint64_t& left) {
    // Without a piece map, the total and done counts are 0, so left is 0.
    const uint64_t total = pieces_ ? pieces_->TotalSize() : 0;
    const uint64_t done = pieces_ ? pieces_->DoneBytes() : 0;
    downloaded = HttpBytes() + PeerBytes();
    uploaded = uploadedBytes_.load();
    left = total > done ? total - done : 0;
}

int TWorkThread::TrackerEvent(TPeerId* tracker) {
    constexpr int kNone = 0, kCompleted = 1, kStarted = 2, kStopped = 3;
    if (!tracker)
        return kNone;
    // While AnnounceStopped runs, every tracker connection announces stopped.
    if (announcingStop_)
        return kStopped;
    const std::string& key = tracker->url.url;
    // insert succeeds only once per tracker URL per run, so the first announce is started.
    // Completed can follow only on a later announce once all pieces are present, and also only
    // once.
    if (startedSent_.insert(key).second)
        return kStarted;
    if (HasAllPiecesNow() && completedSent_.insert(key).second)
        return kCompleted;
    return kNone;
}

void TWorkThread::AddTrackerPeer(uint32_t address, uint16_t port, const uint8_t* peerId) {
    // Ourselves, as the tracker sees us.
    const uint32_t own = ListenAddress();
    // The address is in network order, so its first byte in memory is its first octet.
    const bool loopback = (reinterpret_cast<const uint8_t*>(&address))[0] == 127;
    // A peer on our listen port at our own or a loopback address is ourselves.
    if (port == ListenPort() && (address == own || loopback))
        return;
    TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
    const auto* a = reinterpret_cast<const uint8_t*>(&address);
    if (!id->Parse("btnode://" + std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                   std::to_string(a[2]) + "." + std::to_string(a[3]) + ":" + std::to_string(port)))
        return;
    id->originCode = TPeerId::kOriginPeer;
    if (peerId) {
        std::memcpy(id->peerId.data(), peerId, id->peerId.size());
    } else {
        // Without a peer id, one is made from the address bytes at 14 to 17 and the port at 18 and
        // 19, high byte first. Port 6881 gives 0x1A and 0xE1.
        id->peerId.fill(0);
        std::memcpy(id->peerId.data() + 14, &address, 4);
        id->peerId[18] = static_cast<uint8_t>(port >> 8);
        id->peerId[19] = static_cast<uint8_t>(port);
    }
    // A peer a tracker just named is dialled now, not at the next second's pass.
    if (AddCandidate(*id, false, peerId != nullptr))
        passesNow_ = true;
}

void TWorkThread::AnnounceStopped() {
    if (!EngineSettings::P2PEnabled() || startedSent_.empty())
        return;
    announcingStop_ = true;
    std::vector<TRef<TPeerObject>> live;
    for (const TRef<TPeerId>& t : TrackerSources()) {
        // Only trackers that were told "started" hear "stopped".
        if (!startedSent_.count(t->url.url))
            continue;
        TRef<TPeerObject> c = TPeerFactory::Create(kPeerTracker, this);
        // A connection that fails to start is reset at once.
        if (c && c->ConnectTo(t.get()))
            live.push_back(c);
        else if (c)
            c->Reset();
    }
    // Real time, not the engine clock: the run is ending and must not wait for a clock
    // that a test holds still.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStoppedAnnounceMs);
    // Polls every 5 ms until all connections finish or kStoppedAnnounceMs passes; the ones still
    // open afterwards are reset.
    while (!live.empty() && std::chrono::steady_clock::now() < end) {
        for (size_t i = 0; i < live.size();) {
            // A false return means the connection is done: it is reset and removed, and i is not
            // advanced.
            if (live[i]->OnDownloadTick()) {
                ++i;
                continue;
            }
            live[i]->Reset();
            live.erase(live.begin() + static_cast<std::ptrdiff_t>(i));
        }
        platform::SleepMs(5);
    }
    for (auto& c : live)
        c->Reset();
    announcingStop_ = false;
    // Cleared so that the next run sends started again.
    startedSent_.clear();
}

void TWorkThread::TrackerAnswered(TPeerId* tracker, size_t peers, int interval, int64_t /*donePeers*/,
                                  int64_t /*numCompleted*/) {
    if (!tracker)
        return;
    tracker->announceInterval = interval;
    // The peers may simply not have announced yet: a download does not wait the full
    // announce period for its first ones.
    if (peers == 0 && !HasAllPiecesNow()) {
        const uint64_t now = Now();
        // The interval counts as at least 1 second.
        const uint64_t wait = static_cast<uint64_t>(std::max(interval, 1));
        // lastConnect becomes now + retry - wait, so lastConnect + wait equals now + retry; it is
        // clamped at 0 when that value would be negative. With wait 1800 and retry 60 at now
        // 10000, lastConnect is 8260.
        if (wait > kEmptyAnswerRetrySeconds)
            tracker->lastConnect =
                now + kEmptyAnswerRetrySeconds > wait ? now + kEmptyAnswerRetrySeconds - wait : 0;
    }
}
