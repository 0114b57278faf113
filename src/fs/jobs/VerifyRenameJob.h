#pragma once

#include <string>

#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/BaseEntryJob.h"

// Re-checks a rename pair found by file id before it is applied: on the
// folder's disk thread both paths are read again; on the core thread the
// rename is cancelled when either entry changed meanwhile, the old path is
// back or the new one gone, else handed to OnFileInfoForEntry as a rename
// candidate. A cancelled pair has both paths looked at again as ordinary
// events. The least form: no retries, no locked-file
// handling. Core thread but for Perform (disk thread).
class VerifyRenameJob : public BaseEntryJob {
 public:
  VerifyRenameJob(SyncFilesController& controller, const std::string& sourcePath,
                  const std::string& destinationPath, const ScanContext& context);

  const char* GetName() const override { return "VerifyRenameJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  void Cancel(const char* reason);

  std::string sourcePath_;
  std::string destinationPath_;
  ScanContext context_;
  FileEntryWeakPtr destinationEntry_;
  bool hadSource_ = false;
  bool hadDestination_ = false;
  uint32_t infoFlags_ = 0;
  SyncFileInfo sourceInfo_;
  SyncFileInfo destinationInfo_;
  // Set by a cancel: both paths are posted again.
  bool notify_ = false;
};
