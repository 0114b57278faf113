#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/SessionStatController.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/TransferWarning.h"
#include "fs/util/DiskInfo.h"
#include "logging/Log.h"
#include "net/NetworkLoadMeter.h"
#include "orx/MCEventHandler.h"
#include "orx/ManagedClient.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferStats.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/TimeBase.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/SystemResources.h"

namespace {

// The session statistics' kinds.
constexpr uint32_t kStatCpu = 0;
constexpr uint32_t kStatDownload = 1;
constexpr uint32_t kStatUpload = 2;
constexpr uint32_t kStatMemory = 3;

// Core errors that say what the console knows already (its own link) or
// that no one there can act on.
bool IsReportedCoreError(SYNC_ERROR code) {
  return code != SE_NO_NETWORK && code != SE_NO_MANAGEMENT_SERVER_CONNECTION &&
         code != SE_MANAGEMENT_SERVER_INVALID_FINGERPRINT && code != SE_NO_PRIORITY_PEERS_ONLINE &&
         code != SE_SL_SERVER_CONNECTION_LOST;
}

// A figure the system could not give is reported as the largest one.
int64_t VolumeFigure(uint64_t bytes) {
  return bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
             ? std::numeric_limits<int64_t>::max()
             : static_cast<int64_t>(bytes);
}

// The dictionary under key (entries keyed by folder id or cluster name)
// becomes the list of its entries, each with its key under idKey.
void KeyedToList(BencodedDict& status, const char* key, const char* idKey) {
  BencEntity* keyed = status.Find(key);
  if (keyed == nullptr || !keyed->IsDict()) return;
  BencEntity list(BENC_LIST);
  for (const auto& [id, entry] : keyed->GetMapUnchecked()) {
    BencEntity copy(entry);
    if (copy.IsDict()) copy.AsDict().InsertString(idKey, id);
    list.AsList().Append(std::move(copy));
  }
  status.Replace(key, std::move(list));
}

}  // namespace

void ManagedClient::SerializeCoreErrors(BencodedList& errors) {
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  ScopedCoreLock lock;
  for (const CoreErrorInfo& error : manager->GetCoreState().GetErrors(false)) {
    if (!IsReportedCoreError(error.code)) continue;
    BencodedDict* entry = errors.AppendDict();
    const char* name = SyncErrorToName(error.code);
    entry->InsertString("code", name != nullptr ? name : "");
    entry->InsertString("description", error.message);
  }
}

void ManagedClient::SerializeTransferStats(BencodedDict& dict, const TransferStats& record) {
  BencodedDict& eta = dict.InsertDict("eta")->AsDict();
  eta.InsertInt64("up", record.etaUp);
  eta.InsertInt64("down", record.etaDown);
  BencodedDict& diff = dict.InsertDict("diff")->AsDict();
  diff.InsertInt64("up", record.diffUp);
  diff.InsertInt64("down", record.diffDown);
  dict.InsertDict("speed")->AsDict().InsertInt64("disconnects", record.disconnects);
  BencodedDict& transferred = dict.InsertDict("transferred")->AsDict();
  transferred.InsertInt64("up", record.bytesUp);
  transferred.InsertInt64("down", record.bytesDown);
  transferred.InsertInt64("dataUp", record.dataUp);
  transferred.InsertInt64("dataDown", record.dataDown);
  transferred.InsertInt64("a", record.a.load());
  transferred.InsertInt64("b", record.b.load());
  transferred.InsertInt64("files_down", record.filesDown);
  BencodedDict& indexed = dict.InsertDict("indexed")->AsDict();
  indexed.InsertInt64("bytes", record.indexedBytes);
  indexed.InsertInt64("files", record.indexedFiles);
  dict.InsertInt64("bytesDeduplicated", record.bytesDeduplicated);
  dict.InsertInt64("filesScanned", record.filesScanned);
  dict.InsertInt64("connections", record.connections);
  dict.InsertBool("priorityPeersUploadComplete", record.priorityPeersUploadComplete);
}

void ManagedClient::WriteFolderErrors(BaseTransfer& transfer, BencodedDict& dict) {
  BencodedList& list = dict.InsertList("errors")->AsList();
  for (const std::shared_ptr<BaseTransferError>& error : transfer.folderState->GetErrorList()) {
    if (!error->IsActive() || (error->GetFlags() & BaseTransferError::kFlagReported) == 0) continue;
    SYNC_ERROR code = SE_NO_ERROR;
    if (const auto plain = error->AsTransferError()) {
      code = plain->GetCode();
    } else if (const auto warning = error->AsTransferWarning()) {
      code = warning->GetErrorCode();
    }
    if (code == SE_NO_ERROR) continue;
    BencodedDict& entry = *list.AppendDict();
    const char* name = SyncErrorToName(code);
    entry.InsertString("code", name != nullptr ? name : "");
    entry.InsertInt64("updateTime", error->last_updated);
    entry.InsertInt64("id", static_cast<int64_t>(error->id));
    const std::string description = error->ShownDescription();
    if (!description.empty()) entry.InsertString("description", description);
    if (code == SE_NO_TRACKER_CONNECTION) {
      BencEntity data(BENC_DICT);
      error->SerializeData(data.AsDict(), &transfer, 0);
      if (!data.GetMapUnchecked().empty()) entry.Insert("data", std::move(data));
    }
  }
}

void ManagedClient::SerializeTransfer(BaseTransfer* transfer, BencodedDict& entry) {
  entry.InsertString("id", transfer->GetFolderIdString());
  WriteFolderErrors(*transfer, entry);
  entry.InsertString("status", transfer->GetStatus());
  entry.InsertString("path", transfer->GetPath());
  SerializeTransferStats(entry, transfer->stats);
}

void ManagedClient::SendStatus(bool full, BaseTransfer* transfer) {
  if (state_ != CONNECTED) return;
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  BencEntity status(BENC_DICT);
  status.AsDict().InsertInt64("policy_id", context_.policyId);
  BencodedDict& shares = status.AsDict().InsertDict("shares")->AsDict();
  const auto add = [this, &shares](BaseTransfer* each) {
    if (each == nullptr || each->IsDeletePending()) return;
    SerializeTransfer(each, shares.InsertDict(each->GetFolderIdString())->AsDict());
  };
  if (full) {
    for (BaseTransfer* each : manager->GetAllTransfers()) add(each);
    changedTransfers_.clear();
  } else if (transfer != nullptr) {
    add(transfer);
    changedTransfers_.erase(transfer->GetFolderIdString());
  } else {
    for (BaseTransfer* each : manager->GetAllTransfers()) {
      if (changedTransfers_.count(each->GetFolderIdString()) != 0) add(each);
    }
    changedTransfers_.clear();
  }
  SerializeClusters(status.AsDict().InsertDict("clusters")->AsDict());
  SerializeTransferStats(status.AsDict().InsertDict("total")->AsDict(),
                         manager->GetTransferTotals());
  SerializeCoreErrors(status.AsDict().InsertList("errors")->AsList());
  BencodedDict& events = status.AsDict().InsertDict("events")->AsDict();
  events.InsertInt64("queue", 0);
  events.InsertInt64("delay", 0);
  status.AsDict().InsertBool("paused", manager->IsPaused());
  status.AsDict().InsertBool("coreRestartRequired", manager->IsCoreRestartRequired());
  SerializeAgentSettings(status.AsDict().InsertDict("settings")->AsDict());
  SendStatusDiff(status);
}

void ManagedClient::SendStatusDiff(BencEntity& status) {
  BencEntity changes = BencodedDict::Diff(lastStatus_.AsDict(), status.AsDict());
  if (changes.GetMapUnchecked().size() == 0) return;
  BencEntity message(changes);
  KeyedToList(message.AsDict(), "shares", "id");
  KeyedToList(message.AsDict(), "clusters", "uid");
  message.AsDict().InsertString("m", "status");
  std::string id;
  // A report that did not go out leaves the last one as it was: its changes
  // go with the next report.
  if (!SendMessageChecked(message.AsDict(), false, &id)) return;
  BencodedDict::MergeDiff(lastStatus_.AsDict(), changes.AsDict());
  SyncManager* manager = SyncManager::Instance();
  BencEntity* shares = lastStatus_.AsDict().Find("shares");
  if (manager == nullptr || shares == nullptr || !shares->IsDict()) return;
  std::vector<std::string> gone;
  for (const auto& [folderId, entry] : shares->GetMapUnchecked()) {
    bool exists = false;
    for (BaseTransfer* each : manager->GetAllTransfers()) {
      if (each->GetFolderIdString() == folderId && !each->IsDeletePending()) exists = true;
    }
    if (!exists) gone.push_back(folderId);
  }
  for (const std::string& folderId : gone) shares->AsDict().Delete(folderId);
}

void ManagedClient::SendResources() {
  SyncManager* manager = SyncManager::Instance();
  BencEntity resources(BENC_DICT);
  BencodedDict& dict = resources.AsDict();
  dict.InsertInt64("total_memory", VolumeFigure(SyncPlatformAPI::GetTotalMemory()));
  dict.InsertInt64("free_memory", VolumeFigure(SyncPlatformAPI::GetFreeMemory()));
  dict.InsertInt64("process_used_memory", VolumeFigure(SyncPlatformAPI::GetProcessMemory()));
  SystemResources* system = manager != nullptr ? manager->GetSystemResources() : nullptr;
  dict.InsertInt64("cpu_load", system != nullptr ? system->cpuLoad.load() : 0);
  dict.InsertInt64("process_cpu_load", system != nullptr ? system->processCpuLoad.load() : 0);
  dict.InsertInt64("disk_load", 0);
  dict.InsertInt64("uptime", GetSecondsSinceStart());
  BencodedList& volumes = dict.InsertList("volumes")->AsList();
  if (system != nullptr) {
    for (const DiskInfo& drive : system->GetDrives()) {
      if (drive.GetImpl() == nullptr) continue;
      BencodedDict* volume = volumes.AppendDict();
      volume->InsertString("path", drive->GetPath());
      volume->InsertInt64("total", VolumeFigure(drive->capacity));
      volume->InsertInt64("free", VolumeFigure(drive->freeSpace));
      volume->InsertInt64("id", drive->id);
      volume->InsertString("type", drive->name);
    }
  }
  const bool first = lastResources_.GetMapUnchecked().size() == 0;
  BencEntity changes = BencodedDict::Diff(lastResources_.AsDict(), dict);
  if (changes.GetMapUnchecked().size() == 0 && !first) return;
  BencEntity message(changes);
  message.AsDict().InsertString("m", "resources");
  std::string id;
  if (!SendMessageChecked(message.AsDict(), false, &id)) return;
  BencodedDict::MergeDiff(lastResources_.AsDict(), changes.AsDict());
}

BencEntity ManagedClient::BuildStatsReport(int64_t window) {
  BencEntity report(BENC_DICT);
  BencodedDict& dict = report.AsDict();
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || window < 1) return report;
  // The samples reach back a minute: a longer window, which the console
  // chooses, averages what there is.
  window = std::min(window, SessionStatController::kMaxWindow);
  SessionStatController& stats = manager->GetSessionStatController();
  dict.InsertInt64("cpu", stats.GetAverageStat(kStatCpu, window));
  dict.InsertInt64("mem", stats.GetAverageStat(kStatMemory, window));
  dict.InsertInt64("up", stats.GetAverageStat(kStatUpload, window));
  dict.InsertInt64("dn", stats.GetAverageStat(kStatDownload, window));
  dict.InsertInt64("mtl", static_cast<int64_t>(SyncMessageThread::Instance().GetLoad() * 100));
  dict.InsertInt64("ntl", static_cast<int64_t>(GetNetworkLoadMeter().GetLoad() * 100));
  const std::vector<SessionStatController::DriveAverages> drives =
      stats.GetDisksAverageStats(window);
  if (!drives.empty()) {
    BencodedList& list = dict.InsertList("d")->AsList();
    for (const SessionStatController::DriveAverages& drive : drives) {
      BencodedDict* entry = list.AppendDict();
      entry->InsertInt64("id", drive.id);
      entry->InsertInt64("l", drive.load);
      entry->InsertInt64("q", static_cast<int64_t>(drive.queue));
      entry->InsertInt64("r", static_cast<int64_t>(drive.readRate));
      entry->InsertInt64("w", static_cast<int64_t>(drive.writeRate));
    }
  }
  return report;
}

void ManagedClient::SendStats() {
  if (state_ != CONNECTED) return;
  const int64_t window = runContext_->settings->GetInt(TransferSettings::kAgentStatsUpdateInterval);
  // A negative interval never fires; 0 turns the report off.
  if (window <= 0 || !CoreSettings().collect_stats.load()) return;
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("m", "stats");
  message.AsDict().InsertString("stats", BuildStatsReport(window).ToJson());
  SendMessage(message.AsDict(), false);
}

void ManagedClient::SendTags() {
  if (state_ != CONNECTED) return;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return;
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("m", "tags");
  message.AsDict().Insert("tags", manager->GetAgentTags().ToJson());
  SendMessage(message.AsDict(), false);
}
