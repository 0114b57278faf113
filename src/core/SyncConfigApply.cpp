// A loaded configuration record applied to the running agent: the settings
// store and the web UI values, the core manager's directory root, whitelist
// and settings node, and the file's shared folders made the agent's folders.

#include <algorithm>
#include <memory>
#include <string>

#include "core/ConfigTypedSettings.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncConfig.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "core/WebuiListen.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "gui/desktop/AutoUpdater.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "net/DiscoverySettings.h"
#include "net/http/WebUIOptions.h"
#include "statistics/Stat.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"
#include "util/PathMacros.h"
#include "util/posix/PosixUtil.h"

namespace {

// Features bit that keeps the web UI although shared folders are configured.
constexpr uint32_t kFeatureWebUIWithFolders = 128;
// The listening port of a first start in the proxy role.
constexpr int32_t kProxyListeningPort = 3328;
constexpr const char* kDefaultWebUIListen = "127.0.0.1:8888";

// The file's number for a store key, through the key's own check. A refused
// value is logged as a refused queued value is, and the key keeps its value.
bool StoreNumber(const char* name, int64_t value) {
  const SettingId id = Settings::FindKey(name);
  const std::string text = std::to_string(value);
  if (Settings::SetValue(id, text)) return true;
  LogAlways("AdvancedSettings: Ignored invalid value \"%s\" for \"%S\". Current value is \"%s\"",
            text.c_str(), name, Settings::GetValueText(id).c_str());
  return false;
}

// A value the file gives (not the marker -1), else the first-start default
// when fresh; otherwise the key stays as it is.
void StoreGivenNumber(const char* name, int32_t given, bool fresh, int32_t firstStart) {
  if (given != -1) {
    StoreNumber(name, given);
  } else if (fresh) {
    StoreNumber(name, firstStart);
  }
}

void StoreGivenBool(std::atomic<bool>& variable, int32_t given, bool fresh, bool firstStart) {
  if (given != -1) {
    variable.store(given != 0);
  } else if (fresh) {
    variable.store(firstStart);
  }
}

// The share id a folder's secret text names; empty when the text is not a
// folder secret, so that it matches no transfer.
ByteVector ShareIdOf(const SyncConfig::SharedFolder& folder) {
  const std::shared_ptr<SyncSecret> secret = CreateSyncSecret(folder.secret);
  return secret ? secret->GetShareId() : ByteVector();
}

bool Matches(const ByteVector& folderShareId, const BaseTransfer& transfer) {
  return !folderShareId.empty() && transfer.folderKey &&
         transfer.folderKey->GetShareId() == folderShareId;
}

// The agent already keeps the file's folder, with its secret at its path (as
// admission left it).
bool IsHeldAt(SyncManager& manager, const SyncConfig::SharedFolder& folder,
              const std::string& path) {
  const std::shared_ptr<SyncSecret> secret = CreateSyncSecret(folder.secret);
  if (!secret) return false;
  for (const BaseTransfer* transfer : manager.GetAllTransfers()) {
    if (Matches(secret->GetShareId(), *transfer) && transfer->folderPath == path &&
        transfer->folderKey->GetSecret() != nullptr &&
        transfer->folderKey->GetSecret()->GetSecretWithHost() == secret->GetSecretWithHost()) {
      return true;
    }
  }
  return false;
}

// Sets the transfer's own value of a boolean setting unless the value in
// force for it is read-only, and tells the listeners.
void SetOwnBool(TransferSettings& settings, uint64_t index, bool value) {
  const TransferSettings::BaseVal* current = settings.Find(index);
  if (current != nullptr && current->IsReadOnly()) {
    LogDebug(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
             current->GetName().c_str());
    return;
  }
  std::unique_ptr<TransferSettings::BaseVal> old = current != nullptr ? current->Clone() : nullptr;
  TransferSettings::BaseVal* own = settings.ReserveSlot(index);
  if (own == nullptr) return;
  own->SetReadOnly(false);
  BencEntity entity;
  entity.SetBool(value);
  own->Set(&entity, nullptr);
  settings.NotifyChanged(index, old.get());
}

// Search LAN goes to the folder's discovery settings, which refuse a
// read-only value themselves. A folder whose discovery is not made yet (its
// files controller still loads) takes it in its own settings level, which
// the discovery settings read once they are made.
void ApplySearchLan(BaseTransfer& transfer, bool searchLan) {
  if (DiscoverySettings* discovery = transfer.GetDiscoverySettings(); discovery != nullptr) {
    discovery->SetSearchLan(searchLan);
  } else if (transfer.settings) {
    DiscoverySettings::StoreSearchLan(*transfer.settings, searchLan);
  }
}

// One configured folder's switches on its running transfer.
void ApplyOptions(const SyncConfig::SharedFolder& folder, BaseTransfer& transfer) {
  ApplySearchLan(transfer, folder.searchLan);
  if (transfer.settings) {
    SetOwnBool(*transfer.settings, TransferSettings::kFolderDefaultsUseRelay,
               folder.useRelayServer);
    SetOwnBool(*transfer.settings, TransferSettings::kFolderDefaultsUseTracker, folder.useTracker);
  }
  const std::shared_ptr<SyncFilesController> controller = transfer.filesController;
  auto* syncFolder = dynamic_cast<SyncFolder*>(&transfer);
  if (syncFolder != nullptr) syncFolder->useTrash = folder.useSyncTrash;
  if (controller && controller->trashFolder)
    controller->trashFolder->SetUseTrash(folder.useSyncTrash);
  if (controller && transfer.settings) {
    // The controller reads overwrite_changes from the folder's level.
    BencEntity value;
    value.SetInt(static_cast<int32_t>(folder.overwriteChanges));
    transfer.settings->SetValue(TransferSettings::kOverwriteChanges, &value, nullptr);
  }
  if (syncFolder != nullptr) syncFolder->SetKnownHosts(folder.knownHosts);
}

}  // namespace

bool SyncConfig::IsWebUIEnabled() const {
  return webUIListenGiven_ &&
         (sharedFolders_.empty() || IsFeatureEnabled(kFeatureWebUIWithFolders));
}

void SyncConfig::ApplySettings(bool fresh) const {
  storeSettings_.ApplyPending();
  CoreSettingsRecord& core = CoreSettings();

  StoreGivenNumber("max_ul_rate", uploadLimit_, fresh, 0);
  StoreGivenNumber("max_dl_rate", downloadLimit_, fresh, 0);
  if (listeningPort_ != -1) {
    if (StoreNumber("bind_port", listeningPort_)) Settings::SetReadOnly("bind_port", true);
  } else if (fresh) {
    const std::shared_ptr<TransferSettings> values = typedSettings_->GetValues();
    const bool proxy = values != nullptr && values->GetBool(TransferSettings::kProxyServerEnabled);
    StoreNumber("bind_port", proxy ? kProxyListeningPort : 0);
  }
  StoreGivenBool(core.upnp, useUpnp_, fresh, true);
  StoreGivenBool(core.display_new_version, displayNewVersion_, fresh, true);
  if (consentAnswer_ == "yes") {
    core.is_firstrun_window_shown.store(true);
    core.agreed_userterms_version.store(1);
  }
  core.tray_show.store(tray_);

  WebUISettings().webui_enable.store(IsWebUIEnabled() ? 1 : 0);
  if (!webUIListen_.empty()) {
    WebuiListen::Set(webUIListen_);
  } else if (WebuiListen::Get().empty()) {
    WebuiListen::Set(kDefaultWebUIListen);
  }
  WebUIOptions::Set({webUICertificateFile_, webUIPrivateKeyFile_, forceHttps_, webUIAutostart_});
  core.is_webui_credentials_set.store(true);
  if (fresh) WebUISettings().webui_hashword.Set(Secrets::Blob());

  // The agent neither checks for updates nor sends statistics on its own:
  // only a file that asks for them gets the daily update check.
  core.check_update.store(false);
  core.send_statistics.store(false);
  if (fresh || checkForUpdates_ != -1) AutoUpdater::SetAutomaticChecks(checkForUpdates_ == 1);

  if (!trackers_.empty() || !relays_.empty() || !mobilePushProxies_.empty()) {
    // The file's servers stand for every folder's; the console cannot
    // replace or clear them.
    auto servers = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
    servers->SetLists(trackers_, relays_, mobilePushProxies_);
    FolderConfig::SetDefault(std::move(servers));
  }

  if (!path_.empty()) {
    LogDebug(LogCategory::kCore | LogCategory::kDetail29,
             "Configuration from file \"%s\" has been applied", path_.c_str());
  }
  SyncManager::SaveSettings();
}

void SyncConfig::OnCoreStarted() {
  ApplyOnReload(!path_.empty());
}

void SyncConfig::ApplyOnReload(bool setDeviceName) const {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  if (setDeviceName && !deviceName_.empty()) manager->SetDeviceName(deviceName_);
  // A file without shared folders leaves the agent's folders alone.
  if (sharedFolders_.empty()) return;
  RemoveUnlistedTransfers(*manager);
  AddSharedFolders(*manager);
  ApplyFolderOptions(*manager);
}

void SyncConfig::RemoveUnlistedTransfers(SyncManager& manager) const {
  ScopedCoreLock lock;
  std::vector<ByteVector> listed;
  for (const SharedFolder& folder : sharedFolders_) listed.push_back(ShareIdOf(folder));
  // A copy: removing changes the manager's list.
  const std::vector<BaseTransfer*> transfers = manager.GetAllTransfers();
  for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
    BaseTransfer* transfer = *it;
    bool kept = false;
    for (const ByteVector& shareId : listed) {
      if (Matches(shareId, *transfer)) {
        kept = true;
        break;
      }
    }
    if (kept || transfer->IsDeletePending()) continue;
    manager.RemoveTransfer(transfer, false);
  }
}

void SyncConfig::AddSharedFolders(SyncManager& manager) const {
  for (const SharedFolder& folder : sharedFolders_) {
    FolderParams params;
    params.path = folder.dir;
    params.secret = folder.secret;
    params.selective = folder.selectiveSync;
    ErrorInfo error;
    // A reload runs on the main thread: the folder list is the core's.
    ScopedCoreLock lock;
    manager.AddFolder(params, error, nullptr);
    if (error.sync_error == SE_FS_FOLDER_NOT_EMPTY ||
        error.sync_error == SE_FS_RO_FOLDER_NOT_EMPTY) {
      // The file names folders that already hold files: taken as they are.
      params.force = true;
      error = ErrorInfo();
      manager.AddFolder(params, error, nullptr);
    }
    // A reload finds the folders it added before: nothing to say of those.
    if (error.sync_error == SE_SM_DUPLICATE_FOLDER && IsHeldAt(manager, folder, params.path))
      continue;
    if (error.IsError()) {
      // The folder is skipped: said at the standard mask too, on one line
      // (some messages hold a line break for the page's dialogs).
      std::string message = error.GetMessage();
      std::replace(message.begin(), message.end(), '\n', ' ');
      LogMessage(LogCategory::kCore | LogCategory::kDetail29, "Error while adding folder %s: %s",
                 folder.dir.c_str(), message.c_str());
      continue;
    }
    // A folder the file (or the file changed under a reload) brought in.
    LogMessage(LogCategory::kCore | LogCategory::kDetail29, "Added folder %s", folder.dir.c_str());
  }
}

void SyncConfig::ApplyFolderOptions(SyncManager& manager) const {
  ScopedCoreLock lock;
  std::vector<ByteVector> listed;
  for (const SharedFolder& folder : sharedFolders_) listed.push_back(ShareIdOf(folder));
  const std::vector<BaseTransfer*> transfers = manager.GetAllTransfers();
  for (auto it = transfers.rbegin(); it != transfers.rend(); ++it) {
    for (size_t i = 0; i < sharedFolders_.size(); ++i) {
      if (Matches(listed[i], **it)) ApplyOptions(sharedFolders_[i], **it);
    }
  }
}

void SyncConfig::ApplyToManager(bool fresh, SyncManager& manager) const {
  // Usage events are never sent from a configured agent.
  Stat::SetSendingEnabled(false);
  if (!directoryRoot_.empty() || fresh) {
    const std::string expanded = ReplacePathMacros(directoryRoot_, PathMacroMap());
    std::string root;
    if (!expanded.empty()) {
      const std::string real = RealPath(expanded.c_str(), false);
      CreateDirectories((real + "/").c_str());
      // Canonical once it exists, so that the path checks compare where
      // paths really lead.
      if (!ResolveCanonicalPath(real, root)) root = real;
    }
    if (!manager.SetDirectoryRoot(root)) {
      LogDebug(LogCategory::kStandard | LogCategory::kCore,
               "Specified the invalid directory root \"%s\". The process hasn't permissions to "
               "access this folder.",
               root.c_str());
      return;
    }
    if (directoryRootPolicyGiven_ || fresh) manager.SetDirectoryRootPolicy(directoryRootPolicy_);
  } else if (directoryRootPolicyGiven_) {
    manager.SetDirectoryRootPolicy(directoryRootPolicy_);
  }
  if (!dirWhitelist_.empty() || fresh) manager.SetDirectoryRootWhitelist(dirWhitelist_);
  const std::shared_ptr<TransferSettings> values = typedSettings_->GetValues();
  if (values != nullptr)
    manager.SetGlobalTransferSettings(std::make_shared<TransferSettings>(values));
}
