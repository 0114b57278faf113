#include "fs/jobs/CheckMutexJob.h"

#include <utility>

#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "logging/Log.h"

CheckMutexJob::CheckMutexJob(SyncFilesController& controller,
                             std::weak_ptr<SyncMutexFile> mutexFile, ScheduledJob& owner)
    : BaseEntryJob(controller), mutexFile_(std::move(mutexFile)), owner_(owner) {
  Attach(owner);
}

bool CheckMutexJob::Perform(SyncFilesController& controller) {
  const std::shared_ptr<SyncMutexFile> mutexFile = mutexFile_.lock();
  if (mutexFile == nullptr) {
    error_ = SE_UNKNOWN_ERROR;
    return true;
  }
  controller.ignoreList.Reload(false);
  controller.streamWhiteList.Reload(false);
  const ShareContext& share = controller.GetShare();
  if (!mutexFile->Verify(share.clusterRole, 0, false)) {
    error_ = mutexFile->GetError();
    LogDebug(LogCategory::kFiles, "CHECK_MUTEX_JOB: check failed with error : %Lu",
             static_cast<unsigned long long>(error_));
  }
  return true;
}

bool CheckMutexJob::Complete(SyncFilesController& controller) {
  if (error_ != SE_NO_ERROR) {
    controller.StopFolderNotifyIfStarted();
    owner_.GetTask().Schedule("check failed");
  } else {
    controller.StartFolderNotifyIfAllowed();
  }
  return true;
}
