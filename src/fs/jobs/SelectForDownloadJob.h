#pragma once

#include <deque>
#include <optional>
#include <string>

#include "fs/jobs/BaseEntryCoJob.h"

// Selects one entry of a selective folder for download with what it needs:
// first its unselected ancestors (the topmost first) and the entry itself,
// each with an apply job, then every created, not ignored entry of its
// subtree, 8192 per core-thread pass; it kicks the "FixFSErrors" task when
// it selected anything and saves the entries. With always selected, every
// entry it reaches is marked always selected and loses its records of kind
// 0x80000001. Unselecting is the strategy's StopDownloading.
//
// Threads: core thread only (its first step answers COMPLETE). Between
// passes it holds the walk's place by weak reference and starts the walk
// over when that entry changed: selecting is idempotent.
class SelectForDownloadJob : public BaseEntryCoJob {
 public:
  // logName: the name for logs and the job monitor, "SelectForDownloadJob"
  // when none. The folder must be selective.
  SelectForDownloadJob(SyncFilesController& controller, SyncFileEntry* entry, bool alwaysSelected,
                       std::optional<std::string> logName = std::nullopt);

  const char* GetName() const override {
    return logName_ ? logName_->c_str() : "SelectForDownloadJob";
  }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  bool IsAlwaysSelected() const { return alwaysSelected_; }

 private:
  // The entry, then each ancestor up to (not including) the root or the
  // first one selected without a pending disk operation.
  static std::deque<SyncFileEntry*> MakeChain(SyncFileEntry* entry);
  // Selects one entry that is not selected yet.
  static void Select(SyncFilesController& controller, SyncFileEntry* entry);
  void MarkAlwaysSelected(SyncFileEntry* entry) const;

  // The entry by reference and by its path in the tree, where a changed
  // entry is found again.
  SyncFileEntry* FindEntry(SyncFilesController& controller) const;

  std::deque<SyncFileEntry*> chain_;
  FileEntryWeakPtr entry_;
  std::string entryPath_;
  std::optional<std::string> logName_;
  bool alwaysSelected_;
};
