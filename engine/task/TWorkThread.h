#pragma once
#include "engine/peer/TBTPeerTask.h"
#include "engine/peer/TPeerTask.h"
#include "engine/task/TReadRequests.h"
#include "engine/task/TWorkWithTransStatis.h"

#include <atomic>
#include <cstdint>
#include <set>
#include <string>

// TaskStatus and what only diagnostics want.
struct TaskDetailedStatus {
    TaskStatus status;
    int64_t allocatedBytes;
    int32_t peerCount;
    uint32_t secondsSinceStart;
};

// The download task the engine instantiates: the thread body, the main loop and the
// operations the engine interface calls.
class TWorkThread : public TWorkWithTransStatis, public TPeerTask, public TBTPeerTask {
public:
    TWorkThread();
    ~TWorkThread() override;

    void Run() override;
    // Copies totals and piece counts into the live record; publishes when they changed.
    void Refresh() override;

    int StopDownload();
    int StartDownload();
    // Reads the resume information, then starts the thread.
    int ContinueDownload();
    int PauseDownload();
    // Starts again from nothing: the download's files and resume records are deleted.
    int RestartDownload();
    int ResumeDownload() { return StartDownload(); }

    // Total size, file count, name and comment of the torrent; false while the file
    // set is not known.
    bool GetTorrentInfo(TorrentInfoRecord& out);
    // Blocking read of stored data at offset in the download, through the task thread;
    // a range not yet present becomes the piece the connections fetch first. Returns
    // length, kEngineBadArgument, kEngineFailure (not running, or the read failed) or
    // kEngineTimedOut.
    int ReadRequest(uint64_t offset, uint8_t* out, int32_t length, uint32_t timeoutMs);
    void GetStatus(TaskStatus& out);
    void GetDetailedStatus(TaskDetailedStatus& out);
    // Appends a line to the task's extra tracker text.
    void AddTrackerText(const std::string& text);
    bool IsComplete();
    // Stops the thread if needed and clears all per-run state.
    void Reset(bool release, bool full);

    // Seconds the main loop may run without progress or a usable peer before it gives
    // up, and between its slow steps.
    static constexpr uint32_t kGiveUpSeconds = 15;
    // A tick that read this much goes straight on to the next.
    static constexpr uint64_t kBusyTickBytes = 1024 * 1024;

    // TPeerTask
    TPieces* PieceMap() override { return pieces_.get(); }
    TPieceRanges* Ranges() override { return ranges_.get(); }
    TPieceWork* Work() override { return work_.get(); }
    void BuildRanges() override;
    bool PieceWanted(int piece) override;
    int WriteBlock(uint32_t block, const uint8_t* data, int32_t length, TPeerId* source,
                   bool& completed) override;
    void ReturnRequests(const std::vector<TBlockRequest>& requests) override;
    int PriorityPiece() override { return priorityPiece_.load(); }
    bool HasAllPieces() override { return HasAllPiecesNow(); }
    uint64_t TotalSize() override { return pieces_ ? pieces_->TotalSize() : 0; }
    void LearnSize(uint64_t size, const std::string& name) override;
    void AddPayload(TPeerKind kind, uint64_t bytes) override { CountPayload(kind, bytes); }
    void AddWasted(uint64_t bytes) override { wastedBytes_ += bytes; }
    void AddTraffic(uint64_t received, uint64_t sent) override;
    uint64_t ReceiveAllowanceLeft() override { return rates_.ReceiveAllowanceLeft(); }
    bool SourceFailed(TPeerId* source, bool retry, int backoffSeconds) override;
    void AddSource(TPeerId* source) override;
    uint64_t Now() override { return EngineWallClockNow(); }
    uint32_t Uptime() override;
    bool Stopping() override { return QThread::StopRequested(); }
    void SetStateCode(int code) override;
    void SetDnsFailed(bool failed) override { dnsFailed_ = failed; }
    void SetFetchState(int state) override { fetchState_ = state; }

    // TBTPeerTask
    const std::string& BTHandshake() override;
    bool AcceptingBitTorrent() override;
    TPeerId* SourceForAddress(uint32_t address, uint16_t port) override {
        return PeerSourceByAddress(address, port);
    }
    bool DuplicatePeer(const TPeerObject* self, uint32_t address, const uint8_t* peerId) override {
        return HasPeerConnection(self, address, peerId);
    }
    int64_t SendAllowanceLeft() override;
    void AddUploaded(uint64_t bytes) override { uploadedBytes_ += bytes; }
    bool ServedThisPass() override { return servedThisPass_; }
    void MarkServed() override { servedThisPass_ = true; }
    bool ServersAtWork() override;
    uint64_t RunStarted() override { return runStarted_; }
    void BanSource(TPeerId* source) override { BanPeer(source); }
    uint16_t ListenPort() override;
    uint32_t ListenAddress() override;
    void TransferFigures(uint64_t& downloaded, uint64_t& uploaded, uint64_t& left) override;
    int TrackerEvent(TPeerId* tracker) override;
    void AddTrackerPeer(uint32_t address, uint16_t port, const uint8_t* peerId) override;
    void TrackerAnswered(TPeerId* tracker, size_t peers, int interval, int64_t donePeers,
                         int64_t numCompleted) override;
    // A tracker that named nobody while we download is asked again after this long.
    static constexpr uint64_t kEmptyAnswerRetrySeconds = 30;
    uint64_t UploadedBytes() const { return uploadedBytes_.load(); }

protected:
    void ReleaseLocksAfterFailure() override;
    // Every byte may be verified a moment before the files take their final names; the
    // controller must not see "complete" (and start checking the final files) before that.
    void AdjustPublished(TaskInfo& record) override;
    TPeerTask* PeerTask() override { return this; }

private:
    // One pass of peer processing and the tick sleep; returns the wall clock.
    uint64_t Tick();
    bool CompleteCheck(uint64_t now);
    bool Prepare();
    // One tracker source for every tracker the torrent names.
    void AddTrackerSources();
    // Tells the trackers that heard "started" that this run ends; waits at most
    // kStoppedAnnounceMs for their answers.
    void AnnounceStopped();
    static constexpr int kStoppedAnnounceMs = 1500;
    void MainLoop();
    void AfterLoop();
    uint32_t SecondsRunning();
    void RecordAllocatedSize();
    // Serves the reads other threads queued, from the piece map.
    void ServeReadRequests();
    TReadRequests::Outcome ReadStored(uint64_t offset, uint8_t* out, int32_t length, int& missingPiece);

    uint64_t completionTime_ = 0;
    bool complete_ = false;
    bool failed_ = false;
    bool timedOut_ = false;
    bool fullRefresh_ = false;
    int64_t allocatedSize_ = 0;
    uint64_t lastAllocatedCheck_ = 0;
    uint64_t lastPublish_ = 0;
    std::string extraTrackerText_;
    uint64_t wastedBytes_ = 0;
    bool dnsFailed_ = false;
    int fetchState_ = 0;
    std::string handshake_;
    uint64_t runStarted_ = 0;
    std::atomic<uint64_t> uploadedBytes_{0};
    TReadRequests reads_;
    // The piece a waiting read needs; -1 until a read names one.
    std::atomic<int> priorityPiece_{-1};
    // Trackers told "started" and "completed" in this run.
    std::set<std::string> startedSent_;
    std::set<std::string> completedSent_;
    bool announcingStop_ = false;
    static uint64_t EngineWallClockNow();
};
