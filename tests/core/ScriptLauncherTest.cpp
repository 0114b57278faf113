#include "core/ScriptLauncher.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/WaitFor.h"

namespace {

class TestScriptJob : public ExecuteScriptJob {
 public:
  TestScriptJob(std::string name, bool* destroyed = nullptr)
      : ExecuteScriptJob("echo " + name, std::move(name)), destroyed_(destroyed) {}
  ~TestScriptJob() override {
    if (destroyed_ != nullptr) *destroyed_ = true;
  }
  bool Execute() override { return true; }

 private:
  bool* destroyed_;
};

// Drive pools that take every job and keep it until the test completes it.
class FakeDiskIO : public DiskIO {
 public:
  int64_t CreateDriveId(uint64_t size, bool largeBlock) override {
    EXPECT_EQ(size, 1u);
    EXPECT_FALSE(largeBlock);
    return nextDrive_++;
  }
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) override {
    EXPECT_TRUE(notify);
    added.emplace_back(driveId, job->GetName());
    jobs_.push_back(std::move(job));
    return true;
  }
  void RemoveDrive(int64_t driveId) override {
    std::lock_guard<std::mutex> lock(mutex_);
    removed_.push_back(driveId);
  }
  std::vector<int64_t> Removed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_;
  }

  // The job queued as number index, as its completion queue would finish it.
  void CompleteJob(size_t index) {
    std::unique_ptr<Worker::Job> job = std::move(jobs_.at(index));
    ASSERT_TRUE(job);
    EXPECT_TRUE(job->Complete());
  }

  std::vector<std::pair<int64_t, std::string>> added;

 private:
  int64_t nextDrive_ = 100;
  std::vector<std::unique_ptr<Worker::Job>> jobs_;
  mutable std::mutex mutex_;
  std::vector<int64_t> removed_;
};

class ScriptLauncherTest : public testing::Test {
 protected:
  ScriptLauncherTest() { launcher_ = std::make_shared<ScriptLauncher>(context_); }
  ~ScriptLauncherTest() override {
    thread_.RunAndWait([this] { launcher_.reset(); });
    CoreSettings().max_running_scripts.store(0);
  }

  // Launches the named jobs on the core thread; each must be taken over.
  void Launch(const std::vector<std::string>& names) {
    ASSERT_TRUE(thread_.RunAndWait([&] {
      for (const std::string& name : names) {
        std::unique_ptr<ExecuteScriptJob> job = std::make_unique<TestScriptJob>(name);
        EXPECT_TRUE(launcher_->Launch(job)) << name;
        EXPECT_FALSE(job) << name;
      }
    }));
  }
  void Complete(size_t index) {
    ASSERT_TRUE(thread_.RunAndWait([&] { diskIO_->CompleteJob(index); }));
  }

  std::shared_ptr<FakeDiskIO> diskIO_ = std::make_shared<FakeDiskIO>();
  // The core thread registers its disk queue at the pool it finds at its start.
  std::shared_ptr<RunContext> context_ = [this] {
    auto context = std::make_shared<RunContext>();
    context->diskIO = diskIO_;
    return context;
  }();
  RunningMessageThread thread_{context_};
  std::shared_ptr<ScriptLauncher> launcher_;
};

using Added = std::vector<std::pair<int64_t, std::string>>;

TEST_F(ScriptLauncherTest, BeyondTheLimitJobsWaitAndStartInOrderOnTheDriveOfTheJobThatFreedAPlace) {
  CoreSettings().max_running_scripts.store(2);
  Launch({"a", "b", "c", "d", "e"});
  EXPECT_EQ(diskIO_->added, (Added{{100, "a"}, {101, "b"}}));
  EXPECT_EQ(launcher_->GetRunningCount(), 2);
  EXPECT_EQ(launcher_->GetWaitingCount(), 3u);

  Complete(1);
  Complete(0);
  Complete(2);
  EXPECT_EQ(diskIO_->added, (Added{{100, "a"}, {101, "b"}, {101, "c"}, {100, "d"}, {101, "e"}}));
  EXPECT_EQ(launcher_->GetRunningCount(), 2);
  EXPECT_EQ(launcher_->GetWaitingCount(), 0u);
  EXPECT_TRUE(diskIO_->Removed().empty()) << "every drive still has a job";

  Complete(3);
  Complete(4);
  EXPECT_EQ(launcher_->GetRunningCount(), 0);
  ASSERT_TRUE(WaitFor([&] { return diskIO_->Removed().size() == 2; }));
  EXPECT_EQ(diskIO_->Removed(), (std::vector<int64_t>{100, 101}));
}

TEST_F(ScriptLauncherTest, WithoutALimitEveryJobStartsAtOnceOnADriveOfItsOwn) {
  CoreSettings().max_running_scripts.store(0);
  Launch({"a", "b", "c"});
  EXPECT_EQ(diskIO_->added, (Added{{100, "a"}, {101, "b"}, {102, "c"}}));
  EXPECT_EQ(launcher_->GetWaitingCount(), 0u);
}

TEST_F(ScriptLauncherTest, AJobCompletesOnTheCoreThreadsDiskQueue) {
  int32_t queueId = -2;
  ASSERT_TRUE(thread_.RunAndWait([&] {
    auto job = std::make_unique<TestScriptJob>("a");
    TestScriptJob* raw = job.get();
    std::unique_ptr<ExecuteScriptJob> launched = std::move(job);
    ASSERT_TRUE(launcher_->Launch(launched));
    queueId = raw->GetCompletionQueueId();
  }));
  EXPECT_NE(queueId, -1);
  EXPECT_EQ(queueId, SyncMessageThread::Instance().GetDiskIOQueueId());
}

TEST_F(ScriptLauncherTest, DestroyingTheLauncherDropsTheWaitingJobsAndLeavesTheRunningOnesSafe) {
  CoreSettings().max_running_scripts.store(1);
  bool waitingDestroyed = false;
  ASSERT_TRUE(thread_.RunAndWait([&] {
    std::unique_ptr<ExecuteScriptJob> running = std::make_unique<TestScriptJob>("running");
    std::unique_ptr<ExecuteScriptJob> waiting =
        std::make_unique<TestScriptJob>("waiting", &waitingDestroyed);
    ASSERT_TRUE(launcher_->Launch(running));
    ASSERT_TRUE(launcher_->Launch(waiting));
    launcher_.reset();
  }));
  EXPECT_TRUE(waitingDestroyed);
  Complete(0);  // its launcher is gone: nothing to tell
  EXPECT_EQ(diskIO_->added.size(), 1u);
}

// Disk pools whose new drives get no threads, so that every job is refused.
class PoollessDiskIO : public DiskIO {
 public:
  int64_t CreateDriveId(uint64_t, bool) override { return kPrivateDriveIdBase + 5; }
};

TEST(ScriptLauncher, WhenNoDrivePoolTakesTheJobALaunchFailsAndTheJobStaysWithTheCaller) {
  LogCapture capture(LogCategory::kFiles);
  auto context = std::make_shared<RunContext>();
  auto launcher = std::make_shared<ScriptLauncher>(context);
  std::unique_ptr<ExecuteScriptJob> job = std::make_unique<TestScriptJob>("a");
  EXPECT_FALSE(launcher->Launch(job)) << "no disk I/O service";
  EXPECT_TRUE(job);

  auto diskIO = std::make_shared<PoollessDiskIO>();
  context->diskIO = diskIO;
  EXPECT_FALSE(launcher->Launch(job)) << "no pool for the drive";
  EXPECT_TRUE(job);
  EXPECT_EQ(launcher->GetRunningCount(), 0);
  EXPECT_TRUE(capture.Contains("no pool for drive with id 2251799813685253"));
}

}  // namespace
