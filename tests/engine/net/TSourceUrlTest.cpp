#include "engine/net/TSourceUrl.h"
#include "engine/net/QHostResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;

struct Expect {
    std::string line;
    TPeerKind kind;
    const char* host;
    uint16_t port;
    std::string path;
    std::string fileName;
    std::string url; // "" when it equals the line
    const char* user = "";
    const char* password = "";
    const char* query = "";
    int trackerHttp = 0;
};

TEST(TSourceUrl, LinesOfEveryKindSplitIntoTheirFields) {
    const std::string guest = TSourceUrl::kGuestPassword;
    const Expect cases[] = {
        {"http://files.example/pkg/setup.exe", kPeerHttp, "files.example", 80, "/pkg/setup.exe", "setup.exe",
         ""},
        {"http://files.example", kPeerHttp, "files.example", 80, "/", "", ""},
        {"http://files.example:8080/a/b.zip?x=1/2", kPeerHttp, "files.example", 8080, "/a/b.zip?x=1/2",
         "b.zip", ""},
        {"HTTP://Files.Example/%41", kPeerHttp, "Files.Example", 80, "/%41", "A", ""},
        {"http://files.example\\pkg\\a b.exe", kPeerHttp, "files.example", 80, "/pkg/a%20b.exe", "a b.exe",
         "http://files.example/pkg/a%20b.exe"},
        // GBK in, UTF-8 percent-encoded on the wire, GBK again as the file name.
        {"http://files.example/\xd3\xce\xcf\xb7.exe", kPeerHttp, "files.example", 80,
         "/%e6%b8%b8%e6%88%8f.exe", "\xd3\xce\xcf\xb7.exe", "http://files.example/%e6%b8%b8%e6%88%8f.exe"},
        {"  http://files.example/x\r\n", kPeerHttp, "files.example", 80, "/x", "x", "http://files.example/x"},
        // Control bytes never reach the request line, and the name to save under is tame.
        {"http://files.example/a\r\nHost: evil", kPeerHttp, "files.example", 80, "/a%0d%0aHost:%20evil",
         "a__Host: evil", "http://files.example/a%0d%0aHost:%20evil"},
        {"http://files.example/a\0b"s, kPeerHttp, "files.example", 80, "/a%00b", "a_b",
         "http://files.example/a%00b"},
        {"http://files.example/d/..%2f..%2fetc", kPeerHttp, "files.example", 80, "/d/..%2f..%2fetc",
         ".._.._etc", ""},
        {"http://files.example/d/%2e%2e", kPeerHttp, "files.example", 80, "/d/%2e%2e", "", ""},

        {"ftp://files.example/pub/pkg/data.bin", kPeerFtp, "files.example", 21, "/pub/pkg/data.bin",
         "data.bin", "", TSourceUrl::kGuestUser, TSourceUrl::kGuestPassword},
        {"ftp://bob:p%40ss%2Fw@files.example:2121/dir/f.bin", kPeerFtp, "files.example", 2121, "/dir/f.bin",
         "f.bin", "ftp://bob:p@ss/w@files.example:2121/dir/f.bin", "bob", "p@ss/w"},
        {"ftp://bob@files.example", kPeerFtp, "files.example", 21, "/", "", "", "bob", ""},
        {"ftp://files.example/My%20Games/a.bin", kPeerFtp, "files.example", 21, "/My Games/a.bin", "a.bin",
         "ftp://files.example/My Games/a.bin", TSourceUrl::kGuestUser, TSourceUrl::kGuestPassword},

        {"tracker://http://tracker.example/announce?passkey=abc", kPeerTracker, "tracker.example", 80,
         "/announce", "", "", "", "", "passkey=abc", 1},
        {"tracker://udp://tracker.example:6969", kPeerTracker, "tracker.example", 6969, "/", "", "", "", "",
         "", 0},
        {"tracker://TCP://tracker.example:2710/a", kPeerTracker, "tracker.example", 2710, "/a", "", "", "",
         "", "", 1},
        {"tracker://http://tracker.example?x=1", kPeerTracker, "tracker.example", 80, "/", "", "", "", "",
         "x=1", 1},

        {"btnode://10.1.2.3:6881", kPeerBitTorrent, "10.1.2.3", 6881, "", "", ""},
        {"btnode://10.1.2.3:6881/", kPeerBitTorrent, "10.1.2.3", 6881, "", "", ""},
    };
    for (const Expect& c : cases) {
        TSourceUrl u;
        ASSERT_TRUE(ParseSourceFields(c.line, u)) << c.line;
        EXPECT_EQ(u.kind, c.kind) << c.line;
        EXPECT_EQ(u.host, c.host) << c.line;
        EXPECT_EQ(u.port, c.port) << c.line;
        EXPECT_EQ(u.path, c.path) << c.line;
        EXPECT_EQ(u.fileName, c.fileName) << c.line;
        EXPECT_EQ(u.url, c.url.empty() ? c.line : c.url) << c.line;
        EXPECT_EQ(u.ftpUser, c.user) << c.line;
        EXPECT_EQ(u.ftpPassword, c.password) << c.line;
        EXPECT_EQ(u.query, c.query) << c.line;
        EXPECT_EQ(u.trackerHttp, c.trackerHttp) << c.line;
        EXPECT_FALSE(u.dnsFailed) << c.line;
        EXPECT_EQ(u.parsed, c.kind == kPeerBitTorrent) << c.line << ": only btnode lines need no resolution";
    }
}

TEST(TSourceUrl, HostileAndMalformedLinesAreRefused) {
    const std::string cases[] = {
        "",
        "   ",
        "tracker://ftp://tracker.example/announce",
        "tracker://http//tracker.example/announce",
        "https://files.example/a",
        "gopher://files.example/",
        "files.example/a",
        "http://",
        "http:///path",
        "http://:80/a",
        "http://files.example:/a",
        "http://files.example:0/a",
        "http://files.example:65536/a",
        "http://files.example:123456/a",
        "http://files.example:8o/a",
        "http://files.example:-1/a",
        "http://files.example:80:81/a",
        "http://user:pw@files.example/a",
        "http://good.example@evil.example/a",
        "http://files.example%00.evil/a",
        "http://fi les.example/",
        "http://files.example\0.evil/"s,
        "http://-bad.example/",
        "http://[::1]/a",
        "http://" + std::string(300, 'a') + "/",
        "http://files.example/" + std::string(TSourceUrl::kMaxLine, 'a'),
        "http://files.example/" + std::string(3000, '\xd3'),
        "ftp://files.example/a%0d%0aDELE%20x",
        "ftp://bob%0d%0a:pw@files.example/a",
        "ftp://bob:p%00w@files.example/a",
        "ftp://files.exa%0amaple/a",
        "ftp://",
        "tracker://http://tracker.example/ann%20ounce",
        "tracker://http://tracker.example/a?x=%0d%0a",
        "tracker://udp://tracker.example:99999",
        "tracker://http://",
        "btnode://10.1.2:6881",
        "btnode://0.0.0.0:6881",
        "btnode://255.255.255.255:1",
        "btnode://10.1.2.3",
        "btnode://10.1.2.3:0",
        "btnode://host.example:6881",
        "btnode://10.1.2.3:6881x",
        "btnode://10.1.2.3:6881/x",
    };
    for (const std::string& line : cases) {
        TSourceUrl u;
        u.host = "stale";
        EXPECT_FALSE(ParseSourceFields(line, u)) << line.substr(0, 80);
        EXPECT_EQ(u.kind, kPeerNone) << line.substr(0, 80);
        EXPECT_TRUE(u.host.empty()) << line.substr(0, 80) << ": a refused line leaves no half-filled fields";
    }
}

// ParseSourceUrl with a resolver the test controls.
class SourceResolution : public ::testing::Test {
protected:
    struct Shared {
        std::mutex lock;
        int answer = 0;
        std::vector<HostAddress> addresses;
        int calls = 0;
    };

    void SetUp() override {
        auto s = shared;
        oldResolver = SetHostResolver([s](const std::string&, std::vector<HostAddress>& out) {
            std::lock_guard<std::mutex> hold(s->lock);
            ++s->calls;
            out = s->addresses;
            return s->answer;
        });
        oldSink = QHostResolver::SetReportSink([](const char*, const std::string&) {});
        oldLimit = QHostResolver::SetTimeLimit(200);
        QHostResolver::Reset();
    }
    void TearDown() override {
        SetHostResolver(oldResolver);
        QHostResolver::SetReportSink(oldSink);
        QHostResolver::SetTimeLimit(oldLimit);
        QHostResolver::Reset();
    }
    void Answer(int code, std::vector<const char*> dotted = {}) {
        std::lock_guard<std::mutex> hold(shared->lock);
        shared->answer = code;
        shared->addresses.clear();
        for (const char* d : dotted) {
            const uint32_t a = inet_addr(d);
            HostAddress h;
            std::memcpy(h.data(), &a, 4);
            shared->addresses.push_back(h);
        }
    }
    int Calls() {
        std::lock_guard<std::mutex> hold(shared->lock);
        return shared->calls;
    }

    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    HostResolver oldResolver;
    QHostResolver::ReportSink oldSink;
    uint32_t oldLimit = 0;
};

TEST_F(SourceResolution, FirstAddressIsUsedAndTheRestKept) {
    Answer(0, {"203.0.113.1", "203.0.113.2", "203.0.113.3"});
    TSourceUrl u;
    ASSERT_TRUE(ParseSourceUrl("http://files.example/a.bin", u));
    EXPECT_TRUE(u.parsed);
    EXPECT_EQ(u.address, inet_addr("203.0.113.1"));
    EXPECT_EQ(u.moreAddresses, (std::vector<uint32_t>{inet_addr("203.0.113.2"), inet_addr("203.0.113.3")}));

    ASSERT_TRUE(ParseSourceUrl("ftp://10.0.0.5/x", u));
    EXPECT_EQ(u.address, inet_addr("10.0.0.5"));
    ASSERT_TRUE(ParseSourceUrl("btnode://10.1.2.3:6881", u));
    EXPECT_EQ(u.address, inet_addr("10.1.2.3"));
    EXPECT_EQ(Calls(), 1) << "dotted hosts and peers need no look-up";
}

TEST_F(SourceResolution, UnresolvableHostMarksTheSourceDnsFailed) {
    Answer(11001);
    TSourceUrl u;
    EXPECT_FALSE(ParseSourceUrl("tracker://http://gone.example/announce", u));
    EXPECT_TRUE(u.dnsFailed);
    EXPECT_EQ(u.address, kAddressNone);
    EXPECT_FALSE(u.parsed);

    // An invalid dotted address is refused without being a DNS failure.
    EXPECT_FALSE(ParseSourceUrl("http://0.0.0.0/a", u));
    EXPECT_FALSE(u.dnsFailed);
    EXPECT_EQ(Calls(), 1);
}

} // namespace
