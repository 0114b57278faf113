/*
 * Fills the per-folder bundle and derives from it the modes that entry rules ask for. SetFolderKey
 * or InitForPath must supply the probes before SetBridge runs, since the bridge's path is handed
 * to them. Many getters resolve in layers: an explicit setting first, then what a probe or the
 * bridge reports, then a fixed default. Null keys, bridges, probes and settings have defined
 * answers in the getters, so a partly filled context can be queried.
 */
#include "fs/ShareContext.h"

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "core/SettingsRecords.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/Log.h"

void ShareContext::SetFolderKey(std::shared_ptr<FolderKey> folderKey,
                                std::shared_ptr<TransferSettings> settingsNode) {
  // Compares pointers, not key contents: an equal key in another object runs the whole set-up. The
  // early return also ignores settingsNode, and a null key never takes it.
  if (key != nullptr && key == folderKey) return;
  probes.reset();
  key = std::move(folderKey);
  agentKey = key != nullptr ? PeerIDStorage::ShortIdOf(key->GetPeerIDOrEmpty()) : 0;
  settings = std::move(settingsNode);
  // GetHashProvider reads key, so key must be assigned before this. A null key still yields
  // lengths, those of mode 2.
  const HashProvider& provider = GetHashProvider();
  treeHashLength = static_cast<uint32_t>(provider.CreateTreeHash()->GetDigestSize());
  contentHashLength = static_cast<uint32_t>(provider.CreatePieceHash()->GetDigestSize());
  // Entries hold owner indexes, ACL ids, error ids and piece records of the
  // storages already here; a new key must not make those ids name other
  // records.
  if (peerIds == nullptr) peerIds = std::make_shared<PeerIDStorage>(key);
  if (acls == nullptr) acls = std::make_shared<FSAclStorage>(key);
  if (errors == nullptr) errors = std::make_shared<ErrorStorage>(key);
  if (pieces == nullptr) pieces = std::make_shared<PiecesStorage>(key);
  if (conversionTables == nullptr) conversionTables = std::make_shared<ConversionTableStorage>(key);
  // The new controller has no path yet; SetBridge hands it one.
  probes = std::make_shared<FSProbesController>();
}

void ShareContext::InitForController(const SyncFilesController& controller) {
  SetFolderKey(controller.GetFolderKey(), controller.settings);
}

// Leaves key, storages and the settings member untouched. settingsNode only picks the bridge, so
// later setting lookups do not go through it.
void ShareContext::InitForPath(const std::shared_ptr<TransferSettings>& settingsNode,
                               const std::string& path) {
  probes = std::make_shared<FSProbesController>();
  SetBridge(settingsNode, path);
}

void ShareContext::SetBridge(const std::shared_ptr<TransferSettings>& settingsNode,
                             const std::string& path) {
  const TransferSettings& level =
      settingsNode != nullptr ? *settingsNode : TransferSettings::Global();
  // Options are passed at creation, so whatever UpdateBridgeOptions worked out earlier applies
  // from the start. If creation fails the previous bridge is gone too, while the separator keeps
  // its old value.
  bridge = FSBridge::Create(FSBridge::GetBridgeType(level, path), path, bridgeOptions).Get();
  if (bridge == nullptr) return;
  separator = bridge->GetPathSeparator();
  if (probes == nullptr) ASSERT_FATAL();
  probes->SetPath(bridge->ToNativePath(path), separator);
}

// Until both exist, keepsFileIds keeps its former value, so this has to be called after SetBridge
// and once the controller has its strategy.
void ShareContext::SetFilesController(const SyncFilesController& controller) {
  if (bridge == nullptr || controller.strategy == nullptr) return;
  keepsFileIds = controller.IsWritable();
}

// The storages are shared, not duplicated: ids added through either context show up in both.
// Errors and pieces stay null here, so the next SetFolderKey makes them new while keeping the
// three shared ones.
std::shared_ptr<ShareContext> ShareContext::CloneForRelocation(const ShareContext& old) {
  auto clone = std::make_shared<ShareContext>();
  clone->peerIds = old.peerIds;
  clone->acls = old.acls;
  clone->conversionTables = old.conversionTables;
  return clone;
}

void ShareContext::UpdateBridgeOptions() {
  const std::optional<int32_t> extDirInfo =
      probes != nullptr ? probes->Find(FSProbesController::kExtDirInfoWin32) : std::nullopt;
  // An unmeasured probe counts as off.
  bridgeOptions.use_ext_dir_info = extDirInfo.value_or(0) != 0;
  const std::optional<int32_t> finalPath =
      probes != nullptr ? probes->Find(FSProbesController::kGetFinalPathByHandleApi) : std::nullopt;
  // A probe that measured 0 overrules the setting. Any other value, or no measurement, leaves the
  // decision to the setting.
  bridgeOptions.use_get_final_path_name_by_handle =
      finalPath.has_value() && *finalPath == 0
          ? false
          : GetBoolSetting(TransferSettings::kFsApiGetfinalpathnamebyhandleAvailable);
  if (bridge != nullptr) bridge->SetOptions(bridgeOptions);
}

// Afterwards SetBridge is fatal until new probes exist. SetFolderKey with the key already held
// does not make them, because it returns early.
void ShareContext::ReleaseProbes() {
  probes.reset();
}

// The parameter peerIds hides the member, hence this->. With first = 3 and two ids, positions 3
// and 4 are set; a result of 3 means the column was too short to continue there. An empty list
// succeeds but still registers the remote peer. Ids added before a failure, the failing one
// included, stay in the storage.
std::optional<uint32_t> ShareContext::MapRemotePeerIDs(const PeerID& remote,
                                                       const std::vector<PeerID>& peerIds,
                                                       uint32_t first) {
  if (this->peerIds == nullptr || conversionTables == nullptr) ASSERT_FATAL();
  const uint32_t column = this->peerIds->Add(remote).first;
  for (size_t i = 0; i < peerIds.size(); ++i) {
    const uint32_t position = first + static_cast<uint32_t>(i);
    if (!conversionTables->Set(ConversionTableStorage::kOwnerRow, column,
                               this->peerIds->Add(peerIds[i]).first, position)) {
      return position;
    }
  }
  return std::nullopt;
}

bool ShareContext::IsOwnIdKnown() const {
  if (peerIds == nullptr) return false;
  const PeerID* own = peerIds->Get(0);
  return own != nullptr && own->IsSet();
}

// Without a bridge only the setting can make this true.
bool ShareContext::KeepsRemoteTimes() const {
  if (CoreSettings().ignore_mtime_assign_errors.load(std::memory_order_relaxed)) return true;
  return bridge != nullptr && !bridge->SupportsSetFileTimes();
}

int32_t ShareContext::GetHashingMode() const {
  return key != nullptr ? key->GetHashingAlgo() : 2;
}

bool ShareContext::SignsEntries() const {
  // signFiles starts at 1, so a context that has not received the folder's setting yet answers
  // true.
  if (signFiles != 0) return true;
  return key != nullptr && key->GetSecret() != nullptr && key->GetSecret()->HasSigningKey();
}

bool ShareContext::VerifiesEntries() const {
  if (signFiles != 0) return true;
  return key != nullptr && key->GetSecret() != nullptr && key->GetSecret()->IsKeyed();
}

// A folder that does not verify accepts entries even with a null folderKey; one that verifies
// refuses them all without it. The hashing mode comes from this context's key, not from folderKey.
bool ShareContext::TakesRemoteEntry(const SyncFileEntry& entry, const FolderKey* folderKey) const {
  if (!VerifiesEntries()) return true;
  return folderKey != nullptr && folderKey->VerifyEntrySignature(entry, *this, GetHashingMode());
}

void ShareContext::SignForPeers(SyncFileEntry& entry) const {
  // Asks the secret directly instead of SignsEntries, which signFiles alone can make true without
  // any key to sign with.
  if (key == nullptr || key->GetSecret() == nullptr || !key->GetSecret()->HasSigningKey()) return;
  key->SignEntry(entry, *this, GetHashingMode(), false);
}

const HashProvider& ShareContext::GetHashProvider() const {
  return HashProvider::ForAlgorithm(GetHashingMode());
}

bool ShareContext::IsAnyAclModeEnabled() const {
  const uint32_t windows = GetWindowsAclMode();
  return windows == 1 || windows == 2 || posixAclMode != 0;
}

// Without a bridge, ACLs, folders and setting file times count as supported, while ETags and
// metadata count as unsupported.
bool ShareContext::BridgeSupportsAcl() const {
  return bridge == nullptr || bridge->SupportsAcl();
}

bool ShareContext::IsETagsEnabled() const {
  return probes == nullptr || probes->GetBool(FSProbesController::kETags);
}

bool ShareContext::BridgeSupportsETags() const {
  return bridge != nullptr && bridge->SupportsETags();
}

bool ShareContext::BridgeSupportsFolders() const {
  return bridge == nullptr || bridge->SupportsFolders();
}

bool ShareContext::BridgeSupportsFSMeta() const {
  return bridge != nullptr && bridge->SupportsFSMeta();
}

bool ShareContext::BridgeSupportsSetFileTimes() const {
  return bridge == nullptr || bridge->SupportsSetFileTimes();
}

uint32_t ShareContext::GetPosixAclModeSetting() const {
  return static_cast<uint32_t>(GetIntSetting(TransferSettings::kPosixFsAclMode));
}

uint32_t ShareContext::GetWindowsAclMode() const {
  return static_cast<uint32_t>(GetIntSetting(TransferSettings::kWindowsFsAclMode));
}

// Reads the settings themselves, not the copied posixAclMode, and does not ask the bridge, so a
// mode can be enabled here while GetPosixAclMode gives 0.
bool ShareContext::IsAclModeEnabled(int32_t kind) const {
  switch (kind) {
    case 0:
      return GetPosixAclModeSetting() != 0;
    case 1:
      return GetWindowsAclMode() == 1 || GetWindowsAclMode() == 2;
    default:
      ASSERT_FATAL();
  }
}

int32_t ShareContext::GetIntSetting(uint64_t index) const {
  return (settings != nullptr ? *settings : TransferSettings::Global()).GetInt(index);
}

bool ShareContext::GetBoolSetting(uint64_t index) const {
  return (settings != nullptr ? *settings : TransferSettings::Global()).GetBool(index);
}

uint32_t ShareContext::GetExactTimestampsMode() const {
  const int32_t configured = GetIntSetting(TransferSettings::kTransferJobExactTimestamps);
  // -1 means choose automatically: a cloud bridge that cannot set file times gets 1, everything
  // else 2. A configured 3 passes through and is what the local form looks for.
  if (configured != -1) return static_cast<uint32_t>(configured);
  if (bridge == nullptr || !bridge->IsCloud()) return 2;
  return bridge->SupportsSetFileTimes() ? 2 : 1;
}

uint32_t ShareContext::GetExactCtimeTimestampsMode() const {
  const int32_t configured = GetIntSetting(TransferSettings::kTransferJobExactCtimeTimestamps);
  if (configured != -1) return static_cast<uint32_t>(configured);
  // An unmeasured probe is an empty optional, which does not equal 0, so only a measured 0 gives
  // mode 3. A configured value has already won by then.
  if (probes != nullptr && probes->Find(FSProbesController::kCtime) == 0) return 3;
  if (bridge == nullptr || !bridge->IsCloud()) return 2;
  return bridge->SupportsSetFileTimes() ? 2 : 1;
}

int64_t ShareContext::GetMtimeResolution() const {
  const int32_t configured = GetIntSetting(TransferSettings::kFsMtimeResolution);
  // A configured 0 is a real choice and hides the probe's resolution.
  if (configured != -1) return configured;
  return probes != nullptr ? probes->Get(FSProbesController::kMtimeResolution) : 0;
}

uint32_t ShareContext::GetMaxFileNameLength() const {
  if (storedMaxPathComponentLength != 0) return storedMaxPathComponentLength;
  const int32_t configured = GetIntSetting(TransferSettings::kFsMaxPathComponentLength);
  // Here 0 and negative values both mean unset, unlike the settings above where only -1 does. A
  // stored limit of 200 wins over a setting of 255.
  if (configured > 0) return static_cast<uint32_t>(configured);
  return bridge != nullptr ? bridge->GetMaxPathComponentLength() : 255;
}

uint32_t ShareContext::GetMaxPathLength() const {
  return bridge != nullptr ? bridge->GetMaxPathLength() : 1024;
}
