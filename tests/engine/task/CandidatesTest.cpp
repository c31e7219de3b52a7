/*
 * Tests TCandidates, a task's list of sources, and the readiness and credit rules of TPeerId. Add
 * merges sources by scheme and server, so letter case and path do not matter. It refuses loopback
 * peers, the task itself, and sources that were dropped or failed for good until Clear.
 * SourceFailed keeps a source after a passing failure, adding to its back-off, and removes it
 * after a lasting one. HasDataSource and LastRefusal tell whether any source that can bring data
 * remains and what the last refusal said.
 */
#include "engine/core/HostLookup.h"
#include "engine/task/TCandidates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

namespace {

// A failed parse is recorded as a test failure, but the id is still returned.
TRef<TPeerId> Parsed(const std::string& line) {
    TRef<TPeerId> id = TRef<TPeerId>::Adopt(new TPeerId);
    EXPECT_TRUE(id->Parse(line)) << line;
    return id;
}

// inet_addr gives the address in network byte order, the form that Self and AddByAddress take.
uint32_t Addr(const char* dotted) {
    return inet_addr(dotted);
}

TEST(CandidatesTest, SameUrlInAnyLetterCaseIsOneCandidate) {
    TCandidates c([] { return 0u; });
    auto a = Parsed("http://127.0.0.1:8080/pkg/game.bin");
    auto b = Parsed("HTTP://127.0.0.1:8080/pkg/game.bin");
    TPeerId* first = c.Add(*a, false, false, {});
    ASSERT_NE(first, nullptr);
    // Adding a known source again returns the existing entry.
    EXPECT_EQ(c.Add(*a, false, false, {}), first);
    EXPECT_EQ(c.Add(*b, false, false, {}), first);
    EXPECT_EQ(c.Size(), 1u);
    // One task fetches one file: another path on the same server and host name is
    // the same source; another server is not.
    auto samePlace = Parsed("http://127.0.0.1:8080/mirror/game.bin");
    EXPECT_EQ(c.Add(*samePlace, false, false, {}), first);
    auto other = Parsed("http://127.0.0.1:8081/pkg/game.bin");
    // Port 8081 is another server, so this is a second entry.
    EXPECT_NE(c.Add(*other, false, false, {}), first);
    EXPECT_EQ(c.Size(), 2u);
}

TEST(CandidatesTest, RefusesLoopbackPeersAndOurselves) {
    TCandidates c;
    auto loop = Parsed("btnode://127.0.0.1:6881");
    EXPECT_EQ(c.Add(*loop, false, false, {}), nullptr);
    auto peer = Parsed("btnode://10.1.2.3:6881");
    TCandidates::Self self;
    self.address = Addr("10.1.2.3");
    self.port = 6881;
    // Refused only when both address and port match the task's own.
    EXPECT_EQ(c.Add(*peer, false, false, self), nullptr);
    EXPECT_NE(c.Add(*peer, false, false, {}), nullptr);
    EXPECT_EQ(c.At(0)->originCode, TPeerId::kOriginPeer);
}

TEST(CandidatesTest, OrderAndFailures) {
    TCandidates c([] { return 0u; });
    auto http = Parsed("http://127.0.0.1:1/a");
    auto redirect = Parsed("http://127.0.0.1:2/b");
    redirect->originCode = TPeerId::kOriginRedirect;
    TPeerId* r = c.Add(*redirect, false, false, {});
    TPeerId* h = c.Add(*http, false, false, {});
    // Origin 29, the plain http source, sorts ahead of 28, the redirect, though it was added
    // later.
    EXPECT_EQ(c.At(0), h); // 29 before 28
    h->failures = 3;
    r->originCode = 29;
    c.Sort();
    // With equal origin codes, r has 0 failures against h's 3.
    EXPECT_EQ(c.At(0), r); // fewer failures first

    EXPECT_TRUE(c.SourceFailed(r, true, 60));
    EXPECT_EQ(r->backoff, 60);
    // Back-off accumulates and each passing failure adds at least one: 60 + 1 = 61.
    EXPECT_TRUE(c.SourceFailed(r, true, 0));
    EXPECT_EQ(r->backoff, 61); // at least one
    // A lasting failure removes h.
    EXPECT_TRUE(c.SourceFailed(h, false, 0));
    EXPECT_EQ(c.Size(), 1u);
    // A null source is ignored and reports false.
    EXPECT_FALSE(c.SourceFailed(nullptr, false, 0));
}

TEST(CandidatesTest, SourcesGoneForGoodStayOutUntilCleared) {
    TCandidates c([] { return 0u; });
    auto liar = Parsed("http://127.0.0.1:81/pkg/game.bin");
    auto missing = Parsed("http://127.0.0.1:82/pkg/game.bin");
    auto busy = Parsed("http://127.0.0.1:83/pkg/game.bin");
    TPeerId* l = c.Add(*liar, false, false, {});
    TPeerId* m = c.Add(*missing, false, false, {});
    TPeerId* b = c.Add(*busy, false, false, {});
    c.Drop(l);                                // its pieces kept failing
    EXPECT_TRUE(c.SourceFailed(m, false, 0)); // it has not got the file
    EXPECT_TRUE(c.SourceFailed(b, true, 60)); // only for now
    // Only the busy source, whose failure may pass, is left.
    EXPECT_EQ(c.Size(), 1u);
    // Whatever brings them back (a mirror list, a redirect) finds them refused, under
    // any spelling of the URL and any path on the same server.
    for (const char* line : {"http://127.0.0.1:81/pkg/game.bin", "HTTP://127.0.0.1:81/pkg/game.bin",
                             "http://127.0.0.1:81/other/game.bin", "http://127.0.0.1:82/pkg/game.bin"})
        EXPECT_EQ(c.Add(*Parsed(line), false, false, {}), nullptr) << line;
    // The busy source is still present, so Add returns its entry.
    EXPECT_EQ(c.Add(*busy, false, false, {}), b);
    // Port 84 was never refused, so it is accepted.
    EXPECT_NE(c.Add(*Parsed("http://127.0.0.1:84/pkg/game.bin"), false, false, {}), nullptr);
    // A reset of the task starts from a clean slate.
    c.Clear();
    EXPECT_NE(c.Add(*liar, false, false, {}), nullptr);
    EXPECT_NE(c.Add(*missing, false, false, {}), nullptr);
}

TEST(CandidatesTest, AddressOnlyPeersCarryTheirAddressInThePeerId) {
    TCandidates c;
    const uint32_t a = Addr("10.0.0.7");
    // The last argument becomes the origin code.
    TPeerId* p = c.AddByAddress(a, 6881, kPeerBitTorrent, false, 35);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->originCode, 35);
    EXPECT_EQ(p->connectionLimit, 1);
    // Bytes 14 to 17 hold the address in network order: 10, 0, 0, 7.
    EXPECT_EQ(p->peerId[14], 10);
    EXPECT_EQ(p->peerId[17], 7);
    // Bytes 18 and 19 hold the port high byte first: 6881 gives 26 and 225.
    EXPECT_EQ(p->peerId[18], 6881 >> 8);
    EXPECT_EQ(p->peerId[19], 6881 & 0xff);
    // Adding the same address again returns the same entry, now with the new origin code.
    EXPECT_EQ(c.AddByAddress(a, 6881, kPeerBitTorrent, false, 20), p);
    EXPECT_EQ(p->originCode, 20);
}

TEST(PeerIdTest, ReadinessBackoffRules) {
    struct Case {
        int delivered;
        int backoff;
        bool downloading;
        bool firstReady, secondReady;
    } cases[] = {
        {7, 25, true, false, true},  // 25 / 10 = 2, then 1; then 0
        {16, 500, true, true, true}, // a proven source waits for nothing
        {0, 3, true, false, false},  // 2, then 1
        {2, 12, true, false, true},  // 12 / 5 = 2, then 1; then 0
        {0, 10, false, true, true},  // an idle task does not wait on small back-offs
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.delivered << "/" << k.backoff);
        auto id = Parsed("http://127.0.0.1:1/x");
        id->piecesDelivered = k.delivered;
        id->backoff = k.backoff;
        id->fileSize = 100;
        EXPECT_EQ(id->IsReady(k.downloading, 0), k.firstReady);
        // Each IsReady call counts the back-off down, so a second call can answer differently.
        EXPECT_EQ(id->IsReady(k.downloading, 0), k.secondReady);
    }
    auto probing = Parsed("http://127.0.0.1:1/x");
    probing->openConnections = 1; // one connection open and the size still unknown
    // While the file size is unknown, one open connection is enough to wait on.
    EXPECT_FALSE(probing->IsReady(true, 0));
    probing->fileSize = 100;
    EXPECT_TRUE(probing->IsReady(true, 0));
    probing->openConnections = probing->connectionLimit;
    // At its connection limit a source is not ready.
    EXPECT_FALSE(probing->IsReady(true, 0));
}

TEST(PeerIdTest, TrackerIsAskedAgainAfterItsOwnInterval) {
    struct Case {
        int interval;
        uint64_t after;
        bool ready;
    } cases[] = {
        {TPeerId::kDefaultAnnounceSeconds, 599, false},
        {TPeerId::kDefaultAnnounceSeconds, 600, true},
        {61, 60, false},
        {61, 61, true}, // a busy tracker may ask for short periods
        {3600, 601, false},
        {3600, 3600, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.interval << " after " << k.after);
        auto tracker = Parsed("http://127.0.0.1:6969/announce");
        tracker->url.kind = kPeerTracker;
        tracker->announceInterval = k.interval;
        tracker->lastConnect = 1000;
        // Ready once at least announceInterval seconds have passed since lastConnect.
        EXPECT_EQ(tracker->IsReady(true, 1000 + k.after), k.ready);
    }
    auto fresh = Parsed("http://127.0.0.1:6969/announce");
    fresh->url.kind = kPeerTracker;
    EXPECT_TRUE(fresh->IsReady(true, 5)); // never asked: at once
}

TEST(PeerIdTest, CreditAndCorruptRun) {
    auto id = Parsed("http://127.0.0.1:1/x");
    // false marks a corrupt piece and lengthens corruptRun.
    id->CreditPiece(false);
    id->CreditPiece(false);
    EXPECT_EQ(id->corruptRun, 2);
    id->CreditPiece(true);
    // A good piece ends the run, and piecesDelivered counts all three.
    EXPECT_EQ(id->corruptRun, 0);
    EXPECT_EQ(id->piecesDelivered, 3);
}

} // namespace

namespace {

TEST(CandidatesTest, NoDataSourceLeftAfterEveryOneFailedForGood) {
    TCandidates c([] { return 0u; });
    auto server = Parsed("http://127.0.0.1:8080/p/main.zip");
    auto mirror = Parsed("ftp://127.0.0.1:2121/p/main.zip");
    TPeerId* s = c.Add(*server, false, false, {});
    TPeerId* m = c.Add(*mirror, false, false, {});
    ASSERT_TRUE(s && m);
    EXPECT_TRUE(c.HasDataSource());
    EXPECT_EQ(c.LastRefusal(), "");

    // A failure that may pass (5xx) keeps the source.
    c.SourceFailed(s, true, 5);
    EXPECT_TRUE(c.HasDataSource());
    s->lastAnswer = "403 Forbidden";
    c.SourceFailed(s, false, 0);
    EXPECT_TRUE(c.HasDataSource());
    // LastRefusal reports the lastAnswer of the source that just failed for good.
    EXPECT_EQ(c.LastRefusal(), "403 Forbidden");
    m->lastAnswer = "404 Not Found";
    c.SourceFailed(m, false, 0);
    // Both data sources have failed for good, so none is left.
    EXPECT_FALSE(c.HasDataSource());
    EXPECT_EQ(c.LastRefusal(), "404 Not Found");

    // A tracker brings no data itself; a new mirror does, and a refused one stays out.
    auto tracker = Parsed("http://127.0.0.1:6969/announce");
    tracker->url.kind = kPeerTracker;
    c.Add(*tracker, false, false, {});
    // A tracker is kept but is not counted as a data source.
    EXPECT_FALSE(c.HasDataSource());
    // The mirror that failed for good stays refused.
    EXPECT_EQ(c.Add(*mirror, false, false, {}), nullptr);
    EXPECT_NE(c.Add(*Parsed("http://127.0.0.1:8081/p/main.zip"), false, false, {}), nullptr);
    EXPECT_TRUE(c.HasDataSource());
}

} // namespace
