#pragma once

#include <string>

#include "core/ErrorInfo.h"
#include "fs/ScanContext.h"
#include "fs/jobs/BaseEntryJob.h"

// Renames a file or folder of the folder on disk and then moves its entry
// subtree with SyncFilesController::ProcessLocalRename. The least form: one
// attempt, a failure is logged and changes nothing. Core thread but for
// Perform (disk thread).
class RenameFileJob : public BaseEntryJob {
 public:
  RenameFileJob(SyncFilesController& controller, const std::string& oldPath,
                const std::string& newPath, const ScanContext& context);

  const char* GetName() const override { return "RenameFileJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

 private:
  std::string oldPath_;
  std::string newPath_;
  ScanContext context_;
  bool moved_ = false;
  ErrorInfo error_;
};
