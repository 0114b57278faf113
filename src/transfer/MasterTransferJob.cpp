// The master job's sources, paths, record, files controller and ending
// rules.
#include "transfer/MasterTransferJob.h"

#include <cstdlib>
#include <unordered_map>
#include <utility>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/ScheduledTask.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/jobs/CleanupPreviousRunJob.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"

namespace {

// The kinds of files controller the jobs make.
constexpr uint8_t kMasterVirtualController = 2;

// The tree paths of a create-parents list as nested folders: each node the
// source placed there ("" for a folder no source names) and its children in
// the order they first appeared.
struct MasterPathNode {
  std::string value;
  std::vector<std::pair<std::string, std::unique_ptr<MasterPathNode>>> children;
  std::unordered_map<std::string, size_t> index;

  MasterPathNode& Child(std::string_view name) {
    const std::string key(name);
    const auto found = index.find(key);
    if (found != index.end()) return *children[found->second].second;
    index.emplace(key, children.size());
    children.emplace_back(key, std::make_unique<MasterPathNode>());
    return *children.back().second;
  }
};

// Each node before its children, under the tree path of the names on its
// way.
void RegisterMasterPathNode(SyncFilesController& controller, const MasterPathNode& node,
                            PathVector& path) {
  for (const auto& [name, child] : node.children) {
    path.Append(name);
    controller.AddFile(child->value, path.Join(0, controller.GetSeparator()));
    RegisterMasterPathNode(controller, *child, path);
    path.PopBack();
  }
}

}  // namespace

MasterTransferJob::MasterTransferJob(const std::shared_ptr<RunContext>& runContext)
    : TransferJob(runContext) {}

MasterTransferJob::~MasterTransferJob() = default;

void MasterTransferJob::MakeCommitTask() {
  ScopedCoreLock lock;
  commitTask_ = std::make_shared<ScheduledTask>(
      10,
      std::make_unique<ScheduledTaskCallback<MasterTransferJob, &MasterTransferJob::ApplyCommit>>(
          this),
      "ApplyCommit");
}

// ---- Creation and the record

bool MasterTransferJob::Initialize(const std::shared_ptr<FolderKey>& key,
                                   const std::shared_ptr<DiskIO>& diskIO,
                                   const BencodedDict& clusterInfo, const void* creationParams) {
  if (creationParams != nullptr) mcInfo = *static_cast<const MCInfo*>(creationParams);
  if (!InitWithKey(key, diskIO, &ListenerList<SyncCoreListener*>::Core(), 0, &clusterInfo, mcInfo))
    return false;
  MakeCommitTask();
  SetJobState(kWaitingCommit);
  return true;
}

bool MasterTransferJob::ArePathsAllowed() const {
  for (const PathEntry& entry : pathList_.entries) {
    if (!entry.path.empty() && !IsJobPathAllowed(entry.path)) return false;
  }
  return true;
}

bool MasterTransferJob::Restore(const BencodedDict& record, bool allowJobIdSecret,
                                const std::shared_ptr<DiskIO>& diskIO) {
  RestoreSources(record);
  return RestoreJob(record, allowJobIdSecret, diskIO);
}

void MasterTransferJob::RestoreSources(const BencodedDict& record) {
  ScopedCoreLock lock;
  MakeCommitTask();
  ReadPathList(record);
  if (!pathList_.entries.empty()) InstallPathBridge(pathList_.entries.front().path, true);
  workingDir_ = record.GetString("working_dir");
}

bool MasterTransferJob::RestoreJob(const BencodedDict& record, bool allowJobIdSecret,
                                   const std::shared_ptr<DiskIO>& diskIO) {
  // The sources were read first: the files controller the record loads is
  // handed them as soon as it is installed, and a source outside the
  // permitted area keeps everything of the job from running.
  AddCoreListeners();
  const bool allowed = ArePathsAllowed();
  // A record without its key makes no job.
  if (!RestoreFields(record, allowJobIdSecret, diskIO, allowed)) return false;
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: loaded from config. num_paths = %z", &GetLogTag(),
           static_cast<uint64_t>(pathList_.entries.size()));
  if (allowed && jobState == kExecutingPreScript) {
    ExecuteCommand(MakeScriptParams(TransferJobScripts::kMaster));
  }
  return true;
}

void MasterTransferJob::ReadPathList(const BencodedDict& record) {
  pathList_.entries.clear();
  pathList_.treePaths.clear();
  sourceHolds_.clear();
  pathList_.createParents = record.GetInt64("path_list_create_parents", 0) != 0;
  const BencEntity* list = record.Find("path_list");
  if (list == nullptr || !list->IsList()) return;
  for (const BencEntity& element : list->GetVectorUnchecked()) {
    if (!element.IsDict()) continue;
    PathEntry entry{element.AsDict().GetString("path"), element.AsDict().GetString("tree_path")};
    sourceHolds_.push_back(std::make_unique<FolderRootHold>(entry.path));
    pathList_.treePaths.insert(entry.treePath);
    pathList_.entries.push_back(std::move(entry));
  }
}

void MasterTransferJob::SerializeMasterFields(BencStreamWriter& writer) const {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: save config. num_paths = %z", &GetLogTag(),
           static_cast<uint64_t>(pathList_.entries.size()));
  writer.AddString("path_list_create_parents").AddInt(pathList_.createParents ? 1 : 0);
  if (!pathList_.entries.empty()) {
    writer.AddString("path_list").AddToken("l");
    for (const PathEntry& entry : pathList_.entries) {
      writer.AddToken("d");
      writer.AddString("path").AddString(entry.path.c_str());
      writer.AddString("tree_path").AddString(entry.treePath.c_str());
      writer.AddToken("e");
    }
    writer.AddToken("e");
  }
  writer.AddString("working_dir").AddString(workingDir_.c_str());
}

bool MasterTransferJob::SerializeFields(BencStreamWriter& writer) const {
  SerializeMasterFields(writer);
  return TransferJob::SerializeFields(writer);
}

bool MasterTransferJob::Remove(bool deleteFiles) {
  if (!filesController && savedFcConfig_ && diskIO_) {
    diskIO_->Post(std::make_unique<CleanupPreviousRunJob>(*savedFcConfig_));
  }
  return TransferJob::Remove(deleteFiles);
}

// ---- Sources and paths

bool MasterTransferJob::AddFile(const std::string& path, const std::string& treePath,
                                bool createParents, ErrorInfo* error) {
  if (pathList_.entries.empty()) InstallPathBridge(path, true);
  const bool follow = filesController ? filesController->ShouldFollowSymlinks()
                                      : SettingsLevel().GetBool(TransferSettings::kFollowSymlinks);
  const std::string native = storageBridge ? storageBridge->ToNativePath(path) : path;
  const std::string canonical =
      storageBridge ? storageBridge->GetCanonicalPath(native, !follow) : native;
  if (!CheckJobPath(canonical, error)) return false;
  const PathEntry* taken = nullptr;
  if (pathList_.treePaths.count(treePath) != 0) {
    for (const PathEntry& entry : pathList_.entries) {
      if (entry.treePath == treePath) {
        taken = &entry;
        break;
      }
    }
  }
  if (taken == nullptr) {
    sourceHolds_.push_back(std::make_unique<FolderRootHold>(canonical));
    pathList_.entries.push_back(PathEntry{canonical, treePath});
    pathList_.treePaths.insert(treePath);
    if (createParents) pathList_.createParents = true;
    return true;
  }
  if (taken->path == canonical) return true;
  if (error != nullptr) {
    std::string text;
    FormatString(text, "%s => %s already defined as %s", canonical.c_str(), treePath.c_str(),
                 taken->path.c_str());
    *error = ErrorInfo(SE_SM_DUPLICATE_FOLDER, text);
    error->http_code = 200;
  }
  return false;
}

std::string MasterTransferJob::GetJobPath() const {
  if (!workingDir_.empty()) return workingDir_;
  if (pathList_.entries.empty()) return std::string();
  const std::string& first = pathList_.entries.front().path;
  return storageBridge ? storageBridge->FromNativePath(first) : first;
}

std::string MasterTransferJob::GetPath() const {
  std::string path = GetJobPath();
  if (workingDir_.empty() && path.rfind("cloud:", 0) == 0) {
    const char* temporary = getenv("TMPDIR");
    path = temporary != nullptr ? temporary : "/tmp";
  }
  return path;
}

bool MasterTransferJob::ShouldStopSyncInState(int32_t state) const {
  if (state >= kArchivingLogs) return true;
  return !SettingsLevel().GetBool(TransferSettings::kDeleteSyncedFiles);
}

bool MasterTransferJob::ShouldUnloadFilesInState(int32_t state) const {
  return ShouldStopSyncInState(state);
}

// ---- The files controller

std::shared_ptr<SyncFilesController> MasterTransferJob::MakeController(
    uint8_t kind, SyncFilesController::InitParams& params) {
  if (!folderKey) return nullptr;
  std::shared_ptr<ShareContext> share = GetShareContext();
  std::shared_ptr<SyncFilesController> controller =
      SyncFilesController::Create(settings, std::move(share), kind);
  if (!controller) return nullptr;
  controller->runContext = GetRunContext();
  // The controller's jobs report to the transfer's monitor, which the
  // console's activity feed and the stuck-job check read.
  controller->jobActivityMonitor = GetJobActivityMonitor();
  params.folderKey = folderKey;
  params.cluster = SyncFilesController::ClusterObject::ForGateway(GetGatewayClusterId());
  return controller;
}

const MasterTransferJob* MasterTransferJob::FindPreviousRun() const {
  SyncManager* manager = Manager();
  if (manager == nullptr) return nullptr;
  const MasterTransferJob* best = nullptr;
  for (const BaseTransfer* transfer : manager->GetTransferJobs()) {
    const auto* run = dynamic_cast<const MasterTransferJob*>(transfer);
    if (run == nullptr || run == this || run->GetJobType() != kMaster ||
        run->GetJobState() != kExpired || run->mcInfo.jobId != mcInfo.jobId ||
        run->mcInfo.jobRunId >= mcInfo.jobRunId) {
      continue;
    }
    if (best == nullptr || run->mcInfo.jobRunId > best->mcInfo.jobRunId) best = run;
  }
  return best;
}

std::shared_ptr<SyncFilesController> MasterTransferJob::CreateFilesController(uint32_t fcFlags) {
  SyncFilesController::InitParams params;
  if (SettingsLevel().GetBool(TransferSettings::kTransferJobRetainFileHashes)) {
    LogDebug(LogCategory::kCore,
             "TRANSFER[%R]: looking for previous run transfer for: job %Ld run %Ld", &GetLogTag(),
             mcInfo.jobId, mcInfo.jobRunId);
    if (const MasterTransferJob* run = FindPreviousRun()) {
      LogDebug(LogCategory::kCore, "TRANSFER[%R]: found previous run transfer: job %Ld run %Ld",
               &GetLogTag(), run->mcInfo.jobId, run->mcInfo.jobRunId);
      if (run->GetSavedFilesControllerConfig())
        params.previousRun = *run->GetSavedFilesControllerConfig();
    }
  }
  std::shared_ptr<SyncFilesController> controller =
      MakeController(kMasterVirtualController, params);
  if (!controller) return nullptr;
  controller->SetupNewFolder(params, fcFlags, this, diskIO_, folderState, nullptr);
  controller->SetContinuousFileTransfer(false);
  return controller;
}

std::shared_ptr<SyncFilesController> MasterTransferJob::LoadFilesController(
    const BencodedDict& record) {
  if (jobState >= kCompleted) {
    // The finished run keeps its configuration until it is removed (a
    // later run may take its hashes over, the removal deletes its database).
    const BencEntity* fc = record.Find("fc");
    if (fc != nullptr && fc->IsDict()) {
      savedFcConfig_ = *fc;
      savedFcConfig_->MakeOwned();
    }
    return nullptr;
  }
  if (!SyncFilesController::HasStoredDatabase(record)) return CreateFilesController(0);
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller =
      MakeController(kMasterVirtualController, params);
  if (!controller) return nullptr;
  controller->LoadConfig(params, record, this, diskIO_, folderState, nullptr, true);
  return controller;
}

void MasterTransferJob::InstallFilesControllerFromRecord(const BencodedDict& record) {
  TransferJob::InstallFilesControllerFromRecord(record);
  if (jobState < kExecutingPreScript || jobState > kExecutingPostScript || !filesController) return;
  PlaceSources();
  if (commitTask_) commitTask_->Schedule("initialize");
}

void MasterTransferJob::PlaceSources() {
  // Sources added while the controller still loads would reach its tree
  // and its disk path under the load's disk step.
  if (!filesController->initialized) {
    placePending_ = true;
    return;
  }
  placePending_ = false;
  RegisterPaths(*filesController);
}

void MasterTransferJob::OnSettingsLoaded() {
  TransferJob::OnSettingsLoaded();
  if (!settings) return;
  BencEntity overwrite;
  overwrite.SetInt(1);
  FixOwnSetting(TransferSettings::kOverwriteChanges, overwrite);
}

void MasterTransferJob::RegisterPaths(SyncFilesController& controller) {
  if (pathList_.entries.empty()) return;
  controller.SetPathForDiskIOIfUnset(pathList_.entries.front().path);
  if (!pathList_.createParents) {
    for (const PathEntry& entry : pathList_.entries) controller.AddFile(entry.path, entry.treePath);
    return;
  }
  MasterPathNode root;
  const char separator = controller.GetSeparator();
  for (const PathEntry& entry : pathList_.entries) {
    MasterPathNode* node = &root;
    for (std::string_view name : PathVector::FromString(entry.treePath, separator)) {
      node = &node->Child(name);
    }
    node->value = entry.path;
  }
  if (!root.value.empty()) controller.AddFile(root.value, std::string());
  PathVector path(separator);
  RegisterMasterPathNode(controller, root, path);
}

void MasterTransferJob::OnFilesControllerInitialized(SyncFilesController* controller) {
  if (controller == nullptr) return;
  TransferJob::OnFilesControllerInitialized(controller);
  if (placePending_ && filesController.get() == controller) {
    PlaceSources();
    if (commitTask_) commitTask_->Schedule("initialize");
  }
  if (jobState == kCleaningUpSrc) MaybeResolveReferencePeersAvailability(false);
}

void MasterTransferJob::SkipFileOnError(SyncFileEntry* entry, uint32_t errorKind) {
  if (jobState == kCleaningUpSrc && errorKind == FileEntryFSError::kMoveFileToArchive) return;
  TransferJob::SkipFileOnError(entry, errorKind);
}

void MasterTransferJob::OnOperationFailed(const std::string& path, const ErrorInfo& error) {
  LogMessage(LogCategory::kCore, "TRANSFER[%R]: operation failed, path: \"%s\", error: %s",
             &GetLogTag(), path.c_str(), error.Format(true).c_str());
  SetJobState(kCriticalError);
  if (folderState->GetErrorCodeOfScope(kJobErrorScope) != SE_OPERATION_ABORTED) {
    std::string text;
    FormatString(text, "Error %s on path: \"%s\"", error.Format(true).c_str(), path.c_str());
    RaiseTransferError(kJobErrorScope, SE_OPERATION_ABORTED, text);
  }
  Finish();
}

int32_t MasterTransferJob::GetClusterRole() const {
  return filesController ? filesController->GetShare().clusterRole : 0;
}

void MasterTransferJob::RecheckCommitOnLeader() {
  // A leader's commit follows its tree; others commit once.
  if (GetClusterRole() == SyncFilesController::kClusterLeaderRole && commitTask_) {
    commitTask_->Schedule("new leader tree changes");
  }
}

void MasterTransferJob::OnRemoteFileAdded(SyncFileEntry* entry) {
  TransferJob::OnRemoteFileAdded(entry);
  RecheckCommitOnLeader();
}

void MasterTransferJob::OnRemoteFileDeleted(SyncFileEntry* entry) {
  TransferJob::OnRemoteFileDeleted(entry);
  RecheckCommitOnLeader();
}

void MasterTransferJob::OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
  TransferJob::OnEntryReplaced(oldEntry, newEntry);
  RecheckCommitOnLeader();
}

void MasterTransferJob::OnLocalTreeChanged() {
  TransferJob::OnLocalTreeChanged();
  RecheckCommitOnLeader();
}

std::string MasterTransferJob::GetStatus() const {
  if (jobState != kCleaningUpSrc) return TransferJob::GetStatus();
  return AreReferencePeersResolved() ? "cleaning up source folder"
                                     : "resolving peers availability before cleanup";
}
