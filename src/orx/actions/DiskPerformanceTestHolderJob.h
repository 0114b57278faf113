#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "orx/actions/MCActionsHandler.h"

class FineThreadTimer;
class RunContext;
class ThreadTimerClock;
class ThreadTimerQueue;
class TransferJob;

// The console's disk performance test: a throw-away master transfer job
// indexes a folder, never registered with the core manager, and once a second
// the console hears how fast it lists (lazy indexing) or hashes. It ends with
// an average when the job has indexed everything or has seen more than
// kMaxFiles files, with "Stopped" on a cancel, or with the job's error. Never
// queued: a 1000 ms timer on the core thread drives it, and it deletes itself
// from that timer's callback. Core thread only.
class DiskPerformanceTestHolderJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  static constexpr int64_t kTickMs = 1000;
  static constexpr uint64_t kMaxFiles = 1000000;

  // The timer's queue and clock: the core thread's unless a test gives its
  // own.
  DiskPerformanceTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                               std::shared_ptr<RunContext> runContext,
                               std::unique_ptr<TransferJob> transfer,
                               ThreadTimerQueue* timers = nullptr,
                               const ThreadTimerClock* clock = nullptr);
  ~DiskPerformanceTestHolderJob() override;

  bool Execute() override;
  bool Complete() override;
  void Cancel() override;
  const char* GetName() const override { return "DiskPerformanceTestHolderJob"; }

  TransferJob& GetTransfer() const { return *transfer_; }

 private:
  struct Figures {
    uint64_t files = 0;
    uint64_t hashedBytes = 0;
    bool listing = true;
  };
  void OnTimer();
  Figures Read() const;
  std::string Summary(const char* outcome) const;
  std::string FailureText() const;
  int64_t NowNs() const;
  // Drops the timer, sends the frame's completion and deletes the job.
  void End();

  std::shared_ptr<RunContext> runContext_;
  std::shared_ptr<FineThreadTimer> timer_;
  std::unique_ptr<TransferJob> transfer_;
  const ThreadTimerClock* clock_;
  int64_t startTime_;
  int64_t lastReportTime_;
  uint64_t lastFiles_ = 0;
  uint64_t lastHashedBytes_ = 0;
};
