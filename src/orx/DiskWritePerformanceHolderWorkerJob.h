#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "orx/DiskWriteTestParams.h"
#include "orx/DiskWriteTestReport.h"
#include "orx/TestFile.h"
#include "orx/actions/MCActionsHandler.h"

class BencodedDict;
class DiskIO;
class DiskWriteTestStatus;
class DiskWriteWorkerJob;
class FineThreadTimer;
class JobWriteStats;
class TestFileManager;
class ThreadTimerClock;
class ThreadTimerQueue;
class TransferSettings;
struct DeleteFilesState;

// Where a disk write test's holder keeps its timer and what its completions
// go through; the core message thread's unless a test gives its own.
struct DiskWriteHolderEnvironment {
  ThreadTimerQueue* timers = nullptr;
  const ThreadTimerClock* clock = nullptr;
  int32_t diskQueueId = -1;
  // How the test files are opened (tests inject failing handles).
  TestFile::HandleMaker makeHandle;
};

// The console's disk write test, from the request to the removal of its
// files: it checks the request, waits for an earlier test's clean-up, lets one
// preparation step make the test folder and check the free space, starts the
// writers (job chains on the drive's disk threads), enforces the time, byte
// and file limits and a cancel, reports progress and a final report, and has
// the files deleted. It is never queued: a 200 ms timer on the core thread
// drives it, and it deletes itself inside that timer's callback. Exactly one
// final reply reaches the console per test.
//
// Threads: everything here on the core thread; only the shared records are
// touched by disk threads (see DiskWriteWorkerJob, DeleteFilesWorkerJob).
class DiskWritePerformanceHolderWorkerJob final : public MCActionsHandler::BaseMCActionJob {
 public:
  static constexpr int64_t kTickMs = 200;
  static constexpr int64_t kReportIntervalNs = 800000000;
  // More writers than this run as this many.
  static constexpr int32_t kMaxThreads = 64;

  // Phases stored in the shared test state.
  static constexpr int32_t kPhaseIdle = 0;
  static constexpr int32_t kPhaseTesting = 1;
  static constexpr int32_t kPhaseCleaning = 2;
  static constexpr int32_t kPhaseCleanupNotStarted = 3;

  using Environment = DiskWriteHolderEnvironment;

  // Checks the request and starts (or waits to start) the test; a refused
  // request is answered here. Made with new: the holder owns itself.
  // cleanupState is this test's own clean-up record (a new one when null):
  // tests that run side by side each delete their own folder and count only
  // that. earlierCleanup is the record of the test started before this one
  // (null for none): while it says its deletion runs, this test waits.
  DiskWritePerformanceHolderWorkerJob(const std::shared_ptr<MCActionsHandler>& handler,
                                      std::string token, const BencodedDict& request,
                                      int64_t driveKey,
                                      std::shared_ptr<const TransferSettings> settings,
                                      std::shared_ptr<std::atomic<int32_t>> testStateFlag,
                                      std::shared_ptr<DeleteFilesState> cleanupState,
                                      std::shared_ptr<const DeleteFilesState> earlierCleanup,
                                      Environment environment = Environment());
  ~DiskWritePerformanceHolderWorkerJob() override;

  bool Execute() override;
  bool Complete() override;
  void Cancel() override;

  const DiskWriteTestParams& GetParams() const { return params_; }
  const std::string& GetTestFolderPath() const { return testFolderPath_; }

 private:
  void StartTimer();
  void OnTimer();
  void StartTest();
  void StartWriters();
  bool StartCleanup();
  void ReportCleanup(const DeleteFilesState& state);
  void Report(bool final);
  // Ends the holder: the timer released, the state idle, the final reply,
  // then the holder deleted. Nothing of it may be touched afterwards.
  void End();
  // A progress line, unless the final reply went out.
  void Progress(const std::string& text);
  // A final error: the one final reply of this test.
  void SendFinalError(const std::string& text);
  // The first error a writer recorded, or "".
  std::string WriterError() const;
  int64_t NowNs() const;
  std::shared_ptr<DiskIO> GetHandlerDiskIO() const;
  // Removes the writers' pool once they have all ended.
  void ReleaseWriterDrive();
  bool ReportDue() const;

  std::shared_ptr<TestFileManager> fileManager_;
  std::vector<std::shared_ptr<JobWriteStats>> writerStats_;
  std::shared_ptr<DiskWriteTestStatus> testStatus_;
  std::shared_ptr<FineThreadTimer> timer_;
  static constexpr int64_t kNoDrive = -1;
  // The preparation and the clean-up run on the console's action drive.
  int64_t driveKey_;
  // The writers' own pool, a thread per writer, while they run.
  int64_t writerDrive_ = kNoDrive;
  std::shared_ptr<const TransferSettings> settings_;
  Environment environment_;
  int64_t testStart_ = 0;
  int64_t lastReportTime_;
  DiskWriteTestReport report_;
  bool cleanupAnnounced_ = false;
  DiskWriteTestParams params_;
  std::string spaceLimitText_;
  std::shared_ptr<std::atomic<int32_t>> testStateFlag_;
  std::shared_ptr<DeleteFilesState> cleanupState_;
  // Released once the earlier deletion has ended.
  std::shared_ptr<const DeleteFilesState> earlierCleanup_;
  std::string testFolderPath_;
  std::string requestedPath_;
  bool writersRunning_ = false;
  bool ended_ = true;
  std::shared_ptr<JobWriteStats> prepStats_;
  bool preparing_ = false;
  bool finalSent_ = false;
};

// The base of a relative test path: the folders storage path, or
// "%DOWNLOADS%" when none is set.
std::string DefaultRelativePathBase();
