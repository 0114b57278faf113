#pragma once

#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/AclMap.h"
#include "fs/jobs/BaseFileEntryJob.h"
#include "fs/jobs/ScheduledJob.h"

class SyncFilesController;
class SyncPeer;

// Brings the root ACL pseudo-entry ("root_acl_entry", a link entry under the
// tree root) to disk: the ACLs the storage holds go onto the folder root,
// the others into the root ACL file "root_acl_entry" of the preferences
// folder, which ScanRootACLJob reads back. Remote mode (with the peer the
// entry came from) takes a peer's entry into the tree first; local mode
// applies the tree's entry again.
//
// A remote entry is taken only from a peer with the read-write key, and the
// root's mode never gets set-user-id, set-group-id or sticky bits from it.
// A failure leaves the entry marked for a disk operation with its error
// record, for the "FixFSErrors" task to try again.
//
// Threads: as every entry job; CoPerform on a disk thread of the folder's
// drive reads only the job's own copies, the share and the storage.
class ApplyRootACLJob : public BaseFileEntryJob {
 public:
  // entry: the peer's detached entry with its peer, or the tree's entry
  // without one.
  ApplyRootACLJob(SyncFilesController& controller, SyncFileEntry* entry,
                  std::shared_ptr<SyncPeer> context);

  const char* GetName() const override { return "ApplyRootACLJob"; }
  std::string GetDescription() const override;
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  // Writes the root ACL file as one bencoded dictionary whose "acls" list
  // holds the dictionary of every ACL of acls the share's POSIX ACL mode does
  // not apply natively; readable and writable by the agent's user alone.
  // What stood at the path before is replaced, never written through. An
  // encoding its reader would refuse (4096 bytes or more) is not written.
  // Nothing for a folder without a path. Disk thread.
  static ErrorInfo WriteRootAcl(SyncFilesController& controller, const AclMap& acls);

  const FileEntryFSError& GetOutcome() const { return fsError_; }

 private:
  // The ACLs the root should carry now by the local entry: what it records,
  // or, after a failed write or read, the root's state that failure
  // recorded.
  static AclMap RecordedAcls(const SyncFileEntry& entry, const ShareContext& share);
  // Whether a peer's entry may replace the tree's: it carries the folder's
  // read-write signature (no connection tells which secret a peer holds,
  // and one that holds the read-only one cannot make that); logs a refusal.
  bool AcceptsRemoteEntry(SyncFilesController& controller);
  // The disk steps up to the file write; false when the job ends there.
  bool ApplyToRoot(SyncFilesController& controller);
  // The root could not be read: the remote copy records the POSIX ACL the
  // root should still hold, which the failure stores on the entry.
  void RecordExpectedState(const ShareContext& share);
  // The remote copy takes the root's state as found and fsError_ the
  // failure.
  void KeepRootState(SyncFilesController& controller, const SyncFileInfo& root,
                     const FileEntryFSError& failure);

  AclMap expected_;
  // Taken at dispatch: the disk step reads no tree entry.
  bool hadLocalEntry_ = false;
  // The root did not look as the entry says: the completion queues a scan.
  bool rescanRoot_ = false;
};

// The repair of a failed root ACL write: an ApplyRootACLJob in local mode
// attached to its scheduled task (the controller's "FixFSErrors"), which
// starts no other job while it lives. Failing again re-arms that task.
class FixRootACLErrorJob : public ApplyRootACLJob, public ScheduledJob::Worker {
 public:
  FixRootACLErrorJob(SyncFilesController& controller, SyncFileEntry* entry, ScheduledJob& owner)
      : ApplyRootACLJob(controller, entry, nullptr) {
    Attach(owner);
  }
  ~FixRootACLErrorJob() override;

  const char* GetName() const override { return "FixRootACLErrorJob"; }
};
