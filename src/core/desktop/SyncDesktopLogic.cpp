#include "core/desktop/SyncDesktopLogic.h"

#include <utility>

#include "api/Listener.h"
#include "core/CoreLock.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "fs/SyncFilesController.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

uint64_t SyncDesktopLogic::StopDownloadingFileTask::Run() {
  return SyncDesktopLogic::GetInstance()->StopDownloadingFile(path_);
}

SyncDesktopLogic* SyncDesktopLogic::GetInstance() {
  static SyncDesktopLogic* instance = new SyncDesktopLogic();
  return instance;
}

SyncDesktopLogic::SyncDesktopLogic() {
  Listener<SyncCoreListener*>(this, "SyncDesktopLogic").Register();
}

SyncDesktopLogic::~SyncDesktopLogic() {
  Listener<SyncCoreListener*>::Unregister(this);
}

size_t SyncDesktopLogic::GetQueuedCount() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return tasks_.size();
}

uint64_t SyncDesktopLogic::StopDownloadingFile(const std::string& path) {
  LogDebug(LogCategory::kFiles, "Stop \"%s\"", path.c_str());
  ScopedCoreLock coreLock;
  if (!SyncManager::IsStarted()) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    tasks_.push_back(std::make_shared<StopDownloadingFileTask>(path));
    return SE_SD_OPERATION_DELAYED;
  }
  BaseTransfer* folder = nullptr;
  SyncFileEntry* entry = nullptr;
  const uint64_t result = ResolvePath(path, folder, entry);
  if (result != 0) {
    LogMessage(LogCategory::kFiles,
               "StopDownloadingFile: Unable to find entry for path \"%s\" error %Lu", path.c_str(),
               static_cast<unsigned long long>(result));
    return result;
  }
  if (const std::shared_ptr<SyncFilesController> controller = folder->filesController;
      controller != nullptr && controller->strategy != nullptr) {
    controller->strategy->StopDownloading(entry);
  }
  return 0;
}

uint64_t SyncDesktopLogic::ResolvePath(const std::string& path, BaseTransfer*& folder,
                                       SyncFileEntry*& entry) {
  AssertCoreLockHeld();
  const std::string normal = NormalizePath(path);
  ScopedCoreLock coreLock;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
  folder = manager->FindSyncFolderContaining(normal);
  if (folder == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
  const std::shared_ptr<SyncFilesController> controller = folder->filesController;
  if (controller == nullptr) return SE_SD_SYNC_FOLDER_NOT_FOUND;
  const std::string& root = folder->folderPath;
  std::string relative = normal.substr(root.size());
  if (!relative.empty() && relative.front() == '/') relative.erase(0, 1);
  entry = controller->FindEntry(relative);
  return entry != nullptr ? 0 : SE_SD_SYNC_PATH_NOT_FOUND;
}

void SyncDesktopLogic::OnSecondsTick(time_t) {
  // The queue waits for the core's start: an agent without a desktop has no
  // first-run window whose showing could release it.
  if (!SyncManager::IsStarted()) return;
  std::vector<std::shared_ptr<DelayedTask>> ready;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    ready.swap(tasks_);
  }
  for (const std::shared_ptr<DelayedTask>& task : ready) {
    if (task->Run() == SE_SD_OPERATION_DELAYED) ASSERT_FAILED();
  }
}
