// The transfer's record in the stored core state: the keys it writes, in the
// order it writes them, what loading reads back, and the folder id.

#include <algorithm>
#include <cstring>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "net/KnownHosts.h"
#include "orx/TransferEventHandler.h"
#include "scale/ClusterTransfer.h"
#include "transfer/BaseTransfer.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Random.h"
#include "util/string/HexText.h"

namespace {

void AddIntKey(BencStreamWriter& writer, const char* key, int64_t value) {
  writer.AddString(key).AddInt64(value);
}

void AddUIntKey(BencStreamWriter& writer, const char* key, uint64_t value) {
  writer.AddString(key).AddUInt64(value);
}

void AddStringKey(BencStreamWriter& writer, const char* key, const std::string& value) {
  writer.AddString(key).AddBytes(value.data(), static_cast<int32_t>(value.size()));
}

// Two hexadecimal digits per byte, high digit first; an odd last digit and
// everything from the first non-digit on are ignored.
std::string HexDecode(const std::string& text) {
  std::string bytes;
  for (size_t i = 0; i + 1 < text.size(); i += 2) {
    const int high = HexDigitValue(text[i]);
    const int low = HexDigitValue(text[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

const BencodedList* FindList(const BencodedDict& record, const char* key) {
  const BencEntity* value = record.Find(key);
  return value != nullptr && value->IsList() ? &value->AsList() : nullptr;
}

}  // namespace

bool BaseTransfer::Serialize(BencStreamWriter& writer) const {
  if (deferredRecord_) {
    writer.AddEntity(*deferredRecord_);
    return true;
  }
  writer.AddToken(BencStreamWriter::kDictStart);
  if (!SerializeFields(writer)) return false;
  writer.AddToken(BencStreamWriter::kDictEnd);
  return writer.GetError() == 0;
}

bool BaseTransfer::SerializeFields(BencStreamWriter& writer) const {
  AddIntKey(writer, "folder_id", static_cast<int64_t>(transferId));
  // The folder id text stands in for an empty job id text.
  AddStringKey(writer, "job_id",
               mcInfo.jobIdText.empty() && folderKey ? folderKey->GetHexID() : mcInfo.jobIdText);
  AddIntKey(writer, "jid", mcInfo.jobId);
  AddIntKey(writer, "jrid", mcInfo.jobRunId);
  AddUIntKey(writer, "start_id", mcInfo.startId);
  AddStringKey(writer, "status_str", statusText_);
  AddStringKey(writer, "ui_name", name);
  AddIntKey(writer, "local_sync", localSync ? 1 : 0);
  AddIntKey(writer, "bytes_written", bytesWritten_.load());

  writer.AddString("path_patterns").AddToken(BencStreamWriter::kListStart);
  for (const auto& [key, path] : pathPatterns_) {
    writer.AddToken(BencStreamWriter::kDictStart);
    AddStringKey(writer, "key", key);
    AddStringKey(writer, "path", path);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);

  BencEntity key(BENC_DICT);
  if (folderKey) folderKey->WriteStored(key.AsDict());
  writer.AddString("key").AddEntity(key);
  folderState->Save(writer);
  knownHosts_->Save(writer);
  AddIntKey(writer, "min_allowed_interface", minAllowedInterface);
  writer.AddString("allowed_ssids").AddToken(BencStreamWriter::kListStart);
  for (const std::string& ssid : allowedSsids) writer.AddString(ssid.c_str());
  writer.AddToken(BencStreamWriter::kListEnd);
  AddUIntKey(writer, "date_added", dateAdded_);

  if (filesController) {
    filesController->SaveConfig(writer);
  } else if (savedFcConfig_) {
    writer.AddString("fc").AddEntity(*savedFcConfig_);
  }
  if (transferSize_) {
    writer.AddString("size").AddToken(BencStreamWriter::kDictStart);
    transferSize_->Serialize(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
  }

  AddIntKey(writer, "down_transferred", downTransferred);
  AddIntKey(writer, "up_transferred", upTransferred);
  AddIntKey(writer, "net_down_transferred", netDownTransferred);
  AddIntKey(writer, "net_up_transferred", netUpTransferred);
  AddIntKey(writer, "files_downloaded", filesDownloaded);
  AddIntKey(writer, "disconnects", disconnects);
  AddIntKey(writer, "progress_down", progressDown);
  AddIntKey(writer, "last_sync_completed", lastSyncCompleted);
  AddIntKey(writer, "ever_connected", everConnected ? 1 : 0);
  AddIntKey(writer, "all_owned_files_have_remote_copy", allOwnedFilesHaveRemoteCopy ? 1 : 0);
  AddIntKey(writer, "bytes_deduplicated", bytesDeduplicated);
  AddIntKey(writer, "files_scanned", filesScanned);
  AddIntKey(writer, "files_indexed", filesIndexed.load());
  AddIntKey(writer, "bytes_indexed", bytesIndexed.load());
  AddUIntKey(writer, "oldest_alive_cleanup_candidate_atime", oldestAliveCleanupCandidateAtime);
  AddUIntKey(writer, "last_disk_filled_up", lastDiskFilledUp);

  BencEntity sett(BENC_DICT);
  if (settings) settings->Serialize(sett.AsDict());
  writer.AddString("sett").AddEntity(sett);
  AddStringKey(writer, "metadata", eventMeta);
  AddIntKey(writer, "is_disconnectable", isDisconnectable_ ? 1 : 0);
  AddIntKey(writer, "initial_syncing_state", initialSyncingState_);
  const BencEntity cluster =
      clusterTransfer_ != nullptr ? clusterTransfer_->GetClusterConfig() : BencEntity(BENC_DICT);
  writer.AddString("cluster_info").AddEntity(cluster);
  return writer.GetError() == 0;
}

void BaseTransfer::GenerateFolderId() {
  uint64_t drawn = 0;
  RandomBytes(&drawn, sizeof(drawn));
  transferId = drawn == UINT64_MAX ? 1 : drawn + 1;
  eventsLog_->SetTransferId(transferId);
}

bool BaseTransfer::LoadKey(const BencodedDict& record, bool allowJobIdSecret) {
  const BencEntity* stored = record.Find("key");
  std::shared_ptr<FolderKey> key;
  if (stored != nullptr && stored->IsDict()) {
    // A folder's job id text is its share id in hexadecimal: a stored secret
    // that cannot be read still leaves a key of the share, so that the record
    // waits for a usable one. A dictionary without a secret leaves none.
    const bool hasSecret = !stored->AsDict().GetStringView("secret").empty();
    const std::string shareIdBytes = hasSecret ? HexDecode(mcInfo.jobIdText) : std::string();
    key = FolderKey::FromDict(stored->AsDict(),
                              ByteVector(shareIdBytes.data(), shareIdBytes.size()), true);
    const bool usable = key && key->GetSecret() && key->GetSecret()->IsValid();
    if (!usable && allowJobIdSecret) {
      const std::string secret = HexDecode(mcInfo.jobIdText);
      std::shared_ptr<FolderKey> fallback =
          FolderKey::FromSecretString(Secrets::String(secret.data(), secret.size()), 2);
      if (fallback) key = std::move(fallback);
    }
  }
  if (!key) {
    RaiseTransferError(kKeyErrorScope, SE_SM_INVALID_SECRET, std::string());
    std::string shown = "nullptr";
    if (stored != nullptr) {
      BencEntity masked = *stored;
      shown = masked.RemoveSensitiveInfo().ToJson();
    }
    LogMessage(LogCategory::kCore, "SF[%R]: failed to load key from config, dict = %S",
               &GetLogTag(), shown.c_str());
    return false;
  }
  SetFolderKey(std::move(key));
  return true;
}

void BaseTransfer::LoadKnownHosts(const BencodedDict& record) {
  knownHosts_->Load(record);
}

void BaseTransfer::LoadTransferSize(const BencodedDict& record) {
  const BencEntity* size = record.Find("size");
  if (size == nullptr || !size->IsDict()) {
    transferSize_ = std::make_shared<TransferSize>();
    return;
  }
  transferSize_ = TransferSize::Create(size->AsDict());
}

void BaseTransfer::ReadPathPatterns(const BencodedDict& record) {
  pathPatterns_.clear();
  const BencodedList* list = FindList(record, "path_patterns");
  if (list == nullptr) return;
  for (size_t i = 0; i < list->GetCount(); ++i) {
    const BencodedDict* pattern = list->GetDict(i);
    if (pattern == nullptr) continue;
    pathPatterns_[pattern->GetString("key")] = pattern->GetString("path");
  }
}

void BaseTransfer::ReadPeers(const BencodedDict& record) {
  const BencodedList* list = FindList(record, "peers");
  const int64_t oldest =
      CachedWallClockSeconds() - int64_t{CoreSettings().peer_expiration_days.load()} * 86400;
  for (size_t i = 0; list != nullptr && i < list->GetCount(); ++i) {
    const BencodedDict* stored = list->GetDict(i);
    if (stored == nullptr) continue;
    std::shared_ptr<SyncPeer> peer = SyncPeer::CreateFromRecord(settings, *stored, this);
    if (peer == nullptr || peer->GetLastSeen() <= oldest) continue;
    AddPeerAlias(peer->GetPeerID());
    peers_.push_back(std::move(peer));
    SortPeers();
  }
  if (!peers_.empty()) everConnected = true;
}

void BaseTransfer::ReadAllowedSsids(const BencodedDict& record) {
  allowedSsids.clear();
  const BencodedList* list = FindList(record, "allowed_ssids");
  if (list == nullptr) return;
  for (size_t i = 0; i < list->GetCount(); ++i) {
    const BencEntity* ssid = list->ElementAt(i);
    if (ssid != nullptr && ssid->IsString()) allowedSsids.insert(ssid->GetString());
  }
}

void BaseTransfer::ReadStatistics(const BencodedDict& record) {
  downTransferred = record.GetInt64("down_transferred", 0);
  upTransferred = record.GetInt64("up_transferred", 0);
  netDownTransferred = record.GetInt64("net_down_transferred", 0);
  netUpTransferred = record.GetInt64("net_up_transferred", 0);
  filesDownloaded = record.GetInt64("files_downloaded", 0);
  disconnects = record.GetInt64("disconnects", 0);
  progressDown = record.GetInt64("progress_down", 0);
  lastSyncCompleted = record.GetInt64("last_sync_completed", 0);
  everConnected = record.GetIntAsBool("ever_connected", false) || !peers_.empty();
  allOwnedFilesHaveRemoteCopy = record.GetIntAsBool("all_owned_files_have_remote_copy", true);
  bytesDeduplicated = record.GetInt64("bytes_deduplicated", 0);
  filesScanned = record.GetInt64("files_scanned", 0);
  filesIndexed.store(record.GetInt64("files_indexed", 0));
  bytesIndexed.store(record.GetInt64("bytes_indexed", 0));
  oldestAliveCleanupCandidateAtime =
      static_cast<uint64_t>(record.GetInt64("oldest_alive_cleanup_candidate_atime", 0));
  lastDiskFilledUp = static_cast<uint64_t>(record.GetInt64("last_disk_filled_up", 0));
}
