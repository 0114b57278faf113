#include "core/CoreDumpLimit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

// The process limit as the fake system holds it, with the calls made.
struct FakeSystem {
  ResourceLimit limit{0, 4096};
  int getError = 0;
  int setError = 0;
  int gets = 0;
  std::vector<ResourceLimit> sets;
};
FakeSystem fake;

int FakeGet(ResourceLimit* limit) {
  ++fake.gets;
  if (fake.getError != 0) return fake.getError;
  *limit = fake.limit;
  return 0;
}

int FakeSet(const ResourceLimit& limit) {
  fake.sets.push_back(limit);
  if (fake.setError != 0) return fake.setError;
  fake.limit = limit;
  return 0;
}

class CoreDumpLimitTest : public testing::Test {
 protected:
  CoreDumpLimitTest() { fake = FakeSystem(); }

  LogCapture capture_{0x8000};
  CoreDumpLimit limit_{{FakeGet, FakeSet}};
};

TEST_F(CoreDumpLimitTest, EachModeSetsItsPairFromTheLimitsReadOnce) {
  struct Step {
    int32_t mode;
    std::optional<int32_t> oldMode;
    std::optional<ResourceLimit> set;  // none: nothing set
  };
  const Step steps[] = {
      {2, std::nullopt, std::nullopt},  // applied at start: untouched
      {1, 2, ResourceLimit{4096, 4096}},
      {2, 1, ResourceLimit{0, 4096}},  // back to the limits the process started with
      {0, 2, ResourceLimit{0, 4096}},
      {1, 0, ResourceLimit{4096, 4096}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE("mode " + std::to_string(step.mode));
    fake.sets.clear();
    limit_.Apply(step.mode, step.oldMode);
    if (step.set) {
      ASSERT_EQ(fake.sets.size(), 1u);
      EXPECT_EQ(fake.sets[0], *step.set);
    } else {
      EXPECT_TRUE(fake.sets.empty());
    }
  }
  EXPECT_EQ(fake.gets, 1) << "the starting limits are read once";
  EXPECT_EQ(capture_.Count(), 0u);
}

TEST_F(CoreDumpLimitTest, AnUnknownModeIsReportedAndLeavesTheLimits) {
  limit_.Apply(5, std::nullopt);
  EXPECT_TRUE(fake.sets.empty());
  EXPECT_TRUE(capture_.Contains("assert failed"));
  EXPECT_TRUE(capture_.Contains("wrong mode for 'enable_core_dump' - 5"));
}

TEST_F(CoreDumpLimitTest, FailuresAreLoggedWithTheErrorAndAFailedReadIsTriedAgain) {
  fake.getError = EPERM;
  limit_.Apply(1, 2);
  EXPECT_TRUE(fake.sets.empty());
  EXPECT_TRUE(capture_.Contains("'enable_core_dump' was not applied: failed to getrlimit (1)"));

  fake.getError = 0;
  fake.setError = EINVAL;
  limit_.Apply(1, 2);
  EXPECT_EQ(fake.gets, 2);
  EXPECT_EQ(fake.sets.size(), 1u);
  EXPECT_EQ(fake.limit, (ResourceLimit{0, 4096})) << "a failed set leaves the limit";
  EXPECT_TRUE(capture_.Contains("'enable_core_dump' was not applied: failed to setrlimit (22)"));
}

TEST(CoreDumpLimitProcess, TheProcessLimitFollowsTheModesAndComesBack) {
  ResourceLimit start;
  ASSERT_EQ(GetCoreDumpLimit(&start), 0);
  CoreDumpLimit limit;
  ResourceLimit now;

  limit.Apply(CoreDumpLimit::kNoDumps, std::nullopt);
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now, (ResourceLimit{0, start.hard}));

  limit.Apply(CoreDumpLimit::kFullDumps, CoreDumpLimit::kNoDumps);
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now, (ResourceLimit{start.hard, start.hard}));

  limit.Apply(CoreDumpLimit::kStartLimits, CoreDumpLimit::kFullDumps);
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now, start);
}

}  // namespace
