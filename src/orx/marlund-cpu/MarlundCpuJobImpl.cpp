#include "orx/marlund-cpu/MarlundCpuJobImpl.h"

#include <algorithm>
#include <utility>

#include "core/CoreLock.h"
#include "core/ExecuteScriptJob.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "orx/marlund-cpu/MarlundCpuCache.h"
#include "orx/marlund-cpu/MarlundCpuCommands.h"
#include "orx/marlund-cpu/MarlundCpuRunFunction.h"
#include "orx/marlund-cpu/MarlundCpuSyncFolder.h"
#include "orx/marlund-cpu/MarlundCpuSyncFunctions.h"
#include "util/BencodedDict.h"

namespace MarlundCpu {

namespace {

template <class T>
CommandTableEntry Row(const char* name) {
  return {name, [](const BencodedDict& message, std::weak_ptr<ITaskCallback> callback) {
            return std::make_shared<T>(message, std::move(callback));
          }};
}

}  // namespace

const std::vector<CommandTableEntry>& GetCommandTable() {
  static const std::vector<CommandTableEntry> table = {
      Row<RunFunction>("runfunction"),      Row<RecvFunction>("recvfiles"),
      Row<CheckRecvFunction>("checkrecv"),  Row<SendFunction>("sendfiles"),
      Row<StopSendFunction>("stopsending"), Row<CancelRequestsFunction>("cancel")};
  return table;
}

JobImpl::JobImpl(std::string jobId, std::weak_ptr<IServerMsgCallback> messages)
    : jobId_(std::move(jobId)), messageCallback_(std::move(messages)) {
  LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor, "MCPU Job=%s created",
           jobId_.c_str());
}

JobImpl::~JobImpl() = default;

bool JobImpl::Stop() {
  const std::vector<std::shared_ptr<AbstractRequest>> snapshot = activeRequests_;
  for (const std::shared_ptr<AbstractRequest>& request : snapshot) request->Cancel(true);
  activeRequests_.clear();
  return true;
}

void JobImpl::OnPolicyJob(const std::shared_ptr<FolderKey>& key, const BencodedDict& entry) {
  if (!key) return;
  LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
           "MCPU Job=%s New transfer id=%s allocated", jobId_.c_str(), key->GetHexID().c_str());
  folderPolicies_[key->GetShareId()] = entry.AsEntity();
  // Every request that waited for this folder starts again; each may park
  // again.
  std::vector<ParkedRequest> waiting;
  for (auto it = parkedRequests_.begin(); it != parkedRequests_.end();) {
    if (it->key && it->key->GetShareId() == key->GetShareId()) {
      waiting.push_back(std::move(*it));
      it = parkedRequests_.erase(it);
    } else {
      ++it;
    }
  }
  for (const ParkedRequest& parked : waiting) StartRequest(parked.request);
}

bool JobImpl::FindRequest(const RequestId& id) const {
  for (const std::shared_ptr<AbstractRequest>& request : activeRequests_) {
    if (request->GetRequestId() == id) return true;
  }
  for (const ParkedRequest& parked : parkedRequests_) {
    if (parked.request->GetRequestId() == id) return true;
  }
  return awaitingCache_.count(id) != 0;
}

void JobImpl::DispatchRequest(const BencodedDict& message) {
  const BencEntity* idValue = message.Find("id");
  const RequestId id(idValue != nullptr && idValue->IsDict() ? idValue->AsDict()
                                                             : BencEntity(BENC_DICT).AsDict());
  if (FindRequest(id)) {
    LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
             "Request is already in progress, skip");
    return;
  }
  awaitingCache_[id] = message.AsEntity();
  if (GetResponseCache()->ReadResponse(id, weak_from_this())) {
    LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
             "Request completed from cache");
    return;
  }
  awaitingCache_.erase(id);
  RunRequest(message);
}

void JobImpl::RunRequest(const BencodedDict& message) {
  const std::string command = message.GetString("cmd");
  const std::vector<CommandTableEntry>& table = GetCommandTable();
  const auto row = std::find_if(table.begin(), table.end(), [&command](const CommandTableEntry& e) {
    return e.name == command;
  });
  if (row == table.end()) throw std::runtime_error("unknown command `" + command + "`");
  StartRequest(row->factory(message, weak_from_this()));
}

void JobImpl::StartRequest(const std::shared_ptr<AbstractRequest>& request) {
  LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
           "MCPU Job=%s restarting request id=%s", jobId_.c_str(),
           request->GetRequestId().GetText().c_str());
  try {
    if (request->Execute(activeRequests_)) {
      // A request that answered inside Execute is done already.
      if (!request->IsCompleted()) activeRequests_.push_back(request);
      LogDebug(LogCategory::kDetail28 | LogCategory::kCommandProcessor,
               "MCPU Job=%s request queued for execution", jobId_.c_str());
    }
  } catch (const TransferPending& pending) {
    LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
             "MCPU Job=%s transfer policy for folder=%s is not available yet, command queued",
             jobId_.c_str(), pending.key ? pending.key->GetHexID().c_str() : "");
    parkedRequests_.push_back(ParkedRequest{pending.key, request});
  } catch (const std::exception& failure) {
    request->CompleteWithError(failure.what());
  }
}

void JobImpl::OnRequestComplete(const std::shared_ptr<AbstractRequest>& request,
                                const BencodedDict& reply) {
  if (request == nullptr) {
    // A reply from the cache: that request is answered.
    const BencEntity* reqId = reply.Find("reqId");
    if (reqId != nullptr && reqId->IsDict()) awaitingCache_.erase(RequestId(reqId->AsDict()));
  }
  if (std::shared_ptr<IServerMsgCallback> messages = messageCallback_.lock()) {
    BencEntity copy(reply.AsEntity());
    messages->SendServerMessage(copy.AsDict());
  }
  RemoveRequest(request);
}

void JobImpl::RemoveRequest(const std::shared_ptr<AbstractRequest>& request) {
  if (request == nullptr) return;
  const auto found = std::find(activeRequests_.begin(), activeRequests_.end(), request);
  if (found != activeRequests_.end()) activeRequests_.erase(found);
}

void JobImpl::OnCacheMiss(const RequestId& id) {
  const auto found = awaitingCache_.find(id);
  if (found == awaitingCache_.end()) return;
  const BencEntity message = std::move(found->second);
  awaitingCache_.erase(found);
  try {
    RunRequest(message.AsDict());
  } catch (const std::exception& failure) {
    LogDebug(LogCategory::kStandard | LogCategory::kCommandProcessor,
             "MarlundCPU: error processing command: %s", failure.what());
  }
}

}  // namespace MarlundCpu

namespace MarlundCpu {

bool JobImpl::LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr && manager->LaunchScript(job);
}

}  // namespace MarlundCpu

namespace MarlundCpu {

namespace {

constexpr const char* kNotCommandFolder = "Folder of this secret is not a command-processor folder";

std::shared_ptr<FolderKey> KeyOfSecret(const std::string& secret) {
  SyncManager* manager = SyncManager::Instance();
  const int32_t algorithm =
      manager != nullptr && manager->GetRunContext() && manager->GetRunContext()->settings
          ? manager->GetRunContext()->settings->GetInt(TransferSettings::kTransferJobHashingAlgo)
          : 0;
  return FolderKey::Create(secret, algorithm);
}

// A transfer of the share that is not a command-processor folder is an
// ordinary folder or job: no console request may move, stop or remove it.
MarlundCpuSyncFolder* AsCommandFolder(BaseTransfer* transfer) {
  auto* folder = dynamic_cast<MarlundCpuSyncFolder*>(transfer);
  if (folder == nullptr) throw std::runtime_error(kNotCommandFolder);
  return folder;
}

}  // namespace

const BencEntity* JobImpl::GetFolderPolicy(const ByteVector& shareId) const {
  const auto found = folderPolicies_.find(shareId);
  return found != folderPolicies_.end() ? &found->second : nullptr;
}

MarlundCpuSyncFolder* JobImpl::AcquireSyncFolder(
    const std::string& secret, const std::string& path,
    const std::function<void(BencodedDict& policy)>& fill) {
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<FolderKey> key = KeyOfSecret(secret);
  if (manager == nullptr || !key) throw std::runtime_error("Failed setting up sync folder");
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->IsDeletePending() || !transfer->folderKey ||
        transfer->folderKey->GetShareId() != key->GetShareId()) {
      continue;
    }
    MarlundCpuSyncFolder* folder = AsCommandFolder(transfer);
    if (folder->GetPath() == path) return folder;
  }
  const auto policy = folderPolicies_.find(key->GetShareId());
  if (policy == folderPolicies_.end()) throw TransferPending(key);
  if (!policy->second.IsDict()) policy->second = BencEntity(BENC_DICT);
  fill(policy->second.AsDict());
  LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
           "MCPU Job=%s requesting new sync at %s", jobId_.c_str(), path.c_str());
  const std::shared_ptr<IServerMsgCallback> messages = messageCallback_.lock();
  BaseTransfer* made = messages ? messages->AddSyncFolder(key, policy->second.AsDict()) : nullptr;
  if (made == nullptr) throw std::runtime_error("Failed setting up sync folder");
  return AsCommandFolder(made);
}

MarlundCpuSyncFolder* JobImpl::FindSyncFolder(const std::string& secret) {
  SyncManager* manager = SyncManager::Instance();
  const std::shared_ptr<FolderKey> key = KeyOfSecret(secret);
  if (manager == nullptr || !key) return nullptr;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->IsDeletePending() || !transfer->folderKey ||
        transfer->folderKey->GetShareId() != key->GetShareId()) {
      continue;
    }
    return AsCommandFolder(transfer);
  }
  return nullptr;
}

void JobImpl::RemoveFolder(MarlundCpuSyncFolder& folder) {
  const uint64_t id = folder.transferId;
  folder.Stop(FolderState::kStoppedByUser, false, false);
  PostFunctionToMessageThread([id, jobId = jobId_] {
    ScopedCoreLock lock;
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    BaseTransfer* transfer = manager->FindTransferPosition(id, nullptr);
    if (transfer == nullptr) return;
    LogDebug(LogCategory::kDetail29 | LogCategory::kCommandProcessor,
             "MCPU Job=%s removing folder id=%Lu", jobId.c_str(),
             static_cast<unsigned long long>(id));
    if (!manager->RemoveTransfer(transfer, false)) ASSERT_FAILED();
  });
}

}  // namespace MarlundCpu
