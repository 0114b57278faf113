#include "fs/jobs/FileEntryJob.h"

#include <memory>
#include <utility>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ApplyRootACLJob.h"

FileEntryJob::FileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
                           std::shared_ptr<SyncPeer> peer)
    : BaseFileEntryJob(controller, entry, std::move(peer)) {
  NoteParent(controller);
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
