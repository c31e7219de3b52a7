#include "engine/task/TRateShare.h"

#include "engine/core/EngineSettings.h"
#include "engine/task/TActiveTorrents.h"
#include "engine/task/TBaseWork.h"

#include <gtest/gtest.h>

namespace {

struct IdleTask : TBaseWork {
    void Run() override {}
    void Refresh() override {}
};

class RateShareTest : public ::testing::Test {
protected:
    void SetUp() override {
        TActiveTorrents::Clear();
        InfoHash a{}, b{};
        a[0] = 1;
        b[0] = 2;
        ASSERT_TRUE(TActiveTorrents::Register(&busy_, a));
        ASSERT_TRUE(TActiveTorrents::Register(&idle_, b));
    }
    void TearDown() override {
        EngineSettings::SetGlobalLimits(0, 0);
        TActiveTorrents::Clear();
    }
    IdleTask busy_, idle_;
    // The sharing runs at most once a period, process-wide: every call here is a fresh one.
    uint64_t now_ = 1'000'000'000;
    void Share() {
        now_ += TRateShare::kPeriodMs;
        TRateShare::ShareAmongTasks(now_);
    }
};

TEST_F(RateShareTest, LimitIsSplitByWhatEachTaskMovedAndTakenBackWhenLifted) {
    EngineSettings::SetGlobalLimits(400, 0);
    busy_.RateShare().Count(300 * 1024, 5000);
    idle_.RateShare().Count(1024, 0);
    Share();
    TTransferRates::Share busy, idle;
    ASSERT_TRUE(busy_.RateShare().TakePending(busy));
    ASSERT_TRUE(idle_.RateShare().TakePending(idle));
    EXPECT_GT(busy.receive, 4 * idle.receive);
    EXPECT_GE(idle.receive, static_cast<int64_t>(TTransferRates::kFloor));
    // The shares together stay near the limit: what is left over goes to tasks that use theirs.
    EXPECT_LE(busy.receive + idle.receive, 400 * 1024 + 64);
    EXPECT_GE(busy.receive + idle.receive, 400 * 1024 - 3072);
    EXPECT_EQ(busy.send, 0) << "no upload limit: no upload share";

    // Not again within the period, and nothing new pending.
    TRateShare::ShareAmongTasks(now_ + 10);
    EXPECT_FALSE(busy_.RateShare().TakePending(busy));

    EngineSettings::SetGlobalLimits(0, 0);
    Share();
    ASSERT_TRUE(busy_.RateShare().TakePending(busy));
    EXPECT_EQ(busy.receive, 0);
    EXPECT_EQ(busy.send, 0);
    Share(); // shares already taken back: nothing to hand out again
    EXPECT_FALSE(idle_.RateShare().TakePending(idle) && idle.receive != 0);
}

TEST_F(RateShareTest, OutOfRangeLimitsMeanNone) {
    EngineSettings::SetGlobalLimits(-5, EngineSettings::kMaxGlobalLimitKiB + 1);
    EXPECT_EQ(EngineSettings::GlobalDownloadLimit(), 0);
    EXPECT_EQ(EngineSettings::GlobalUploadLimit(), 0);
    EngineSettings::SetGlobalLimits(EngineSettings::kMaxGlobalLimitKiB, 1);
    EXPECT_EQ(EngineSettings::GlobalDownloadLimit(), EngineSettings::kMaxGlobalLimitKiB);
    EXPECT_EQ(EngineSettings::GlobalUploadLimit(), 1);
}

} // namespace
