// A finished torrent task keeps seeding for its seed hours, then ends; told on the
// test's clock.
#include "engine/api/HttpTaskFixture.h"
#include "engine/api/TaskClock.h"

#include "engine/core/EngineSettings.h"
#include "support/ScriptedServer.h"

#include <filesystem>

namespace {

using enginetest::ManualEngineClock;
using testsupport::WriteFile;

// Each test starts its own engine with peer-to-peer on, and makes the www and save folders before
// any torrent or task exists.
class BTSeedingTest : public httptest::HttpTaskFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        std::filesystem::create_directories(dir_.path() + "/www");
        std::filesystem::create_directories(dir_.path() + "/save");
        EngineSettings::SetP2PEnabled(true);
    }
};

// seedHours = 2 is 120 minutes of the manual clock. Seven 10-minute steps reach 70 minutes, where
// the task must still run. Six more reach 130 minutes, past the limit. The last loop then adds up
// to 200 × 250 ms = 50 s while waiting for the task to stop.
TEST_F(BTSeedingTest, SeedsForItsHoursThenEnds) {
    ManualEngineClock clock;
    Serve(testsupport::RandomBytes(2 * 1024 * 1024 + 5, 96));
    const std::string resource = WriteTorrent(262144);
    // The whole file is already at the target, so the task has nothing to download and seeds from
    // the start.
    WriteFile(Target(), content_);
    ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
    const EngineTask t = Create("", kTaskFlagP2SP, resource);
    // The cast reaches the task object behind the handle, so its settings and running state can be
    // used directly; the assertion stops the test before a null pointer is used.
    TWorkThread* task = dynamic_cast<TWorkThread*>(QTaskRegistry::Find(t));
    ASSERT_NE(task, nullptr);
    task->Settings().seedHours = 2;
    ASSERT_TRUE(enginetest::WaitUntilRunning(t));
    // Waits until the status reports complete, advancing the manual clock as it goes.
    ASSERT_TRUE(enginetest::AdvanceUntil(
        clock, t, [](const TaskStatus& s) { return s.state == kTaskStateComplete; }, 20000, 2000));

    // An hour and more on the clock: still seeding.
    for (int i = 0; i < 7; ++i) {
        clock.Advance(600000);
        // The short real sleep after each jump gives the task's own thread time to see the new
        // time before the next jump.
        platform::SleepMs(30);
    }
    EXPECT_TRUE(task->IsRunning()) << "stopped seeding after 70 minutes of 2 hours";
    // Past two hours: the task ends by itself.
    for (int i = 0; i < 6; ++i) {
        clock.Advance(600000);
        platform::SleepMs(30);
    }
    bool ended = false;
    for (int i = 0; i < 200 && !ended; ++i) {
        clock.Advance(250);
        platform::SleepMs(10);
        ended = !task->IsRunning();
    }
    EXPECT_TRUE(ended) << "still seeding after its hours";
    ExpectFinalFile();
}

// The end of a run is told to the trackers that heard "started".
TEST_F(BTSeedingTest, StoppingTellsTheTrackerStopped) {
    // A bencoded tracker reply with an interval of 1800 and an empty compact peer list, so the
    // announce succeeds but names no peers.
    const std::string answer = "d8:intervali1800e5:peers0:e";
    // The server closes after its scripted reply, so the stop announce has to come on a second
    // connection, which Connections() counts.
    testsupport::ScriptedServer tracker(
        {{1, "HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(answer.size()) + "\r\n\r\n" + answer}},
        testsupport::ScriptedServer::After::Close);
    Serve(testsupport::RandomBytes(1024 * 1024, 98));
    const std::string resource =
        WriteTorrent(262144, "http://127.0.0.1:" + std::to_string(tracker.port()) + "/announce");
    WriteFile(Target(), content_);
    ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
    const EngineTask t = Create("", kTaskFlagP2SP, resource);
    // Polls for up to 200 × 25 ms = 5 s until the first connection holds a whole request head,
    // ended by a blank line.
    for (int i = 0; i < 200 && tracker.Received(0).find("\r\n\r\n") == std::string::npos; ++i)
        platform::SleepMs(25);
    EXPECT_NE(tracker.Received(0).find("&event=started&"), std::string::npos) << tracker.Received(0);
    ASSERT_EQ(EngineStopTask(t, 0), kEngineOk);
    // Allows up to 100 × 25 ms = 2.5 s for the second connection.
    for (int i = 0; i < 100 && tracker.Connections() < 2; ++i)
        platform::SleepMs(25);
    ASSERT_GE(tracker.Connections(), 2u);
    EXPECT_NE(tracker.Received(1).find("&event=stopped&"), std::string::npos) << tracker.Received(1);
}

} // namespace
