#include "transfer/ScriptOnlyTransferJob.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSBridgeOptions.h"
#include "fs/posix/FSBridgeImpl.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/linux/FolderRoots.h"

ScriptOnlyTransferJob::ScriptOnlyTransferJob(const std::shared_ptr<RunContext>& runContext)
    : TransferJob(runContext) {}

ScriptOnlyTransferJob::ScriptOnlyTransferJob(const std::shared_ptr<RunContext>& runContext,
                                             const std::string& path)
    : TransferJob(runContext) {
  SetJobPath(path);
}

ScriptOnlyTransferJob::~ScriptOnlyTransferJob() = default;

void ScriptOnlyTransferJob::SetJobPath(const std::string& path) {
  path_ = InstallPathBridge(path, false);
  folderPath = path_;
}

std::string ScriptOnlyTransferJob::GetPath() const {
  return storageBridge ? storageBridge->FromNativePath(path_) : path_;
}

std::string ScriptOnlyTransferJob::GetScriptName() const {
  switch (jobState) {
    case kExecutingPreScript:
    case kExecutingPreMoveScript:
    case kExecutingPostScript:
    case kExecutingCompleteScript:
      return "Script";
    default:
      return std::string();
  }
}

std::string ScriptOnlyTransferJob::GetStatus() const {
  std::string base = BaseTransfer::GetStatus();
  if (!base.empty()) return base;
  if (jobState == kCompleted) return "successfully finished";
  if (jobState == kExpired) return "expired";
  return "executing script";
}

void ScriptOnlyTransferJob::SetCompleteCommand(const BencEntity& command) {
  TransferJob::SetCompleteCommand(command);
}

void ScriptOnlyTransferJob::Commit() {
  if (GetScriptWindow(TransferJobScripts::kCommand).IsSet()) {
    SetJobState(kWaitingScriptExecution);
    return;
  }
  OnScriptWindowOpened();
}

void ScriptOnlyTransferJob::OnScriptWindowOpened() {
  SetJobState(kSeeding);
  Complete();
}

bool ScriptOnlyTransferJob::Initialize(const std::shared_ptr<FolderKey>& key,
                                       const std::shared_ptr<DiskIO>& diskIO,
                                       const BencodedDict& clusterInfo, const void*) {
  if (!CheckJobPath(path_, nullptr)) return false;
  // The folder the job's scripts run in is made, or taken, as the walk that
  // follows no link reaches it, and held as that directory (its bridge holds
  // the root): made by name it would land wherever a link swapped in above it
  // leads.
  if (!path_.empty() && path_[0] == '/' &&
      dynamic_cast<const FSBridgeImpl*>(storageBridge.get()) != nullptr &&
      FolderRoots::TakeCheckedRoot(path_, true) != 0) {
    const int error = errno;
    LogMessage(LogCategory::kCore,
               "TRANSFER[%R]: the job's folder \"%s\" is not reached as it was checked (%d)",
               &GetLogTag(), path_.c_str(), error);
    RaiseTransferError(kJobErrorScope, SE_FS_NO_FOLDER, std::string());
    return false;
  }
  SetFolderKey(key);
  if (!Init(diskIO, &ListenerList<SyncCoreListener*>::Core(), 0, &clusterInfo, mcInfo))
    return false;
  // Not reported when it fails: the script runs in the job's path anyway.
  if (storageBridge) storageBridge->CreateParentDirectories(GetPrefsFolderPath(), nullptr);
  SetJobState(kWaitingCommit);
  DisableDiscovery(false);
  return true;
}

bool ScriptOnlyTransferJob::Restore(const BencodedDict& record, bool allowJobIdSecret,
                                    const std::shared_ptr<DiskIO>& diskIO) {
  SetJobPath(record.GetString("path"));
  AddCoreListeners();
  // A path outside the permitted area keeps the job, so that the console
  // sees why, but nothing of it runs.
  RestoreFields(record, allowJobIdSecret, diskIO, IsJobPathAllowed(path_));
  ScopedCoreLock lock;
  DisableDiscovery(false);
  return true;
}

bool ScriptOnlyTransferJob::SerializeFields(BencStreamWriter& writer) const {
  if (!TransferJob::SerializeFields(writer)) return false;
  writer.AddString("path").AddString(path_.c_str());
  return true;
}

void ScriptOnlyTransferJob::Start(uint32_t reasons, bool) {
  if (jobState < kCompleted) folderState->RemoveStopReasons(reasons);
}

void ScriptOnlyTransferJob::Stop(uint32_t reasons, bool, bool) {
  folderState->AddStopReasons(reasons);
}

void ScriptOnlyTransferJob::Pause(uint32_t reasons, std::string_view) {
  folderState->AddPauseReasons(reasons);
}

void ScriptOnlyTransferJob::Unpause(uint32_t reasons, std::string_view) {
  folderState->RemovePauseReasons(reasons);
}
