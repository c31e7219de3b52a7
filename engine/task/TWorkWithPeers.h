#pragma once
#include "engine/core/TPeerKind.h"
#include "engine/core/TRefObject.h"
#include "engine/task/TBaseWork.h"
#include "engine/task/TCandidates.h"
#include "engine/task/TIncomingHost.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

class TPeerObject;
class TPeerTask;

// The task layer that turns sources into candidates and keeps the connections:
// admitting and ordering candidates, opening connections within the limits and the
// half-open budget, servicing them every tick, and dropping or recycling them.
// Everything here runs on the task thread, except SetPeerLimits.
class TWorkWithPeers : public TBaseWork, public TIncomingHost {
public:
    // How often the task takes its turn at the engine's incoming connections.
    static constexpr uint64_t kRouteIncomingMs = 400;

    TWorkWithPeers();
    ~TWorkWithPeers() override;

    void SetPeerLimits(int maxSourceConnections, int maxPeerConnections);
    int MaxSourceConnections();
    int MaxPeerConnections();

    // Download rates (bytes per second, as of the last review) of the connections whose
    // kind is in kindMask.
    int64_t SumPeerRate(int kindMask) const;
    // Connections that completed their handshake and may deliver data.
    int ConnectedPeerCount() const;
    // BitTorrent connections past their handshake, as the task thread last counted them;
    // safe to read from any thread.
    int ConnectedBTPeers() const { return connectedBT_.load(); }
    size_t ConnectionCount() const { return connections_.size(); }
    const TCandidates& Candidates() const { return candidates_; }

    // Admits a source identity; true when it is known now.
    bool AddCandidate(const TPeerId& id, bool refreshPeerId, bool keepPeerId);
    bool SourceFailedImpl(TPeerId* source, bool retry, int backoffSeconds);
    void ConnectionEnded(TPeerId* source, TPeerObject* connection, int penalty);
    void DropConnections(int kindMask, int count, bool gentle);

    // TIncomingHost: a BitTorrent connection takes the socket over while peer-to-peer
    // is on and the task has room.
    bool AcceptIncoming(std::unique_ptr<QSocket>& connection) override;

    // A candidate known only by its address: found (taking the given origin) or added,
    // at the front when asked or when it is a server. Null for a banned peer. A peer
    // announced close by (origin above kOriginNearbyFloor) makes room at once when no
    // connection could be set up now: two BitTorrent connections are dropped.
    TPeerId* AddSourceByAddress(uint32_t address, uint16_t port, TPeerKind kind, bool front, int originCode);
    static constexpr int kOriginNearbyFloor = 34;
    static constexpr int kNearbyPeerDrops = 2;

    // BitTorrent side of the connection list.
    // The source of a peer that connected to us; null when the address is banned.
    TPeerId* PeerSourceByAddress(uint32_t address, uint16_t port);
    // Another established BitTorrent connection speaks with this address and peer id.
    bool HasPeerConnection(const TPeerObject* self, uint32_t address, const uint8_t* peerId) const;
    // A peer whose pieces kept failing their check: dropped and not dialled again this run.
    void BanPeer(TPeerId* source);
    // Tells every BitTorrent connection that a piece was verified, and lets each cancel
    // requests for blocks it no longer needs.
    void BroadcastHave(int piece);
    // Every tracker may be asked again at the next pass (the download just finished).
    void TrackersDue();
    // The task's tracker sources.
    std::vector<TRef<TPeerId>> TrackerSources() const;

protected:
    enum class FeedResult { Added, InvalidHost, NotUsable };

    // Turns every unused source entry (newest first) into a candidate.
    void FeedSources();
    // Drops duplicate and unusable candidates.
    virtual void RefreshPeers();
    // One pass over the task's connections.
    void ServiceConnections();
    // Rates, shedding and bad sources; every 4 seconds unless forced.
    void PeerReview(bool force);
    // The source and peer passes, at most once per wall-clock second.
    void ConnectionPasses();
    void ConnectMirrors(int room, bool connectNow);
    virtual FeedResult FeedSource(const std::string& url, bool torrentSource);
    void ResetPeers(bool release, bool full);

    // What the upper layers know.
    virtual TPeerTask* PeerTask() = 0;
    virtual bool HasAllPiecesNow() { return false; }
    virtual bool HasLayout() { return false; }
    virtual int32_t CurrentDownloadRate() { return 0; }
    // The once-a-second rate step; true when it ran.
    virtual bool RateStepDue() { return false; }
    virtual uint64_t CachedNow();
    // Every how many ticks all connections are serviced (fast ones every tick).
    virtual uint32_t TickModulus() const { return 6; }
    // Peers served at once; the others are choked.
    virtual int UploadSlots() const { return 8; }

    int maxConnections_ = 52;
    int64_t peerDownloadRate_ = 0;
    int64_t peerUploadRate_ = 0;
    // Set when the first answer gave the size: the other connections open at once
    // instead of at the next second.
    bool passesNow_ = false;

    // Whether a connection was served in the current upload pass.
    bool servedThisPass_ = false;

private:
    // Opens BitTorrent connections to ready candidates within the peer limit.
    void PeerPass();
    bool Banned(uint32_t address, uint16_t port) const;
    // Drops BitTorrent connections that are useless, starved, or seeds of a finished task.
    void ShedPeers();
    // Unchokes the best peers (in the list's order) up to the upload slots, and one more
    // that takes its turn, and chokes the rest.
    void ChokeReview();
    TRef<TPeerObject> ObtainPeer(TPeerKind kind);
    void Recycle(TRef<TPeerObject> connection);
    void RemoveConnection(size_t index);
    void SourcePass();
    bool OpenConnections(TPeerId* candidate, int& room);
    int HalfOpenBudget() const;
    int OpenOfKind(int kindMask) const;
    TCandidates::Self SelfIdentity() const;

    TCandidates candidates_;
    std::vector<TRef<TPeerObject>> connections_;
    std::vector<TRef<TPeerObject>> recycled_;
    int maxSourceConnections_ = 49;
    int maxPeerConnections_ = 0;
    int nextConnectionId_ = 0;
    int idlePasses_ = 0;
    uint64_t lastPasses_ = 0;
    uint64_t lastReview_ = 0;
    uint32_t tickCounter_ = 0;
    uint64_t lastRouteMs_ = 0;
    uint32_t mirrorSeed_ = 0;
    std::vector<std::pair<uint32_t, uint16_t>> banned_;
    size_t optimisticTurn_ = 0;
    int pendingPeerDrops_ = 0;
    std::atomic<int> connectedBT_{0};
};
