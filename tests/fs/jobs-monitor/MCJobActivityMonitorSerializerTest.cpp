/*
 * Checks the console report, a list with one line for each activity that holds its name, a text
 * (info) and its queue (q). The serializer is filled by one or more monitors through Serialize or
 * directly by Add calls, and Build then writes out all lines, including those with no data. Most
 * tests pick out a single line with jq.
 */
#include "fs/jobs-monitor/MCJobActivityMonitorSerializer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

// A hashing job whose description becomes the info text of the hashing line.
class HashingJob : public Worker::Job {
 public:
  HashingJob(const std::shared_ptr<JobActivityMonitor>& monitor, std::string description)
      : description_(std::move(description)) {
    SetActivity(6, monitor);
  }
  bool Execute() override { return true; }
  bool Complete() override { return true; }
  std::string GetDescription() const override { return description_; }

 private:
  std::string description_;
};

std::string JqOf(const BencEntity& report, const std::string& filter) {
  TempFolder folder;
  const ToolResult result =
      RunTool({"jq", "-c", filter, folder.Write("report.json", report.ToJson())});
  EXPECT_EQ(result.exitCode, 0) << report.ToJson();
  return result.output;
}

// The hashing line of a console report.
std::string HashingLine(const BencEntity& report) {
  // Picks the line by its name, so the tests do not depend on its place in the list.
  return JqOf(report, ".[] | select(.name == \"Hashing file\")");
}

class MCJobActivityMonitorSerializerTest : public testing::Test {
 protected:
  ScopedCoreLock coreLock_;
  FakeMonotonicSeconds clock_;
  std::shared_ptr<JobActivityMonitor> monitor_ = std::make_shared<JobActivityMonitor>(300, false);
  MCJobActivityMonitorSerializer serializer_;
};

TEST_F(MCJobActivityMonitorSerializerTest, AnIdleMonitorGivesALineForEachActivityButTheGenericOne) {
  monitor_->Serialize(serializer_);
  // IsEmpty tells whether anything was added, not whether Build gives lines: the 14 below are
  // there all the same.
  EXPECT_TRUE(serializer_.IsEmpty());
  const BencEntity report = serializer_.Build();
  // The table has 15 activities, and the generic one gets no line.
  EXPECT_EQ(JqOf(report, "length"), "14\n");
  // unique leaves one entry only if every line has the same three keys in the same order.
  EXPECT_EQ(JqOf(report, "map(keys_unsorted) | unique"), "[[\"info\",\"name\",\"q\"]]\n");
  // Each column shows \"-\" when it has no data, so both joined give \"--\" on every line.
  EXPECT_EQ(JqOf(report, "map(.info + .q) | unique"), "[\"--\"]\n");
  EXPECT_EQ(JqOf(report, "map(.name)"),
            "[\"Scanning files\",\"Copying local file blocks\",\"Merging folder tree\","
            "\"Checking file blocks\",\"Running script\",\"Hashing file\","
            "\"Reading file from disk\",\"Writing file to disk\",\"Transferring\","
            "\"Resource usage\",\"Processing file attributes\",\"Processing Archive\","
            "\"Loading\",\"Message thread queue\"]\n");
}

TEST_F(MCJobActivityMonitorSerializerTest, PendingJobsAndStuckJobsFillTheirActivitysLine) {
  HashingJob queued[] = {HashingJob(monitor_, "a"), HashingJob(monitor_, "b"),
                         HashingJob(monitor_, "c")};
  // Only queued, never started, so three jobs remain pending.
  for (HashingJob& job : queued) monitor_->OnJobQueued(job);
  HashingJob stuck(monitor_, "d");
  // Marked 320 seconds ago, the time the info text must name. The text has no \"Hashing file: \"
  // in front, as the line's name already says it.
  monitor_->MarkStuck(&stuck, clock_.Now() - 320);
  // Added straight to the serializer, so the only data for the script line is a stuck job, which
  // it must ignore.
  serializer_.AddStuckJob(5, clock_.Now() - 400, "nightly.sh duration: 400");

  monitor_->Serialize(serializer_);
  EXPECT_FALSE(serializer_.IsEmpty());
  const BencEntity report = serializer_.Build();
  EXPECT_EQ(HashingLine(report),
            "{\"info\":\"d, works too long (320 secs)\",\"name\":\"Hashing file\","
            "\"q\":\"pending: 3\"}\n");
  EXPECT_EQ(JqOf(report, ".[] | select(.name == \"Running script\") | .info"), "\"-\"\n")
      << "a stuck script changes nothing";
  // The mark holds the address of a local job and must go before the job does.
  monitor_->UnmarkStuck(&stuck);
}

// Two monitors fill one line, one with the text and the other with the queue. Each has nothing for
// the other's column, and that must not put \"-\" over what is already there, whichever comes
// first.
TEST_F(MCJobActivityMonitorSerializerTest, ATextFromOneMonitorKeepsAnothersPendingCount) {
  // One monitor queues hashing jobs, the other one runs one, watched.
  const std::shared_ptr<JobActivityMonitor> running =
      std::make_shared<JobActivityMonitor>(300, false);
  // Without a watcher the running job would not be listed, and the line would have no text.
  running->AddWatcher();
  HashingJob active(running, "big.iso offset: 4096");
  running->OnJobQueued(active);
  running->OnJobStarted(active);
  HashingJob queued[] = {HashingJob(monitor_, "a"), HashingJob(monitor_, "b")};
  for (HashingJob& job : queued) monitor_->OnJobQueued(job);

  for (const bool queuedFirst : {true, false}) {
    SCOPED_TRACE(queuedFirst);
    MCJobActivityMonitorSerializer serializer;
    if (queuedFirst) monitor_->Serialize(serializer);
    running->Serialize(serializer);
    if (!queuedFirst) monitor_->Serialize(serializer);
    EXPECT_EQ(HashingLine(serializer.Build()),
              "{\"info\":\"big.iso offset: 4096\",\"name\":\"Hashing file\","
              "\"q\":\"pending: 2\"}\n");
  }
  running->OnJobFinished(active);
  running->RemoveWatcher();
}

TEST_F(MCJobActivityMonitorSerializerTest, AnActivitysFirstTextStaysAndTransfersQueueBytes) {
  serializer_.AddActivity(9, "");
  EXPECT_TRUE(serializer_.IsEmpty()) << "an empty text adds nothing";
  // The empty text before did not take the place of the first text; this one does, and the next is
  // dropped.
  serializer_.AddActivity(9, "up 1 MB/s");
  serializer_.AddActivity(9, "down 2 MB/s");
  // For activity 9 the queue is in bytes: 1536 / 1024 = 1.5 kB.
  serializer_.AddPending(9, 1536);
  // The generic activity adds no line, so the length stays 14.
  serializer_.AddActivity(15, "generic");
  const BencEntity report = serializer_.Build();
  EXPECT_EQ(JqOf(report, ".[] | select(.name == \"Transferring\")"),
            "{\"info\":\"up 1 MB/s\",\"name\":\"Transferring\",\"q\":\"in queue: 1.5 kB\"}\n");
  EXPECT_EQ(JqOf(report, "length"), "14\n");
}

}  // namespace
