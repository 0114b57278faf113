#include <string>

#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "crypto/AppSecrets.h"
#include "logging/Log.h"
#include "net/DataPipe.h"
#include "net/EncryptHandlerPipe.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"
#include "orx/ClientToken.h"
#include "orx/ManagedClient.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/PathMacros.h"
#include "util/Version.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr const char* kDecryptFailedText =
    "The Agent cannot decrypt its settings files and needs to be approved on the Management "
    "Console.";

bool IsCoreErrorActive(SYNC_ERROR code) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return false;
  ScopedCoreLock lock;
  return manager->GetCoreState().IsErrorActive(code, false);
}

}  // namespace

void ManagedClient::EnsureClientToken() {
  if (!context_.clientToken.empty()) return;
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
           "ORX[%p]: Generate new ClientToken", static_cast<const void*>(this));
  context_.clientToken = GenerateClientToken();
}

void ManagedClient::PrepareConnection() {
  if (WaitForIncomingConnection()) {
    EnsureClientToken();
    return;
  }
  SetState(ServerAddresses::IsKnown(context_.addresses.configured) ? NOT_CONNECTED : NOT_CONFIGURED,
           std::string());
}

void ManagedClient::RenewConnection() {
  EnsureClientToken();
  // The cycle counter outlives the renewal: cycles before it still count
  // towards the recovery targets.
  socket_.Reset();
}

void ManagedClient::SerializeAgentSettings(BencodedDict& settings) const {
  if (Settings::IsReadOnly("bind_port")) {
    settings.InsertInt("bindPort", CoreSettings().bind_port.load());
  }
  const TransferSettings::BaseVal* proxyRole =
      runContext_->settings->Find(TransferSettings::kProxyServerEnabled);
  if (proxyRole != nullptr && proxyRole->IsReadOnly()) {
    settings.InsertBool("proxyServerEnabled",
                        runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled));
    BencEntity* addresses = settings.InsertList("proxyServerLocalAddrs");
    for (const std::string& address :
         runContext_->settings->GetStringList(TransferSettings::kProxyServerLocalAddrs)) {
      addresses->AsList().AppendString(address.c_str(), address.size());
    }
  }
  settings.InsertString("foldersStorage", GetFoldersStoragePath());
  settings.InsertBool("restrictedAccess",
                      runContext_->settings->GetBool(TransferSettings::kMcRestrictedAccess));
  BencEntity* bandwidth = settings.InsertDict("bandwidth");
  SyncManager* manager = SyncManager::Instance();
  const int64_t up = manager != nullptr ? manager->GetEffectiveUploadLimit() : -1;
  const int64_t down = manager != nullptr ? manager->GetEffectiveDownloadLimit() : -1;
  bandwidth->AsDict().InsertInt64("up", up);
  bandwidth->AsDict().InsertInt64("down", down);
  bandwidth->AsDict().InsertBool(
      "allowFilesDownload", runContext_->settings->GetBool(TransferSettings::kAllowFilesDownload));
  bandwidth->AsDict().InsertBool(
      "allowFilesUpload", runContext_->settings->GetBool(TransferSettings::kAllowFilesUpload));
}

void ManagedClient::SendRegistration() {
  SyncManager* manager = SyncManager::Instance();
  BencEntity registration(BENC_DICT);
  BencodedDict& id = registration.AsDict();
  id.InsertString("m", "id");
  id.InsertString("peer", PeerID::GetCurrent().ToBase32());
  id.InsertString("name", manager != nullptr ? manager->GetDeviceName() : std::string());
  id.InsertString("v", Version::Current().ToString(4));
  id.InsertString("uiv", kUiVersion);
  id.InsertString("os", SyncPlatformAPI::GetOSName());
  id.InsertString("os_version", SyncPlatformAPI::GetPlatformName());
  id.InsertString("hostname", SyncPlatformAPI::GetHostName());
  id.InsertString("os_user", SyncPlatformAPI::GetSystemUserName());
  id.InsertString("cpu_model", SyncPlatformAPI::GetCpuModel());
  std::string storage = GetFoldersStoragePath();
  if (storage.empty()) storage = "%DOWNLOADS%";
  id.InsertString("storage", ReplacePathMacros(storage, PathMacroMap()));
  id.InsertInt("bind_port", CoreSettings().bind_port.load());
  id.InsertBool("can_restart", SyncPlatformAPI::CanRestart());
  if (IsCoreErrorActive(SE_CONFIG_DECRYPT_FAILED)) id.InsertString("status", kDecryptFailedText);
  if (!context_.clientToken.empty()) {
    id.InsertString("client_token", context_.clientToken.Text());
  }
  if (section_ && !section_->bootstrapToken.empty()) {
    id.InsertString("bootstrap_token", section_->bootstrapToken.Text());
  }
  if (section_ && !section_->agentTags.empty()) {
    BencEntity* tags = id.InsertDict("initialTags");
    for (const auto& [name, value] : section_->agentTags) tags->AsDict().InsertString(name, value);
  }
  id.Insert("tags", manager != nullptr ? manager->GetAgentTags().ToJson() : BencEntity(BENC_LIST));
  BencEntity* macros = id.InsertDict("macros");
  for (const auto& [name, value] : PathMacros::Build(PathMacroMap())) {
    if (name == "%HOME%" || name == "%DOWNLOADS%" || name == "%FOLDERS_STORAGE%") {
      macros->AsDict().InsertString(name, value);
    }
  }
  SerializeAgentSettings(id.InsertDict("settings")->AsDict());
  SendMessage(id, false);
  AppSecrets::Instance().SetDropLfOnSave();
  // The token's clear text does not stay in the message's memory.
  if (BencEntity* token = id.Find("client_token")) token->SetString("");
}

bool ManagedClient::ProcessStatus(const BencodedDict& message) {
  if (message.GetStringView("m") != "status") ASSERT_FAILED();
  if (message.GetStringView("subsystem") == "auth") return ProcessAuthStatus(message);
  return true;
}

bool ManagedClient::ProcessAuthStatus(const BencodedDict& message) {
  const std::string status = message.GetString("status");
  if (status == "approved") {
    OnAuthApproved(message);
  } else if (status == "pending") {
    OnAuthPending(message);
  } else if (status == "declined") {
    OnAuthDeclined(message);
  } else if (status == "error") {
    ResetServer(context_.addresses.configured.HostString());
    lastConsoleError_ = message.GetInt("error", -1);
    return false;
  } else if (!status.empty()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Process \"auth\". Unknown status %s", static_cast<const void*>(this),
             status.c_str());
    return true;
  }
  const std::string token = message.GetString("client_token");
  if (!token.empty()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail28,
             "ORX[%p]: Apply ClientToken from \"auth\" message", static_cast<const void*>(this));
    context_.clientToken = Secrets::String(token);
  }
  return true;
}

void ManagedClient::OnAuthApproved(const BencodedDict&) {
  // A known agent (its console pinned, a bootstrap token, or a stored policy)
  // that the console approves again after a reconnection is connected too:
  // were it to wait for a policy, a console with none to send would leave it
  // registered and mute for good, never pinging and never reporting.
  const bool known = state_ == CONNECTING && !InRegistrationWindow();
  if (!known && !InRegistrationWindow()) return;
  if (SyncManager* manager = SyncManager::Instance()) {
    AppSecrets::Instance().ClearLoadFailure(manager->GetCoreState());
  }
  // One that does not await approval keeps its pin, or pins this console now
  // when a bootstrap token let it in unpinned; one that still does pins this
  // console first, as inside the window.
  if (known && !awaitingApproval_) {
    if (PinFirstConsole()) SetState(CONNECTED, std::string());
    return;
  }
  if (PinServerFingerprint()) {
    SetState(CONNECTED, std::string());
    awaitingApproval_ = false;
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30, "ORX[%p]: Auth req approved",
             static_cast<const void*>(this));
    if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
  } else {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Auth failed: can't get server fingerprint", static_cast<const void*>(this));
  }
}

void ManagedClient::ForgetAppliedPolicy() {
  if (context_.policyId == -1) return;
  context_.policyId = -1;
  context_.policy = BencEntity(BENC_DICT);
}

void ManagedClient::OnAuthPending(const BencodedDict& message) {
  if (InRegistrationWindow()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Auth req pending approval", static_cast<const void*>(this));
  }
  SetState(PENDING_APPROVAL, message.GetString("message"));
  ForgetAppliedPolicy();
}

void ManagedClient::OnAuthDeclined(const BencodedDict& message) {
  if (InRegistrationWindow()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Auth req declined, server err: %s", static_cast<const void*>(this),
             message.GetString("message").c_str());
  }
  SetState(NOT_CONNECTED, std::string());
  socket_.Reset();
  if (runContext_->settings->GetBool(TransferSettings::kProxyServerEnabled)) return;
  awaitingApproval_ = true;
  context_.fingerprint.reset();
  context_.clientToken = Secrets::String();
  SetState(DECLINED, std::string());
  ForgetAppliedPolicy();
  if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
}

bool ManagedClient::PinServerFingerprint() {
  SyncMessageSocket* socket = socket_.Current();
  if (socket == nullptr) return false;
  const auto* tls = dynamic_cast<const EncryptHandlerPipe*>(socket->GetLower());
  if (tls == nullptr) return false;
  auto* handler = const_cast<FingerprintCheckTLSEncryptHandler*>(
      dynamic_cast<const FingerprintCheckTLSEncryptHandler*>(tls->GetHandler()));
  if (handler == nullptr) return false;
  const std::shared_ptr<ByteVector> fingerprint = handler->GetPeerFingerprint();
  if (!fingerprint || fingerprint->empty()) return false;
  context_.fingerprint = std::make_shared<const ByteVector>(*fingerprint);
  return true;
}

bool ManagedClient::PinFirstConsole() {
  if (context_.fingerprint) return true;
  if (!PinServerFingerprint()) {
    LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
             "ORX[%p]: Auth failed: can't get server fingerprint", static_cast<const void*>(this));
    return false;
  }
  LogDebug(LogCategory::kConsoleClient | LogCategory::kDetail30,
           "ORX[%p]: pinned the console's certificate", static_cast<const void*>(this));
  if (SyncManager* manager = SyncManager::Instance()) manager->MarkConfigDirty();
  return true;
}
