#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <string>

#include "fs/jobs/TridentJob.h"
#include "util/BencEntity.h"

class CoarseThreadTimer;
class ErrorInfo;
class SyncFileEntry;
class SyncFileEntryTree;

// Brings a files controller up: on the core thread it lends the controller
// a small empty tree; on a disk thread it waits until no other live
// controller uses the same preferences folder, creates the root and the
// preferences folder of a new folder, opens or creates the database, the
// lists and the mutex file, settles the root's identity and loads the tree;
// back on the core thread it hands the loaded tree to the controller, or
// finishes the removal of a controller removed meanwhile.
//
// The wait for another controller does not hold a disk thread: each pass
// that finds one arms a timer on the core thread (one second, growing) and
// detaches the job until it fires. The first passes are quiet; then the
// duplicate-folder error is logged and reported once, and cleared once the
// other controller is gone.
//
// An empty stored configuration means a folder set up from scratch.
// Threads: as every TridentJob; one holder at a time, no lock of its own.
class InitFilesControllerJob : public TridentJob {
 public:
  // Quiet passes before the duplicate-folder error is reported.
  static constexpr int32_t kQuietRetries = 10;
  // The scope of the error that the folder or its preferences folder could
  // not be made (SE_FS_NO_FOLDER).
  static constexpr int32_t kNoFolderScope = 3;
  // The longest wait between two passes, in seconds.
  static constexpr int64_t kMaxRetryDelay = 16;

  InitFilesControllerJob(SyncFilesController& controller, const BencEntity& config,
                         uint64_t mutexValue);
  ~InitFilesControllerJob() override;

  const char* GetName() const override { return "InitFilesControllerJob"; }
  bool Complete(SyncFilesController& controller) override;
  using TridentJob::Complete;
  int32_t PerformMain(SyncFilesController& controller) override;
  int32_t PerformDisk(SyncFilesController& controller) override;
  int32_t PerformWorker(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  int64_t GetDriveId(SyncFilesController& controller) override;
  // Once the quiet retries are used up the waits no longer wake the disk
  // thread.
  uint8_t GetDiskPriority() const override { return duplicatePasses_ < kQuietRetries ? 1 : 0; }

  // Seconds before pass n + 1 of the wait (n counts passes that met another
  // controller, from 0).
  static int64_t RetryDelay(int32_t pass);
  // The description of the error that the preferences folder could not be
  // made, for that error's cause.
  static std::string PrefsFolderFailure(const std::string& prefs, const ErrorInfo& cause);

  bool IsFromScratch() const;
  bool IsLoadDone() const { return loadDone_; }
  bool IsRootChanged() const { return rootChanged_; }
  int32_t GetDuplicatePasses() const { return duplicatePasses_; }

 protected:
  // Arms the next pass after delay seconds: a timer of the core thread
  // resumes the disk step. False when the core thread takes no more work.
  virtual bool ScheduleRetry(int64_t delay);

 private:
  // The duplicate check under the CoreLock: true when another controller
  // still uses the preferences folder.
  bool WaitsForDuplicate(SyncFilesController& controller);
  // The root and preferences folders of a new folder.
  void CreateFolders(SyncFilesController& controller);
  void ReportNoFolder(SyncFilesController& controller, const std::string& text);
  void SettleRootIdentity(SyncFilesController& controller, const BencodedDict& config);

  BencEntity storedConfig_;
  std::unique_ptr<SyncFileEntryTree> loadedTree_;
  std::list<SyncFileEntry*> fsErrorEntries_;
  uint64_t mutexValue_ = 0;
  bool rootChanged_ = false;
  int32_t duplicatePasses_ = 0;
  bool duplicateReported_ = false;
  bool loadDone_ = false;
  std::shared_ptr<CoarseThreadTimer> retryTimer_;
};
