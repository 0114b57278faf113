/*
 * Feeds the serializer of a folder's activity report, both through a JobActivityMonitor and by
 * direct Add calls, and compares the JSON that comes out. The Add calls only collect; Build turns
 * what was collected into the report, so a test can add in a scrambled order and still expect one
 * fixed text. Times come from a fake clock, which keeps the stuck texts exact.
 */
#include "fs/jobs-monitor/ApiJobActivityMonitorSerializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

class QueuedJob : public Worker::Job {
 public:
  explicit QueuedJob(const std::shared_ptr<JobActivityMonitor>& monitor) {
    SetActivity(6, monitor);
  }
  bool Execute() override { return true; }
  bool Complete() override { return true; }
};

// What jq reads of the report's JSON text.
std::string Jq(const BencEntity& report, const std::string& filter) {
  TempFolder folder;
  const ToolResult result =
      RunTool({"jq", "-c", filter, folder.Write("report.json", report.ToJson())});
  EXPECT_EQ(result.exitCode, 0) << report.ToJson();
  return result.output;
}

TEST(ApiJobActivityMonitorSerializer, AFolderReportIsEmptyWhenIdleAndCountsPendingJobsByName) {
  ScopedCoreLock coreLock;
  const std::shared_ptr<JobActivityMonitor> monitor =
      std::make_shared<JobActivityMonitor>(300, false);
  EXPECT_EQ(Jq(monitor->GetApiReport(), "."), "{}\n");

  // These jobs are queued but not started, so all three stay in the pending count.
  QueuedJob jobs[] = {QueuedJob(monitor), QueuedJob(monitor), QueuedJob(monitor)};
  for (QueuedJob& job : jobs) job.NotifyQueued();
  EXPECT_EQ(Jq(monitor->GetApiReport(), "."), "{\"pending\":{\"hashing\":3}}\n");
}

TEST(ApiJobActivityMonitorSerializer, KeysComeInByteOrderWhateverOrderTheDataCameIn) {
  FakeMonotonicSeconds clock;
  ApiJobActivityMonitorSerializer serializer;
  // 320 seconds before the fake time, which is where the 320 in the expected stuck text comes
  // from.
  serializer.AddStuckJob(6, clock.Now() - 320, "d");
  serializer.AddPending(8, 2);
  serializer.AddActivity(7, "b");
  serializer.AddActivity(6, "x");
  serializer.AddActivity(6, "x");
  serializer.AddActivity(6, "");
  const BencEntity report = serializer.Build();
  // keys_unsorted shows the keys in the order of the JSON text; jq's keys would sort them itself
  // and hide a wrong order.
  EXPECT_EQ(Jq(report, "keys_unsorted"), "[\"active\",\"pending\",\"stuck\"]\n");
  EXPECT_EQ(Jq(report, ".active | keys_unsorted"), "[\"hashing\",\"read_from_disk\"]\n");
  EXPECT_EQ(Jq(report, ".active.hashing"), "[\"\",\"x\"]\n") << "each text once, sorted";
  EXPECT_EQ(Jq(report, ".stuck.hashing"), "[\"d, works too long (320 secs)\"]\n");
}

TEST(ApiJobActivityMonitorSerializer, TheGenericActivityScriptsStuckAndZeroCountsAreLeftOut) {
  FakeMonotonicSeconds clock;
  ApiJobActivityMonitorSerializer serializer;
  // Activity 0 is not in the activity table, and 15 is the generic one.
  serializer.AddActivity(0, "none");
  serializer.AddActivity(15, "generic");
  serializer.AddStuckJob(5, clock.Now() - 400, "nightly.sh duration: 400");
  serializer.AddStuckJob(15, clock.Now() - 400, "seed.torrent");
  serializer.AddPending(15, 4);
  serializer.AddPending(6, 0);
  EXPECT_EQ(serializer.Build().ToJson(), "{}");

  // Build leaves the serializer usable: an activity added afterwards appears in the next report.
  serializer.AddActivity(5, "nightly.sh duration: 12");
  EXPECT_EQ(serializer.Build().ToJson(),
            "{\"active\":{\"running_script\":[\"nightly.sh duration: 12\"]}}")
      << "a running script is reported, only not as stuck";
}

}  // namespace
