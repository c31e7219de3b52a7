// Reads of a task's stored data from another thread, the torrent's description, and
// the process-wide speed limit shared among running tasks: through the engine
// interface, against nginx on loopback.
#include "engine/api/HttpTaskFixture.h"

#include <thread>

namespace {

using httptest::HttpTaskFixture;
using testsupport::NginxServer;
using testsupport::RandomBytes;
using testsupport::WriteFile;

class TaskReadTest : public HttpTaskFixture {
protected:
    void TearDown() override {
        EngineSetGlobalSpeedLimit(kSpeedLimitDownload, 0);
        HttpTaskFixture::TearDown();
    }
    std::string WriteDescribedTorrent(int32_t pieceLength, const std::string& comment,
                                      const std::string& served = "game.bin") {
        TTorrentWriter writer;
        writer.SetName(served);
        writer.SetPieceLength(pieceLength);
        writer.SetTrackers({kClosedTracker});
        writer.SetComment(comment);
        std::string torrent;
        EXPECT_TRUE(writer.BuildFromFile(dir_.path() + "/www/" + served, torrent));
        const std::string path = dir_.path() + "/save/" + served + ".torrent";
        WriteFile(path, torrent);
        return "file://" + path;
    }
};

TEST_F(TaskReadTest, ReadNearTheEndIsAnsweredBeforeTheDownloadGetsThereAndMatchesTheServedBytes) {
    Serve(RandomBytes(8 * 1024 * 1024 + 777, 61));
    NginxServer server;
    ASSERT_TRUE(StartServer(server, "srv", "", Throttled("128k")));
    const EngineTask t = Create(Url(server.port(), "/slow/game.bin"), kTaskFlagP2SP,
                                WriteDescribedTorrent(65536, "Patch 1.2"));
    ASSERT_NE(t, 0u);

    TorrentInfoRecord info{};
    for (int i = 0; i < 100 && EngineGetTaskTorrentInfo(t, &info) != kEngineOk; ++i)
        platform::SleepMs(50);
    EXPECT_EQ(info.totalSize, content_.size());
    EXPECT_EQ(info.fileCount, 1);
    EXPECT_STREQ(info.text, "game.bin");
    EXPECT_STREQ(info.text + std::strlen("game.bin") + 1, "Patch 1.2");

    // Eight connections at 128 KiB/s need about eight seconds for the whole file; the
    // read's pieces are fetched first, so it is answered while most of it is missing.
    const uint64_t offset = content_.size() - 300000;
    std::string got(200000, '\0');
    const int read = EngineReadTaskData(t, offset, reinterpret_cast<unsigned char*>(got.data()),
                                        static_cast<int>(got.size()), 30000);
    TaskStatus s{};
    ASSERT_EQ(EngineGetTaskStatus(t, &s), kEngineOk);
    ASSERT_EQ(read, static_cast<int>(got.size()));
    EXPECT_TRUE(got == content_.substr(offset, got.size())) << "read bytes differ from the served file";
    EXPECT_LT(s.progress, 10000u) << "the read waited for the whole download";

    const struct {
        uint64_t offset;
        int length;
    } bad[] = {
        {content_.size(), 1}, {content_.size() - 10, 11}, {0, 0}, {0, -5}, {0, kEngineMaxReadLength + 1}};
    for (const auto& b : bad) {
        SCOPED_TRACE(testing::Message() << b.offset << "+" << b.length);
        EXPECT_EQ(
            EngineReadTaskData(t, b.offset, reinterpret_cast<unsigned char*>(got.data()), b.length, 100),
            kEngineBadArgument);
    }
    EXPECT_EQ(EngineReadTaskData(t, 0, nullptr, 10, 100), kEngineBadArgument);
    EngineStopTask(t, 1);
}

TEST_F(TaskReadTest, ReadOfDataThatNeverComesTimesOutAndAStoppedTaskIsNotRead) {
    Serve(RandomBytes(300000, 62));
    const std::string resource = WriteDescribedTorrent(65536, "");
    // Nothing listens there: no byte ever arrives.
    const EngineTask t = Create("http://127.0.0.1:1/game.bin", kTaskFlagP2SP, resource);
    ASSERT_NE(t, 0u);
    TorrentInfoRecord info{};
    for (int i = 0; i < 100 && EngineGetTaskTorrentInfo(t, &info) != kEngineOk; ++i)
        platform::SleepMs(50);
    ASSERT_EQ(info.totalSize, content_.size());
    EXPECT_STREQ(info.text + std::strlen(info.text) + 1, "");
    unsigned char buf[64];
    EXPECT_EQ(EngineReadTaskData(t, 1000, buf, sizeof buf, 300), kEngineTimedOut);
    ASSERT_EQ(EngineStopTask(t, 0), kEngineOk);
    EXPECT_EQ(EngineReadTaskData(t, 1000, buf, sizeof buf, 300), kEngineFailure);
    EngineStopTask(t, 1);
}

// Two tasks under one process-wide limit stay within it together; when the limit is
// lifted the shares are taken back and both run free.
TEST_F(TaskReadTest, GlobalDownloadLimitHoldsTwoTasksTogetherUntilLifted) {
    Serve(RandomBytes(6 * 1024 * 1024, 63));
    WriteFile(dir_.path() + "/www/g1.bin", RandomBytes(6 * 1024 * 1024, 64));
    NginxServer server;
    ASSERT_TRUE(StartServer(server, "srv"));
    constexpr int kLimitKiB = 512;
    ASSERT_EQ(EngineSetGlobalSpeedLimit(kSpeedLimitDownload, kLimitKiB), kEngineOk);
    EXPECT_EQ(EngineSetGlobalSpeedLimit(7, 100), kEngineBadArgument);

    std::vector<EngineTask> tasks;
    for (int i = 0; i < 2; ++i) {
        const std::string name = "g" + std::to_string(i);
        const std::string served = i == 0 ? "game.bin" : name + ".bin";
        TaskDescriptor d = Describe(Url(server.port(), "/" + served), kTaskFlagP2SP,
                                    WriteDescribedTorrent(65536, "", served));
        const std::string target = dir_.path() + "/save/" + name + ".bin";
        const std::string resume = dir_.path() + "/save/" + name + ".resume";
        std::strncpy(d.targetPath, target.c_str(), sizeof d.targetPath - 1);
        std::strncpy(d.resumeInfoPath, resume.c_str(), sizeof d.resumeInfoPath - 1);
        ASSERT_EQ(EngineCreateTask(&d), kEngineOk);
        tasks.push_back(d.task);
    }
    const auto start = std::chrono::steady_clock::now();
    platform::SleepMs(4000);
    uint64_t together = 0;
    for (EngineTask t : tasks) {
        TaskStatus s{};
        ASSERT_EQ(EngineGetTaskStatus(t, &s), kEngineOk);
        together += s.downloadedBytes;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // What a tick may read before the first share is in effect, and a second of slack.
    const double bound = kLimitKiB * 1024.0 * (seconds + 1) + 1024.0 * 1024;
    EXPECT_LE(static_cast<double>(together), bound) << "in " << seconds << " s";
    EXPECT_GT(together, 0u);

    ASSERT_EQ(EngineSetGlobalSpeedLimit(kSpeedLimitDownload, 0), kEngineOk);
    for (EngineTask t : tasks) {
        TaskStatus s{};
        EXPECT_TRUE(WaitComplete(t, 60, s));
        EngineStopTask(t, 1);
    }
}

} // namespace
