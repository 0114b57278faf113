#include "orx/actions/MCActionsHandler.h"

#include <utility>
#include <vector>

#include "cloud/util/CloudResponse.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "logging/Log.h"
#include "net/http/HttpErrorCodes.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"

MCActionsHandler::MCActionsHandler(std::weak_ptr<ManagedClient> client,
                                   std::weak_ptr<DiskIO> diskIO, int64_t actionDriveId,
                                   std::weak_ptr<WorkerPool> workers, uint32_t completionQueueId)
    : client_(std::move(client)),
      diskIO_(std::move(diskIO)),
      actionDriveId_(actionDriveId),
      workers_(std::move(workers)),
      completionQueueId_(completionQueueId) {
  sender_ = [this](BencodedDict& reply) {
    if (std::shared_ptr<ManagedClient> client = client_.lock()) client->SendReply(reply);
  };
  InitActionsMap();
}

MCActionsHandler::~MCActionsHandler() {
  // The jobs outlive us in their pools; cancelled, they send nothing more,
  // and their weak reference to us makes their unregistering a no-op.
  std::map<std::string, BaseMCActionJob*> jobs;
  jobs.swap(runningJobs_);
  for (auto& [token, job] : jobs) job->Cancel();
}

void MCActionsHandler::InitActionsMap() {
  // A name outside the table gets no reply.
  auto bind = [this](const char* name,
                     bool (MCActionsHandler::*action)(const std::string&, const BencodedDict&),
                     ChangeSave::Keeps keeps = ChangeSave::kKeepsNothing) {
    BindAction(
        name,
        [this, action](const std::string& token, const BencodedDict& message) {
          return (this->*action)(token, message);
        },
        keeps);
  };
  bind("upload_logs", &MCActionsHandler::ActionUploadLogs);
  bind("upload_events_log", &MCActionsHandler::ActionUploadEventsLogs);
  bind("cancel_upload", &MCActionsHandler::ActionCancelUpload);
  bind("get_detailed_info", &MCActionsHandler::ActionGetDetailedInfo);
  bind("set_device_name", &MCActionsHandler::ActionSetDeviceName, ChangeSave::kKeepsState);
  bind("restart", &MCActionsHandler::ActionRestart);
  bind("get_folders_list", &MCActionsHandler::ActionGetFoldersList);
  bind("get_fs_entries_list", &MCActionsHandler::ActionGetFsEntriesList);
  bind("recheckLockedFiles", &MCActionsHandler::ActionRecheckLockedFiles);
  bind("getFilesFromError", &MCActionsHandler::ActionGetFilesFromError);
  bind("exportFilesFromError", &MCActionsHandler::ActionExportFilesFromError);
  bind("getSettings", &MCActionsHandler::ActionGetSettings);
  // The job's path list and its commit live in its record.
  bind("addFiles", &MCActionsHandler::ActionAddFiles, ChangeSave::kKeepsState);
  bind("filePolicyAction", &MCActionsHandler::ActionFilePolicyAction);
  bind("testDiskWritePerformance", &MCActionsHandler::ActionTestDiskWritePerformance);
  bind("testDiskPerformance", &MCActionsHandler::ActionTestDiskPerformance);
  bind("testNetworkSpeed", &MCActionsHandler::ActionTestNetworkSpeed);
  bind("getFilesQueue", &MCActionsHandler::ActionGetFilesQueue);
  bind("getFilesByQuery", &MCActionsHandler::ActionGetFilesByQuery);
  bind("getSharedLocksList", &MCActionsHandler::ActionGetSharedLocksList);
  bind("forceRevokeSharedLocks", &MCActionsHandler::ActionForceRevokeSharedLocks);
  bind("electedClusterLeader", &MCActionsHandler::ActionElectedClusterLeader);
  bind("createDirectory", &MCActionsHandler::ActionCreateDirectory);
  bind("testCloudConnection", &MCActionsHandler::ActionTestCloudConnection);
  using Kind = BaseMCRealtimeDataSession::Kind;
  for (const auto& [name, kind] : {std::pair{"sendRealtimeStats", Kind::kStats},
                                   std::pair{"sendActiveConnections", Kind::kActiveConnections},
                                   std::pair{"sendConnectivity", Kind::kConnectivity},
                                   std::pair{"sendFolderScanStats", Kind::kFolderScanStats},
                                   std::pair{"sendTransfersActivity", Kind::kTransfersActivity}}) {
    BindAction(
        name,
        [this, kind = kind](const std::string&, const BencodedDict& message) {
          return StartRealtimeSession(kind, message);
        },
        ChangeSave::kKeepsNothing);
  }
}

bool MCActionsHandler::StartRealtimeSession(BaseMCRealtimeDataSession::Kind kind,
                                            const BencodedDict& message) {
  std::shared_ptr<ManagedClient> client = client_.lock();
  if (!client) return true;
  ManagedClient::RealtimeSessions& sessions = client->GetRealtimeSessions();
  const std::string source = message.GetString("source");
  const auto found = sessions.find(source);
  if (found != sessions.end() && found->second->GetKind() == kind) {
    // The way a console stops a feed at once: "interval": -1.
    found->second->Update(message);
    if (!found->second->IsValid()) sessions.erase(found);
    return true;
  }
  std::shared_ptr<BaseMCRealtimeDataSession> session =
      BaseMCRealtimeDataSession::Create(kind, message, client);
  // An invalid one leaves another kind's session under the source as it is.
  if (session == nullptr || !session->IsValid()) return true;
  sessions[source] = std::move(session);
  return true;
}

void MCActionsHandler::SendRefusal(const std::string& token, const std::string& text) {
  SendActionResult(token, text, kActionReply, nullptr, SE_UNKNOWN_ERROR, true);
}

std::string MCActionsHandler::FormatCloudError(const CloudResponse& response) {
  const ErrorInfo& error = response.error;
  // ErrorInfo's status starts at 200 and stays there for a failure made
  // before any answer (a refused connection): only a status outside the
  // success range was the service's answer, so only that one is named.
  const int32_t status = error.http_code;
  const bool hasStatus = status != 0 && (status < 200 || status > 299);
  std::string text;
  std::string detail;
  if (!error.message.empty()) {
    text = error.message;
    detail = response.error_code;
    if (hasStatus) detail += ", HTTP Code " + std::to_string(status);
  } else if (hasStatus) {
    text = HttpStatusText(static_cast<uint32_t>(status));
    detail = std::to_string(status);
  }
  if (text.empty()) {
    text = error.ToString();
    detail = SyncErrorToName(error.sync_error);
  }
  if (detail.empty()) return text;
  return text + " (" + detail + ")";
}

void MCActionsHandler::BindAction(const std::string& name, ActionHandler handler,
                                  ChangeSave::Keeps keeps) {
  actions_[name] = {std::move(handler), keeps};
}

void MCActionsHandler::OnActionMessage(const BencodedDict& message) {
  AssertCoreLockHeld();
  if (client_.expired()) {
    ASSERT_FAILED();
    return;
  }
  const BencEntity* kind = message.Find("m");
  if (kind == nullptr || !kind->IsString() || kind->GetStringView() != "action") return;
  if (message.Find("action") == nullptr || message.Find("token") == nullptr) return;
  const std::string action = message.GetString("action");
  const std::string token = message.GetString("token");
  auto found = actions_.find(action);
  if (found == actions_.end()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "MCActionsHandler[%p]: Got unexpected action request: %S",
             static_cast<const void*>(this), action.c_str());
    return;
  }
  // A copy: the handler may rebind its own entry.
  const Action bound = found->second;
  if (bound.keeps == ChangeSave::kKeepsNothing) {
    if (!bound.handler(token, message)) LogFailedAction(action);
    return;
  }
  // A file that cannot be written now refuses the change before it is made.
  if (std::string notSaved = ChangeSave::SaveKept(bound.keeps); !notSaved.empty()) {
    SendRefusal(token, notSaved);
    LogFailedAction(action);
    return;
  }
  // The replies the handler gives at once wait for the save after it, so
  // that none says done what a stop would lose.
  std::vector<BencEntity> held;
  ReplySender sender = sender_;
  sender_ = [&held](BencodedDict& reply) { held.emplace_back(reply.AsEntity()); };
  const bool handled = bound.handler(token, message);
  sender_ = sender;
  const std::string notSaved = ChangeSave::SaveKept(bound.keeps);
  for (BencEntity& reply : held) {
    if (!notSaved.empty() && reply.AsDict().Find("error") == nullptr) {
      reply.AsDict().Delete("info");
      reply.AsDict().InsertString("info", notSaved + "; the change is kept until it can be saved");
    }
    if (sender_) sender_(reply.AsDict());
  }
  if (!handled) LogFailedAction(action);
}

void MCActionsHandler::LogFailedAction(const std::string& action) const {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "MCActionsHandler[%p]: Action %S has failed", static_cast<const void*>(this),
           action.c_str());
}

BencEntity MCActionsHandler::OnActionCancel(const BencodedDict& message) {
  const std::string token = message.GetString("token");
  BencEntity reply(BENC_DICT);
  reply.AsDict().InsertString("m", "action_cancel");
  reply.AsDict().InsertString("token", token);
  // The job stays registered until it completes; it only stops answering.
  if (BaseMCActionJob* job = FindRunningJob(token)) {
    job->Cancel();
  } else {
    reply.AsDict().InsertString("error", "Not Found");
  }
  return reply;
}

void MCActionsHandler::SendRawMessage(BencodedDict& message) {
  if (client_.expired() || !sender_) return;
  sender_(message);
}

void MCActionsHandler::SendActionResult(const std::string& token, const std::string& text,
                                        std::string_view kind, const BencodedDict* extra,
                                        uint64_t errorCode, bool final) {
  if (client_.expired() || !sender_) return;
  BencEntity reply(BENC_DICT);
  BencodedDict& dict = reply.AsDict();
  dict.InsertString("m", kind.data(), kind.size());
  dict.InsertString("token", token);
  if (!text.empty()) {
    if (errorCode == 0) {
      dict.InsertString("info", text);
    } else {
      dict.InsertString("error", text);
      if (errorCode != SE_UNKNOWN_ERROR) {
        dict.InsertString("error_code", SyncErrorToName(static_cast<SYNC_ERROR>(errorCode)));
      }
    }
  }
  if (!final) dict.InsertBool("complete", false);
  if (extra != nullptr && extra->AsEntity().IsDict()) {
    for (const auto& [key, value] : extra->AsEntity().GetMapUnchecked()) {
      if (dict.Find(key.c_str()) == nullptr) dict.InsertCopy(key.c_str(), value);
    }
  }
  sender_(dict);
}

void MCActionsHandler::SendActionInfo(const std::string& token, const std::string& text,
                                      std::string_view kind, const BencodedDict* extra,
                                      bool final) {
  SendActionResult(token, text, kind, extra, 0, final);
}

MCActionsHandler::BaseMCActionJob* MCActionsHandler::FindRunningJob(
    const std::string& token) const {
  auto found = runningJobs_.find(token);
  return found == runningJobs_.end() ? nullptr : found->second;
}

void MCActionsHandler::RegisterJob(const std::string& token, BaseMCActionJob* job) {
  auto [entry, inserted] = runningJobs_.emplace(token, job);
  if (!inserted) {
    // The console reused a token while its job still runs: the newer job
    // takes the entry, so a later cancel reaches it.
    ASSERT_FAILED();
    entry->second = job;
  }
}

void MCActionsHandler::UnregisterJob(const std::string& token, const BaseMCActionJob* job) {
  auto found = runningJobs_.find(token);
  // Only our own entry: a newer job under the same token stays cancellable.
  if (found != runningJobs_.end() && found->second == job) runningJobs_.erase(found);
}

MCActionsHandler::BaseMCActionJob::BaseMCActionJob(const std::shared_ptr<MCActionsHandler>& handler,
                                                   std::string token, std::string_view kind)
    : handler_(handler), token_(std::move(token)), kind_(kind) {
  if (handler) handler->RegisterJob(token_, this);
}

MCActionsHandler::BaseMCActionJob::~BaseMCActionJob() {
  // A job destroyed without completing (its pool refused it, or a handler
  // dropped it) must not leave its entry behind. Off the core thread the
  // table is out of reach; those jobs have completed or belong to a stop.
  if (CoreLock::IsHeld()) Unregister();
}

void MCActionsHandler::BaseMCActionJob::SendResult(const std::string& text, uint64_t errorCode,
                                                   bool final) {
  ScopedCoreLock lock;
  if (IsCancelled()) return;
  std::shared_ptr<MCActionsHandler> handler = handler_.lock();
  if (!handler) return;
  handler->SendActionResult(token_, text, kind_, &extraFields_.AsDict(), errorCode, final);
}

void MCActionsHandler::BaseMCActionJob::SetFailureText(const char* operation,
                                                       const std::string& reason) {
  failureText_ = "Failed to ";
  failureText_ += operation;
  failureText_ += ": ";
  failureText_ += reason;
}

void MCActionsHandler::BaseMCActionJob::SetFailureInfo(const char* operation,
                                                       const ErrorInfo& error) {
  SetFailureText(operation, error.ToString());
}

void MCActionsHandler::BaseMCActionJob::SetCloudFailure(const char* operation,
                                                        const CloudResponse& response) {
  SetFailureText(operation, FormatCloudError(response));
}

bool MCActionsHandler::BaseMCActionJob::Complete() {
  if (!IsCancelled() && !handler_.expired()) {
    if (!failureText_.empty()) {
      SendResult(failureText_, SE_UNKNOWN_ERROR, true);
    } else {
      SendResult(infoText_, 0, true);
    }
  }
  Unregister();
  return true;
}

void MCActionsHandler::BaseMCActionJob::Cancel() {
  cancelled_.store(true, std::memory_order_relaxed);
}

void MCActionsHandler::BaseMCActionJob::Unregister() {
  if (std::shared_ptr<MCActionsHandler> handler = handler_.lock()) {
    handler->UnregisterJob(token_, this);
  }
}
