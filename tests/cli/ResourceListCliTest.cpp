// The packed console program with a resource list served over HTTPS and a statistics
// server on loopback: mirrors from the list carry part of the download, the list's
// switch and expiry notice take effect, and the statistics events arrive in order.
#include "support/NginxServer.h"
#include "support/PackedProgram.h"
#include "support/ProgramRun.h"
#include "support/RandomBytes.h"
#include "support/StatisticsSink.h"
#include "support/TempDir.h"
#include "support/TestCertificates.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using testsupport::NginxServer;
using testsupport::PackedProgram;
using testsupport::RandomBytes;
using testsupport::ReadFile;
using testsupport::RunningProgram;
using testsupport::StatisticsSink;
using testsupport::TempDir;
using testsupport::TestCertificates;
using testsupport::WriteFile;

namespace {

// The index of each name is shared with contents_ and with the resource ids in WriteList: index 0
// is the shell script, 1 and 2 are the 4 MiB files, and 3 is the 2 MiB file.
const PackedProgram::Names kNames = {"setup.sh", "main.zip", "main.z01", "patch.pak"};

// code keeps -1 unless Run fills it from Wait, so a default RunResult never passes as exit 0 or 1.
struct RunResult {
    int code = -1;
    std::string out;
    std::string err;
};

// Strict mode rejects comments and trailing text. A failed parse is recorded as a test failure
// that shows the errors and the text, and the test goes on with whatever value the reader left.
Json::Value ParseJson(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::CharReaderBuilder::strictMode(&b.settings_);
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    Json::Value v;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << "\n" << text;
    return v;
}

// GET requests for package files with a 2xx answer in an nginx access log.
int PackageRequests(const std::string& log) {
    // The space after "/name" keeps a longer path that begins with the same name from counting. "
    // 20" matches both 200 and 206, so ranged mirror answers count too.
    int n = 0;
    size_t at = 0;
    while ((at = log.find("GET /", at)) != std::string::npos) {
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(at, end - at);
        for (const std::string& name : kNames)
            if (line.find("/" + name + " ") != std::string::npos && line.find(" 20") != std::string::npos)
                ++n;
        // When the last line has no newline, the search jumps to the end of the log so the loop
        // stops. Otherwise it resumes at the newline, which can never start "GET /".
        at = end == std::string::npos ? log.size() : end;
    }
    return n;
}

class ResourceListCliTest : public ::testing::Test {
protected:
    // The whole test is skipped, not failed, when nginx or openssl is missing.
    void SetUp() override {
        if (NginxServer::Program().empty())
            GTEST_SKIP() << "nginx is not installed";
        if (!certs_.Make(dir_.file("certs")))
            GTEST_SKIP() << "openssl is not installed";
        for (const char* d : {"data", "games", "list", "mirror1", "mirror2"})
            std::filesystem::create_directories(dir_.file(d));
        ::mkdir(dir_.file("run").c_str(), 0700);
        std::filesystem::create_directories(packed_.PackageFolder());
        // A fresh seed on each run makes every file differ between runs. The script carries the
        // seed in a trailing comment for the same reason.
        const uint32_t seed = std::random_device{}();
        contents_[0] = "#!/bin/sh\necho installer ran\nexit 0\n# " + std::to_string(seed) + "\n";
        // 4 << 20 is 4 MiB. With the 262144-byte pieces set in Pack, that is 16 pieces per file.
        contents_[1] = RandomBytes(4 << 20, seed + 1);
        contents_[2] = RandomBytes(4 << 20, seed + 2);
        contents_[3] = RandomBytes(2 << 20, seed + 3);
        // The package's own server is slow; the mirrors serve the same files at full pace.
        ASSERT_TRUE(packed_.Serve(kNames, contents_,
                                  "location /slow/ { alias " + packed_.PackageFolder() +
                                      "/; limit_rate 64k; }\n"
                                      "location /denied/ { alias " +
                                      packed_.PackageFolder() +
                                      "/; }\nlocation = /denied/main.zip { return 403; }"));
        // Both mirrors serve the same package folder, so any piece they return must match
        // contents_.
        ASSERT_TRUE(mirror1_.Start(packed_.PackageFolder(), dir_.file("mirror1")));
        ASSERT_TRUE(mirror2_.Start(packed_.PackageFolder(), dir_.file("mirror2")));
        // Whether the program trusts this certificate depends only on whether Pack packed the
        // authority.
        list_.UseTls(certs_.serverCert(), certs_.serverKey());
        ASSERT_TRUE(list_.Start(dir_.file("list"), dir_.file("list-server")));
    }

    std::string ListUrl() const { return "https://127.0.0.1:" + std::to_string(list_.port()) + "/list.xml"; }

    // A list with the switch and, for every package file, one open group naming both
    // mirrors; expired adds an expiry notice.
    void WriteList(const std::string& p2p, bool expired) {
        // p2p is pasted into the XML unescaped, so callers pass only plain words such as "on" or
        // "off".
        std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<project><configs><p2p-switch>" + p2p +
                          "</p2p-switch>";
        // The url in this notice is the one the expiry test expects printed after the message.
        if (expired)
            xml += "<expire-info><expired>true</"
                   "expired><message>\xe8\xaf\xb7\xe4\xb8\x8b\xe8\xbd\xbd\xe6\x96\xb0"
                   "\xe7\x89\x88</message><url>https://new.example/get</url></expire-info>";
        xml += "</configs><resources>";
        // Resource ids run 1 to 4 in kNames order. Each task points at the rate-limited /slow/
        // path, while the cdn entry lists both mirrors by loopback ip:port.
        for (int i = 0; i < 4; ++i)
            xml += "<resource id=\"" + std::to_string(i + 1) + "\" task=\"" +
                   packed_.Url("/slow/" + kNames[i]) +
                   "\"><cdn id=\"1\" name=\"local\" middle-dir=\"/\" file-name=\"" + kNames[i] +
                   "\" open=\"True\"><ip>127.0.0.1:" + std::to_string(mirror1_.port()) +
                   "</ip><ip>127.0.0.1:" + std::to_string(mirror2_.port()) + "</ip></cdn></resource>";
        xml += "</resources></project>\n";
        WriteFile(dir_.file("list/list.xml"), xml);
    }

    // files picks the package server's path, "/slow/" by default or "/denied/". Submission and
    // batch submission both go to the statistics url.
    void Pack(bool packCa, const std::string& statistics, const std::string& files = "/slow/") {
        PackedProgram::Deployment d;
        d.files = files;
        d.resourceList = ListUrl();
        if (packCa)
            d.resourceListCa = certs_.ca();
        d.submit = d.batchSubmit = statistics;
        d.pieceLength = 262144;
        const testsupport::ProgramResult r = packed_.Pack(BRISKLANE_CLI, d);
        ASSERT_EQ(r.exit, 0) << r.err;
    }

    // The env confines data and runtime files to the temp dir and binds listening to loopback. It
    // also turns on debug output, whose err text the tests search. runs_ gives each run its own
    // name, and Wait allows 180000 ms.
    RunResult Run(std::vector<std::string> args) {
        args.insert(args.begin(), {"--save-dir", dir_.file("games")});
        const std::vector<std::string> env = {
            "XDG_DATA_HOME=" + dir_.file("data"), "XDG_RUNTIME_DIR=" + dir_.file("run"),
            "BRISKLANE_LISTEN_ADDRESS=127.0.0.1", "BRISKLANE_DEBUG_OUTPUT=1"};
        auto run = packed_.Start(args, env, dir_.path(), "run" + std::to_string(++runs_));
        return {run->Wait(180000), run->out(), run->err()};
    }

    void ExpectPackageIntact() {
        for (int i = 0; i < 4; ++i) {
            const std::string path = dir_.file("games") + "/Orlanta10117/" + kNames[i];
            ASSERT_TRUE(testsupport::FileExists(path)) << kNames[i];
            EXPECT_TRUE(ReadFile(path) == contents_[i]) << kNames[i] << " differs";
        }
    }

    // packed_ is built from dir_, so dir_ must stay declared first; members are constructed in
    // declaration order.
    TempDir dir_;
    TestCertificates certs_;
    PackedProgram packed_{dir_, BRISKLANE_PACK_TOOL};
    PackedProgram::Names contents_;
    NginxServer mirror1_, mirror2_, list_;
    int runs_ = 0;
};

TEST_F(ResourceListCliTest, MirrorsOfTheListCarryTheDownloadAndItsSwitchTurnsPeerToPeerOff) {
    WriteList("off", false);
    StatisticsSink sink;
    Pack(true, sink.Url("/launchersubmit/eventListSubmit"));
    const RunResult r = Run({"--no-install", "--verify", "yes"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ExpectPackageIntact();
    // Both mirrors served package files, beside the slow server of the package.
    EXPECT_GT(PackageRequests(mirror1_.AccessLog()), 0) << mirror1_.AccessLog();
    EXPECT_GT(PackageRequests(mirror2_.AccessLog()), 0) << mirror2_.AccessLog();
    // The switch's notice appears only in the debug err output.
    EXPECT_NE(r.err.find("禁用P2P功能"), std::string::npos);

    // The statistics events, in order, each with the machine, the session and the next
    // number. Events still queued when the program ends are not sent, so the run's last
    // ones may be missing.
    std::vector<Json::Value> infos;
    std::vector<std::string> codes;
    // Each body holds a JSON array of events, and each event's info is itself a JSON string, hence
    // the second parse.
    for (const std::string& body : sink.Bodies()) {
        for (const Json::Value& e : ParseJson(StatisticsSink::Decode(body))) {
            ASSERT_TRUE(e.isObject()) << body;
            codes.push_back(e["code"].asString());
            infos.push_back(ParseJson(e["info"].asString()));
        }
    }
    ASSERT_GE(codes.size(), 2u);
    EXPECT_EQ(codes[0], "11010000"); // download started
    // The codes must appear as a subsequence of order, and repeats are allowed because the search
    // starts at next inclusive. Codes outside order are ignored. For example, 11010000, 11060000,
    // 11080000 fails: 11080000 is not found from index 2 on, yet it is in order.
    const std::vector<std::string> order = {"11010000", "11080000", "11060000", "11100001", "11100004"};
    size_t next = 0;
    for (const std::string& code : codes) {
        const auto at = std::find(order.begin() + static_cast<long>(next), order.end(), code);
        if (at != order.end())
            next = static_cast<size_t>(at - order.begin());
        else
            EXPECT_EQ(std::find(order.begin(), order.end(), code), order.end()) << code << " out of order";
    }
    // Sequence counts from 0 across all bodies in arrival order, so a gap or a swap between
    // batches fails here.
    for (size_t i = 0; i < infos.size(); ++i) {
        SCOPED_TRACE(codes[i]);
        EXPECT_EQ(infos[i]["Sequence"].asUInt64(), i);
        EXPECT_EQ(infos[i]["MachId"].asString(), infos[0]["MachId"].asString());
        EXPECT_EQ(infos[i]["MachId"].asString().size(), 16u);
        EXPECT_EQ(infos[i]["Sessionid"].asString(), infos[0]["Sessionid"].asString());
        EXPECT_EQ(infos[i]["GameID"].asString(), "39");
    }
}

TEST_F(ResourceListCliTest, ExpiredListStopsTheStartWithItsMessageAndPage) {
    WriteList("on", true);
    // Port 1 on loopback has no listener, so statistics submission fails without delaying the
    // check.
    Pack(true, "http://127.0.0.1:1/none");
    const RunResult r = Run({"--no-install"});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("此下载器已不能使用：请下载新版 https://new.example/get"), std::string::npos)
        << r.out;
    // The start stops before any package file is asked of a mirror, and no main.zip is written.
    EXPECT_EQ(PackageRequests(mirror1_.AccessLog()), 0);
    EXPECT_FALSE(testsupport::FileExists(dir_.file("games") + "/Orlanta10117/" + kNames[1]));
}

TEST_F(ResourceListCliTest, ListBehindAnUntrustedCertificateIsIgnored) {
    // Expired and naming mirrors, but its authority was not packed: as if unreachable.
    WriteList("off", true);
    // If the list were trusted, its expiry notice would stop the start. Exit 0 together with
    // untouched mirrors shows it was dropped whole.
    Pack(false, "http://127.0.0.1:1/none");
    const RunResult r = Run({"--no-install", "--verify", "no"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ExpectPackageIntact();
    EXPECT_EQ(PackageRequests(mirror1_.AccessLog()) + PackageRequests(mirror2_.AccessLog()), 0);
    EXPECT_EQ(r.err.find("禁用P2P功能"), std::string::npos);
    EXPECT_NE(r.err.find("Resource list refused: its certificate did not pass the check"), std::string::npos);
}

TEST_F(ResourceListCliTest, StatisticsServerThatNeverAnswersDoesNotStopTheDownload) {
    WriteList("on", false);
    // Hold keeps requests open unanswered. Receiving at least one body shows statistics were
    // attempted while the download still completed.
    StatisticsSink silent(StatisticsSink::Answer::Hold);
    Pack(true, silent.Url("/launchersubmit/eventListSubmit"));
    const RunResult r = Run({"--no-install", "--verify", "no"});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    ExpectPackageIntact();
    EXPECT_GE(silent.Bodies().size(), 1u);
}

TEST_F(ResourceListCliTest, FileWhoseOnlySourceRefusesIsNamedWithTheAnswerWhileTheTaskWaits) {
    // The list names no mirror for it: its one server answers 403 for good.
    WriteFile(dir_.file("list/list.xml"),
              "<project><configs><p2p-switch>on</p2p-switch></configs></project>");
    // With no resources in the list, main.zip has only the /denied/ source, which always answers
    // 403.
    Pack(true, "http://127.0.0.1:1/none", "/denied/");
    // Without BRISKLANE_DEBUG_OUTPUT, out holds only the normal status lines, which the
    // single-notice check at the end relies on.
    const std::vector<std::string> env = {"XDG_DATA_HOME=" + dir_.file("data"),
                                          "XDG_RUNTIME_DIR=" + dir_.file("run"),
                                          "BRISKLANE_LISTEN_ADDRESS=127.0.0.1"};
    // The run is started directly instead of through Run because the test watches its output while
    // it is still running.
    auto run = packed_.Start({"--save-dir", dir_.file("games"), "--no-install"}, env, dir_.path(), "denied");
    ASSERT_TRUE(run->WaitOutput("没有可用的下载源，仍在等待新的下载源：main.zip (403 Forbidden)", 60000))
        << run->out() << run->err();
    // The other files arrive; the refused one keeps the run waiting.
    for (int i : {0, 2, 3}) {
        const std::string path = dir_.file("games") + "/Orlanta10117/" + kNames[i];
        // Each file gets up to 600 × 100 ms, which is 60 s.
        for (int tries = 0; tries < 600 && !testsupport::FileExists(path); ++tries)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(testsupport::FileExists(path)) << kNames[i];
    }
    EXPECT_FALSE(run->Ended());
    ::kill(run->pid(), SIGINT);
    // 130 is 128 plus SIGINT's number 2.
    EXPECT_EQ(run->Wait(60000), 130) << run->out();
    // Told once, not at every status line.
    const std::string out = run->out();
    // WaitOutput already showed the text is present, so equal first and last positions mean it was
    // printed exactly once.
    EXPECT_EQ(out.find("没有可用的下载源"), out.rfind("没有可用的下载源")) << out;
}

} // namespace
