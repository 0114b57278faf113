#pragma once

#include <memory>
#include <string>

#include "fs/jobs/NewEntryJob.h"

class SyncFileInfo;

// A NewEntryJob for a file named by an absolute path, placed at a given path
// of the folder's tree; with useAbsolutePath the entry's name on disk is
// that absolute location. A failure is told to the folder's listener when
// the job ends, unless locked files are skipped. Threads as NewEntryJob.
class NewEntryWithAbsolutePathJob : public NewEntryJob {
 public:
  NewEntryWithAbsolutePathJob(SyncFilesController& controller, const SyncFileInfo& info,
                              const PathVector& treePath, const ScanContext& scanContext,
                              bool skipLockedFiles, bool useAbsolutePath);
  // Takes over a paused job, keeping the flag.
  NewEntryWithAbsolutePathJob(SyncFilesController& controller, NewEntryWithAbsolutePathJob& other);
  ~NewEntryWithAbsolutePathJob() override;

  const char* GetName() const override { return "NewEntryWithAbsolutePathJob"; }
  std::string GetDescription() const override;
  bool LogsSetup() const override { return false; }

 protected:
  void ApplyNameOnDisk(SyncFileEntry& entry) override;
  std::unique_ptr<NewEntryJob> MakeResumingJob(SyncFilesController& controller) override;

 private:
  bool useAbsolutePath_;
  // The job's take-over moved its work into a fresh job.
  bool handedOver_ = false;
};
