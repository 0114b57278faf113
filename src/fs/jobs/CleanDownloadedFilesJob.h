#pragma once

#include <string>
#include <vector>

#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs/BaseEntryJob.h"

// Clears a selective folder's contents: every non-empty file and stream of
// the tree loses its local copy and its download file on the drive's disk
// thread, and then leaves the selection through the strategy. The entries
// are copied on the core thread; the disk step reads only the copies, and
// the completion finds the tree entries again by weak reference, skipping
// those that changed or left the tree meanwhile.
class CleanDownloadedFilesJob : public BaseEntryJob {
 public:
  explicit CleanDownloadedFilesJob(SyncFilesController& controller) : BaseEntryJob(controller) {}

  const char* GetName() const override { return "CleanDownloadedFilesJob"; }
  int32_t GetNextStep(SyncFilesController& controller) override;
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  struct Item {
    SyncFileEntry copy;
    FileEntryWeakPtr entry;
  };
  const std::vector<Item>& GetFiles() const { return files_; }

 private:
  std::vector<Item> files_;
};
