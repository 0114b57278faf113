#pragma once

#include <string>

#include "fs/FileEntryWeakPtr.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileId.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/BaseEntryJob.h"

// Re-checks a rename pair found by file id before it is applied: on the
// folder's disk thread both paths are read again, and the rename is
// cancelled when the old path is back, the new one gone or holding another
// file id; on the core thread it is cancelled when either entry changed
// meanwhile, else handed to OnFileInfoForEntry as a rename. A cancelled pair
// has both paths looked at again as ordinary events. Skipped with its
// aborted scan. Core thread but for Perform (disk thread), which writes only
// the job's own fields.
class VerifyRenameJob : public BaseEntryJob {
 public:
  // expectedId: the file id the detecting check saw at destinationPath.
  VerifyRenameJob(SyncFilesController& controller, const std::string& sourcePath,
                  const std::string& destinationPath, const SyncFileId& expectedId,
                  const ScanContext& context);

  const char* GetName() const override { return "VerifyRenameJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  void Cancel(const char* reason);
  bool IsScanAborted() const;

  std::string sourcePath_;
  std::string destinationPath_;
  ScanContext context_;
  SyncFileId expectedId_;
  FileEntryWeakPtr destinationEntry_;
  bool hadSource_ = false;
  bool hadDestination_ = false;
  uint32_t infoFlags_ = 0;
  SyncFileInfo sourceInfo_;
  SyncFileInfo destinationInfo_;
  // Set by a cancel: both paths are posted again.
  bool cancelled_ = false;
};
