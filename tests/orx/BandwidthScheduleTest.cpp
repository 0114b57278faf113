#include "orx/BandwidthSchedule.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

bool UtcTime(time_t when, struct tm* out) {
  return gmtime_r(&when, out) != nullptr;
}

// Monday 2024-01-01 00:00 UTC.
constexpr int64_t kMonday = 1704067200;

// The core as the schedule sees it, with a clock of its own.
class FakeCore : public BandwidthSchedule::Core {
 public:
  int32_t GetUploadLimit() const override { return up; }
  int32_t GetDownloadLimit() const override { return down; }
  void SetUploadLimit(int32_t limit) override { up = limit; }
  void SetDownloadLimit(int32_t limit) override { down = limit; }
  bool IsUploadBlocked() const override { return upBlocked; }
  bool IsDownloadBlocked() const override { return downBlocked; }
  void SetUploadBlocked(bool blocked) override {
    upBlocked = blocked;
    ++blockChanges;
  }
  void SetDownloadBlocked(bool blocked) override {
    downBlocked = blocked;
    ++blockChanges;
  }
  bool IsPausedBySchedule() const override { return paused; }
  void PauseBySchedule() override { paused = true; }
  void ResumeFromSchedule() override { paused = false; }
  int64_t Now() const override { return now; }

  int32_t up = 0;
  int32_t down = 0;
  bool upBlocked = false;
  bool downBlocked = false;
  bool paused = false;
  int blockChanges = 0;
  int64_t now = kMonday;
};

BencEntity Rules(const std::string& json) {
  return BencodedDict::FromJson("{\"r\":" + json + "}");
}

const BencodedList& RulesOf(const BencEntity& holder) {
  return holder.AsDict().Find("r")->AsList();
}

class BandwidthScheduleTest : public ::testing::Test {
 protected:
  // The hour of Monday (0 = 00:00), then a tick.
  void At(int dayOffset, int hour) {
    core_.now = kMonday + dayOffset * 86400 + hour * 3600;
    schedule_.SecondsTick();
  }
  void Parse(const std::string& json, int index) {
    const BencEntity rules = Rules(json);
    bool changed = false;
    schedule_.ParseRules(RulesOf(rules), index, &changed);
    changed_ = changed;
  }

  FakeCore core_;
  BandwidthSchedule schedule_{&core_, UtcTime};
  bool changed_ = false;
};

TEST_F(BandwidthScheduleTest, TheCurrentHourDecidesTheCoreLimitsAndTheUserGlobalsStillCount) {
  schedule_.Load(nullptr);
  Parse(R"([{"day":0,"start":9,"end":17,"down_limit":100,"up_limit":50}])", BandwidthSchedule::kMc);
  EXPECT_TRUE(changed_);
  struct Case {
    int day;
    int hour;
    int32_t down;
    int32_t up;
  };
  // The core keeps 0 for no limit.
  const Case cases[] = {
      {0, 8, 0, 0}, {0, 9, 100, 50}, {0, 16, 100, 50}, {0, 17, 0, 0}, {1, 10, 0, 0}};
  for (const Case& test : cases) {
    At(test.day, test.hour);
    EXPECT_EQ(core_.down, test.down) << test.day << " " << test.hour;
    EXPECT_EQ(core_.up, test.up) << test.day << " " << test.hour;
  }
  // "user" disabled with a global download limit of 200 beats a slot of 500;
  // once "user" is enabled only its slots count.
  Parse(R"([{"day":0,"start":0,"end":24,"down_limit":500,"up_limit":-1}])", BandwidthSchedule::kMc);
  schedule_.SetDownloadLimit(200, BandwidthSchedule::kUser);
  At(0, 12);
  EXPECT_EQ(core_.down, 200);
  Parse(R"([{"day":0,"start":0,"end":1,"down_limit":-1,"up_limit":-1}])", BandwidthSchedule::kUser);
  At(0, 13);
  EXPECT_EQ(core_.down, 500);
}

TEST_F(BandwidthScheduleTest, BlockingAndPausingFollowZeroLimits) {
  schedule_.Load(nullptr);
  Parse(R"([{"day":0,"start":9,"end":10,"down_limit":0,"up_limit":0},
            {"day":0,"start":11,"end":12,"down_limit":-1,"up_limit":0}])",
        BandwidthSchedule::kMc);
  At(0, 9);
  EXPECT_TRUE(core_.paused);
  EXPECT_TRUE(core_.upBlocked);
  EXPECT_TRUE(core_.downBlocked);
  At(0, 10);
  EXPECT_FALSE(core_.paused);
  EXPECT_FALSE(core_.upBlocked);
  EXPECT_FALSE(core_.downBlocked);
  // Uploads alone: blocked, downloads go on, no pause.
  At(0, 11);
  EXPECT_TRUE(core_.upBlocked);
  EXPECT_FALSE(core_.downBlocked);
  EXPECT_FALSE(core_.paused);
  // A limit of 0 set directly changes nothing.
  const int changes = core_.blockChanges;
  schedule_.SetUploadLimit(0, BandwidthSchedule::kUser);
  EXPECT_EQ(schedule_.GetUploadLimit(BandwidthSchedule::kUser), -1);
  EXPECT_EQ(core_.blockChanges, changes);
  // Clearing the schedule lifts everything.
  schedule_.ClearSchedule(BandwidthSchedule::kMc);
  EXPECT_FALSE(core_.upBlocked);
  EXPECT_FALSE(schedule_.IsEnabled(BandwidthSchedule::kMc));
}

TEST_F(BandwidthScheduleTest, RulesOutsideTheWeekAndBackwardsRulesAreSkipped) {
  schedule_.Load(nullptr);
  Parse(R"([{"day":7,"start":0,"end":1,"down_limit":5,"up_limit":5},
            {"day":-1,"start":0,"end":1,"down_limit":5,"up_limit":5},
            {"day":0,"start":20,"end":25,"down_limit":5,"up_limit":5},
            {"day":0,"start":-1,"end":2,"down_limit":5,"up_limit":5},
            {"day":0,"start":5,"end":5,"down_limit":5,"up_limit":5},
            {"day":0,"start":6,"end":4,"down_limit":5,"up_limit":5}])",
        BandwidthSchedule::kMc);
  EXPECT_FALSE(changed_);
  for (int day = 0; day < 7; ++day) {
    for (int hour = 0; hour < 24; ++hour) {
      EXPECT_EQ(schedule_.GetSlot(BandwidthSchedule::kMc, day, hour),
                BandwidthSchedule::HourLimits{});
    }
  }
}

// The agent's first seconds tick can come before its state is read: the
// configuration's limits, already in the core, must outlive both.
TEST_F(BandwidthScheduleTest, ATickBeforeTheLoadKeepsTheConfiguredLimits) {
  core_.down = 300;
  core_.up = 20;
  At(0, 10);
  EXPECT_EQ(core_.down, 300);
  schedule_.Load(nullptr);
  At(0, 11);
  EXPECT_EQ(core_.down, 300);
  EXPECT_EQ(core_.up, 20);
  EXPECT_FALSE(core_.paused);
}

TEST_F(BandwidthScheduleTest, SavedHourlyRulesLoadBackAndSerializeAsOneRun) {
  Parse(R"([{"day":0,"start":9,"end":17,"down_limit":100,"up_limit":50}])", BandwidthSchedule::kMc);
  BencStreamWriter writer;
  schedule_.Save(writer);
  ByteVector bytes = writer.TakeBuffer();
  const BencEntity saved =
      BencEntity::Parse(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  ASSERT_TRUE(saved.IsDict());
  const BencEntity* rules = saved.AsDict().FindPath("mc.rules");
  ASSERT_NE(rules, nullptr);
  EXPECT_EQ(rules->GetVectorUnchecked().size(), 8u);
  EXPECT_EQ(saved.AsDict().FindPath("mc.enabled")->GetInt(0), 1);

  FakeCore other;
  BandwidthSchedule loaded(&other, UtcTime);
  loaded.Load(&saved);
  for (int hour = 0; hour < 24; ++hour) {
    EXPECT_EQ(loaded.GetSlot(BandwidthSchedule::kMc, 0, hour),
              schedule_.GetSlot(BandwidthSchedule::kMc, 0, hour));
  }
  BencEntity list(BENC_LIST);
  loaded.SerializeRules(BandwidthSchedule::kMc, list.AsList());
  EXPECT_EQ(list.ToJson(), R"([{"day":0,"down_limit":100,"end":17,"start":9,"up_limit":50}])");
}

}  // namespace
