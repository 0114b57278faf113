#pragma once

#include "fs/jobs/BaseEntryJob.h"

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

 private:
  void SetOwnLockPath();
};
