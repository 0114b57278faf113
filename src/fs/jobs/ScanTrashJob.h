#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "fs/jobs/BaseEntryJob.h"

class SyncDb;
class SyncTrashFolder;

// The trash scan that follows a full periodic scan: on the drive's disk
// thread it ages out the archive folder and deletes the database rows of the
// archived files it removed, in one transaction. It holds the controller's
// trash-scan mark from its queueing to its end, also when it is dropped
// unrun, and empties the stream names the scan kept for it.
class ScanTrashJob : public BaseEntryJob {
 public:
  ScanTrashJob(SyncFilesController& controller, std::set<std::string>* streamNames, SyncDb* db);
  ~ScanTrashJob() override;

  std::string GetDescription() const override;
  const char* GetName() const override { return "ScanTrashJob"; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;
  int32_t GetNextStep(SyncFilesController& controller) override;

 private:
  const int64_t startTime_;
  // The controller's; left unchanged by it until this job completes.
  std::set<std::string>* streamNames_;
  SyncDb* db_;
  SyncTrashFolder* trash_ = nullptr;
  bool finished_ = false;
};
