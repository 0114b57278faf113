#include "fs/jobs/CheckMutexJob.h"

#include <utility>

#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/TransferError.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/jobs/InitFilesControllerJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"

CheckMutexJob::CheckMutexJob(SyncFilesController& controller,
                             std::weak_ptr<SyncMutexFile> mutexFile, ScheduledJob& owner)
    : BaseEntryJob(controller), mutexFile_(std::move(mutexFile)), owner_(owner) {
  Attach(owner);
  const std::shared_ptr<FSBridgeImplBase>& bridge = controller.GetShare().bridge;
  // The tree's one entry is its root.
  makesMissingRoot_ = bridge != nullptr && bridge->IsCloud() &&
                      controller.GetTree().GetEntryCount() <= 1 &&
                      !controller.GetFolderRootPath().empty();
}

void CheckMutexJob::MakeMissingRoot(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  // The preferences folder holds the mutex files where the storage has
  // real folders.
  const std::string& prefs = controller.GetPrefsFolderPath();
  for (const std::string& path : {controller.GetFolderRootPath(), prefs}) {
    if (path.empty()) continue;
    const SyncFileInfo info = share.bridge->CreateFileInfo(path, 0);
    // A storage that refuses the agent tells neither that the folder is
    // there nor that it is missing: it cannot be made, for that cause.
    if (info.Exists() && info.GetError().IsError()) {
      missingFolderFailure_ = InitFilesControllerJob::PrefsFolderFailure(prefs, info.GetError());
      return;
    }
    if (info.Exists()) continue;
    ErrorInfo failure;
    if (share.bridge->CreateDirectory(path, &failure)) {
      LogDebug(LogCategory::kFiles, "CHECK_MUTEX_JOB: made the missing folder \"%s\"",
               path.c_str());
    } else {
      LogDebug(LogCategory::kFiles, "CHECK_MUTEX_JOB: unable to make the folder \"%s\" - %O",
               path.c_str(), &failure);
      missingFolderFailure_ = InitFilesControllerJob::PrefsFolderFailure(prefs, failure);
      return;
    }
  }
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
  if (makesMissingRoot_) MakeMissingRoot(controller);
  // The task paces these checks. The file's own pacing has the same
  // interval and would skip a check that comes exactly one interval after
  // the last, so every other firing would do nothing.
  if (!mutexFile->Verify(share.clusterRole, 0, true)) {
    error_ = mutexFile->GetError();
    LogDebug(LogCategory::kFiles, "CHECK_MUTEX_JOB: check failed with error : %Lu",
             static_cast<unsigned long long>(error_));
  }
  return true;
}

bool CheckMutexJob::Complete(SyncFilesController& controller) {
  const std::shared_ptr<ErrorHandler> handler = controller.folderState.lock();
  // The standing error takes the present cause's text; the folder state
  // reports nothing when the text is the same.
  if (handler != nullptr && !missingFolderFailure_.empty() &&
      handler->GetErrorCodeOfScope(InitFilesControllerJob::kNoFolderScope) == SE_FS_NO_FOLDER) {
    handler->HandleTransferError(std::make_shared<TransferError>(
        InitFilesControllerJob::kNoFolderScope, SE_FS_NO_FOLDER, missingFolderFailure_));
  }
  if (error_ != SE_NO_ERROR) {
    controller.StopFolderNotifyIfStarted();
    owner_.GetTask().Schedule("check failed");
  } else {
    // The mutex file stands in the preferences folder: a failure to make the
    // folders when the controller started (a service that refused the agent
    // until its credentials came) is over.
    if (handler != nullptr) {
      handler->ClearError(InitFilesControllerJob::kNoFolderScope, SE_FS_NO_FOLDER);
    }
    controller.StartFolderNotifyIfAllowed();
  }
  return true;
}
