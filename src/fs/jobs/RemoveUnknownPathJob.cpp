/*
 * Archives one path in the disk step. The constructor makes that path the job's target, CoPerform
 * picks the folder walk or the single-file move by the entry type, and a failure is only logged,
 * so nothing is handed on to CoComplete.
 */
#include "fs/jobs/RemoveUnknownPathJob.h"

#include <cstdint>
#include <utility>

#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolderKey.h"
#include "logging/Log.h"

// The base is built before fullPath_ takes over the string, so the view handed to it is made while
// the parameter still holds the path.
RemoveUnknownPathJob::RemoveUnknownPathJob(SyncFilesController& controller, std::string fullPath,
                                           uint32_t entryType)
    : BaseEntryCoJob(controller, std::string_view(fullPath)),
      fullPath_(std::move(fullPath)),
      entryType_(entryType) {
  // Both paths the job claims are the unknown path.
  SetTargetPath(
      PathVector::FromString(controller.MakeRelativePath(fullPath_), controller.GetSeparator()));
}

QM_COROUTINE RemoveUnknownPathJob::Task RemoveUnknownPathJob::CoPerform(
    SyncFilesController& controller, CoUtil::Scheduler& scheduler) {
  const std::string relative = controller.MakeRelativePath(fullPath_);
  // The folder walk only clears it on a failure.
  bool archived = true;
  if (entryType_ == SyncFileInfo::kTypeFolder) {
    co_await controller.ArchiveFolder(relative, archived, scheduler);
  } else {
    // No tree entry stands behind this path, so the file information is empty and the key
    // default-constructed.
    archived = controller.ArchiveFile(SyncFileInfo::CreateEmpty(), relative, SyncTrashFolderKey(),
                                      UINT64_MAX, true);
  }
  if (!archived) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Unable to remove unknown path \"%s\", will attempt on next periodic rescan",
             &controller.GetShare().logTag, relative.c_str());
  }
}

QM_COROUTINE RemoveUnknownPathJob::Task RemoveUnknownPathJob::CoComplete(
    SyncFilesController& /*controller*/, CoUtil::Scheduler& /*scheduler*/) {
  // CoPerform sends type 0 down the file branch like any other non-folder; this assertion is what
  // reports it.
  if (entryType_ == 0) ASSERT_FAILED();
  co_return;
}
