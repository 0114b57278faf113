#pragma once

#include <memory>

#include "fs/jobs/BaseFileEntryJob.h"

// Applies one entry to the folder: a remote entry a merge brought (with the
// peer it came from), or an entry of the tree applied again. So far it hands
// the root ACL pseudo-entry to an ApplyRootACLJob and decides whether another
// remote entry can go into the tree, parking it in the merge tree while its
// parent is missing; the disk work that applies an entry is not built, and
// the job says so in the log.
class FileEntryJob : public BaseFileEntryJob {
 public:
  FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
               std::shared_ptr<SyncPeer> peer = nullptr)
      : BaseFileEntryJob(controller, entry, std::move(peer)) {}

  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  // Applied even when the entry looks settled.
  void SetForced() { forced_ = true; }
  bool IsForced() const { return forced_; }

 private:
  // The root ACL pseudo-entry (the peer's copy, or the tree's without a
  // peer) goes to its own job; true when it was queued.
  bool QueueRootAclJob(SyncFilesController& controller);

  bool forced_ = false;
};
