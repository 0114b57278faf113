#pragma once

#include <string_view>

#include "fs/jobs/BaseEntryJob.h"
#include "fs/util/PathVector.h"

// A message to the files controller: an entry job that does its whole work
// on the core thread when it is dispatched (Process) and is destroyed right
// after. Queue class 5, never counted. Each message locks a path of its own,
// so it never waits for the folder's entry jobs.
class BaseEntryMessage : public BaseEntryJob {
 public:
  explicit BaseEntryMessage(SyncFilesController& controller);
  BaseEntryMessage(SyncFilesController& controller, SyncFileEntry* entry);

  // The message's work, on the core thread.
  virtual void Process(SyncFilesController& controller) = 0;

  FCPriority GetPriority() const override { return 5; }
  bool CountsAsPending() const override { return false; }
  // Runs Process and ends the job.
  int32_t GetNextStep(SyncFilesController& controller) override;

  // A lock path under the messages' reserved folder, where no entry of a
  // folder lies: a job locked there never waits for the entry jobs.
  static PathVector MakeReservedPath(char separator, std::string_view name);

 private:
  void SetOwnLockPath();
};
