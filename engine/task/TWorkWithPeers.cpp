/*
 * Runs the connections of one download task: candidates come from the task's source URLs, mirrors
 * and peers, are opened within per-kind limits and a half-open budget, are ticked, and are
 * recycled when they end. ServiceConnections is the per-tick entry point. It routes incoming
 * sockets, ticks the connections, removes the failed ones, and then runs ConnectionPasses
 * (mirrors, the HTTP/FTP source pass, the BitTorrent peer pass) at most once per wall-clock second
 * unless passesNow_ asks for one sooner. PeerReview runs every four seconds: it sorts connections
 * best first, samples their rates, sheds and chokes peers, and drops corrupt sources. ObjectLock
 * guards the limits, the source and mirror lists and the live_ record that other threads read.
 */
#include "engine/task/TWorkWithPeers.h"

#include "engine/core/EngineClock.h"
#include "engine/core/EngineLog.h"
#include "engine/core/EngineSettings.h"
#include "engine/core/QScopedLock.h"
#include "engine/net/QNetworkState.h"
#include "engine/peer/TBTPeer.h"
#include "engine/peer/TPeerFactory.h"
#include "engine/peer/TPeerObject.h"
#include "engine/task/TActiveTorrents.h"
#include "engine/task/TIncomingRouter.h"

#include <algorithm>
#include <random>

TWorkWithPeers::TWorkWithPeers() = default;

TWorkWithPeers::~TWorkWithPeers() {
    // Stop runs before the task leaves the active-torrent registry.
    Stop();
    TActiveTorrents::Unregister(this);
}

uint64_t TWorkWithPeers::CachedNow() {
    return EngineWallClock();
}

void TWorkWithPeers::SetPeerLimits(int maxSourceConnections, int maxPeerConnections) {
    // Written under ObjectLock, the same lock both getters take, so a reader never sees a
    // half-updated pair.
    QScopedLock guard(ObjectLock());
    maxSourceConnections_ = maxSourceConnections;
    maxPeerConnections_ = maxPeerConnections;
}

int TWorkWithPeers::MaxSourceConnections() {
    QScopedLock guard(ObjectLock());
    return maxSourceConnections_;
}

int TWorkWithPeers::MaxPeerConnections() {
    QScopedLock guard(ObjectLock());
    return maxPeerConnections_;
}

// Half-open connections are not counted; a connection must have an established link and also
// report itself connected.
int TWorkWithPeers::ConnectedPeerCount() const {
    int n = 0;
    for (const auto& c : connections_)
        if (c && c->LinkState() == TPeerObject::kLinkEstablished && c->IsConnected())
            ++n;
    return n;
}

TCandidates::Self TWorkWithPeers::SelfIdentity() const {
    TCandidates::Self self;
    self.torrentBased = IsTorrentBased();
    return self;
}

bool TWorkWithPeers::AddCandidate(const TPeerId& id, bool refreshPeerId, bool keepPeerId) {
    // False only when the candidate list's Add returns null for this id.
    return candidates_.Add(id, refreshPeerId, keepPeerId, SelfIdentity()) != nullptr;
}

bool TWorkWithPeers::SourceFailedImpl(TPeerId* source, bool retry, int backoffSeconds) {
    return candidates_.SourceFailed(source, retry, backoffSeconds);
}

TWorkWithPeers::FeedResult TWorkWithPeers::FeedSource(const std::string& url, bool /*torrentSource*/) {
    TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
    const bool parsed = id->Parse(url);
    // A DNS failure is checked before the parse result, so an unresolvable host reports
    // InvalidHost even when the parse also failed.
    if (id->url.dnsFailed)
        return FeedResult::InvalidHost;
    // Only HTTP, FTP, tracker and BitTorrent ids are accepted.
    if (!parsed || !(id->IsHttpOrFtp() || id->Kind() == kPeerTracker || id->Kind() == kPeerBitTorrent))
        return FeedResult::NotUsable;
    id->originCode = TPeerId::kOriginSource;
    return AddCandidate(*id, false, false) ? FeedResult::Added : FeedResult::NotUsable;
}

void TWorkWithPeers::FeedSources() {
    QScopedLock guard(ObjectLock());
    // The first call keeps a copy of the configured sources before any of their states change.
    if (sourceHistory_.empty())
        sourceHistory_ = sources_;
    bool badHost = false;
    // The list is walked from the back, so the last listed source is fed first; entries that were
    // not added keep their unused state and are tried again on the next call.
    for (auto it = sources_.rbegin(); it != sources_.rend(); ++it) {
        SourceEntry& s = *it;
        if (s.state == SourceEntry::Used || s.state == SourceEntry::UsedTorrent)
            continue;
        const bool torrent = s.state == SourceEntry::UnusedTorrent;
        switch (FeedSource(s.url, torrent)) {
        case FeedResult::Added:
            s.state = torrent ? SourceEntry::UsedTorrent : SourceEntry::Used;
            passesNow_ = true; // a new source is connected now, not at the next second
            break;
        case FeedResult::InvalidHost:
            badHost = true;
            break;
        case FeedResult::NotUsable:
            break;
        }
    }
    // One status publish per call, however many hosts failed.
    if (badHost) {
        live_.stateCode = kTaskStateBadHost;
        PublishStatus(true, true);
    }
}

void TWorkWithPeers::RefreshPeers() {
    bool badHost = false;
    // The index is not advanced after a removal, so the entry that moves into slot i is checked
    // next.
    for (size_t i = 0; i < candidates_.Size();) {
        TPeerId* c = candidates_.At(i);
        if (c->url.dnsFailed) {
            badHost = true;
            candidates_.Remove(c);
            continue;
        }
        ++i;
    }
    if (badHost) {
        {
            // The lock covers only the state write and is released before PublishStatus.
            QScopedLock guard(ObjectLock());
            live_.stateCode = kTaskStateBadHost;
        }
        PublishStatus(true, true);
    }
}

// Reuses the first pooled object of the same kind, resetting it again, before asking the factory;
// callers must handle a null result.
TRef<TPeerObject> TWorkWithPeers::ObtainPeer(TPeerKind kind) {
    for (auto it = recycled_.begin(); it != recycled_.end(); ++it)
        if ((*it)->Kind() == kind) {
            TRef<TPeerObject> c = *it;
            recycled_.erase(it);
            c->Reset();
            return c;
        }
    return TPeerFactory::Create(kind, PeerTask());
}

// Each object enters the pool at most once (compared by pointer). When the pool grows past
// maxConnections_ + 12 it is emptied, e.g. with 40 connections allowed the 53rd entry clears it.
void TWorkWithPeers::Recycle(TRef<TPeerObject> connection) {
    if (!connection)
        return;
    connection->Reset();
    if (std::find_if(recycled_.begin(), recycled_.end(), [&](const TRef<TPeerObject>& r) {
            return r.get() == connection.get();
        }) == recycled_.end())
        recycled_.push_back(connection);
    if (recycled_.size() > static_cast<size_t>(maxConnections_ + 12))
        recycled_.clear();
}

void TWorkWithPeers::RemoveConnection(size_t index) {
    // The local reference keeps the object alive after the erase.
    TRef<TPeerObject> c = connections_[index];
    connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(index));
    // Connections that ended by timing out or finishing do not count against their source; any
    // other end adds a penalty of 1.
    if (c->PeerState() != TPeerObject::kPeerTimedOut && c->PeerState() != TPeerObject::kPeerFinished)
        ConnectionEnded(c->Source(), c.get(), 1);
    Recycle(c);
}

// kindMask is a bit set of peer kinds, so one call can sum HTTP and FTP together.
int64_t TWorkWithPeers::SumPeerRate(int kindMask) const {
    int64_t sum = 0;
    for (const auto& c : connections_)
        if (c->Kind() & kindMask)
            sum += c->Traffic().downloadRate;
    return sum;
}

int TWorkWithPeers::OpenOfKind(int kindMask) const {
    int n = 0;
    for (const auto& c : connections_)
        if (c->Kind() & kindMask)
            ++n;
    return n;
}

void TWorkWithPeers::ServiceConnections() {
    const uint64_t nowMs = EngineTickMs();
    // Incoming sockets are routed at most once every kRouteIncomingMs of engine tick time.
    if (nowMs - lastRouteMs_ >= kRouteIncomingMs) {
        lastRouteMs_ = nowMs;
        TIncomingRouter::Instance().RouteIncoming(*this);
    }
    // Full ticks come when a rate step is due or on every TickModulus-th tick; the max with 1
    // prevents a modulo by zero. With a modulus of 4, ticks 0, 4 and 8 are full.
    const bool fullTick = RateStepDue() || tickCounter_ % std::max<uint32_t>(TickModulus(), 1) == 0;
    const bool allPieces = HasAllPiecesNow();
    bool removedSource = false;
    servedThisPass_ = false;
    for (size_t i = 0; i < connections_.size();) {
        TPeerObject* c = connections_[i].get();
        // A connection that already moved a fast second's worth in the current window
        // counts as fast before its first rate sample, so a new download does not crawl
        // for the seconds until the review.
        const TPeerTraffic& t = c->Traffic();
        // The threshold is 28671 bytes per second; once every piece is present, upload traffic
        // decides, otherwise download traffic does.
        const bool fast = allPieces ? (t.uploadRate > 28671 || t.windowSent > 28671)
                                    : (t.downloadRate > 28671 || t.windowReceived > 28671);
        if (!fullTick && !fast) {
            ++i;
            continue;
        }
        // Both calls must succeed to keep the connection; because of the short-circuit the upload
        // tick is skipped when the download tick fails.
        if (c->OnDownloadTick() && c->OnUploadTick()) {
            ++i;
            continue;
        }
        // Losing an HTTP or FTP connection changes its source's standing, so the candidates are
        // re-sorted once after the loop.
        removedSource = removedSource || (c->Kind() & (kPeerHttp | kPeerFtp));
        RemoveConnection(i);
    }
    if (removedSource)
        candidates_.Sort();
    // Drops requested while connections were in service are carried out here, after the loop.
    if (pendingPeerDrops_ > 0) {
        DropConnections(kPeerBitTorrent, pendingPeerDrops_, false);
        pendingPeerDrops_ = 0;
    }
    int bt = 0;
    for (const auto& c : connections_)
        bt += c->Kind() == kPeerBitTorrent && c->LinkState() == TPeerObject::kLinkEstablished;
    // The count of established BitTorrent links is stored atomically for readers on other threads.
    connectedBT_.store(bt);
    // Passes run on every tick until the layout is known, and otherwise only when passesNow_ asks
    // for them.
    if (!HasLayout() || passesNow_)
        ConnectionPasses();
    ++tickCounter_;
}

void TWorkWithPeers::ConnectionEnded(TPeerId* source, TPeerObject* connection, int penalty) {
    // Incoming connections never penalize a candidate.
    if (connection && connection->Stats().incoming)
        return;
    TPeerId* c = candidates_.Find(source);
    if (!c)
        return;
    // An HTTP/FTP source that still has other connections open is not punished; its backoff is
    // raised to 2 only if it was not positive.
    if (c->IsHttpOrFtp() && c->openConnections > 1) {
        if (c->backoff <= 0)
            c->backoff += 2;
        return;
    }
    // Backoff grows with repeated failures: at 3 failures it gains (3-1)*3 = 6 plus the penalty.
    c->backoff += std::max(c->failures - 1, 0) * 3;
    c->backoff += penalty;
    ++c->failures;
    if (c->Kind() == kPeerBitTorrent) {
        if (penalty < 0 || penalty > 4095)
            penalty = 1;
        // The result is large when max(failures-1, penalty) times the candidate count exceeds 400.
        // With 5 failures, penalty 1 and 120 candidates, 4*120 = 480, so the backoff gains 2*1+5 =
        // 7.
        const bool many = static_cast<int64_t>(std::max(c->failures - 1, penalty)) *
                              static_cast<int64_t>(candidates_.Size()) >
                          400;
        c->backoff += many ? 2 * penalty + 5 : penalty + 5;
        // Once every piece is present, reconnecting to a peer matters less, so 20 more is added.
        if (HasAllPiecesNow())
            c->backoff += 20;
        if (c->backoff <= 0)
            c->backoff = 10;
        // The failed peer goes to the back of the list, and every other peer is tried before it.
        candidates_.MoveToEnd(c);
    }
}

int TWorkWithPeers::HalfOpenBudget() const {
    int settingUp = 0;
    for (const auto& c : connections_)
        if (c->LinkState() != TPeerObject::kLinkEstablished)
            ++settingUp;
    // The cap is at most twice the network's half-open limit and never above maxConnections_.
    const int cap =
        std::min(2 * std::min(QNetworkState::HalfOpenConnectionLimit(), maxConnections_), maxConnections_);
    const int step = maxConnections_ >= 100 && !QNetworkState::DirectlyReachable() ? 32 : 16;
    int budget = std::min(step, maxConnections_ - static_cast<int>(connections_.size()));
    // Keeps one slot below the cap. Example: max 40, half-open limit 10, so cap 20; with 30
    // connections open, 12 of them setting up, the budget is min(16, 10) = 10, and since 12+10 >=
    // 20 it becomes 20-12-1 = 7.
    if (settingUp + budget >= cap)
        budget = cap - settingUp - 1;
    return std::max(budget, 0);
}

bool TWorkWithPeers::OpenConnections(TPeerId* candidate, int& room) {
    // Peers and trackers get one connection; an HTTP/FTP source gets its own limit, raised to the
    // configured minimum unless that limit is fixed.
    int limit = 1;
    if (candidate->IsHttpOrFtp()) {
        limit = candidate->connectionLimit;
        if (!candidate->fixedLimit)
            limit = std::max(limit, static_cast<int>(settings_.minConnectionsPerSource));
    }
    bool opened = false;
    // room is shared with the caller and drops by one per opened connection.
    while (room > 0 && candidate->openConnections < limit) {
        TRef<TPeerObject> c = ObtainPeer(candidate->Kind());
        if (!c)
            break;
        // The connection counts itself on its source while it holds it.
        ++candidate->connectAttempts;
        c->SetSerial(++nextConnectionId_);
        // A failed connect returns the object to the pool and stops trying this candidate.
        if (!c->ConnectTo(candidate)) {
            Recycle(c);
            break;
        }
        connections_.push_back(c);
        candidate->lastConnect = CachedNow();
        --room;
        opened = true;
        // More connections to one source are opened only for HTTP/FTP with a known file size.
        if (!candidate->IsHttpOrFtp() || candidate->fileSize == 0)
            break;
    }
    return opened;
}

void TWorkWithPeers::SourcePass() {
    const int open = OpenOfKind(kPeerHttp | kPeerFtp);
    const int maxSources = MaxSourceConnections();
    // The pass is skipped entirely when the HTTP/FTP limit is already reached.
    if (open >= maxSources)
        return;
    int room = std::min(maxSources - open, HalfOpenBudget());
    const bool downloading = CurrentDownloadRate() > 0;
    const bool allPieces = HasAllPiecesNow();
    bool openedAny = false;
    for (size_t i = 0; i < candidates_.Size() && room > 0; ++i) {
        TPeerId* c = candidates_.At(i);
        // Once every piece is present, no HTTP/FTP source is opened.
        if (!c->IsHttpOrFtp() || allPieces || !c->IsReady(downloading, CachedNow()))
            continue;
        if (OpenConnections(c, room))
            openedAny = true;
        else
            ++c->failures;
    }
    // After ten passes in a row with nothing opened, the sources are fed again, DNS failures are
    // purged and mirrors are connected at once; any successful pass resets the count.
    if (!openedAny && ++idlePasses_ >= 10) {
        if (OpenOfKind(kPeerHttp | kPeerFtp) < maxSources)
            FeedSources();
        RefreshPeers();
        ConnectMirrors(std::max(maxSources - OpenOfKind(kPeerHttp | kPeerFtp), 0), true);
        idlePasses_ = 0;
    } else if (openedAny) {
        idlePasses_ = 0;
    }
    candidates_.Sort();
}

void TWorkWithPeers::ConnectMirrors(int room, bool connectNow) {
    std::vector<std::string> urls, hosts;
    {
        QScopedLock guard(ObjectLock());
        // The lists are copied under the lock and used outside it.
        if (!mirrorsInUse_ || mirrorUrls_.empty())
            return;
        urls = mirrorUrls_;
        hosts = mirrorHosts_;
    }
    std::mt19937 rng(static_cast<uint32_t>(CachedNow()) ^ ++mirrorSeed_);
    // Mirrors are drawn at random with repeats allowed, up to 2*room draws. room only shrinks when
    // connections open, so with connectNow false a room of 3 gives exactly six draws.
    for (int tries = 0; tries < 2 * room && room > 0; ++tries) {
        const size_t k = rng() % urls.size();
        TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
        if (!id->Parse(urls[k]) || !id->IsHttpOrFtp())
            continue;
        // hosts runs parallel to urls; the literal "null" means no host override.
        if (k < hosts.size() && hosts[k] != "null")
            id->hostOverride = hosts[k];
        id->originCode = TPeerId::kOriginSource;
        TPeerId* known = candidates_.Add(*id, false, false, SelfIdentity());
        if (!known)
            continue;
        if (connectNow && known->IsReady(CurrentDownloadRate() > 0, CachedNow()))
            OpenConnections(known, room);
    }
}

void TWorkWithPeers::ConnectionPasses() {
    const uint64_t now = CachedNow();
    // Runs at most once per wall-clock second unless passesNow_ forces an extra run.
    if (now == lastPasses_ && !passesNow_)
        return;
    passesNow_ = false;
    lastPasses_ = now;
    // Mirrors become candidates like any source, so the source pass spreads the
    // connections over them.
    ConnectMirrors(std::max(MaxSourceConnections() - OpenOfKind(kPeerHttp | kPeerFtp), 0), false);
    SourcePass();
    {
        // The task keeps waiting for new sources (mirrors, peers); until one comes the
        // front end can say why nothing arrives.
        const bool none = !candidates_.HasDataSource() && !candidates_.LastRefusal().empty();
        QScopedLock guard(ObjectLock());
        live_.noSourceAnswer = none ? candidates_.LastRefusal() : std::string();
    }
    if (EngineSettings::P2PEnabled()) {
        PeerPass();
    } else {
        // With peer-to-peer disabled, two BitTorrent connections close per pass, so they wind down
        // over several seconds.
        DropConnections(kPeerBitTorrent, 2, false);
    }
}

void TWorkWithPeers::PeerReview(bool force) {
    const uint64_t now = CachedNow();
    // Runs at most every 4 seconds unless forced.
    if (!force && now < lastReview_ + 4)
        return;
    lastReview_ = now;
    // The sort puts the best connections first; ShedPeers and ChokeReview both depend on that
    // order.
    std::stable_sort(connections_.begin(), connections_.end(),
                     [](const TRef<TPeerObject>& a, const TRef<TPeerObject>& b) {
                         return TPeerObject::SortsBefore(a.get(), b.get());
                     });
    peerDownloadRate_ = peerUploadRate_ = 0;
    for (auto& c : connections_) {
        c->SampleRates(3);
        peerDownloadRate_ += c->Traffic().downloadRate;
        peerUploadRate_ += c->Traffic().uploadRate;
    }
    ShedPeers();
    ChokeReview();
    // A source that keeps delivering pieces that fail their check is dropped with
    // everything it is working on.
    for (size_t i = 0; i < candidates_.Size();) {
        TPeerId* s = candidates_.At(i);
        // A source needs a corrupt run of at least 32 that is at least half of its delivered
        // pieces: 40 of 70 (57%) is dropped, 40 of 90 (44%) is kept.
        if (s->IsHttpOrFtp() && s->corruptRun >= 32 && s->piecesDelivered > 0 &&
            s->corruptRun * 100 / s->piecesDelivered >= 50) {
            // The shared reference keeps the source alive until Drop, since its connections are
            // recycled first.
            TRef<TPeerId> keep = TRef<TPeerId>::Share(s);
            for (size_t k = 0; k < connections_.size();) {
                if (connections_[k]->Source() == s) {
                    // The connection gives its range back before it is removed.
                    connections_[k]->AbandonRange();
                    TRef<TPeerObject> c = connections_[k];
                    connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(k));
                    Recycle(c);
                } else {
                    ++k;
                }
            }
            candidates_.Drop(s);
            continue;
        }
        ++i;
    }
}

void TWorkWithPeers::DropConnections(int kindMask, int count, bool gentle) {
    if (connections_.empty() || count <= 0)
        return;
    // After the sort the weakest connections are at the end, so both modes work from the back.
    std::stable_sort(connections_.begin(), connections_.end(),
                     [](const TRef<TPeerObject>& a, const TRef<TPeerObject>& b) {
                         return TPeerObject::SortsBefore(a.get(), b.get());
                     });
    bool dropped = false;
    if (gentle) {
        // Gentle mode looks at the last count connections and drops at most one: the first of the
        // given kind, with a source, whose rate is below 1 or at most a fifth of the average.
        // Example: 100000 bytes/s over 10 connections gives a share of 2000.
        const int64_t share =
            connections_.empty() ? 0 : CurrentDownloadRate() / static_cast<int64_t>(connections_.size()) / 5;
        for (int k = 0; k < count && k < static_cast<int>(connections_.size()); ++k) {
            const size_t i = connections_.size() - 1 - static_cast<size_t>(k);
            TPeerObject* c = connections_[i].get();
            if (!(c->Kind() & kindMask) || !c->Source())
                continue;
            const int rate = c->Traffic().downloadRate;
            if (rate < 1 || rate <= share) {
                // The dropped source's origin code goes down by one but never below 20.
                c->Source()->originCode = std::max(20, c->Source()->originCode - 1);
                TRef<TPeerObject> keep = connections_[i];
                connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(i));
                Recycle(keep);
                dropped = true;
                break;
            }
        }
    } else {
        // Otherwise up to count connections of the given kind are removed, from the end.
        for (size_t i = connections_.size(); i-- > 0 && count > 0;) {
            if (!(connections_[i]->Kind() & kindMask))
                continue;
            TRef<TPeerObject> keep = connections_[i];
            connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(i));
            Recycle(keep);
            --count;
            dropped = true;
        }
    }
    if (dropped)
        candidates_.Sort();
}

void TWorkWithPeers::ResetPeers(bool /*release*/, bool full) {
    // Connections hand their work back to the task; that must happen while the task's
    // piece state still exists.
    for (auto& c : connections_)
        c->Reset();
    connections_.clear();
    recycled_.clear();
    pendingPeerDrops_ = 0;
    {
        QScopedLock guard(ObjectLock());
        // The source limit returns to 49, whatever the controller had set.
        maxSourceConnections_ = 49;
    }
    if (full) {
        // A failure while clearing candidates is logged, and the reset goes on.
        try {
            candidates_.Clear();
        } catch (...) {
            LogLine(kLogSerious, "ClearPeerId Failed..");
        }
    }
    TActiveTorrents::Unregister(this);
}

// ---- BitTorrent peers ----

namespace {

// Connections to peers when the controller has set no limit of its own.
constexpr int kDefaultPeerConnections = 40;

} // namespace

bool TWorkWithPeers::Banned(uint32_t address, uint16_t port) const {
    // Linear search over the banned address and port pairs.
    return std::find(banned_.begin(), banned_.end(), std::make_pair(address, port)) != banned_.end();
}

void TWorkWithPeers::PeerPass() {
    if (!HasLayout() || !IsTorrentBased())
        return;
    // When the controller sets no peer limit, up to 40 peer and tracker connections are allowed;
    // if the open count already exceeds the limit, room is negative and the loop does not run.
    const int limit = maxPeerConnections_ > 0 ? maxPeerConnections_ : kDefaultPeerConnections;
    int room = std::min(limit - OpenOfKind(kPeerBitTorrent | kPeerTracker), HalfOpenBudget());
    const bool downloading = CurrentDownloadRate() > 0;
    for (size_t i = 0; i < candidates_.Size() && room > 0; ++i) {
        TPeerId* c = candidates_.At(i);
        if (!(c->Kind() & (kPeerBitTorrent | kPeerTracker)) || Banned(c->url.address, c->url.port) ||
            !c->IsReady(downloading, CachedNow()))
            continue;
        OpenConnections(c, room);
    }
}

bool TWorkWithPeers::AcceptIncoming(std::unique_ptr<QSocket>& connection) {
    // On false the socket stays with the caller.
    if (!connection || !EngineSettings::P2PEnabled() || !HasLayout() ||
        static_cast<int>(connections_.size()) >= maxConnections_ ||
        Banned(connection->RemoteAddress(), connection->RemotePort()))
        return false;
    TRef<TPeerObject> c = ObtainPeer(kPeerBitTorrent);
    if (!c)
        return false;
    c->SetSerial(++nextConnectionId_);
    if (!c->AttachSocket(connection.release())) {
        Recycle(c);
        // Once released, the socket belongs to the connection object, so true is returned even
        // though the attach failed.
        return true; // the socket went with the connection
    }
    connections_.push_back(c);
    return true;
}

TPeerId* TWorkWithPeers::AddSourceByAddress(uint32_t address, uint16_t port, TPeerKind kind, bool front,
                                            int originCode) {
    // A banned BitTorrent address gets no candidate, and null is returned.
    if (kind == kPeerBitTorrent && Banned(address, port))
        return nullptr;
    TPeerId* source = candidates_.AddByAddress(address, port, kind, front, originCode);
    // Connections may be mid-service (a handshake names its sender from inside the
    // pass), so the drop waits for the end of the pass.
    if (source && originCode > kOriginNearbyFloor && HalfOpenBudget() < 1)
        pendingPeerDrops_ = kNearbyPeerDrops;
    return source;
}

TPeerId* TWorkWithPeers::PeerSourceByAddress(uint32_t address, uint16_t port) {
    return AddSourceByAddress(address, port, kPeerBitTorrent, false, TPeerId::kOriginPeer);
}

bool TWorkWithPeers::HasPeerConnection(const TPeerObject* self, uint32_t address,
                                       const uint8_t* peerId) const {
    // A duplicate is another established BitTorrent link with a socket to the same address whose
    // remote peer id equals peerId over the stored id's length.
    for (const auto& c : connections_) {
        if (c.get() == self || c->Kind() != kPeerBitTorrent ||
            c->LinkState() != TPeerObject::kLinkEstablished || !c->Socket() ||
            c->Socket()->RemoteAddress() != address)
            continue;
        const auto* bt = dynamic_cast<const TBTPeer*>(c.get());
        if (bt && std::equal(bt->RemotePeerId().begin(), bt->RemotePeerId().end(), peerId))
            return true;
    }
    return false;
}

void TWorkWithPeers::BanPeer(TPeerId* source) {
    if (!source)
        return;
    // Each address and port pair is recorded once.
    if (!Banned(source->url.address, source->url.port))
        banned_.emplace_back(source->url.address, source->url.port);
    LogFormat(kLogConnection, "BT peer %u dropped for the run: its pieces keep failing their check",
              static_cast<unsigned>(source->url.port));
    candidates_.Remove(source);
}

void TWorkWithPeers::BroadcastHave(int piece) {
    for (auto& c : connections_)
        if (c->Kind() == kPeerBitTorrent)
            if (auto* bt = dynamic_cast<TBTPeer*>(c.get())) {
                // Every BitTorrent connection announces the new piece and cancels requests that
                // are already finished.
                bt->SendHave(piece);
                bt->CancelFinished();
            }
}

void TWorkWithPeers::ChokeReview() {
    std::vector<TBTPeer*> peers;
    for (auto& c : connections_)
        if (c->Kind() == kPeerBitTorrent && c->LinkState() == TPeerObject::kLinkEstablished)
            if (auto* bt = dynamic_cast<TBTPeer*>(c.get()); bt && bt->BTState().handshakeDone)
                peers.push_back(bt);
    const size_t slots = static_cast<size_t>(std::max(UploadSlots(), 1));
    // When every peer fits in the upload slots, all of them are unchoked.
    if (peers.size() <= slots) {
        for (TBTPeer* p : peers)
            if (p->BTState().weChoke)
                p->Unchoke();
        return;
    }
    // The list is in the order of the review's sort: the best partners first.
    const size_t optimistic = slots + optimisticTurn_++ % (peers.size() - slots);
    for (size_t i = 0; i < peers.size(); ++i) {
        const bool serve = i < slots || i == optimistic;
        if (serve && peers[i]->BTState().weChoke)
            peers[i]->Unchoke();
        else if (!serve && !peers[i]->BTState().weChoke)
            peers[i]->Choke();
    }
}

void TWorkWithPeers::TrackersDue() {
    for (size_t i = 0; i < candidates_.Size(); ++i)
        if (TPeerId* c = candidates_.At(i); c->Kind() == kPeerTracker)
            c->lastConnect = 0;
}

std::vector<TRef<TPeerId>> TWorkWithPeers::TrackerSources() const {
    std::vector<TRef<TPeerId>> out;
    for (size_t i = 0; i < candidates_.Size(); ++i)
        if (TPeerId* c = candidates_.At(i); c->Kind() == kPeerTracker)
            out.push_back(TRef<TPeerId>::Share(c));
    return out;
}

void TWorkWithPeers::ShedPeers() {
    // Starved peers are kept while there is room for more connections.
    const bool keepIdle = static_cast<int>(connections_.size()) < maxConnections_ / 2;
    for (size_t i = 0; i < connections_.size();) {
        TPeerObject* c = connections_[i].get();
        // Only established BitTorrent links are candidates; ShouldClose decides for each one.
        if (c->Kind() != kPeerBitTorrent || c->LinkState() != TPeerObject::kLinkEstablished ||
            !c->ShouldClose(keepIdle)) {
            ++i;
            continue;
        }
        TRef<TPeerObject> keep = connections_[i];
        connections_.erase(connections_.begin() + static_cast<ptrdiff_t>(i));
        Recycle(keep);
    }
}
