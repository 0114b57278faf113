#include "transfer/TransferJob.h"

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ExecuteScriptJob.h"
#include "core/FolderKey.h"
#include "core/PathAccess.h"
#include "core/PeerID.h"
#include "core/ScheduledTask.h"
#include "core/SyncManager.h"
#include "core/Upgrade.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSBridgeOptions.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryMessage.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "transfer/ContinuousMasterTransferJob.h"
#include "transfer/MasterTransferJob.h"
#include "transfer/ScriptOnlyTransferJob.h"
#include "transfer/SlaveTransferJob.h"
#include "util/BencodedDict.h"

namespace {

// The transfer errors of the folder as a whole (its path, its storage).
constexpr int32_t kJobFolderErrorScope = 3;

// Takes a job to a state in order with the entry jobs queued before it.
class ExpireMessage : public BaseEntryMessage {
 public:
  ExpireMessage(SyncFilesController& controller, std::weak_ptr<BaseTransfer*> job, int32_t state)
      : BaseEntryMessage(controller), job_(std::move(job)), state_(state) {}

  const char* GetName() const override { return "CommitMessage"; }
  void Process(SyncFilesController& controller) override {
    if (controller.IsStopped()) return;
    const std::shared_ptr<BaseTransfer*> token = job_.lock();
    if (token) static_cast<TransferJob*>(*token)->ChangeState(state_);
  }

 private:
  const std::weak_ptr<BaseTransfer*> job_;
  const int32_t state_;
};

// The job of each kind; a type outside 0 to 3 is refused with the reason.
TransferJob* NewJobOfType(int64_t type, const std::shared_ptr<RunContext>& runContext,
                          const std::string* path, bool preMove, ErrorInfo& error) {
  if (type == TransferJob::kMaster) return new MasterTransferJob(runContext);
  if (type == TransferJob::kContinuousMaster) {
    return path != nullptr ? new ContinuousMasterTransferJob(runContext, *path)
                           : new ContinuousMasterTransferJob(runContext);
  }
  if (type == TransferJob::kScriptOnly) {
    return path != nullptr ? new ScriptOnlyTransferJob(runContext, *path)
                           : new ScriptOnlyTransferJob(runContext);
  }
  if (type == TransferJob::kSlave) {
    return path != nullptr ? new SlaveTransferJob(runContext, *path, preMove)
                           : new SlaveTransferJob(runContext);
  }
  error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, "Invalid transfer job type");
  LogMessage(LogCategory::kCore, "TRANSFER: %s (job type %Ld)", error.message.c_str(), type);
  return nullptr;
}

}  // namespace

TransferJob::TransferJob(const std::shared_ptr<RunContext>& runContext)
    : BaseTransfer(kTransferJob, runContext) {
  ScopedCoreLock lock;
  readStatusTask_ = std::make_shared<ScheduledTask>(
      1, std::make_unique<ScheduledTaskCallback<TransferJob, &TransferJob::ReadStatus>>(this),
      "ReadStatus");
}

TransferJob::~TransferJob() {
  // No signal of a script still running may reach the job from now on.
  connections_.clear();
}

void TransferJob::SetFolderKey(std::shared_ptr<FolderKey> key) {
  if (key && key->GetPeerIDOrEmpty().IsEmpty()) key->SetPeerID(PeerID::GetCurrent());
  BaseTransfer::SetFolderKey(std::move(key));
}

std::unique_ptr<TransferJob> TransferJob::Create(const CreateParams& params, ErrorInfo& error) {
  std::unique_ptr<TransferJob> job(
      NewJobOfType(params.type, params.runContext, &params.path, params.preMove, error));
  if (!job) return nullptr;
  job->scripts_.SetLauncher(params.scriptLauncher);
  BencEntity cluster(BENC_DICT);
  if (params.settings != nullptr) {
    job->ApplySettingsDict(*params.settings, nullptr);
    const BencEntity* info = params.settings->Find("cluster_info");
    if (info != nullptr && info->IsDict()) cluster = *info;
  }
  if (!job->Initialize(params.key, params.diskIO, cluster.AsDict(), params.creationParams)) {
    error = job->folderState->GetLastErrorInfo();
    if (!error.IsError()) error = ErrorInfo(SE_SM_NOT_INITIALIZED);
    return nullptr;
  }
  return job;
}

std::unique_ptr<TransferJob> TransferJob::CreateFromRecord(
    const std::shared_ptr<RunContext>& runContext, const BencodedDict& record,
    bool allowJobIdSecret, const std::shared_ptr<DiskIO>& diskIO,
    const std::shared_ptr<ScriptLauncher>& launcher, ErrorInfo& error) {
  BencEntity copy = record.AsEntity();
  copy.MakeOwned();
  Upgrade::UpgradeJobRecord(copy.AsDict());
  Upgrade::RemoveAutomaticJobStatus(copy.AsDict());
  std::unique_ptr<TransferJob> job(
      NewJobOfType(copy.AsDict().GetInt64("job_type", 0), runContext, nullptr, false, error));
  if (!job) return nullptr;
  job->scripts_.SetLauncher(launcher);
  if (!job->Restore(copy.AsDict(), allowJobIdSecret, diskIO)) {
    error = job->folderState->GetLastErrorInfo();
    if (!error.IsError()) error = ErrorInfo(SE_SM_NOT_INITIALIZED);
    return nullptr;
  }
  return job;
}

const char* TransferJob::JobTypeName(int32_t type) {
  switch (type) {
    case kMaster:
      return "master";
    case kContinuousMaster:
      return "master_continuous";
    case kSlave:
    case kScriptOnly:
      return "slave";
    default:
      return "invalid";
  }
}

void TransferJob::GetJobTypeName(std::string& out) const { out = JobTypeName(GetJobType()); }

void TransferJob::SetExpiration(uint64_t seconds) {
  expiration_ = seconds == 0 ? 0 : CachedWallClockSeconds() + static_cast<int64_t>(seconds);
}

bool TransferJob::AddFile(const std::string&, const std::string&, bool, ErrorInfo* error) {
  if (error != nullptr) {
    *error = ErrorInfo(SE_SM_INVALID_FOLDER_TYPE, "transfer does not support files selection");
    error->http_code = 200;
  }
  return false;
}

bool TransferJob::IsJobServiceEntry(const SyncFileEntry& entry) {
  if (entry.GetType() != SyncFileEntry::kTypeSymlink) return false;
  const std::string name = entry.GetName();
  return name == "transfer_job_commit" || name == "transfer_job_prefs.!sync";
}

std::string TransferJob::InstallPathBridge(const std::string& path, bool keepAsIs) {
  const int32_t kind = FSBridge::GetBridgeType(SettingsLevel(), path);
  storageBridge = FSBridge::Create(kind, path, FSBridgeOptions()).Get();
  return storageBridge ? storageBridge->GetCanonicalPath(storageBridge->ToNativePath(path), keepAsIs)
                       : path;
}

bool TransferJob::IsJobPathAllowed(const std::string& path) const {
  SyncManager* manager = Manager();
  return manager == nullptr || manager->CheckPathAccess(path, kPathAccessUse);
}

void TransferJob::RaisePathRefused(const std::string& path) {
  LogMessage(LogCategory::kCore, "TRANSFER[%R]: path \"%s\" is outside the permitted area",
             &GetLogTag(), path.c_str());
  RaiseTransferError(kJobErrorScope, SE_FS_RESTRICTED_AREA, std::string());
}

bool TransferJob::CheckJobPath(const std::string& path, ErrorInfo* error) {
  if (IsJobPathAllowed(path)) return true;
  RaisePathRefused(path);
  if (error != nullptr) *error = ErrorInfo(SE_FS_RESTRICTED_AREA);
  return false;
}

void TransferJob::SecondsTick() {
  BaseTransfer::SecondsTick();
  OnScriptWindowTick();
  CheckExpiry();
}

void TransferJob::CheckExpiry() {
  if (jobState == kExpired || expiration_ == 0 || expiration_ >= CachedWallClockSeconds()) return;
  if (!filesController) {
    // Nothing orders the expiry after entry jobs: it happens now.
    ChangeState(kExpired);
    return;
  }
  QueueJobParams params;
  params.diskId = -1;
  filesController->QueueEntryJob(
      std::make_unique<ExpireMessage>(*filesController, GetSelfToken(), kExpired), params);
}

void TransferJob::Start(uint32_t reasons, bool force) {
  if (jobState > kArchivingLogs && ShouldStopSyncInState(jobState)) return;
  BaseTransfer::Start(reasons, force);
}

void TransferJob::Shutdown() {
  if (IsScriptRunning() && SettingsLevel().GetBool(TransferSettings::kTransferJobTerminateScriptOnShutdown)) {
    ChangeState(kScriptAbortedOnShutdown);
    RaiseTransferError(kJobErrorScope, SE_SCRIPT_ABORTED_DURING_SHUTDOWN,
                       ErrorInfo(SE_SCRIPT_ABORTED_DURING_SHUTDOWN).GetMessage());
    Finish();
  } else if (IScriptControl* control = scriptControl_.load()) {
    // The job keeps its state and runs the script again after the next
    // start; the stop does not wait for it.
    LogMessage(LogCategory::kCore, "TRANSFER[%R]: %s runs on past the stop", &GetLogTag(),
               GetScriptName().c_str());
    control->LetGo();
  }
  BaseTransfer::Shutdown();
}

int32_t TransferJob::GetStatusCode() const {
  constexpr int32_t kSynced = 7;
  constexpr int32_t kInvalidStatus = 10;
  constexpr int32_t kAborted = 12;
  if (jobState > kArchivingLogs) return finishTime_ <= 0 ? kAborted : kSynced;
  if (!filesController) return kInvalidStatus;
  // A folder error that keeps every wanted file from coming: nothing is
  // under way.
  if (folderState->GetErrorCodeOfScope(kJobFolderErrorScope) != SE_NO_ERROR &&
      !HasFileToDownloadNow()) {
    return kInvalidStatus;
  }
  return BaseTransfer::GetStatusCode();
}

bool TransferJob::HasFileToDownloadNow() const {
  const ShareContext& share = filesController->GetShare();
  for (SyncFileEntry::d_iterator walk(&filesController->GetTree().GetRoot());
       walk.Current() != nullptr; walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    if (entry->IsSyncable() && entry->ShouldDownload(share)) return true;
  }
  return false;
}

bool TransferJob::IsFilesControllerIdle() const {
  const bool idle = BaseTransfer::IsFilesControllerIdle();
  switch (jobState) {
    case kExecutingPreScript:
    case kExecutingPreMoveScript:
    case kExecutingPostScript:
    case kExecutingCompleteScript:
      return false;
    case kArchivingLogs:
      return false;
    default:
      return idle;
  }
}

void TransferJob::OnFileSkipped(const std::string& path, const std::string& reason) {
  GetListeners().Fire(&SyncCoreListener::OnFileSkipped, static_cast<BaseTransfer*>(this), path,
                      reason);
}

void TransferJob::OnPeerFound(const PeerID& id,
                              const std::optional<Scaleout::RemoteClusterID>& cluster,
                              const SockAddr& address, TRANSPORT transport, PeerVersion version,
                              const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                              bool connectionPort) {
  if (jobState == kExecutingCompleteScript) return;
  BaseTransfer::OnPeerFound(id, cluster, address, transport, version, bytes, tunnel, type,
                            connectionPort);
}
