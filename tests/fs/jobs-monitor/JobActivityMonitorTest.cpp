#include "fs/jobs-monitor/JobActivityMonitor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "support/LogCapture.h"

namespace {

class DescribedJob : public Worker::Job {
 public:
  DescribedJob(int32_t activity, std::string description) : description_(std::move(description)) {
    SetActivity(activity, std::weak_ptr<JobActivityMonitor>());
  }
  bool Execute() override { return true; }
  bool Complete() override { return true; }
  std::string GetDescription() const override { return description_; }

 private:
  std::string description_;
};

TEST(JobActivityMonitor, TakesItsTimeOutAndSwitchFromTheSettingsAndKeepsTheSmallerThreshold) {
  RunContext context;
  const std::shared_ptr<JobActivityMonitor> defaults =
      JobActivityMonitor::Create(*context.settings);
  EXPECT_EQ(defaults->GetStuckTimeout(), 300);
  EXPECT_EQ(defaults->GetLongRunningThreshold(), 5);
  EXPECT_FALSE(defaults->IsMonitoringForced());

  ASSERT_TRUE(context.settings->SetValueFromText(TransferSettings::kDetectStuckJobsTimeout, "3"));
  ASSERT_TRUE(
      context.settings->SetValueFromText(TransferSettings::kForceMonitoringActiveJobs, "true"));
  const std::shared_ptr<JobActivityMonitor> monitor = JobActivityMonitor::Create(*context.settings);
  EXPECT_EQ(monitor->GetStuckTimeout(), 3);
  EXPECT_EQ(monitor->GetLongRunningThreshold(), 3);
  EXPECT_TRUE(monitor->IsMonitoringForced());

  monitor->SetStuckTimeout(600);
  EXPECT_EQ(monitor->GetStuckTimeout(), 600);
  EXPECT_EQ(monitor->GetLongRunningThreshold(), 5);
}

class JobActivityMonitorStuckTest : public testing::Test {
 protected:
  ScopedCoreLock coreLock_;
  LogCapture capture_{2};
  JobActivityMonitor monitor_{300, false};
};

TEST_F(JobActivityMonitorStuckTest, MarkingAndUnmarkingSetTheChangedFlagOnceAndLogTheJob) {
  DescribedJob hashing(6, "/data/big.iso offset: 4096");
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged());

  monitor_.MarkStuck(&hashing, 100);
  monitor_.MarkStuck(&hashing, 200);
  EXPECT_EQ(capture_.Count(), 1u) << "a job already marked stays as it was";
  const std::string line = capture_.Lines().at(0);
  EXPECT_EQ(line.rfind("ActivityMonitor: Job stuck: p=", 0), 0u) << line;
  EXPECT_NE(line.find(", info=" + std::string(hashing.GetName()) + "(/data/big.iso offset: 4096)"),
            std::string::npos)
      << line;
  EXPECT_TRUE(monitor_.TakeStuckJobsChanged());
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged()) << "reading clears the flag";
  EXPECT_EQ(monitor_.GetStuckJobs(),
            std::vector<std::string>{"Hashing file: /data/big.iso offset: 4096"});

  capture_.Clear();
  monitor_.UnmarkStuck(&hashing);
  EXPECT_TRUE(monitor_.TakeStuckJobsChanged());
  EXPECT_TRUE(monitor_.GetStuckJobs().empty());
  ASSERT_EQ(capture_.Count(), 1u);
  EXPECT_EQ(capture_.Lines()[0].rfind("ActivityMonitor: Job is no longer stuck: p=", 0), 0u);

  monitor_.UnmarkStuck(&hashing);
  EXPECT_FALSE(monitor_.TakeStuckJobsChanged()) << "unmarking an unknown job changes nothing";
}

TEST_F(JobActivityMonitorStuckTest, TheListHoldsEveryStuckJobOfAKnownActivity) {
  DescribedJob script(JobActivityInfo::kRunningScript, "nightly duration: 400");
  DescribedJob generic(JobActivityInfo::kDetectStuck, "seed.torrent");
  DescribedJob unknown(0, "no activity");
  monitor_.MarkStuck(&script, 1);
  monitor_.MarkStuck(&generic, 2);
  monitor_.MarkStuck(&unknown, 3);
  std::vector<std::string> texts = monitor_.GetStuckJobs();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"Processing torrent file: seed.torrent",
                                             "Running script: nightly duration: 400"}));
}

}  // namespace
