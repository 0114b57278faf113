#include "fs/jobs/InitFilesControllerJob.h"

#include <algorithm>
#include <cerrno>
#include <string>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/PreviousJobRunContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileId.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/ThreadTimer.h"
#include "util/linux/FolderRoots.h"

namespace {

// The scope of the duplicate-folder error.
constexpr int32_t kDuplicateScope = 1;
// The job activity "loading".
constexpr int32_t kLoadingActivity = 13;
// Folder handles' hidden mark (ignored by local storage).
constexpr uint32_t kHiddenAttribute = 2;

std::shared_ptr<FSBridgeImplBase> BridgeOf(const SyncFilesController& controller) {
  const std::shared_ptr<FSBridgeImplBase>& bridge = controller.GetShare().bridge;
  return bridge != nullptr ? bridge : FSBridge::CreateDefault(0).Get();
}

std::string FormatFailure(const char* format, const std::string& path, const ErrorInfo& error) {
  std::string text;
  FormatString(text, format, path.c_str(), static_cast<const StringSerializable*>(&error));
  return text;
}

}  // namespace

InitFilesControllerJob::InitFilesControllerJob(SyncFilesController& controller,
                                               const BencEntity& config, uint64_t mutexValue)
    : TridentJob(controller),
      storedConfig_(config.IsDict() ? config : BencEntity(BENC_DICT)),
      mutexValue_(mutexValue) {
  const ShareContext& share = controller.GetShare();
  if (!IsFromScratch()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: init with dict %s", &share.logTag,
             storedConfig_.ToSanitizedJson().c_str());
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R]: init from scratch", &share.logTag);
  }
  SetActivity(kLoadingActivity, controller.jobActivityMonitor);
}

InitFilesControllerJob::~InitFilesControllerJob() = default;

bool InitFilesControllerJob::IsFromScratch() const {
  return storedConfig_.GetMapUnchecked().empty();
}

int64_t InitFilesControllerJob::RetryDelay(int32_t pass) {
  return std::min<int64_t>(int64_t{1} << std::min(pass / 4, 4), kMaxRetryDelay);
}

int64_t InitFilesControllerJob::GetDriveId(SyncFilesController& controller) {
  // The strategy's -1 names the folder's own drive, as in QueueJobParams.
  const int64_t hint =
      controller.strategy != nullptr ? controller.strategy->GetInitJobQueueHint() : -1;
  return hint == -1 ? controller.driveId : hint;
}

int32_t InitFilesControllerJob::PerformMain(SyncFilesController& controller) {
  loadedTree_ = controller.LendTreeForLoad();
  return PERFORM_DISK;
}

bool InitFilesControllerJob::ScheduleRetry(int64_t delay) {
  return PostFunctionToMessageThread([this, delay] {
    retryTimer_ = std::make_shared<CoarseThreadTimer>(
        [this] {
          // The queue keeps the timer alive through this call; the job
          // itself belongs to the disk pool from Resume on.
          retryTimer_.reset();
          Resume(PERFORM_DISK);
        },
        delay, 0);
    SyncMessageThread::Instance().GetCoarseTimers().Add(
        std::shared_ptr<CoarseThreadTimer>(retryTimer_));
  });
}

bool InitFilesControllerJob::WaitsForDuplicate(SyncFilesController& controller) {
  ScopedCoreLock lock;
  const ShareContext& share = controller.GetShare();
  const std::shared_ptr<ErrorHandler> handler = controller.folderState.lock();
  if (!controller.HasLiveDuplicate()) {
    if (handler != nullptr) handler->ClearError(kDuplicateScope, SE_SM_DUPLICATE_FOLDER);
    duplicateReported_ = false;
    return false;
  }
  ++duplicatePasses_;
  if (duplicatePasses_ > kQuietRetries && !duplicateReported_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: old fc still alive, folder=%s", &share.logTag,
             controller.GetFolderRootPath().c_str());
    if (handler != nullptr) {
      handler->HandleTransferError(
          std::make_shared<TransferError>(kDuplicateScope, SE_SM_DUPLICATE_FOLDER, std::string()));
    }
    duplicateReported_ = true;
  }
  return true;
}

void InitFilesControllerJob::ReportNoFolder(SyncFilesController& controller,
                                            const std::string& text) {
  LogDebug(LogCategory::kFiles, "FC[%R]: %s", &controller.GetShare().logTag, text.c_str());
  // On the disk thread: the folder's state is the core's.
  ScopedCoreLock lock;
  if (const std::shared_ptr<ErrorHandler> handler = controller.folderState.lock()) {
    handler->HandleTransferError(
        std::make_shared<TransferError>(kNoFolderScope, SE_FS_NO_FOLDER, text));
  }
}

namespace {

// A new folder's root, whoever asked for it, as it was judged: a local root
// (absolute and canonical since) reached, or made where missing, by the walk
// that follows no link, and held as the directory that walk reached, whether
// it stood there before or not, so that a link swapped in above it since
// leads nothing outside. A walk that fails leaves the root refusing every
// call: what its hold opened by name is never written.
bool MakeRoot(const FSBridgeImplBase& bridge, const std::string& root, ErrorInfo* failure) {
  if (root.empty() || root[0] != '/' || dynamic_cast<const FSBridgeImpl*>(&bridge) == nullptr) {
    return bridge.CreateDirectory(root, failure);
  }
  if (FolderRoots::TakeCheckedRoot(root, true) != 0) {
    failure->system_error = errno;
    return false;
  }
  return true;
}

}  // namespace

void InitFilesControllerJob::CreateFolders(SyncFilesController& controller) {
  const std::string& root = controller.GetFolderRootPath();
  const std::string& prefs = controller.GetPrefsFolderPath();
  const std::shared_ptr<FSBridgeImplBase> bridge = BridgeOf(controller);
  const bool realFolders = bridge->SupportsFolders();
  if (realFolders) {
    ErrorInfo failure;
    if (!MakeRoot(*bridge, root, &failure)) {
      ErrorInfo systemOnly;
      systemOnly.system_error = failure.system_error;
      ReportNoFolder(controller,
                     FormatFailure("Failed to create root folder \"%s\" - %O", root, systemOnly));
    }
  } else if (bridge->CreateFileInfo(root, 1).Exists()) {
    return;
  }
  if (prefs.empty()) return;
  std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(prefs, SyncHandle::kTypeFolder);
  if (handle == nullptr || !handle->CreateItem(false, nullptr)) {
    const ErrorInfo error = handle != nullptr ? handle->GetLastError() : ErrorInfo();
    ReportNoFolder(controller, PrefsFolderFailure(prefs, error));
    return;
  }
  if (realFolders) {
    ErrorInfo ignored;
    handle->SetAttributes(kHiddenAttribute, &ignored);
  }
}

std::string InitFilesControllerJob::PrefsFolderFailure(const std::string& prefs,
                                                       const ErrorInfo& cause) {
  return FormatFailure("Failed to create prefs folder \"%s\" - %O", prefs, cause);
}

void InitFilesControllerJob::SettleRootIdentity(SyncFilesController& controller,
                                                const BencodedDict& config) {
  SyncFileId stored;
  stored.id_high = static_cast<uint64_t>(config.GetInt64("id_high", 0));
  stored.id_low = static_cast<uint64_t>(config.GetInt64("id_low", 0));
  const std::shared_ptr<FSBridgeImplBase> bridge = BridgeOf(controller);
  const std::string& root = controller.GetFolderRootPath();
  SyncFileInfo info = SyncFileInfo::CreateEmpty();
  if (!bridge->IsCloud()) {
    info = bridge->CreateFileInfo(root, 4);
    const SyncFileId current = info.GetFileId();
    controller.rootFileId = current.IsValid() ? current : stored;
    rootChanged_ = stored.Compare(controller.rootFileId) && controller.HasMutexFileError();
  }
  if (controller.GetDiskPath() == root && info.HasPath()) {
    controller.SetRootFileInfo(info);
  } else {
    controller.UpdateRootInfo(controller.GetDiskPath());
  }
}

int32_t InitFilesControllerJob::PerformDisk(SyncFilesController& controller) {
  if (WaitsForDuplicate(controller)) {
    if (controller.IsStopped()) return COMPLETE;
    if (!ScheduleRetry(RetryDelay(duplicatePasses_ - 1))) return COMPLETE;
    return DETACHED;
  }
  const std::string& root = controller.GetFolderRootPath();
  {
    // A removal from disk marks the controller removed and walks the folder
    // under the core lock: what the load makes or writes in the folder is
    // done under that lock too, and not at all once removed, so that the
    // walk never meets the load's own files.
    ScopedCoreLock lock;
    if (controller.removed) return COMPLETE;
    if (!root.empty() && IsFromScratch()) CreateFolders(controller);
    // A cloud folder's requests let go of the lock while they wait for the
    // service: a removal may have come meanwhile.
    if (controller.removed) return COMPLETE;
  }

  ShareContext& share = controller.GetShare();
  // A controller of files added by path gets its disk path after its share
  // was set up, so its probes were never prepared: it has none to take.
  if (!controller.GetDiskPath().empty() && share.probes != nullptr &&
      share.probes->CanTakeProbes()) {
    share.probes->TakeProbes();
  }
  if (controller.previousRunContext != nullptr) controller.previousRunContext->Initialize();
  const BencodedDict& config = storedConfig_.AsDict();
  if (!IsFromScratch()) {
    controller.LoadDb(config);
  } else {
    controller.InitDb();
  }
  controller.ListsLoadedHook();
  {
    ScopedCoreLock lock;
    if (controller.removed) return COMPLETE;
    if (!IsFromScratch()) {
      controller.LoadIgnoreList(config);
      controller.LoadStreamWhiteList(config);
      controller.LoadMutexFile(config);
    } else {
      controller.InitIgnoreList();
      controller.InitStreamWhiteList();
      controller.InitMutexFile(mutexValue_);
    }
    SettleRootIdentity(controller, config);
    if (!root.empty() && controller.trashFolder != nullptr) {
      controller.trashFolder->SetRootPath(controller.GetPrefsFolderPath(), controller.settings,
                                          controller.GetSharePtr());
    }
  }
  SetBusy(false);
  controller.ReadDB(*loadedTree_, fsErrorEntries_);
  if (controller.previousRunContext != nullptr && !controller.IsStopped()) {
    controller.previousRunContext->ReadFiles(*loadedTree_);
  }
  if (controller.strategy != nullptr) controller.strategy->OnTreeLoaded();
  loadDone_ = true;
  return COMPLETE;
}

bool InitFilesControllerJob::Complete(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (controller.removed || (IsFromScratch() && controller.IsStopped())) {
    controller.initialized = true;
    LogDebug(LogCategory::kFiles,
             "FC[%R]: not initialized, removed while loading / shut down while first run",
             &share.logTag);
    controller.RemovePrefsFolder();
    controller.initialized = false;
    LogDebug(LogCategory::kFiles, "FC[%R]: init complete", &share.logTag);
    return true;
  }
  if (controller.CompleteInit(loadDone_, std::move(loadedTree_), !IsFromScratch(), rootChanged_,
                              fsErrorEntries_)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: init complete", &share.logTag);
  }
  return true;
}
