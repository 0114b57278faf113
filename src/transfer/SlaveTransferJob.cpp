#include "transfer/SlaveTransferJob.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "api/ListenerList.h"
#include "core/AvailabilityInfo.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderAdmission.h"
#include "core/PeerMessageConnection.h"
#include "core/ScheduledTask.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/CleanupSlaveTransferJob.h"
#include "fs/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/CoUtil.h"

namespace {

// The plain files controller, rooted at the destination (or its
// "tmp_files").
constexpr uint8_t kSlaveController = 1;
// What the job stops and starts synchronisation with around the move.
constexpr uint32_t kMoveStopReason = 2;

}  // namespace

SlaveTransferJob::SlaveTransferJob(const std::shared_ptr<RunContext>& runContext)
    : TransferJob(runContext) {}

SlaveTransferJob::SlaveTransferJob(const std::shared_ptr<RunContext>& runContext,
                                   const std::string& path, bool preMove)
    : TransferJob(runContext), preMove_(preMove) {
  SetJobPath(path, false);
}

SlaveTransferJob::~SlaveTransferJob() {
  ScopedCoreLock lock;
  completionTask_.reset();
}

void SlaveTransferJob::SetJobPath(const std::string& path, bool keepAsIs) {
  path_ = keepAsIs ? (InstallPathBridge(path, true), path) : InstallPathBridge(path, false);
  folderPath = path_;
}

std::string SlaveTransferJob::GetPath() const {
  if (path_.rfind("cloud:", 0) == 0) {
    const char* temporary = getenv("TMPDIR");
    return temporary != nullptr ? temporary : "/tmp";
  }
  return path_;
}

void SlaveTransferJob::MakeCompletionTask() {
  completionTask_ = std::make_shared<ScheduledTask>(
      10,
      std::make_unique<
          ScheduledTaskVoidCallback<SlaveTransferJob, &SlaveTransferJob::CheckCompletion>>(this),
      "CheckCompletion");
}

SYNC_ERROR SlaveTransferJob::SetDestinationPath(const std::string& path, bool) {
  if (path == path_) return SE_NO_ERROR;
  LogMessage(LogCategory::kCore,
             "TRANSFER[%R]: destination can't be moved to \"%s\" while the job holds \"%s\"",
             &GetLogTag(), path.c_str(), path_.c_str());
  return SE_OPERATION_DENIED;
}

void SlaveTransferJob::Commit() {
  LogMessage(LogCategory::kCore, "TRANSFER[%R]: commit refused, a slave job takes none",
             &GetLogTag());
}

void SlaveTransferJob::SetMasterCommand(const BencEntity&) {
  LogMessage(LogCategory::kCore, "TRANSFER[%R]: master command refused, a slave job runs none",
             &GetLogTag());
}

// ---- Creation and the record

// A record's destination takes the place a folder would (see
// FolderAdmission::CreateTransferJob, where a new job's is judged).
bool SlaveTransferJob::AdmitsDestination() {
  const ErrorInfo refused = CheckFolderLocation(path_);
  if (!refused.IsError()) return true;
  LogMessage(LogCategory::kCore,
             "TRANSFER[%R]: a slave job needs a destination folder it may use: %s", &GetLogTag(),
             refused.message.c_str());
  RaiseTransferError(kJobErrorScope, refused.sync_error, refused.message);
  return false;
}

bool SlaveTransferJob::Initialize(const std::shared_ptr<FolderKey>& key,
                                  const std::shared_ptr<DiskIO>& diskIO,
                                  const BencodedDict& clusterInfo, const void* creationParams) {
  // A destination outside the permitted area could be cleaned of whatever
  // the job lacks.
  if (!CheckJobPath(path_, nullptr)) return false;
  {
    ScopedCoreLock lock;
    MakeCompletionTask();
  }
  if (creationParams != nullptr) mcInfo = *static_cast<const MCInfo*>(creationParams);
  if (!InitWithKey(key, diskIO, &ListenerList<SyncCoreListener*>::Core(), 0, &clusterInfo, mcInfo))
    return false;
  SetJobState(kWaitingCommit);
  return true;
}

bool SlaveTransferJob::Restore(const BencodedDict& record, bool allowJobIdSecret,
                               const std::shared_ptr<DiskIO>& diskIO) {
  SetJobPath(record.GetString("path"), true);
  if (!AdmitsDestination()) return false;
  desiredTreeHash_ = record.GetBytes("desired_tree_hash");
  preMove_ = record.GetInt64("pre_move", 0) != 0;
  {
    ScopedCoreLock lock;
    MakeCompletionTask();
  }
  AddCoreListeners();
  const bool allowed = IsJobPathAllowed(path_);
  if (!RestoreFields(record, allowJobIdSecret, diskIO, allowed)) return false;
  if (!allowed) return true;
  if (jobState >= kSeeding) {
    ScheduleReadStatus("initialize");
  } else if (jobState == kExecutingPostScript) {
    RunPostScript();
  } else if (jobState == kExecutingPreMoveScript) {
    RunPreMoveScript();
  } else if (jobState == kMoving) {
    MoveFilesToOrignalDestination();
  }
  return true;
}

bool SlaveTransferJob::SerializeFields(BencStreamWriter& writer) const {
  if (!TransferJob::SerializeFields(writer)) return false;
  writer.AddString("path").AddString(path_.c_str());
  writer.AddString("desired_tree_hash")
      .AddBytes(desiredTreeHash_.data(), static_cast<int32_t>(desiredTreeHash_.size()));
  writer.AddString("pre_move").AddInt(preMove_ ? 1 : 0);
  return true;
}

// ---- The files controller

std::shared_ptr<SyncFilesController> SlaveTransferJob::MakeController(
    SyncFilesController::InitParams& params, bool tmpTransferTree) {
  if (!folderKey) return nullptr;
  std::shared_ptr<ShareContext> share = GetShareContext();
  std::shared_ptr<SyncFilesController> controller =
      SyncFilesController::Create(settings, std::move(share), kSlaveController);
  if (!controller) return nullptr;
  controller->runContext = GetRunContext();
  // The controller's jobs report to the transfer's monitor, which the
  // console's activity feed and the stuck-job check read.
  controller->jobActivityMonitor = GetJobActivityMonitor();
  params.folderPath = path_;
  params.folderKey = folderKey;
  params.cluster = SyncFilesController::ClusterObject::ForGateway(GetGatewayClusterId());
  params.tmpTransferTree = tmpTransferTree;
  return controller;
}

std::shared_ptr<SyncFilesController> SlaveTransferJob::CreateFilesController(uint32_t fcFlags) {
  SyncFilesController::InitParams params;
  std::shared_ptr<SyncFilesController> controller = MakeController(params, preMove_);
  if (controller) controller->SetupNewFolder(params, fcFlags, this, diskIO_, folderState, nullptr);
  return controller;
}

std::shared_ptr<SyncFilesController> SlaveTransferJob::LoadFilesController(
    const BencodedDict& record) {
  if (jobState >= kCompleted) return nullptr;
  if (!SyncFilesController::HasStoredDatabase(record)) return CreateFilesController(0);
  SyncFilesController::InitParams params;
  // Once the move has begun the files are (being) put in place: the
  // controller is rooted at the destination.
  std::shared_ptr<SyncFilesController> controller =
      MakeController(params, preMove_ && jobState < kMoving);
  if (controller) controller->LoadConfig(params, record, this, diskIO_, folderState, nullptr, true);
  return controller;
}

void SlaveTransferJob::InstallFilesControllerFromRecord(const BencodedDict& record) {
  TransferJob::InstallFilesControllerFromRecord(record);
  MoveFilesToOrignalDestination();
}

void SlaveTransferJob::OnSettingsLoaded() {
  TransferJob::OnSettingsLoaded();
  if (!settings) return;
  if (preMove_) {
    BencEntity on;
    on.SetBool(true);
    FixOwnSetting(TransferSettings::kPrioritizeInitialIndexing, on);
    BencEntity mode;
    mode.SetInt(3);
    FixOwnSetting(TransferSettings::kPrioritizeInitialIndexingMode, mode);
  }
  BencEntity overwrite;
  overwrite.SetInt(1);
  FixOwnSetting(TransferSettings::kOverwriteChanges, overwrite);
}

void SlaveTransferJob::OnFilesControllerInitialized(SyncFilesController* controller) {
  if (controller == nullptr) return;
  if (jobState < kSeeding && completionTask_) completionTask_->Schedule("initialize");
  if (jobState == kCleaningUpDst) AfterFilesStep();
  if (jobState == kMoving) controller->DisablePeriodicScan();
  TransferJob::OnFilesControllerInitialized(controller);
}

void SlaveTransferJob::OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> entries,
                                         const std::shared_ptr<SyncPeer>& peer) {
  if (jobState == kExecutingPostScript || jobState == kExecutingCompleteScript) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: won't accept files from remote in state \"%s\"",
             &GetLogTag(), GetStateName());
    return;
  }
  TransferJob::OnFilesFromRemote(std::move(entries), peer);
}

void SlaveTransferJob::AbortOnTreeChange() {
  if (jobState < kExecutingPreScript || jobState > kCompleted) return;
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: tree changed in state \"%s\", aborting", &GetLogTag(),
           GetStateName());
  SetJobState(kWaitingCommit);
}

void SlaveTransferJob::OnRemoteFileAdded(SyncFileEntry* entry) {
  AbortOnTreeChange();
  TransferJob::OnRemoteFileAdded(entry);
}

void SlaveTransferJob::OnRemoteFileDeleted(SyncFileEntry* entry) {
  AbortOnTreeChange();
  TransferJob::OnRemoteFileDeleted(entry);
}

void SlaveTransferJob::OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
  AbortOnTreeChange();
  TransferJob::OnEntryReplaced(oldEntry, newEntry);
}

void SlaveTransferJob::OnRootAclApplied() {
  AbortOnTreeChange();
  TransferJob::OnRootAclApplied();
}

void SlaveTransferJob::OnExclusiveMergeFinished() {
  TransferJob::OnExclusiveMergeFinished();
  if (completionTask_) completionTask_->RunNow("finished processing files from remote");
}

void SlaveTransferJob::OnJobEvent() {
  if (completionTask_) completionTask_->Schedule("tree or pieces changed");
}

bool SlaveTransferJob::OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) {
  if (message.GetString("m") != "get_full_availability" || !filesController) {
    return TransferJob::OnPeerMessage(connection, message);
  }
  const ByteVector remote = message.GetBytes("tree_hash");
  SyncFileEntryTree& tree = filesController->GetTree();
  const ByteVector local = tree.CalcEntryTreeHash(false);
  BencEntity answer(BENC_DICT);
  answer.AsDict().InsertString("m", "full_availability");
  answer.AsDict().InsertByteVector("tree_hash", local);
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  if (remote == local) {
    const uint32_t version = peer != nullptr ? peer->GetPeerVersion().Packed() : 0;
    answer.AsDict().InsertByteVector("full_availability",
                                     tree.GetAvailabilityInfo(version).GetData());
  } else {
    LogDebug(LogCategory::kCore,
             "TRANSFER[%R]: ignore get_full_availability request from [%04X], remote hash %O is "
             "different from local %O",
             &GetLogTag(), peer != nullptr ? peer->GetPeerID().ShortTag() : 0, Obj(remote),
             Obj(local));
    answer.AsDict().InsertString("error", "Different tree hash");
  }
  connection->Send(answer.AsDict());
  return true;
}

void SlaveTransferJob::SecondsTick() {
  TransferJob::SecondsTick();
  if (jobState == kMoving && moveRetryTime_ > 0 && CachedWallClockSeconds() >= moveRetryTime_) {
    MoveFilesToOrignalDestination();
  }
}

// ---- The steps

bool SlaveTransferJob::AllEntriesPresent() const {
  for (SyncFileEntry::PostOrderIterator walk(&filesController->GetTree().GetRoot());
       walk.Current() != nullptr; walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    if (entry->IsTreeRoot()) continue;
    if (entry->HasFlag(1, SyncFileEntry::kIgnoredModified) || entry->ExistsOnDisk(true) ||
        IsJobServiceEntry(*entry)) {
      continue;
    }
    if (entry->GetType() == SyncFileEntry::kTypeSymlink && entry->GetName() == "root_acl_entry") {
      continue;
    }
    return false;
  }
  return true;
}

void SlaveTransferJob::CheckCompletion() {
  if (!filesController) return;
  if (jobState == kWaitingCommit) {
    const std::optional<SyncFilesController::CommitInfo> commit = filesController->GetCommitInfo();
    if (commit.has_value()) {
      SyncFileEntryTree& tree = filesController->GetTree();
      ByteVector hash;
      CoUtil::Scheduler scheduler;
      SyncFileEntryTree::HashTask task =
          tree.CalcUpdateOfTreeHashWithout(scheduler, &tree.GetRoot(), commit->entry.Get(), hash);
      while (task.ResumeInnermost()) {
      }
      if (hash == commit->treeHash) SetJobState(kWorking);
      if (desiredTreeHash_ != commit->treeHash) {
        if (!desiredTreeHash_.empty()) {
          LogDebug(LogCategory::kCore, "TRANSFER[%R]: updated expected tree hash from %D to %D",
                   &GetLogTag(), desiredTreeHash_.data(), static_cast<int>(desiredTreeHash_.size()),
                   commit->treeHash.data(), static_cast<int>(commit->treeHash.size()));
        }
        desiredTreeHash_ = commit->treeHash;
      }
      expiration_ = commit->expiration;
    } else if (filesController->IsCommitOutOfDate()) {
      if (completionTask_) completionTask_->Schedule("commit entry out of date");
    }
  }
  if (jobState != kWorking || !AllEntriesPresent()) return;
  if (!preMove_) {
    AfterFilesStep();
    return;
  }
  if (GetScriptWindow(TransferJobScripts::kPreMove).IsSet()) {
    SetJobState(kWaitingForPreMoveScriptExecution);
  } else {
    RunPreMoveScript();
  }
}

void SlaveTransferJob::RunPreMoveScript() {
  SetJobState(kExecutingPreMoveScript);
  ExecuteCommand(MakeScriptParams(TransferJobScripts::kPreMove));
}

void SlaveTransferJob::RunPostScript() {
  SetJobState(kExecutingPostScript);
  ExecuteCommand(MakeScriptParams(TransferJobScripts::kCommand));
}

void SlaveTransferJob::AfterFilesStep() {
  if (filesController &&
      SettingsLevel().GetBool(TransferSettings::kFolderDefaultsDeleteUnknownFiles)) {
    SetJobState(kCleaningUpDst);
    if (CleanupSlaveTransferJob::Queue(*filesController, this, nullptr)) return;
  }
  PostDownloadStep();
}

void SlaveTransferJob::PostDownloadStep() {
  if (GetScriptWindow(TransferJobScripts::kCommand).IsSet()) {
    SetJobState(kWaitingScriptExecution);
    return;
  }
  RunPostScript();
}

void SlaveTransferJob::OnScriptWindowTick() {
  TransferJobScripts::Window window;
  if (jobState == kWaitingScriptExecution) {
    window = GetScriptWindow(TransferJobScripts::kCommand);
  } else if (jobState == kWaitingForPreMoveScriptExecution) {
    window = GetScriptWindow(TransferJobScripts::kPreMove);
  } else {
    return;
  }
  if (!window.IsSet() || !IsInsideWindow(window)) return;
  if (jobState == kWaitingScriptExecution) {
    OnScriptWindowOpened();
  } else {
    RunPreMoveScript();
  }
}

void SlaveTransferJob::OnScriptWindowOpened() {
  RunPostScript();
}

void SlaveTransferJob::OnCommandExecuted(int32_t exitCode) {
  const int32_t state = jobState;
  TransferJob::OnCommandExecuted(exitCode);
  if (exitCode != 0 || jobState != state) return;
  if (state == kExecutingPreMoveScript) {
    SetJobState(kMoving);
    MoveFilesToOrignalDestination();
  } else if (state == kExecutingPostScript) {
    SetJobState(kSeeding);
  }
}

void SlaveTransferJob::MoveFilesToOrignalDestination() {
  if (jobState != kMoving || !filesController) return;
  if (!preMove_) ASSERT_FAILED();
  // One move per controller at a time: a restore both loads the controller
  // and resumes MOVING.
  if (moveController_.lock() == filesController) return;
  Stop(kMoveStopReason, false, false);
  // The move changes the destination for good: the record says MOVING and
  // the database holds the received tree before the first file goes, so
  // that a crash resumes the move rather than receiving and running the
  // pre-move script again, or moving an empty tree.
  if (filesController->initialized) filesController->SaveFiles(true, false);
  if (SyncManager* manager = Manager()) {
    const std::vector<BaseTransfer*> jobs = manager->GetTransferJobs();
    if (SyncManager::IsStarted() && std::find(jobs.begin(), jobs.end(), this) != jobs.end()) {
      manager->SaveState();
    } else {
      manager->MarkConfigDirty();
    }
  }
  moveController_ = filesController;
  std::weak_ptr<BaseTransfer*> self = GetSelfToken();
  filesController->QueueEntryJob(std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
      *filesController, [self](bool success) {
        if (const std::shared_ptr<BaseTransfer*> token = self.lock()) {
          static_cast<SlaveTransferJob*>(*token)->OnMoveFinished(success);
        }
      }));
  moveRetryTime_ = 0;
}

void SlaveTransferJob::OnMoveFinished(bool success) {
  moveController_.reset();
  if (success) {
    Start(kMoveStopReason, false);
    AfterFilesStep();
    return;
  }
  const int64_t interval = SettingsLevel().GetInt(TransferSettings::kTransferPreMoveRetryInterval);
  if (interval != 0) {
    moveRetryTime_ = CachedWallClockSeconds() + interval;
    return;
  }
  SetJobState(kCriticalError);
  Finish();
}
