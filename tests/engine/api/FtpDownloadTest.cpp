// Whole downloads from real FTP servers on loopback through the engine interface: a
// large file over several connections, an FTP mirror beside a web server, logins,
// missing files, servers that stop answering, a stop and a resume, and proxies.
#include "HttpTaskFixture.h"
#include "ProxyCase.h"
#include "TaskClock.h"
#include "engine/net/QProxyInfo.h"
#include "support/FtpServer.h"
#include "support/ProxyServer.h"
#include "support/SanitizedBuild.h"
#include "support/ServerProcess.h"
#include "support/Socks4aServer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <vector>

namespace {

using httptest::EstablishedTo;
using httptest::FileExists;
using httptest::NginxServer;
using httptest::ProxyCase;
using httptest::ReadFile;
using httptest::RunningProxy;
using httptest::TempDir;
using httptest::WriteLargeFile;
using testsupport::FtpServer;
using testsupport::RandomBytes;

constexpr int32_t kPiece = 256 * 1024;

class FtpDownloadTest : public httptest::HttpTaskFixture {
protected:
    // The Pyftpdlib check runs before the base SetUp, so a skip leaves the base fixture unset. It
    // applies to every test here, so the Vsftpd case is skipped too when Pyftpdlib is missing.
    void SetUp() override {
        std::string why;
        if (!FtpServer::Available(FtpServer::Program::Pyftpdlib, &why))
            GTEST_SKIP() << why;
        HttpTaskFixture::SetUp();
    }
    bool StartFtp(FtpServer& server, const std::string& name,
                  FtpServer::Program program = FtpServer::Program::Pyftpdlib, const std::string& user = "",
                  const std::string& password = "") {
        return server.Start(program, dir_.path() + "/www", dir_.path() + "/" + name, user, password);
    }
    static std::string FtpUrl(uint16_t port, const std::string& path = "/game.bin",
                              const std::string& credentials = "") {
        return "ftp://" + credentials + "127.0.0.1:" + std::to_string(port) + path;
    }
};

// ---- a large file ----

struct ProgramCase {
    const char* name;
    FtpServer::Program program;
    // Bytes in the served file.
    uint64_t size;
};

// Names the case in the test list by its program (the list is read at every build).
void PrintTo(const ProgramCase& c, std::ostream* out) {
    *out << c.name;
}

class FtpLargeFileTest : public FtpDownloadTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(FtpLargeFileTest, ComesByteExactOverSeveralConnections) {
    std::string why;
    // Checks the case's own program. The fixture only checked Pyftpdlib.
    if (!FtpServer::Available(GetParam().program, &why))
        GTEST_SKIP() << why;
    const uint64_t size = GetParam().size;
    // Written from a fixed seed, so the served bytes are the same on every run.
    ASSERT_NO_FATAL_FAILURE(WriteLargeFile(Served(), size, 0x9e3779b97f4a7c15ull));
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp", GetParam().program)) << ReadFile(dir_.path() + "/ftp/ftp.log");
    // The URL path is the server's own prefix followed by the file name.
    const EngineTask t = Create(FtpUrl(server.port(), server.PathPrefix() + "/game.bin"));
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 300, s)) << "state " << s.state << " progress " << s.progress << "\n"
                                         << server.Log().substr(0, 4000);
    ExpectNoLeftovers();
    ASSERT_TRUE(FileExists(Target()));
    // The size is checked before the contents, so a short file fails here rather than as a byte
    // mismatch. A result of -1 from FirstDifference means the two files match throughout.
    ASSERT_EQ(std::filesystem::file_size(Target()), size);
    EXPECT_EQ(httptest::FirstDifference(Target(), Served()), -1) << "first byte that differs";
    // Two or more logins show that the download used more than one control connection.
    EXPECT_GE(server.Logins(), 2) << "one connection carried it all";
}

// Pyftpdlib gets a gigabyte plus 4321 bytes, or 256 MiB plus 4321 in a sanitizer build. Vsftpd
// always gets 256 MiB plus 777.
INSTANTIATE_TEST_SUITE_P(
    Servers, FtpLargeFileTest,
    ::testing::Values(ProgramCase{"Pyftpdlib", FtpServer::Program::Pyftpdlib,
                                  testsupport::EndToEndBytes((uint64_t{1} << 30) + 4321,
                                                             (uint64_t{256} << 20) + 4321)},
                      ProgramCase{"Vsftpd", FtpServer::Program::Vsftpd, (uint64_t{256} << 20) + 777}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- beside a web server ----

TEST_F(FtpDownloadTest, WebServerAndFtpMirrorEachCarryAPart) {
    // 48 MiB plus 999 bytes, that is 50332647 bytes.
    Serve(RandomBytes(48 * 1024 * 1024 + 999, 71));
    NginxServer web;
    FtpServer ftp;
    // Throttled to 4m per connection and served under /slow/.
    ASSERT_TRUE(StartServer(web, "nweb", "", Throttled("4m")));
    ASSERT_TRUE(StartFtp(ftp, "ftp"));
    // The two URLs, joined by a newline, are two sources of one torrent task with 256 KiB pieces.
    const EngineTask t = Create(Url(web.port(), "/slow/game.bin") + "\n" + FtpUrl(ftp.port()), kTaskFlagP2SP,
                                WriteTorrent(kPiece));
    // The web server is throttled per connection and the whole download held back, so
    // that neither server can finish the file before the other's first transfers run,
    // however fast the machine.
    ASSERT_EQ(EngineSetTaskSpeedLimit(t, kSpeedLimitDownload, 16384), kEngineOk);
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 180, s)) << "state " << s.state << " progress " << s.progress;
    ExpectFinalFile();
    // The task is stopped so that every request has ended and been logged. The following sleep
    // gives both servers time to write their records.
    ASSERT_EQ(EngineStopTask(t, 0), kEngineOk);
    platform::SleepMs(1000);
    const uint64_t webBytes = httptest::BytesSent(web.AccessLog());
    int transfers = 0;
    const uint64_t ftpBytes = ftp.BytesSent(&transfers);
    // Each server must carry at least a twentieth: 50332647 / 20 = 2516632 bytes.
    EXPECT_GE(webBytes, content_.size() / 20) << "web " << webBytes << ", ftp " << ftpBytes;
    EXPECT_GE(ftpBytes, content_.size() / 20) << "web " << webBytes << ", ftp " << ftpBytes;
    EXPECT_GE(transfers, 1);
    std::printf("web server carried %llu bytes, FTP server %llu in %d transfers\n",
                static_cast<unsigned long long>(webBytes), static_cast<unsigned long long>(ftpBytes),
                transfers);
}

// ---- logins and failures ----

TEST_F(FtpDownloadTest, UserAndPasswordFromTheUrlLogIn) {
    Serve(RandomBytes(3 * 1024 * 1024 + 5, 72));
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp", FtpServer::Program::Pyftpdlib, "reader", "se:cr@t"));
    const EngineTask t = Create(FtpUrl(server.port(), "/game.bin", "reader:se%3Acr%40t@"));
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 60, s)) << "state " << s.state << "\n" << server.Log().substr(0, 4000);
    ExpectFinalFile();
    // Confirms the login was made under the named user, not merely that some login succeeded.
    EXPECT_TRUE(server.LoggedIn("reader")) << server.Log().substr(0, 4000);
}

TEST_F(FtpDownloadTest, MissingFileFailsTheSourceForGood) {
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp"));
    // From here on the engine's time moves only when this clock is advanced.
    enginetest::ManualEngineClock clock;
    const EngineTask t = Create(FtpUrl(server.port(), "/absent.bin"));
    ASSERT_TRUE(enginetest::WaitUntilRunning(t));
    const auto gaveUp = [](const TaskStatus& s) { return s.state == kTaskStateGaveUp; };
    EXPECT_TRUE(enginetest::AdvanceUntil(clock, t, gaveUp, 20000, 3000));
    // The server answered the file request with 550.
    EXPECT_NE(server.Log().find("-> 550 "), std::string::npos) << server.Log();
    // Failed for good: one login, not one per back-off.
    EXPECT_EQ(server.Logins(), 1) << server.Log();
    // A failed task leaves no target file behind.
    EXPECT_FALSE(FileExists(Target()));
}

TEST_F(FtpDownloadTest, ServerThatStopsAnsweringTimesOutAndIsTriedAgainAfterTheBackOff) {
    // 2 MiB plus 17 bytes.
    Serve(RandomBytes(2 * 1024 * 1024 + 17, 73));
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp"));
    // Stopped, the server's system still accepts connections but nothing answers them.
    ASSERT_TRUE(server.Pause(true));
    enginetest::ManualEngineClock clock;
    // A torrent task: a plain one would give up with its only source silent for so long.
    const EngineTask t = Create(FtpUrl(server.port()), kTaskFlagP2SP, WriteTorrent(kPiece));
    ASSERT_TRUE(enginetest::WaitUntilRunning(t));
    // The test waits up to ten real seconds for the engine to open a TCP connection to the control
    // port.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (EstablishedTo(server.port()) == 0 && std::chrono::steady_clock::now() < end)
        platform::SleepMs(10);
    ASSERT_GE(EstablishedTo(server.port()), 1) << "no connection was opened";

    // The greeting never comes: after half a minute the connection is given up.
    TaskStatus s{};
    // The engine clock is advanced until no connection to the server is left, which shows the
    // connection was dropped on timeout.
    EXPECT_TRUE(enginetest::AdvanceUntil(
        clock, t, [&](const TaskStatus&) { return EstablishedTo(server.port()) == 0; }, 40000, 3000));
    // Resumed now, so only the back-off stands between the engine and a new try.
    ASSERT_TRUE(server.Pause(false));
    // While the clock stands still the back-off does not run out: the source is not
    // asked again however long the task ticks.
    platform::SleepMs(1000);
    ASSERT_EQ(EngineGetTaskStatus(t, &s), kEngineOk);
    EXPECT_EQ(s.progress, 0u);
    // No progress and no login after a real second show the source was not retried before the
    // back-off expired.
    EXPECT_EQ(server.Logins(), 0) << server.Log().substr(0, 6000);
    // Past it, the source is tried again and the download completes.
    const auto complete = [](const TaskStatus& st) { return st.state == kTaskStateComplete; };
    EXPECT_TRUE(enginetest::AdvanceUntil(clock, t, complete, 60000, 10000)) << "state " << s.state << "\n"
                                                                            << server.Log().substr(0, 6000);
    ExpectFinalFile();
    // The retried download logs in at least twice.
    EXPECT_GE(server.Logins(), 2) << server.Log().substr(0, 4000);
}

// ---- stop and resume ----

TEST_F(FtpDownloadTest, StopHalfwayAndResumeFetchesNoKeptPieceAgain) {
    // 24 MiB plus 12345 bytes, that is 25178169 bytes.
    Serve(RandomBytes(24 * 1024 * 1024 + 12345, 74));
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp"));
    const std::string url = FtpUrl(server.port());
    const std::string resource = WriteTorrent(kPiece);
    TaskDescriptor d = Describe(url, kTaskFlagP2SP, resource);
    ASSERT_EQ(EngineCreateTask(&d), kEngineOk);
    // Held back, so that the halfway point lasts long enough to be caught.
    ASSERT_EQ(EngineSetTaskSpeedLimit(d.task, kSpeedLimitDownload, 3072), kEngineOk);
    TaskStatus s{};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < end) {
        ASSERT_EQ(EngineGetTaskStatus(d.task, &s), kEngineOk);
        ASSERT_NE(s.state, kTaskStateComplete) << "finished before the halfway point could be caught";
        if (s.progress >= 5000)
            break;
        platform::SleepMs(20);
    }
    ASSERT_GE(s.progress, 5000u) << "state " << s.state;
    ASSERT_LE(s.progress, 8500u);
    ASSERT_EQ(EngineStopTask(d.task, 0), kEngineOk);
    ASSERT_EQ(EngineCleanup(), kEngineOk);
    platform::SleepMs(500);
    const size_t logMark = server.Log().size();

    ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
    TaskDescriptor again = Describe(url, kTaskFlagP2SP, resource);
    ASSERT_EQ(EngineRecoverTask(&again, false), kEngineOk);
    // A negative size is clamped to zero. The read must then fill exactly that many bytes.
    std::vector<unsigned char> bits(static_cast<size_t>(std::max(EngineGetTaskBitfieldSize(again.task), 0)));
    ASSERT_EQ(EngineGetTaskBitfield(again.task, bits.data(), static_cast<int>(bits.size())),
              static_cast<int>(bits.size()));
    int keptPieces = 0;
    for (unsigned char b : bits)
        keptPieces += __builtin_popcount(b);
    // 40% of 25178169 bytes is 10071267, so at least 39 pieces of 256 KiB must be kept.
    EXPECT_GE(static_cast<uint64_t>(keptPieces) * kPiece, content_.size() * 4 / 10)
        << "the recovered task forgot the pieces it had";
    ASSERT_TRUE(WaitComplete(again.task, 120, s)) << "state " << s.state << " progress " << s.progress;
    ExpectFinalFile();

    // Each restart offset the server logged after the mark must begin in a piece that was not
    // kept.
    const std::vector<int64_t> restarts = server.RestartOffsets(logMark);
    EXPECT_FALSE(restarts.empty()) << server.Log().substr(logMark, 4000);
    for (int64_t start : restarts) {
        const int64_t i = start / kPiece;
        ASSERT_LT(static_cast<size_t>(i / 8), bits.size());
        // Bits are read most significant first. Offset 5242880 is piece 20, which is mask 0x08 in
        // byte 2.
        EXPECT_FALSE(bits[static_cast<size_t>(i / 8)] & (0x80 >> (i % 8)))
            << "asked again for kept piece " << i << " at " << start;
    }
}

// ---- through a proxy ----

class FtpProxiedTest : public FtpDownloadTest, public ::testing::WithParamInterface<ProxyCase> {
protected:
    // Puts back the process-wide proxy settings, whatever the test changed, before the base
    // teardown runs.
    void TearDown() override {
        QProxyInfo::SetGlobal(saved_);
        FtpDownloadTest::TearDown();
    }
    // Captured when the fixture is constructed, which happens before the test body runs.
    QProxyInfo saved_ = QProxyInfo::Global();
};

TEST_P(FtpProxiedTest, ControlAndDataConnectionsGoThroughTheProxy) {
    Serve(RandomBytes(2 * 1024 * 1024 + 55, 75));
    FtpServer server;
    ASSERT_TRUE(StartFtp(server, "ftp"));
    // The proxy is given the control port and every passive port the server may offer for data.
    std::vector<uint16_t> ports = {server.port()};
    for (int i = 0; i < FtpServer::kPassivePorts; ++i)
        ports.push_back(static_cast<uint16_t>(server.firstPassivePort() + i));
    const RunningProxy proxy(GetParam(), ports);
    // A missing proxy program skips the case. A proxy that is present but failed to start fails
    // it.
    if (proxy.Missing())
        GTEST_SKIP() << proxy.Why();
    ASSERT_TRUE(proxy.Running()) << proxy.Why();
    proxy.Use();

    const EngineTask t = Create(FtpUrl(server.port()));
    TaskStatus s{};
    ASSERT_TRUE(WaitComplete(t, 120, s)) << "state " << s.state << "\n" << proxy.Log();
    ExpectFinalFile();

    // The proxy's own record names the control port and at least one passive port.
    if (const testsupport::Socks4aServer* own = proxy.Own()) {
        const std::vector<uint16_t> asked = own->Ports();
        EXPECT_NE(std::find(asked.begin(), asked.end(), server.port()), asked.end())
            << "no control connection";
        EXPECT_TRUE(std::any_of(asked.begin(), asked.end(), [&](uint16_t p) {
            return p >= server.firstPassivePort() && p < server.firstPassivePort() + FtpServer::kPassivePorts;
        })) << "no data connection through the proxy";
        return;
    }
    EXPECT_TRUE(proxy.Carried(server.port())) << proxy.Log();
    bool data = false;
    // Any single passive port in the proxy's log is enough to count as a proxied data connection.
    for (int i = 0; i < FtpServer::kPassivePorts; ++i)
        data = data || proxy.Carried(static_cast<uint16_t>(server.firstPassivePort() + i));
    EXPECT_TRUE(data) << "no data connection through the proxy\n" << proxy.Log();
}

// One instance per entry in ProxyCases, each named by ProxyCaseName.
INSTANTIATE_TEST_SUITE_P(Proxies, FtpProxiedTest, httptest::ProxyCases(), httptest::ProxyCaseName);

} // namespace
