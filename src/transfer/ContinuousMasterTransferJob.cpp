#include "transfer/ContinuousMasterTransferJob.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/ScheduledTask.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"

namespace {

constexpr uint8_t kContinuousPlainController = 0;

}  // namespace

ContinuousMasterTransferJob::ContinuousMasterTransferJob(
    const std::shared_ptr<RunContext>& runContext)
    : MasterTransferJob(runContext) {}

ContinuousMasterTransferJob::ContinuousMasterTransferJob(
    const std::shared_ptr<RunContext>& runContext, const std::string& path)
    : MasterTransferJob(runContext) {
  rootPath_ = InstallPathBridge(path, true);
}

ContinuousMasterTransferJob::~ContinuousMasterTransferJob() = default;

void ContinuousMasterTransferJob::MakeCheckTask() {
  ScopedCoreLock lock;
  checkTask_ = std::make_shared<ScheduledTask>(
      10,
      std::make_unique<ScheduledTaskCallback<ContinuousMasterTransferJob,
                                             &ContinuousMasterTransferJob::CheckTree>>(this),
      "CheckTree");
}

bool ContinuousMasterTransferJob::Initialize(const std::shared_ptr<FolderKey>& key,
                                             const std::shared_ptr<DiskIO>& diskIO,
                                             const BencodedDict& clusterInfo,
                                             const void* creationParams) {
  if (!CheckJobPath(rootPath_, nullptr)) return false;
  if (creationParams != nullptr) mcInfo = *static_cast<const MCInfo*>(creationParams);
  if (!InitWithKey(key, diskIO, &ListenerList<SyncCoreListener*>::Core(), 0, &clusterInfo, mcInfo))
    return false;
  pathList_.entries.push_back(PathEntry{rootPath_, std::string()});
  pathList_.treePaths.insert(std::string());
  MakeCheckTask();
  SetJobState(kWaitingCommit);
  return true;
}

bool ContinuousMasterTransferJob::Restore(const BencodedDict& record, bool allowJobIdSecret,
                                          const std::shared_ptr<DiskIO>& diskIO) {
  {
    ScopedCoreLock lock;
    RestoreSources(record);
    treeHash_ = record.GetBytes("tree_hash");
    if (!pathList_.entries.empty()) {
      if (pathList_.entries.size() != 1) ASSERT_FAILED();
      rootPath_ = pathList_.entries.front().path;
      InstallPathBridge(rootPath_, true);
    }
    MakeCheckTask();
    checkTask_->Schedule("initialize");
  }
  return RestoreJob(record, allowJobIdSecret, diskIO);
}

bool ContinuousMasterTransferJob::SerializeFields(BencStreamWriter& writer) const {
  writer.AddString("tree_hash").AddByteVector(treeHash_);
  SerializeMasterFields(writer);
  return TransferJob::SerializeFields(writer);
}

std::shared_ptr<SyncFilesController> ContinuousMasterTransferJob::CreateFilesController(
    uint32_t fcFlags) {
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller =
      MakeController(kContinuousPlainController, params);
  if (!controller) return nullptr;
  params.folderPath = rootPath_;
  controller->SetupNewFolder(params, fcFlags, this, diskIO_, folderState, nullptr);
  return controller;
}

std::shared_ptr<SyncFilesController> ContinuousMasterTransferJob::LoadFilesController(
    const BencodedDict& record) {
  if (jobState >= kCompleted) return nullptr;
  if (!SyncFilesController::HasStoredDatabase(record)) return CreateFilesController(0);
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller =
      MakeController(kContinuousPlainController, params);
  if (!controller) return nullptr;
  params.folderPath = rootPath_;
  controller->LoadConfig(params, record, this, diskIO_, folderState, nullptr, true);
  return controller;
}

void ContinuousMasterTransferJob::InstallFilesControllerFromRecord(const BencodedDict& record) {
  // The master's would place the sources into a plain controller, which
  // has no placement.
  TransferJob::InstallFilesControllerFromRecord(record);
}

void ContinuousMasterTransferJob::OnSettingsLoaded() {
  if (settings) {
    BencEntity lazy;
    lazy.SetBool(false);
    FixOwnSetting(TransferSettings::kLazyIndexing, lazy);
  }
  MasterTransferJob::OnSettingsLoaded();
}

void ContinuousMasterTransferJob::OnJobEvent() {
  if (checkTask_) checkTask_->Schedule("tree or pieces changed");
}

bool ContinuousMasterTransferJob::CheckTree() {
  // A job without its folder (ended) has no tree to check, and one past
  // SEEDING is in its ending steps, which a tree change must not undo.
  if (!filesController || jobState > kSeeding) return true;
  const ByteVector current = filesController->GetTree().CalcEntryTreeHash(true);
  if (current == treeHash_) {
    SetJobState(kWaitingCommit);
    return true;
  }
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: Tree hash has been changed, %B != %B", &GetLogTag(),
           &treeHash_, &current);
  SetJobState(kWorking);
  if (!ApplyCommit()) return false;
  treeHash_ = filesController->GetTree().CalcEntryTreeHash(true);
  return true;
}
