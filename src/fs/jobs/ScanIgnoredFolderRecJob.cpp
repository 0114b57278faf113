/*
 * Walks an ignored folder of a scan and adds its totals to the scan's record. GetFirstStep copies
 * the bridge and two flags into the job for the walk to use. CoPerform enters the top folder in
 * walked_ and awaits WalkFolder, which calls itself for sub-folders not walked yet and counts into
 * members shared by all levels of the recursion. CoComplete then adds the counts to the shared
 * scan state, if the scan has one.
 */
#include "fs/jobs/ScanIgnoredFolderRecJob.h"

#include <coroutine>
#include <utility>

#include "core/CoreLock.h"
#include "core/SyncError.h"
#include "fs/DirectoryEnum.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileInfoImpl.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/StringSerializable.h"

ScanIgnoredFolderRecJob::ScanIgnoredFolderRecJob(SyncFilesController& controller,
                                                 const std::string& folderPath,
                                                 const ScanContext& context)
    : IndexingCoJob(controller, std::string_view(folderPath)),
      folderPath_(folderPath),
      context_(context) {
  SetActivity(1, controller.jobActivityMonitor);
}

bool ScanIgnoredFolderRecJob::IsAborted() const {
  return context_.scanState != nullptr && context_.scanState->IsAborted();
}

int32_t ScanIgnoredFolderRecJob::GetFirstStep(SyncFilesController& controller) {
  if (IsAborted()) return SKIP;
  bridge_ = controller.GetShare().bridge;
  followLinks_ = controller.ShouldFollowSymlinks();
  // Without a scan state the walk is not interruptible, and MustYieldForUrgentWork stays false for
  // the whole job.
  interruptible_ = context_.scanState != nullptr && context_.scanState->IsRunningInterruptibly();
  return PERFORM_DISK;
}

bool ScanIgnoredFolderRecJob::HasStorageError(SyncFilesController& controller) const {
  // The lock is released on return, so the walk does not hold it while it lists or is suspended.
  ScopedCoreLock lock;
  return controller.GetStorageError(false) != SE_NO_ERROR;
}

bool ScanIgnoredFolderRecJob::MustYieldForUrgentWork(SyncFilesController& controller) const {
  return interruptible_ && controller.GetLiveHighPriorityWork() > 0;
}

BaseEntryCoJob::Task ScanIgnoredFolderRecJob::CoPerform(SyncFilesController& controller,
                                                        CoUtil::Scheduler& /*scheduler*/) {
  const std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
  if (bridge == nullptr) co_return;
  // The ignored folder itself, so that a link back to it is not walked.
  walked_.Add(
      bridge->CreateFileInfo(folderPath_, followLinks_ ? FileInfoImpl::kFlagFollowLinks : 0));
  co_await WalkFolder(controller, folderPath_);
}

// The path is taken by value so that the coroutine's frame owns it across suspensions.
BaseEntryCoJob::Task ScanIgnoredFolderRecJob::WalkFolder(SyncFilesController& controller,
                                                         std::string path) {
  // Asked once per folder, since it takes the core lock; an abort is looked for at each child
  // instead.
  if (HasStorageError(controller)) co_return;
  if (MustYieldForUrgentWork(controller)) co_await std::suspend_always{};
  const std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
  DirectoryEnum listing = bridge->CreateDirectoryEnum(path);
  const SyncFileInfo folderInfo = bridge->CreateFileInfo(path);
  while (!listing.IsEmpty()) {
    const ErrorInfo& error = listing->GetError();
    if (error.IsError()) {
      // Ends the walk of this folder only: the caller goes on with its next child, the counts made
      // so far stay, and a later error replaces this one.
      listError_ = error;
      LogDebug(LogCategory::kFiles, "FC[%R]: scan folder job for path \"%s\" failed, error = %O",
               &controller.GetShare().logTag, path.c_str(), Obj(error));
      co_return;
    }
    if (IsAborted()) co_return;
    if (MustYieldForUrgentWork(controller)) co_await std::suspend_always{};
    SyncFileInfo child = bridge->CreateChildFileInfo(listing->GetName(), folderInfo);
    if (!child.IsNotFound()) {
      bool walk = child.IsDirectory();
      // A link that is not followed, or whose target is no folder, keeps its own info and is
      // counted as a file.
      if (!walk && followLinks_ && child.IsSymlink()) {
        const SyncFileInfo target =
            bridge->CreateFileInfo(child.GetPath(), FileInfoImpl::kFlagFollowLinks);
        if (target.IsDirectory()) {
          child = target;
          walk = true;
        }
      }
      if (walk) {
        ++folders_;
        if (walked_.Add(child)) {
          co_await WalkFolder(controller, child.GetPath());
        } else {
          LogDebug(LogCategory::kFiles,
                   "FC[%R]: ignored folder \"%s\" was walked already, not entering it again",
                   &controller.GetShare().logTag, child.GetPath().c_str());
        }
      } else {
        ++files_;
        bytes_ += static_cast<uint64_t>(child.GetSize());
      }
    }
    // The counter runs over all folders of the job, so many small folders yield as one large
    // folder does: at child 8,192, 16,384 and so on.
    if ((++walkedChildren_ & kYieldMask) == 0) co_await std::suspend_always{};
    listing.MoveNext();
  }
}

BaseEntryCoJob::Task ScanIgnoredFolderRecJob::CoComplete(SyncFilesController& /*controller*/,
                                                         CoUtil::Scheduler& /*scheduler*/) {
  if (SharedScanState* state = context_.scanState.get()) {
    ScanHistoryRecord& record = state->record;
    record.ignoredFiles += static_cast<int64_t>(files_);
    record.ignoredFolders += static_cast<int64_t>(folders_);
    record.ignoredSize += static_cast<int64_t>(bytes_);
  }
  co_return;
}
