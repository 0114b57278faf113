#pragma once

#include <memory>

#include "fs/PVInfo.h"
#include "fs/SyncFileId.h"
#include "fs/jobs/BaseFileEntryJob.h"

// Applies one entry to the folder: a remote entry a merge brought (with the
// peer it came from), or an entry of the tree applied again. So far it hands
// the root ACL pseudo-entry to an ApplyRootACLJob, decides whether another
// remote entry can go into the tree, parking it in the merge tree while its
// parent is missing, and compares the storage's version with the entry's;
// the disk work that applies an entry is not built, and the job says so in
// the log.
class FileEntryJob : public BaseFileEntryJob {
 public:
  FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
               std::shared_ptr<SyncPeer> peer = nullptr);

  // With a sending peer, a local entry that changed or appeared since the
  // job was made is taken as the job's entry while the remote copy is still
  // newer; then the base's check for an outdated job.
  bool Prepare(const std::shared_ptr<SyncFilesController>& controller) override;
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  // Applied even when the entry looks settled.
  void SetForced() { forced_ = true; }

  // ---- Whether the storage already agrees (FileEntryJobState.cpp)
  // Whether the job performs without comparing the storage with the entry
  // copy. Core thread and the disk work.
  bool IsForced() const;
  // The version the entry copy asks for; an empty one for a copy that is
  // not created.
  PVInfo GetRemotePVInfo(SyncFilesController& controller) const;
  // Records ERROR_EXCESSIVE_FUTURE_MODIFY_TIME in the job when the copy's
  // time lies too far ahead for a storage that cannot take it. Core thread.
  void CheckFutureMTime(SyncFilesController& controller);
  // True when the storage holds the copy's version but the owner must hash
  // the file first: the copy then waits for that hash. matched receives the
  // plain version comparison.
  bool HasMinimalStateOnDisk(SyncFilesController& controller, const PVInfo& local, bool& matched);
  bool HasDesiredStateOnDisk(SyncFilesController& controller, const PVInfo& local) const;
  // The storage holds the copy: the copy becomes present and selected, and
  // keeps the storage's times where they differ from its own.
  void OnDesiredStateFound(SyncFilesController& controller, const PVInfo& local);
  // Whether the job has disk work to do. Core thread.
  bool ShouldPerform(SyncFilesController& controller);

  const FileEntryFSError& GetFSError() const { return fsError_; }
  const SyncFileId& GetFileId() const { return fileId_; }

 protected:
  // There was no local entry when the remote entry was accepted.
  bool wasNewEntry_ = false;

 private:
  // The root ACL pseudo-entry (the peer's copy, or the tree's without a
  // peer) goes to its own job; true when it was queued.
  bool QueueRootAclJob(SyncFilesController& controller);
  // Notes, on the core thread, whether the copy's parent in the tree is a
  // folder, for IsForced on either thread; at construction and again when
  // the job decides.
  void NoteParent(SyncFilesController& controller);

  bool forced_ = false;
  bool parentIsFolder_ = false;
  SyncFileId fileId_{};
};
