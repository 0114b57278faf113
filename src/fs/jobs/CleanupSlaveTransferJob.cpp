#include "fs/jobs/CleanupSlaveTransferJob.h"

#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/SafeDirectory.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/CleanupSlaveTransferJobListener.h"

CleanupSlaveTransferJob::CleanupSlaveTransferJob(SyncFilesController& owner,
                                                 CleanupSlaveTransferJobListener* listener,
                                                 std::shared_ptr<BaseTransfer> owningTransfer)
    : CleanupSyncFolderJob(owner, std::move(owningTransfer)), listener_(listener) {}

bool CleanupSlaveTransferJob::Queue(SyncFilesController& controller,
                                    CleanupSlaveTransferJobListener* listener,
                                    std::shared_ptr<BaseTransfer> transfer) {
  if (!controller.GetSettings().GetBool(TransferSettings::kFolderDefaultsDeleteUnknownFiles)) {
    return false;
  }
  const int32_t queueId =
      SyncMessageThread::Exists() ? SyncMessageThread::Instance().GetDiskIOQueueId() : -1;
  const std::shared_ptr<DiskIO> diskIO =
      controller.runContext != nullptr ? controller.runContext->diskIO.lock() : nullptr;
  if (diskIO == nullptr || queueId < 0) return false;
  std::unique_ptr<Worker::Job> job =
      std::make_unique<CleanupSlaveTransferJob>(controller, listener, std::move(transfer));
  job->SetCompletionQueueId(queueId);
  return diskIO->AddJob(controller.driveId, job, true);
}

bool CleanupSlaveTransferJob::Complete() {
  if (controller->IsStopped()) return true;
  FilesControllerListener& owner = controller->GetListener();
  for (const auto& [path, error] : failures_) owner.OnOperationFailed(path, error);
  if (listener_ != nullptr) listener_->OnCleanupSlaveTransferJobDone();
  return true;
}

bool CleanupSlaveTransferJob::IsAborted() const {
  if (!controller->IsStopped()) return false;
  LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: aborting due to shutdown",
           &controller->GetShare().logTag);
  return true;
}

void CleanupSlaveTransferJob::CleanupFolder(const std::string& path, bool topLevel) {
  if (IsAborted()) return;
  const char separator = controller->GetSeparator();
  const std::string relative = topLevel ? std::string() : path.substr(folderPath.size() + 1);
  // A folder that cannot be reached safely (gone, a link, another file
  // system) is not cleaned; what was listed before a failure still is.
  int error = 0;
  const SafeDirectory folder = SafeDirectory::Open(folderPath, relative, separator, error);
  std::vector<SafeDirectory::Item> items;
  if (error == 0) folder.List(items);

  std::vector<const SafeDirectory::Item*> unknown;
  std::vector<std::string> knownFolders;
  {
    const ScopedCoreLock lock;
    for (const SafeDirectory::Item& item : items) {
      if (item.error != 0) continue;
      if (topLevel && item.name == prefsFolderName) continue;
      const std::string itemPath = path + separator + item.name;
      if (controller->ShouldIgnorePath(itemPath)) continue;
      const std::string itemRelative =
          relative.empty() ? item.name : relative + separator + item.name;
      if (controller->FindEntry(itemRelative) == nullptr) {
        unknown.push_back(&item);
      } else if (item.kind == SafeDirectory::Kind::kDirectory) {
        knownFolders.push_back(itemPath);
      }
    }
  }

  for (const SafeDirectory::Item* item : unknown) {
    if (IsAborted()) return;
    const std::string itemPath = path + separator + item->name;
    LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: Will remove unknown entry \"%s\"",
             &controller->GetShare().logTag, itemPath.c_str());
    folder.RemoveTree(item->name, [&](const std::string& failedPath, int code) {
      const std::string fullPath = path + separator + failedPath;
      ErrorInfo failure = ErrorInfo::FromSystemError(code);
      LogDebug(LogCategory::kFiles, "CLEANUP_JOB[%R]: failed to remove \"%s\": %O",
               &controller->GetShare().logTag, fullPath.c_str(), &failure);
      failures_.emplace_back(fullPath, std::move(failure));
    });
  }
  for (const std::string& knownFolder : knownFolders) CleanupFolder(knownFolder, false);
}
