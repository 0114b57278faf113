#include "orx/ManagedClient.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <optional>

#include <openssl/rand.h>

#include "api/Listener.h"
#include "core/BaseError.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/FolderParams.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferEventsArchiveController.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "net/util/SockAddr.h"
#include "orx/MCEventHandler.h"
#include "orx/PolicyJobEntry.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/actions/MCRealtimeDataSessions.h"
#include "transfer/BaseTransfer.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/IpAddressParse.h"
#include "util/MemArena.h"
#include "util/PathMacros.h"

namespace {

struct CommandLineAddress {
  std::mutex mutex;
  std::string address;
  SockAddr external = SockAddr::Any(true);
};

CommandLineAddress& CommandLineAddressState() {
  static auto* state = new CommandLineAddress();
  return *state;
}

// A whole decimal port; 0 stands for none.
std::optional<uint16_t> ParsePort(std::string_view text) {
  uint32_t port = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || error != std::errc() || end != text.data() + text.size() || port > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(port);
}

// "a.b.c.d", "a.b.c.d:port", an IPv6 address alone, or "[v6]:port"; a port
// of 0 or none becomes defaultPort.
std::optional<SockAddr> ParseNumericAddress(std::string_view text, uint16_t defaultPort) {
  std::string_view address = text;
  std::optional<uint16_t> port = 0;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = text.substr(1, close - 1);
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) port = rest.front() == ':' ? ParsePort(rest.substr(1)) : std::nullopt;
  } else if (text.find(':') == text.rfind(':') && text.find(':') != std::string_view::npos) {
    address = text.substr(0, text.find(':'));
    port = ParsePort(text.substr(text.find(':') + 1));
  }
  if (!port) return std::nullopt;
  if (*port == 0) port = defaultPort;
  bool ok = false;
  const uint32_t ipv4 = ParseIPv4(address.size(), address.data(), &ok);
  if (ok) return SockAddr(ipv4, *port);
  const IPv6Bytes ipv6 = ParseIPv6(address.size(), address.data(), &ok);
  if (!ok) return std::nullopt;
  uint8_t bytes[SockAddr::kAddressSize];
  std::copy(ipv6.begin(), ipv6.end(), bytes);
  return SockAddr(bytes, *port);
}

}  // namespace

void ManagedClient::SetCommandLineAddress(const char* address) {
  std::string normal = address != nullptr ? NormalizeServerAddress(address) : std::string();
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.address = std::move(normal);
}

std::string ManagedClient::GetCommandLineAddress() {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.address;
}

void ManagedClient::SetExternalAddress(const SockAddr& address) {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.external = address;
}

SockAddr ManagedClient::GetExternalAddress() {
  CommandLineAddress& state = CommandLineAddressState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.external;
}

std::string NormalizeServerAddress(std::string_view text) {
  std::string normal;
  if (text.empty()) return normal;
  const std::optional<SockAddr> address =
      ParseNumericAddress(text, ManagedClient::kDefaultServerPort);
  if (address) {
    FormatString(normal, "%A", &*address);
    return normal;
  }
  std::string_view host = text;
  int port = ManagedClient::kDefaultServerPort;
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    if (const std::optional<uint16_t> given = ParsePort(text.substr(colon + 1))) {
      host = text.substr(0, colon);
      if (*given != 0) port = *given;
    }
  }
  const std::string hostText(host);
  FormatString(normal, "%s:%d", hostText.c_str(), port);
  return normal;
}

std::string SelectManagementServerText(const char* commandLineServer,
                                       const std::string& configured) {
  ManagedClient::SetCommandLineAddress(commandLineServer);
  if (!configured.empty()) return NormalizeServerAddress(configured);
  return ManagedClient::GetCommandLineAddress();
}

namespace {

constexpr const char* kStateNames[] = {
    "NOT_CONFIGURED", "NOT_CONNECTED", "WAITING_FOR_INCOMING_CONNECTION",
    "CONNECTING",     "CONNECTED",     "PENDING_APPROVAL",
    "DECLINED",       "STOPPED",
};

int64_t ReadPeriod(const std::shared_ptr<RunContext>& runContext, uint64_t key) {
  return runContext->settings->GetInt(key);
}

// 180 to 299 seconds, so that agents' full reports spread out.
int64_t FullStatusPeriod() {
  return 180 + rand() % 120;
}

}  // namespace

const char* ManagedClient::GetStateName(uint32_t state) {
  return state < std::size(kStateNames) ? kStateNames[state] : "UNKNOWN";
}

std::string ManagedClient::Prefix() const {
  std::string prefix;
  FormatString(prefix, "ORX[%s][%Ld]: ", GetStateName(state_),
               static_cast<long long>(context_.policyId));
  return prefix;
}

ManagedClient::ManagedClient(std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)),
      eventsArchive_(
          std::make_shared<TransferEventsArchiveController>(runContext_->diskIO.lock())) {
  statusTrigger_.SetPeriod(ReadPeriod(runContext_, TransferSettings::kAgentStatusUpdateInterval));
  fullStatusTrigger_.SetPeriod(FullStatusPeriod());
  resourcesTrigger_.SetPeriod(
      ReadPeriod(runContext_, TransferSettings::kAgentResourcesUpdateInterval));
  statsTrigger_.SetPeriod(ReadPeriod(runContext_, TransferSettings::kAgentStatsUpdateInterval));
  // Both callbacks may run on any thread: they only post to core state.
  LogSetErrorHandler([](int32_t code, const std::string& message) {
    SyncManager* manager = SyncManager::Instance();
    if (manager == nullptr) return;
    std::string text;
    FormatString(text, "Log file operation failed, error code=%d, message=%s", code,
                 message.c_str());
    manager->GetCoreState().AddError(1, SE_LOGFILE_ERROR, text, 0, 0);
    manager->GetCoreState().RemoveError(SE_LOGFILE_ERROR, 60);
  });
  Memory::SetLowMemoryCallback([] {
    if (SyncManager* manager = SyncManager::Instance()) {
      manager->GetCoreState().AddError(1, SE_NOT_ENOUGH_MEMORY, std::string(), 0, 0);
    }
  });
  // The counter's start must not be guessed: confirmation ids of one run
  // never repeat those of another.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&confirmationCounter_),
                 sizeof(confirmationCounter_)) != 1) {
    confirmationCounter_ = 0;
  }
}

ManagedClient::~ManagedClient() {
  LogSetErrorHandler(nullptr);
  Listener<SyncCoreListener*>::Unregister(this);
  state_ = NOT_CONNECTED;
  socket_.Reset();
  ReleaseHeldHandOver();
  if (coreStateConnected_) {
    if (SyncManager* manager = SyncManager::Instance()) {
      manager->GetCoreState().Disconnect(coreStateConnection_);
    }
  }
}

void ManagedClient::Init(const BencEntity* saved, std::shared_ptr<SyncConfig::ORX> section) {
  {
    // Action jobs queue on a drive of their own, so a long listing never
    // waits behind a folder's disk work.
    int64_t actionDriveId = 0;
    if (std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock()) {
      actionDriveId = diskIO->CreateDriveId(1, false);
    }
    uint32_t completionQueueId = 0;
    if (std::shared_ptr<WorkerPool> workers = runContext_->workers.lock()) {
      completionQueueId = static_cast<uint32_t>(workers->GetDefaultCompletionQueue());
    }
    actionsHandler_ =
        std::make_shared<MCActionsHandler>(weak_from_this(), runContext_->diskIO, actionDriveId,
                                           runContext_->workers, completionQueueId);
    actionsHandler_->RemoveLeftTestFolders();
  }
  eventHandler_ = std::make_shared<MCEventHandler>(runContext_, weak_from_this());
  eventHandler_->Init();
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr) {
    for (BaseTransfer* transfer : manager->GetAllTransfers()) {
      folderIndex_[transfer->GetFolderIdString()] = transfer;
    }
  }
  if (saved != nullptr && saved->IsDict()) {
    if (const BencEntity* context = saved->AsDict().Find("context");
        context != nullptr && context->IsDict()) {
      context_.Load(context->AsDict());
    }
  }
  section_ = section != nullptr ? std::move(section) : std::make_shared<SyncConfig::ORX>();
  SetServerAddress(*section_);
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28, "%sinitialized. Server: %s",
           Prefix().c_str(), context_.addresses.configured.HostString().c_str());
  Listener<SyncCoreListener*>(this, "Managed Client listener").Register();
  if (manager != nullptr) {
    const std::weak_ptr<ManagedClient> weak = weak_from_this();
    coreStateConnection_ = manager->GetCoreState().Connect([weak](CoreState::Event) {
      if (const std::shared_ptr<ManagedClient> client = weak.lock()) {
        LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
                 "%serrors core state has been changed", client->Prefix().c_str());
        client->SendStatus(false, nullptr);
      }
    });
    coreStateConnected_ = true;
  }
  ReapplyPolicy();
  if (!context_.chosenEventsServer.empty()) {
    eventHandler_->SetEventsServerUrl(context_.chosenEventsServer);
  } else {
    eventHandler_->SetEventsSender(GetEventsSenderFunc());
  }
  if (section_->pinnedCertAuthorityFingerprint) {
    context_.fingerprint = section_->pinnedCertAuthorityFingerprint;
  }
  awaitingApproval_ = section_->bootstrapToken.empty() && !context_.fingerprint;
  if (state_ == NOT_CONNECTED) {
    RenewConnection();
    ScheduleConnectionCheck(true);
  }
}

void ManagedClient::Save(BencStreamWriter& writer) {
  writer.AddString("context").AddToken(BencStreamWriter::kDictStart);
  context_.Save(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  if (eventHandler_) eventHandler_->Save();
}

void ManagedClient::Stop() {
  if (state_ == STOPPED) return;
  SetState(STOPPED, std::string());
  socket_.Reset();
  ReleaseHeldHandOver();
  if (eventHandler_) eventHandler_->Stop();
}

void ManagedClient::Resume() {
  if (state_ != STOPPED) return;
  PrepareConnection();
  EnsureConnection();
}

void ManagedClient::ReadReportIntervals() {
  statusTrigger_.SetPeriod(ReadPeriod(runContext_, TransferSettings::kAgentStatusUpdateInterval));
  resourcesTrigger_.SetPeriod(
      ReadPeriod(runContext_, TransferSettings::kAgentResourcesUpdateInterval));
  statsTrigger_.SetPeriod(ReadPeriod(runContext_, TransferSettings::kAgentStatsUpdateInterval));
}

void ManagedClient::StateDump(int64_t now) {
  if (now - lastStateDump_ <= 600) return;
  lastStateDump_ = now;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: Latest policy: %s",
           static_cast<const void*>(this), context_.policy.ToSanitizedJson().c_str());
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: Status message: %s",
           static_cast<const void*>(this), lastStatus_.ToSanitizedJson().c_str());
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: Resources message: %s",
           static_cast<const void*>(this), lastResources_.ToSanitizedJson().c_str());
}

void ManagedClient::OnSecondsTick(time_t) {
  MarlundCpu::GetDispatcher().OnSecondsTick(static_cast<time_t>(CachedWallClockSeconds()));
  // The archive's index lives on the core thread: its scan starts with the
  // first tick there (Init and the start's own ticks run on the start-up
  // thread).
  const bool onArchiveThread = !IsMessageThreadRunning() || IsOnMessageThread();
  if (!archiveScanStarted_ && onArchiveThread) {
    archiveScanStarted_ = true;
    eventsArchive_->ScanForEventLogs();
  }
  RetryHeldHandOver();
  socket_.DropStalledAttempts(CachedMonotonicSeconds());
  if (state_ == NOT_CONFIGURED || state_ == WAITING_FOR_INCOMING_CONNECTION || state_ == DECLINED) {
    return;
  }
  ScheduleConnectionCheck(false);
  const int64_t now = CachedMonotonicSeconds();
  CheckFullLink(now);
  if (state_ == CONNECTED) {
    context_.lastSeen = CachedWallClockSeconds();
    if (fullStatusTrigger_.IsDue(now)) {
      SendStatus(true, nullptr);
      statusTrigger_.Restart(now);
      fullStatusTrigger_.Restart(now);
      fullStatusTrigger_.SetPeriod(FullStatusPeriod());
    } else if (statusTrigger_.IsDue(now)) {
      SendStatus(false, nullptr);
      statusTrigger_.Restart(now);
      statusTrigger_.SetPeriod(
          ReadPeriod(runContext_, TransferSettings::kAgentStatusUpdateInterval));
    }
    if (resourcesTrigger_.IsDue(now)) {
      SendResources();
      resourcesTrigger_.Restart(now);
      resourcesTrigger_.SetPeriod(
          ReadPeriod(runContext_, TransferSettings::kAgentResourcesUpdateInterval));
    }
    if (statsTrigger_.IsDue(now)) {
      SendStats();
      statsTrigger_.Restart(now);
      statsTrigger_.SetPeriod(ReadPeriod(runContext_, TransferSettings::kAgentStatsUpdateInterval));
    }
    TickRealtimeSessions();
  }
  if (state_ == PENDING_APPROVAL || (state_ == CONNECTING && InRegistrationWindow())) return;
  CheckConfirmations();
  if (onArchiveThread) eventsArchive_->RemoveExpiredLogs();
  StateDump(now);
  if (now - lastPolicyRecheck_ > 30 && now - lastApplication_ > 30 && !IsStoredPolicyEmpty() &&
      context_.policy.AsDict().GetInt64("id", -1) > context_.policyId) {
    lastPolicyRecheck_ = now;
    ReapplyPolicy();
  }
  ForgetExpiredJobErrors(now);
  SyncManager* manager = SyncManager::Instance();
  const int64_t ttl = runContext_->settings->GetInt(TransferSettings::kMcCustomPathCacheTtl);
  context_.MaintainCustomPaths(now, CachedWallClockSeconds(), ttl, [manager](int64_t id) {
    BaseTransfer* transfer =
        manager != nullptr ? manager->GetTransferById(static_cast<uint64_t>(id)) : nullptr;
    return transfer != nullptr ? transfer->GetPath() : std::string();
  });
}

void ManagedClient::TickRealtimeSessions() {
  // A copy: a send may reach code that changes the table.
  std::vector<std::shared_ptr<BaseMCRealtimeDataSession>> sessions;
  sessions.reserve(realtimeSessions_.size());
  for (const auto& [source, session] : realtimeSessions_) sessions.push_back(session);
  const std::shared_ptr<ManagedClient> self = shared_from_this();
  for (const std::shared_ptr<BaseMCRealtimeDataSession>& session : sessions) {
    session->Tick(self);
    if (session->IsValid()) continue;
    const auto found = realtimeSessions_.find(session->GetSource());
    if (found != realtimeSessions_.end() && found->second == session) {
      realtimeSessions_.erase(found);
    }
  }
}

void ManagedClient::SendFolderScanSessionsNow() {
  std::vector<std::shared_ptr<BaseMCRealtimeDataSession>> sessions;
  for (const auto& [source, session] : realtimeSessions_) {
    if (session->GetKind() == BaseMCRealtimeDataSession::Kind::kFolderScanStats) {
      sessions.push_back(session);
    }
  }
  const std::shared_ptr<ManagedClient> self = shared_from_this();
  for (const std::shared_ptr<BaseMCRealtimeDataSession>& session : sessions)
    session->SendData(self);
}

void ManagedClient::OnPaused() {
  fullStatusTrigger_.SetLast(0);
}

void ManagedClient::OnResumed() {
  fullStatusTrigger_.SetLast(0);
}

void ManagedClient::OnDeviceNameChanged(const std::string&, const std::string&) {
  if (state_ == CONNECTING || state_ == CONNECTED || state_ == PENDING_APPROVAL) {
    SendRegistration();
  }
}

void ManagedClient::OnPolicyReapplyRequested() {
  ReapplyPolicy();
}

void ManagedClient::OnAgentTagsChanged(const AgentTags&) {
  SendTags();
}

void ManagedClient::OnTransferStateChanged(BaseTransfer* transfer) {
  if (transfer != nullptr) changedTransfers_.insert(transfer->GetFolderIdString());
}

void ManagedClient::OnTransferError(BaseTransfer* transfer, const ErrorInfo&) {
  MarkTransferForStatus(transfer);
}

// A folder's error that takes a new text keeps its code (the folder's last
// error, which OnTransferError follows, stays the same): the folder's next
// status carries the text the console would otherwise miss until the next
// full status, minutes later.
void ManagedClient::OnTransferWarningAdded(BaseTransfer* transfer,
                                           const std::shared_ptr<BaseError>& item) {
  if (item != nullptr && item->type == BaseError::kError) OnTransferStateChanged(transfer);
}

void ManagedClient::OnTransferWarningUpdated(BaseTransfer* transfer,
                                             const std::shared_ptr<BaseError>& item) {
  if (item != nullptr && item->type == BaseError::kError) OnTransferStateChanged(transfer);
}

void ManagedClient::OnTransferWarningRemoved(BaseTransfer* transfer,
                                             const std::shared_ptr<BaseError>& item) {
  if (item != nullptr && item->type == BaseError::kError) OnTransferStateChanged(transfer);
}

void ManagedClient::OnTransferRemoved(BaseTransfer* transfer) {
  if (transfer == nullptr) return;
  for (auto it = transfersByJobId_.begin(); it != transfersByJobId_.end();) {
    it = it->second == transfer ? transfersByJobId_.erase(it) : std::next(it);
  }
  const auto own = folderIndex_.find(transfer->GetFolderIdString());
  if (own != folderIndex_.end() && own->second == transfer) {
    folderIndex_.erase(own);
    return;
  }
  for (auto it = folderIndex_.begin(); it != folderIndex_.end(); ++it) {
    if (it->second == transfer) {
      folderIndex_.erase(it);
      return;
    }
  }
}

void ManagedClient::OnTransferEventsLogArchived(const std::string& transferId,
                                                const std::string& path) {
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "%sArchived transfer %S events log to %s", Prefix().c_str(), transferId.c_str(),
           path.c_str());
  eventsArchive_->AddArchivedLog(transferId, path);
}

void ManagedClient::MarkTransferForStatus(BaseTransfer* transfer) {
  if (transfer == nullptr) {
    ASSERT_FAILED();
    return;
  }
  if (state_ == NOT_CONFIGURED || transfer->IsDeletePending()) return;
  folderIndex_[transfer->GetFolderIdString()] = transfer;
  changedTransfers_.insert(transfer->GetFolderIdString());
}

void ManagedClient::SendServerMessage(BencodedDict& message) {
  message.InsertString("m", "marlundCpu");
  SendReply(message);
}

BaseTransfer* ManagedClient::AddSyncFolder(const std::shared_ptr<FolderKey>& key,
                                           const BencodedDict& entry) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !key) return nullptr;
  PolicyJobEntry job("sync", entry.AsEntity(), key);
  if (ApplyFolderJob(job, kOriginCommandProcessor) != APPLY_DONE) return nullptr;
  BaseTransfer* folder = manager->FindTransferByShareId(key->GetShareId());
  if (folder != nullptr && folder->folderKind != kFolderKindScriptedCommands) ASSERT_FAILED();
  return folder;
}
