#include "transfer/BaseTransfer.h"

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

// Bits of prioritize_initial_indexing_mode.
constexpr int32_t kPrioritizePendingInitialScan = 0x1;
constexpr int32_t kPrioritizeRunningScan = 0x2;
constexpr int32_t kPrioritizeWithoutLazyIndexing = 0x4;
constexpr int32_t kPrioritizeAlways = 0x40000000;

uint32_t ReasonBit(int32_t reason) {
  return reason >= 0 && reason < 32 ? 1u << reason : 0;
}

}  // namespace

void BaseTransfer::Start(int32_t reason, bool) {
  if (stopReasons_ == 0) return;
  stopReasons_ &= ~ReasonBit(reason);
  if (stopReasons_ == 0)
    LogMessage(LogCategory::kCore, "SF[%R]: Start synchronization", &GetLogTag());
}

void BaseTransfer::Stop(int32_t reason, bool, int32_t) {
  LogMessage(LogCategory::kCore, "SF[%R]: Stop synchronization", &GetLogTag());
  stopReasons_ |= ReasonBit(reason);
}

void BaseTransfer::Pause(int32_t reason, std::function<void()> done) {
  pauseReasons_ |= ReasonBit(reason);
  listeners_.Fire(&SyncCoreListener::OnTransferPaused, this, true);
  if (done) done();
}

void BaseTransfer::Unpause(int32_t reason, std::function<void()> done) {
  pauseReasons_ &= ~ReasonBit(reason);
  listeners_.Fire(&SyncCoreListener::OnTransferResumed, this, true);
  if (done) done();
}

bool BaseTransfer::Remove(bool) {
  return true;
}

void BaseTransfer::Shutdown() {
  LogMessage(LogCategory::kCore, "SF[%R]: transfer shutdown", &GetLogTag());
  if (!filesController) return;
  if (SyncManager* manager = SyncManager::Instance()) {
    manager->AddUnloadingFilesController(std::move(filesController));
  }
}

bool BaseTransfer::Serialize(BencStreamWriter&) const {
  return false;
}

void BaseTransfer::OnAgentTagsChanged(const AgentTags&) {}

void BaseTransfer::ReloadDiscoverySettings() {
  LogDebug(LogCategory::kCore, "SF[%R]: no discovery settings to reload yet", &GetLogTag());
}

void BaseTransfer::ReportNoFreeSpace() {
  LogDebug(LogCategory::kCore, "SF[%R]: transfer free-space errors are not built yet",
           &GetLogTag());
}

void BaseTransfer::CheckDiskSpace() {
  LogDebug(LogCategory::kCore, "SF[%R]: transfer disk-space checks are not built yet",
           &GetLogTag());
}

bool BaseTransfer::IsAllowedInNetwork(int32_t connectionType,
                                      const std::string& networkName) const {
  return connectionType >= minAllowedInterface || allowedSsids.contains(networkName);
}

bool BaseTransfer::AddListener(const ListenerList::Entry& entry) {
  ScopedCoreLock lock;
  return listeners_.Add(entry);
}

bool BaseTransfer::RemoveListener(SyncCoreListener* listener) {
  ScopedCoreLock lock;
  return listeners_.Remove(listener);
}

void BaseTransfer::AddCoreListeners() {
  ScopedCoreLock lock;
  const ListenerList& core = ListenerList::Core();
  for (const auto* list : {&core.GetEntries(), &core.GetPending()}) {
    for (const ListenerList::Entry& entry : *list) {
      if (entry.Get() != nullptr && !listeners_.Contains(entry.Get())) listeners_.Add(entry);
    }
  }
}

std::string BaseTransfer::GetDisplayName() const {
  if (!name.empty()) return name;
  std::string path = folderPath;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

const ByteVector& BaseTransfer::GetLogTag() const {
  return folderKey ? folderKey->GetLogTag() : FolderKey::NoKeyTag();
}

void BaseTransfer::InitFromParams(FolderParams& params, ListenerList&,
                                  const std::shared_ptr<DiskIO>&) {
  params.ResolvePath();
  folderPath = params.path;
  folderKey = params.key;
  shareId = folderKey ? folderKey->GetShareId() : ByteVector();
  storageBridge = params.storageBridge;
  selective = params.selective;
}

void BaseTransfer::EnableLocalSync() {
  localSync = true;
  LogMessage(LogCategory::kCore, "SF[%R]: enabled local sync mode", &GetLogTag());
}

void BaseTransfer::SetName(const std::string& newName) {
  if (newName == name) return;
  name = newName;
  listeners_.Fire(&SyncCoreListener::OnTransferPathChanged, this, 0);
}

void BaseTransfer::ReplaceSettings(const BencodedDict& dict) {
  if (!settings) return;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    if (!settings->Has(index)) continue;
    const std::string key = settings->Find(index)->GetName();
    if (dict.Find(key.c_str()) != nullptr) continue;
    if (settings->ResetValueAndNotify(index, nullptr)) {
      LogMessage(LogCategory::kCore, "SF[%R]: Reset transfer setting \"%S\" to default value",
                 &GetLogTag(), key.c_str());
    }
  }
  settings->LoadFromDict(&dict);
}

void BaseTransfer::UpdateSettingsFromDict(const BencodedDict& dict) {
  if (settings) settings->LoadFromDict(&dict);
}

bool BaseTransfer::ShouldPrioritizeIndexing() const {
  const std::shared_ptr<SyncFilesController> controller = filesController;
  if (controller == nullptr) return false;
  if (controller->GetFolderRootPath().empty()) return true;
  const TransferSettings& level = SettingsLevel();
  if (!level.GetBool(TransferSettings::kPrioritizeInitialIndexing)) return false;
  const int32_t mode = level.GetInt(TransferSettings::kPrioritizeInitialIndexingMode);
  if (mode == 0) return false;
  if (mode == kPrioritizeAlways) return true;
  if (!controller->IsPeriodicScanAllowed()) return false;
  if (!level.GetBool(TransferSettings::kLazyIndexing) &&
      (mode & kPrioritizeWithoutLazyIndexing) == 0) {
    return false;
  }
  if (controller->initialScanPending && (mode & kPrioritizePendingInitialScan) != 0) return true;
  return controller->IsPeriodicScanRunning() && (mode & kPrioritizeRunningScan) != 0;
}

const TransferSettings& BaseTransfer::SettingsLevel() const {
  if (settings) return *settings;
  if (const SyncManager* manager = SyncManager::Instance())
    return *manager->GetRunContext()->settings;
  return TransferSettings::Global();
}
