#include "engine/net/QProxyEnvironment.h"
#include "engine/net/QHostResolver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <map>
#include <string>

namespace {

using Vars = std::map<std::string, std::string>;

TEST(QProxyEnvironment, PicksAndParsesTheProxyVariable) {
    struct Case {
        Vars vars;
        const char* variable;
        uint32_t kind;
        const char* host;
        uint16_t port;
        bool remoteNames;
        const char* user;
        const char* password;
    };
    const Case cases[] = {
        {{}, "", QProxyInfo::kNone, "", 0, false, "", ""},
        {{{"http_proxy", "http://proxy.example:3128"}},
         "http_proxy",
         QProxyInfo::kHttp,
         "proxy.example",
         3128,
         false,
         "",
         ""},
        {{{"HTTP_PROXY", "proxy.example:8080"}},
         "HTTP_PROXY",
         QProxyInfo::kHttp,
         "proxy.example",
         8080,
         false,
         "",
         ""},
        {{{"http_proxy", "http://proxy.example/"}},
         "http_proxy",
         QProxyInfo::kHttp,
         "proxy.example",
         80,
         false,
         "",
         ""},
        {{{"http_proxy", "HTTP://Proxy.Example:3128"}},
         "http_proxy",
         QProxyInfo::kHttp,
         "Proxy.Example",
         3128,
         false,
         "",
         ""},
        {{{"all_proxy", "socks5h://u:p%40ss@proxy.example:1080"}, {"http_proxy", "http://other.example:1"}},
         "all_proxy",
         QProxyInfo::kSocks5,
         "proxy.example",
         1080,
         true,
         "u",
         "p@ss"},
        {{{"ALL_PROXY", "socks5://10.0.0.9"}},
         "ALL_PROXY",
         QProxyInfo::kSocks5,
         "10.0.0.9",
         1080,
         false,
         "",
         ""},
        {{{"ALL_PROXY", "socks4a://proxy.example"}},
         "ALL_PROXY",
         QProxyInfo::kSocks4a,
         "proxy.example",
         1080,
         true,
         "",
         ""},
        {{{"https_proxy", "socks4://10.0.0.1:1081"}, {"http_proxy", "http://other.example:1"}},
         "https_proxy",
         QProxyInfo::kSocks4,
         "10.0.0.1",
         1081,
         false,
         "",
         ""},
        {{{"http_proxy", "http://lower.example:1"}, {"HTTP_PROXY", "http://upper.example:2"}},
         "http_proxy",
         QProxyInfo::kHttp,
         "lower.example",
         1,
         false,
         "",
         ""},
        {{{"all_proxy", "   "}, {"HTTPS_PROXY", "http://alice@proxy.example:3128"}},
         "HTTPS_PROXY",
         QProxyInfo::kHttp,
         "proxy.example",
         3128,
         false,
         "alice",
         ""},
    };
    for (const Case& c : cases) {
        const QProxyEnvironment env = QProxyEnvironment::Parse(c.vars);
        const std::string label = c.vars.empty() ? "(none)" : c.vars.begin()->second;
        EXPECT_EQ(env.error, "") << label;
        EXPECT_EQ(env.variable, c.variable) << label;
        EXPECT_EQ(env.proxy.kind, c.kind) << label;
        EXPECT_EQ(env.host, c.host) << label;
        EXPECT_EQ(env.proxy.port, c.port) << label;
        EXPECT_EQ(env.proxy.remoteNames, c.remoteNames) << label;
        EXPECT_EQ(env.proxy.user, c.user) << label;
        EXPECT_EQ(env.proxy.password, c.password) << label;
        EXPECT_EQ(env.proxy.address, 0u) << label << ": nothing is resolved while parsing";
    }
}

TEST(QProxyEnvironment, UnusableSettingsGiveNoProxyAndAReason) {
    const Vars cases[] = {
        {{"all_proxy", "https://proxy.example:443"}, {"http_proxy", "http://fallback.example:3128"}},
        {{"all_proxy", "ftp://proxy.example"}},
        {{"http_proxy", "http://[::1]:3128"}},
        {{"http_proxy", "http://proxy.example:99999"}},
        {{"http_proxy", "http://proxy.example:0"}},
        {{"http_proxy", "http://proxy.example:"}},
        {{"http_proxy", "http://:3128"}},
        {{"http_proxy", "http://pro xy.example:3128"}},
        {{"http_proxy", "http://proxy\r\n.example:3128"}},
        {{"http_proxy", "socks5://" + std::string(256, 'u') + ":p@proxy.example"}},
        {{"http_proxy", "socks5://u:p%0a@proxy.example"}},
    };
    for (const Vars& vars : cases) {
        const QProxyEnvironment env = QProxyEnvironment::Parse(vars);
        const std::string label = vars.begin()->second.substr(0, 60);
        EXPECT_NE(env.error, "") << label;
        EXPECT_EQ(env.proxy.kind, QProxyInfo::kNone) << label;
        EXPECT_FALSE(env.variable.empty()) << label;
    }
}

TEST(QProxyEnvironment, NoProxyAndLoopbackAreReachedDirectly) {
    struct Case {
        const char* noProxy; // nullptr: not set
        const char* host;
        const char* address; // nullptr: unknown
        bool bypassed;
    };
    const Case cases[] = {
        {nullptr, "files.example", "203.0.113.5", false},
        {nullptr, "", "127.0.0.1", true},
        {nullptr, "", "127.1.2.3", true},
        {nullptr, "localhost", nullptr, true},
        {nullptr, "LOCALHOST.", nullptr, true},
        {"example.com", "example.com", nullptr, true},
        {"example.com", "www.Example.com", nullptr, true},
        {"example.com", "badexample.com", nullptr, false},
        {"example.com", "example.com.evil.example", nullptr, false},
        {".example.com", "example.com", nullptr, true},
        {".example.com", "a.b.example.com", nullptr, true},
        {"*.example.com", "a.example.com", nullptr, true},
        {"*", "anything.example", "198.51.100.1", true},
        {"10.0.0.0/8", "", "10.2.3.4", true},
        {"10.0.0.0/8", "", "11.0.0.1", false},
        {"10.0.0.0/8", "10.9.9.9", nullptr, true},
        {"192.168.1.5", "", "192.168.1.5", true},
        {"192.168.1.5", "", "192.168.1.6", false},
        {"Files.Example:8080", "files.example", nullptr, true},
        {"a.example, b.example\tc.example", "c.example", nullptr, true},
        {"a.example,,b.example", "b.example", nullptr, true},
        {"[::1],::1,.", "files.example", nullptr, false},
    };
    for (const Case& c : cases) {
        Vars vars = {{"http_proxy", "http://proxy.example:3128"}};
        if (c.noProxy)
            vars["no_proxy"] = c.noProxy;
        const QProxyEnvironment env = QProxyEnvironment::Parse(vars);
        const uint32_t address = c.address ? inet_addr(c.address) : 0;
        EXPECT_EQ(env.proxy.Bypasses(c.host, address), c.bypassed)
            << (c.noProxy ? c.noProxy : "(unset)") << " / " << c.host << " / "
            << (c.address ? c.address : "");
    }

    // The upper-case list counts when the lower-case one is absent, and not otherwise.
    const QProxyEnvironment upper =
        QProxyEnvironment::Parse({{"http_proxy", "http://p.example:1"}, {"NO_PROXY", "files.example"}});
    EXPECT_TRUE(upper.proxy.Bypasses("files.example", 0));
    const QProxyEnvironment both = QProxyEnvironment::Parse(
        {{"http_proxy", "http://p.example:1"}, {"no_proxy", "a.example"}, {"NO_PROXY", "files.example"}});
    EXPECT_FALSE(both.proxy.Bypasses("files.example", 0));
}

TEST(QProxyEnvironment, ApplyInstallsAResolvedProxyOrNone) {
    const QProxyInfo saved = QProxyInfo::Global();
    ASSERT_TRUE(ApplyProxyEnvironment(QProxyEnvironment::Parse(
        {{"all_proxy", "socks5h://bob:pw@127.0.0.1:1081"}, {"no_proxy", "lan.example"}})));
    const QProxyInfo installed = QProxyInfo::Global();
    EXPECT_TRUE(installed.IsConfigured());
    EXPECT_EQ(installed.kind, QProxyInfo::kSocks5);
    EXPECT_EQ(installed.address, inet_addr("127.0.0.1"));
    EXPECT_EQ(installed.port, 1081);
    EXPECT_TRUE(installed.SendsNames());
    EXPECT_EQ(installed.user, "bob");
    EXPECT_TRUE(installed.Bypasses("pc.lan.example", 0));
    EXPECT_FALSE(installed.Bypasses("files.example", 0));

    // A proxy whose own name does not resolve is dropped rather than half-configured.
    QHostResolver::Reset();
    const auto sink = QHostResolver::SetReportSink([](const char*, const std::string&) {});
    const uint32_t limit = QHostResolver::SetTimeLimit(100);
    const HostResolver resolver =
        SetHostResolver([](const std::string&, std::vector<HostAddress>&) { return 11001; });
    EXPECT_FALSE(
        ApplyProxyEnvironment(QProxyEnvironment::Parse({{"http_proxy", "http://nowhere.example:3128"}})));
    EXPECT_EQ(QProxyInfo::Global().kind, QProxyInfo::kNone);
    EXPECT_FALSE(ApplyProxyEnvironment(QProxyEnvironment::Parse({{"http_proxy", "https://proxy.example"}})));
    EXPECT_FALSE(QProxyInfo::Global().IsConfigured());

    SetHostResolver(resolver);
    QHostResolver::SetTimeLimit(limit);
    QHostResolver::SetReportSink(sink);
    QHostResolver::Reset();
    QProxyInfo::SetGlobal(saved);
}

} // namespace
