#pragma once

#include "fs/SyncFileEntry.h"
#include "fs/jobs/BaseEntryJob.h"

// Takes a known entry's file, folder (with its content) or link off this
// device, then lets the strategy record the removal (removeEverywhere: the
// entry becomes deleted for every device; else it leaves this device's
// selection). A path already gone counts as removed; one that cannot be
// examined or deleted stays, with its entry unchanged. An entry that went
// away before the completion is left alone.
//
// Threads: core thread but for Perform (disk thread of the folder's drive),
// which works on the job's own copy of the entry.
class RemovePathJob : public BaseEntryJob {
 public:
  RemovePathJob(SyncFilesController& controller, SyncFileEntry* entry, bool removeEverywhere)
      : BaseEntryJob(controller, entry), removeEverywhere_(removeEverywhere) {}

  const char* GetName() const override { return "RemovePathJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;
  bool IsFromAll() const { return removeEverywhere_; }

 private:
  // Deletes what the information names; false (logged) when it stays.
  bool DeleteFromDisk(SyncFilesController& controller, const SyncFileInfo& info);

  SyncFileEntry entryCopy_;
  bool removeEverywhere_;
  bool removed_ = false;
};
