#include "fs/Worker.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/LogCapture.h"

namespace {

class TestJob : public Worker::Job {
 public:
  bool Execute() override { return true; }
  bool Complete() override { return true; }
};

std::shared_ptr<JobActivityMonitor> NewMonitor() {
  return std::make_shared<JobActivityMonitor>(300, false);
}

TEST(WorkerJob, AnActivityIsTakenOnlyFromNoneOrTheGenericOne) {
  struct Case {
    int32_t first;
    int32_t second;
    int32_t kept;
    const char* logged;  // null: nothing
  };
  const Case cases[] = {
      {0, 0, 0, nullptr},
      {15, 6, 6, nullptr},
      {6, 15, 6, nullptr},
      {6, 6, 6, nullptr},
      {6, 7, 6, "Attempt to change activity from hashing(6) to read_from_disk(7)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    LogCapture capture;
    const std::shared_ptr<JobActivityMonitor> monitor = NewMonitor();
    TestJob job;
    job.SetActivity(c.first, monitor);
    job.SetActivity(c.second, monitor);
    EXPECT_EQ(job.GetActivity(), c.kept);
    EXPECT_EQ(job.GetActivityMonitor(), c.kept == 0 ? nullptr : monitor);
    if (c.logged == nullptr) {
      EXPECT_EQ(capture.Count(), 0u);
    } else {
      EXPECT_TRUE(capture.Contains(c.logged));
    }
  }
}

TEST(WorkerJob, AGenericJobKeepsItsLivingMonitorAndTakesANewOneWhenItsOwnIsGone) {
  std::shared_ptr<JobActivityMonitor> first = NewMonitor();
  const std::shared_ptr<JobActivityMonitor> second = NewMonitor();
  TestJob keeps;
  keeps.SetActivity(15, first);
  keeps.SetActivity(6, second);
  EXPECT_EQ(keeps.GetActivityMonitor(), first);

  TestJob replaces;
  replaces.SetActivity(15, first);
  first.reset();
  EXPECT_EQ(replaces.GetActivityMonitor(), nullptr) << "a gone monitor is not kept alive";
  replaces.SetActivity(6, second);
  EXPECT_EQ(replaces.GetActivityMonitor(), second);
}

TEST(WorkerJob, TheNameIsTheDemangledClassNameAndStaysTheSame) {
  struct LocalJob : TestJob {};
  LocalJob job;
  const char* name = job.GetName();
  EXPECT_NE(std::string(name).find("LocalJob"), std::string::npos) << name;
  EXPECT_EQ(std::string(name).find("class "), std::string::npos);
  EXPECT_EQ(job.GetName(), name) << "computed once";
  EXPECT_EQ(job.GetCompletionQueueId(), -1);
}

}  // namespace
