#pragma once
#include "engine/peer/TBTWire.h"
#include "engine/peer/TPeerObject.h"
#include "engine/piece/TRangeClient.h"

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

class TBTPeerTask;
class TPieces;
struct TPieceRange;

// One connection to a BitTorrent peer: the handshake (optionally behind an HTTP-looking
// preamble), the length-prefixed messages, the requests we plan and pipeline, and the
// blocks we serve. The task decides whom to choke; everything else happens in the
// connection's own steps. Every index and length the remote side sends is checked
// against the torrent before it is used (TBTWire::Judge).
class TBTPeer : public TPeerObject, public TRangeClient {
public:
    // The state record the task reads.
    struct State {
        bool handshakeDone = false;
        bool weChoke = false;
        bool remoteChokes = true;
        bool starved = false;
        int haveCount = 0; // "have" messages since the task last cleared it
        int initialRemotePieces = 0;
        int currentRemotePieces = 0;
        int lastHave = -1;
    };

    // A block the remote side asked of us.
    struct Upload {
        uint32_t index = 0;
        uint32_t begin = 0;
        uint32_t length = 0;
    };

    static constexpr uint64_t kConnectTcpSeconds = 22;
    static constexpr uint64_t kHandshakeSeconds = 12;
    static constexpr uint64_t kUselessAfterSeconds = 120;
    static constexpr uint64_t kUselessBytesPerSecond = 18;
    static constexpr uint64_t kStarvedSeconds = 90;
    static constexpr uint64_t kSeedLongEnoughSeconds = 15;
    static constexpr uint64_t kReplanStarvedSeconds = 59;
    // While servers still work through piece ranges, their tails free up again as the
    // claims of other peers end: a starved peer asks again after this long instead.
    static constexpr uint64_t kReplanStarvedBesideServersSeconds = 1;
    static constexpr uint64_t kKeepAliveSeconds = 120;
    // A connection that hears nothing at all (not even keep-alives) for this long ends.
    static constexpr uint64_t kSilenceSeconds = 240;
    static constexpr uint32_t kEndGameAgeSeconds = 8;
    // Requests sent and not answered; more than common clients keep queued would be
    // dropped silently on their side.
    static constexpr int kMaxInFlight = 250;
    // ... for a remote side known to queue at least this many (ours keeps kMaxUploads).
    // A fast seed on a short path runs dry between our ticks with only kMaxInFlight.
    static constexpr int kMaxInFlightDeep = 500;
    // Upload requests kept per connection; a flood beyond this is not queued.
    static constexpr size_t kMaxUploads = 512;
    static constexpr size_t kBatchBytes = 816;
    // Pieces failing their check from one source before it is banned for the run.
    static constexpr int kBadPiecesToBan = 2;
    static constexpr size_t kMaxBuffered = 8192000;

    explicit TBTPeer(TPeerTask* task);
    ~TBTPeer() override;

    // TVirtualPeer
    bool DoRead() override;
    bool DoWrite() override;
    bool DoRequest() override;
    bool DoUpload() override;
    void Reset() override;

    // TPeerObject
    bool OnUploadTick() override { return CountedStep(&TBTPeer::UploadStep); }
    bool SendRequests() override;
    bool ConnectTo(TPeerId* source) override;
    bool AttachSocket(QSocket* socket) override;
    bool OnAttached() override;
    bool CheckIncoming(QSocket* socket) override;
    bool IsUseless() override;
    int GetRemoteRate() const override;
    bool IsStarved() override;
    bool IsSeedLongEnough() override;
    bool IsSeed() override;
    int RemotePieceCount() const override { return state_.currentRemotePieces; }
    void AbandonRange() override {}

    // The task's choker.
    bool Choke();
    bool Unchoke();
    // Tells the remote side we have a piece now.
    void SendHave(int piece);
    // Cancels and forgets queued requests whose blocks are present; moves old requests
    // near the download's priority piece to the shared end-game list.
    void CancelFinished();
    // The next piece to ask this peer for; -1 when there is none.
    int NextPieceIndex();
    void SendGreeting();

    const State& BTState() const { return state_; }
    void ClearHaveCount() { state_.haveCount = 0; }
    const std::vector<uint8_t>& RemoteBitfield() const { return remoteBits_; }
    bool RemoteHas(int piece) const;
    const std::deque<Upload>& Uploads() const { return uploads_; }
    const std::array<uint8_t, 20>& RemotePeerId() const { return remotePeerId_; }
    bool Disguised() const { return disguised_; }

    // TRangeClient
    int DownloadRate() const override { return traffic_.downloadRate; }
    int RangesTaken() const override { return stats_.rangesTaken; }
    void AddRangeTaken() override { ++stats_.rangesTaken; }
    int LastPiece() const override { return stats_.currentPiece; }
    uint64_t LastActivity() const override { return stats_.activityTime; }
    void ReleaseRange() override;

    // Whether a source should be greeted with the HTTP-looking preamble: only engines of
    // our own kind, which we know by their peer id, are offered it.
    static bool OffersDisguise(const TPeerId& source, bool globalSwitch);
    // The 20-byte peer id this engine uses for a task, from a text that differs per task
    // and run.
    static std::array<uint8_t, 20> MakePeerId(const std::string& text);
    // How many requests may be in flight to a remote side with this peer id: the deeper
    // pipeline only for clients known to queue that many, the common limit for the rest.
    static int InFlightCap(const std::array<uint8_t, 20>& peerId);
    int InFlightCap() const { return inFlightCap_; }

protected:
    size_t AnswerableRequests() const override {
        return static_cast<size_t>(std::max(stats_.contiguousBlocks, 0));
    }

private:
    bool Fail(const char* why);
    bool ReadHandshake();
    bool AcceptHandshake();
    bool ParseMessages(bool& chokeChanged);
    bool HandleMessage(const TBTWire::Message& m);
    void OnHave(uint32_t index);
    void OnBitfield(const TBTWire::Message& m);
    void OnRequest(const TBTWire::Message& m);
    void OnCancel(const TBTWire::Message& m);
    bool OnPiece(const TBTWire::Message& m);
    void AfterChokeChange();
    void SendBatched(int id, uint32_t block, int32_t length);
    void WriteBatch(bool force);
    int SendFrom(size_t first, int count);
    void CancelInFlight();
    // Gives the request queue back and lets its pieces be taken by others.
    void GiveBackQueue();
    bool Candidate(int piece);
    int NextFromRanges();
    bool PlanPiece(TPieces& pieces, int piece, size_t depth);
    TBTWire::Geometry Geometry() const;
    void KeepAlive(uint64_t now);
    uint64_t Now() const;
    // Bytes per second this peer delivers, as far as known yet.
    int Rate() const;

    TBTPeerTask* bt_ = nullptr;
    State state_;
    std::vector<uint8_t> remoteBits_;
    std::deque<Upload> uploads_;
    std::array<uint8_t, 20> remotePeerId_{};
    std::string batch_;
    std::string out_;
    std::vector<uint8_t> block_;
    TPieceRange* range_ = nullptr;
    uint64_t connectStarted_ = 0;
    uint64_t connectedAt_ = 0;
    uint64_t starvedSince_ = 0;
    uint64_t remoteChokingSince_ = 0;
    uint64_t seedSince_ = 0;
    uint64_t lastPlanning_ = 0;
    uint64_t lastHeard_ = 0;
    uint64_t lastSent_ = 0;
    uint64_t sentMark_ = 0;
    uint64_t receivedMark_ = 0;
    int inFlightCap_ = kMaxInFlight;
    // Blocks of the piece being planned that are queued already (reused between plans).
    std::vector<uint8_t> planned_;
    bool partial_ = false;
    bool disguised_ = false;
    bool greeted_ = false;
};
