// A finished torrent task keeps seeding for its seed hours, then ends; told on the
// test's clock.
#include "engine/api/HttpTaskFixture.h"
#include "engine/api/TaskClock.h"

#include "engine/core/EngineSettings.h"

#include <filesystem>

namespace {

using enginetest::ManualEngineClock;
using testsupport::WriteFile;

class BTSeedingTest : public httptest::HttpTaskFixture {
protected:
    void SetUp() override {
        ASSERT_EQ(EngineInitialize(nullptr), kEngineOk);
        std::filesystem::create_directories(dir_.path() + "/www");
        std::filesystem::create_directories(dir_.path() + "/save");
        EngineSettings::SetP2PEnabled(true);
    }
};

TEST_F(BTSeedingTest, SeedsForItsHoursThenEnds) {
    ManualEngineClock clock;
    Serve(testsupport::RandomBytes(2 * 1024 * 1024 + 5, 96));
    const std::string resource = WriteTorrent(262144);
    WriteFile(Target(), content_);
    ASSERT_EQ(EngineSetListenPort(testsupport::FreeLoopbackPort()), kEngineOk);
    const EngineTask t = Create("", kTaskFlagP2SP, resource);
    TWorkThread* task = dynamic_cast<TWorkThread*>(QTaskRegistry::Find(t));
    ASSERT_NE(task, nullptr);
    task->Settings().seedHours = 2;
    ASSERT_TRUE(enginetest::WaitUntilRunning(t));
    ASSERT_TRUE(enginetest::AdvanceUntil(
        clock, t, [](const TaskStatus& s) { return s.state == kTaskStateComplete; }, 20000, 2000));

    // An hour and more on the clock: still seeding.
    for (int i = 0; i < 7; ++i) {
        clock.Advance(600000);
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

} // namespace
