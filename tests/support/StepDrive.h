#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "fs/DiskIO.h"
#include "fs/Worker.h"

// A disk strand of the test's own: queued steps wait here until the test
// runs them, one round at a time, Execute on a thread of its own (as a disk
// thread would), then Complete on the test's thread (the core thread).
class StepDrive : public DiskIO {
 public:
  explicit StepDrive(int64_t driveId) : driveId_(driveId) {}

  // Every drive made here is this strand.
  int64_t CreateDriveId(uint64_t, bool) override { return driveId_; }
  void RemoveDrive(int64_t) override {}

  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool) override {
    EXPECT_EQ(driveId, driveId_);
    EXPECT_NE(job->GetCompletionQueueId(), -1);
    std::lock_guard<std::mutex> lock(mutex_);
    queued_.push_back(std::move(job));
    return true;
  }
  // Runs the steps queued now (Execute on a thread of its own, then Complete
  // here); the count run. Steps they queue wait for the next round.
  size_t RunRound() {
    std::vector<std::unique_ptr<Worker::Job>> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(queued_);
    }
    std::thread disk([&] {
      for (auto& job : jobs) EXPECT_TRUE(job->Execute());
    });
    disk.join();
    for (auto& job : jobs) {
      // A job that lives on by itself (requeued) has passed itself on.
      if (job->Complete()) {
        job.reset();
      } else {
        job.release();
      }
    }
    return jobs.size();
  }
  // Rounds until nothing is queued; the count of steps run.
  size_t RunAll() {
    size_t steps = 0;
    while (size_t ran = RunRound()) steps += ran;
    return steps;
  }

 private:
  const int64_t driveId_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker::Job>> queued_;
};
