#include "fs/jobs/FileEntryJob.h"

#include <memory>
#include <utility>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ApplyRootACLJob.h"
#include "logging/Log.h"

FileEntryJob::FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
                           std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(controller, entry, std::move(peer)) {
  NoteParent(controller);
}

bool FileEntryJob::Prepare(const std::shared_ptr<SyncFilesController>& shared) {
  if (GetContext() != nullptr && HasRemoteEntry()) {
    SyncFilesController& controller = GetController();
    const FileEntryWeakPtr ref = GetEntryRef();
    // A stale reference is never followed: its entry may have been freed.
    // The entry now at the job's path stands for it.
    if (ref.Get() == nullptr) {
      const ShareContext& share = controller.GetShare();
      const SyncFileEntry& copy = GetRemoteEntry();
      SyncFileEntry* now = FindByNames(controller, copy.GetFullPathVector());
      if (now != nullptr && now->GetParentRaw() != nullptr &&
          copy.IsNewerThan(*now, share, !controller.continuousFileTransfer)) {
        LogDebug(LogCategory::kFiles, ref.IsNull()
                                          ? "FC[%R]: local entry created, but still older than "
                                            "remote, will continue"
                                          : "FC[%R]: local entry updated, but still older than "
                                            "remote, will continue",
                 &share.logTag);
        SetLocalEntry(now);
      }
    }
  }
  return BaseFileEntryJob::Prepare(shared);
}

bool FileEntryJob::QueueRootAclJob(SyncFilesController& controller) {
  SyncFileEntry* local = GetLocalEntry();
  const bool remote = GetContext() != nullptr && HasRemoteEntry();
  SyncFileEntry* entry = nullptr;
  if (remote && GetRemoteEntry().IsRootAclEntry()) {
    entry = &MutableRemoteEntry();
  } else if (local != nullptr && local->IsRootAclEntry()) {
    entry = remote ? &MutableRemoteEntry() : local;
  }
  if (entry == nullptr) return false;
  // The job copies a detached entry; a tree entry it holds by reference.
  controller.QueueEntryJob(std::make_unique<ApplyRootACLJob>(controller, entry, GetContext()));
  return true;
}

int32_t FileEntryJob::GetFirstStep(SyncFilesController& controller) {
  if (QueueRootAclJob(controller)) return SKIP;
  if (GetContext() != nullptr && HasRemoteEntry() && !CanInsertRemoteEntry(controller)) {
    return SKIP;
  }
  return SkipAsNotBuilt();
}

// Never reached while GetFirstStep answers SKIP.
QM_COROUTINE FileEntryJob::Task FileEntryJob::CoPerform(SyncFilesController& /*controller*/,
                                                        CoUtil::Scheduler& /*scheduler*/) {
  co_return;
}

QM_COROUTINE FileEntryJob::Task FileEntryJob::CoComplete(SyncFilesController& /*controller*/,
                                                         CoUtil::Scheduler& /*scheduler*/) {
  co_return;
}
