#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "orx/actions/MCActionsHandler.h"

class NetSpeedTest;
class RunContext;

// Keeps a console's network speed test alive until the test has sent its
// last report or the console cancelled it. The test's reports go to the
// console as they come, each as an action message of its own with
// "complete" 0 or 1 and "ext", also after a cancel. The job holds a place
// in the action drive's queue, running again at most every kPaceMs, so the
// drive's one thread stays free for other actions.
//
// Threads: made, cancelled and completed on the core thread; Execute on the
// action drive's thread; reports on the core thread.
class SpeedTestHolderJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  static constexpr int64_t kPaceMs = 100;

  SpeedTestHolderJob(const std::shared_ptr<MCActionsHandler>& handler, std::string token,
                     std::shared_ptr<RunContext> runContext, std::unique_ptr<NetSpeedTest> test,
                     int64_t actionDriveId);
  ~SpeedTestHolderJob() override;

  NetSpeedTest& GetTest() const { return *speedTest_; }
  void OnSpeedTestReport(const std::string& text, bool ext, bool complete);

  bool Execute() override;
  bool Complete() override;
  void Cancel() override;
  const char* GetName() const override { return "SpeedTestHolderJob"; }

 private:
  std::shared_ptr<RunContext> runContext_;
  std::unique_ptr<NetSpeedTest> speedTest_;
  std::atomic<bool> done_{false};
  const int64_t actionDriveId_;
  std::mutex waitMutex_;
  std::condition_variable wake_;
};
