#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "fs/FSBridge.h"
#include "fs/Worker.h"

class DiskIO;

// The progress and outcome of one removal of a test folder tree, shared by
// the test's holder (core thread, reads) and the clean-up job (disk thread,
// writes). The counters and flags are atomic; message is written once,
// before errorCount first becomes non-zero, and read only after that.
struct DeleteFilesState {
  static constexpr int32_t kNotStarted = 0;
  static constexpr int32_t kRunning = 1;
  static constexpr int32_t kFinished = 2;
  static constexpr int32_t kFailed = 3;

  // Before queuing a job: a fresh run over path that expects totalCount files.
  void Start(std::string folder, uint64_t expected);
  // Back to a record no test has used: no path, counts and message empty,
  // not started.
  void Reset();
  std::string GetMessage() const;

  std::string path;
  // The note that names path in the agent's storage folder
  // (DiskWriteTestRecords), removed once path is gone; empty for none. Set
  // with path.
  std::string note;
  std::atomic<uint64_t> deletedCount{0};
  std::atomic<uint64_t> errorCount{0};
  uint64_t totalCount = 0;
  std::atomic<int32_t> status{kNotStarted};
  std::atomic<bool> done{false};
  std::string message;
};

// Removes a test folder tree on the drive's disk threads: a coroutine walks
// it depth first, deleting each file through the storage bridge, and gives
// its thread back after every 8192 deleted files (completed on the core
// thread, then queued again on the same drive). Symbolic links are removed
// as links, never followed. The first failure stops the walk.
class DeleteFilesWorkerJob : public Worker::CoJob {
 public:
  // Files deleted between two suspensions, less one (a mask).
  static constexpr uint64_t kStepMask = 0x1FFF;

  DeleteFilesWorkerJob(std::shared_ptr<DeleteFilesState> state, std::shared_ptr<DiskIO> diskIO,
                       int64_t driveKey);
  ~DeleteFilesWorkerJob() override;

  const char* GetName() const override { return "DeleteFilesWorkerJob"; }
  void Requeue(std::unique_ptr<Job> self) override;
  Task CoPerform(std::shared_ptr<Context> context) override;

 private:
  Task CoExecute();
  Task DeleteFiles(std::string folder, bool& result);
  void RecordFailure(const std::string& text);

  std::shared_ptr<DeleteFilesState> state_;
  std::string path_;
  std::string note_;
  std::shared_ptr<DiskIO> diskIO_;
  int64_t driveKey_;
  FSBridge bridge_;
  uint64_t operations_ = 0;
};

std::string JoinPath(const std::string& folder, char separator, const std::string& name);
