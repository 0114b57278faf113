#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/jobs/CleanupSyncFolderJob.h"

class CleanupSlaveTransferJobListener;

// A slave transfer job's destination clean-up: every file and folder on
// disk that the entry tree does not know is removed, except what the folder
// ignores and the preferences folder at the top. Unknown folders go whole
// and are never entered; known folders are entered. Items are typed without
// following links: a link is removed as a link, a link where the tree has a
// folder is never entered, and nothing on another file system is entered or
// removed. Each removal that fails is logged and, at completion, reported to
// the controller's listener as a failed operation.
//
// Threads: as CleanupSyncFolderJob; the tree is read only under the core
// lock, once per folder, never while listing or deleting.
class CleanupSlaveTransferJob : public CleanupSyncFolderJob {
 public:
  CleanupSlaveTransferJob(SyncFilesController& controller,
                          CleanupSlaveTransferJobListener* listener,
                          std::shared_ptr<BaseTransfer> transfer);

  // Queues the job on the disk pool of the folder's drive when
  // folder_defaults.delete_unknown_files is on; false, with no job made,
  // when it is off or no disk pool takes it. Core thread.
  static bool Queue(SyncFilesController& controller, CleanupSlaveTransferJobListener* listener,
                    std::shared_ptr<BaseTransfer> transfer);

  const char* GetName() const override { return "CleanupSlaveTransferJob"; }
  bool Complete() override;
  void CleanupFolder(const std::string& path, bool topLevel) override;
  void CleanupPrefsFolder() override {}

 private:
  // "aborting due to shutdown" when the controller stops; true then.
  bool IsAborted() const;

  CleanupSlaveTransferJobListener* listener_;
  // Removals that failed: the path and the error.
  std::vector<std::pair<std::string, ErrorInfo>> failures_;
};
