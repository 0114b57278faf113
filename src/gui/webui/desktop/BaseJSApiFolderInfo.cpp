// The folder record of the web UI's folder and job lists.
#include <algorithm>
#include <memory>
#include <string>

#include "core/BaseTransferError.h"
#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/SyncError.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSize.h"
#include "core/TransferWarning.h"
#include "gui/webui/desktop/BaseJSApi.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/JsonObjectBuilder.h"

namespace {

template <typename Record>
void InsertCounter(Record& record, const char* files, const char* size,
                   const TransferSize::Counter& counter) {
  record.InsertInt64(files, counter.GetFiles());
  record.InsertInt64(size, static_cast<int64_t>(counter.GetSize()));
}

template <typename Record>
void FillPeers(BaseTransfer& folder, Record& record) {
  BencEntity peers(BENC_LIST);
  int32_t online = 0;
  int64_t lastSyncMax = 0;
  int64_t lastSyncMin = 0;
  const std::shared_ptr<const FilesControllerListener::PeerList> list = folder.GetPeers();
  if (list != nullptr) {
    for (const std::shared_ptr<SyncPeer>& peer : *list) {
      // An offline peer is listed too: the page says it is not connected
      // and when it was last seen and synced.
      if (peer == nullptr) continue;
      const bool isOnline = peer->IsOnline();
      BencodedDict& entry = *peers.AsList().AppendDict();
      entry.InsertBool("direct", true);
      entry.InsertString("name", peer->GetName());
      entry.InsertBool("isonline", isOnline);
      entry.InsertString("id", peer->GetPeerID().ToHex());
      entry.InsertString("userid", peer->GetUserIdText());
      const int64_t lastSync = peer->GetLastSyncCompleted();
      entry.InsertInt64("lastsynctime", lastSync);
      if (!isOnline) entry.InsertInt64("lastseentime", peer->GetLastSeen());
      entry.InsertInt64("lastsenttime", peer->GetLastDataSent());
      entry.InsertInt64("lastreceivedtime", peer->GetLastDataReceived());
      const SYNC_ERROR error = peer->GetLastError();
      if (error != SE_NO_ERROR && static_cast<int64_t>(error) <= 1000000000300) {
        entry.InsertInt64("error", static_cast<int64_t>(error));
        entry.InsertString("error_str", peer->GetLastErrorMessage());
      }
      if (isOnline) ++online;
      lastSyncMax = std::max(lastSyncMax, lastSync);
      if (lastSync != 0 && (lastSyncMin == 0 || lastSync < lastSyncMin)) lastSyncMin = lastSync;
    }
  }
  record.Insert("peers", std::move(peers));
  record.InsertInt("onlinepeerscount", online);
  record.InsertInt64("totallastsynccompleted", lastSyncMax);
  record.InsertInt64("firstsynccompleted", lastSyncMin);
}

// The record for either output: a dictionary, or the JSON text of one
// written straight away.
template <typename Record>
void FillRecord(BaseTransfer& folder, Record& record) {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
  record.InsertString("id", std::to_string(folder.transferId));
  const std::shared_ptr<FolderKey>& key = folder.folderKey;
  const int32_t accessMode =
      key != nullptr && key->GetSecret() != nullptr ? key->GetSecret()->GetAccessMode() : 0;
  if (key != nullptr && key->GetSecret() != nullptr) {
    record.InsertString("secret", key->GetSecret()->GetSecretWithHost().Text());
    record.InsertInt64("secrettype", accessMode);
    if (accessMode == 1) {
      record.InsertString("readonlysecret", key->GetSecret()->GetReadOnlySecretWithHost());
    }
    record.InsertString("share_id", key->GetHexID());
  }
  const int32_t status = folder.GetStatusCode();
  record.InsertInt("status", status);
  record.InsertBool("is_owner", false);
  record.InsertBool("is_disconnectable", folder.userDefinedPath);
  record.InsertInt64("error",
                     static_cast<int64_t>(folder.folderState->GetLastErrorInfo().sync_error));
  record.InsertBool("indexing", folder.IsIndexing());
  record.InsertBool("has_key", key != nullptr);
  record.InsertInt64("up_speed", status == 7 ? 0 : std::max<int64_t>(folder.upRate, 0));
  record.InsertInt64("down_speed", status == 7 ? 0 : std::max<int64_t>(folder.downRate, 0));
  record.InsertBool("paused", folder.folderState->IsPausedBy(FolderState::kAnyReason));
  record.InsertBool("stopped", folder.folderState->IsStoppedBy(FolderState::kAnyReason));
  record.InsertInt64("date_added", static_cast<int64_t>(folder.GetDateAdded()));
  const TransferSize& size = folder.GetTransferSizeOrEmpty();
  InsertCounter(record, "tree_files", "tree_size", size.TreeSize());
  InsertCounter(record, "files", "size", size.TotalFolderSize());
  InsertCounter(record, "local_files", "local_size", size.PayloadSizeOnDisk());
  InsertCounter(record, "ondisk_files", "ondisk_size", size.CurrentSizeOnDisk());
  InsertCounter(record, "selected_files", "selected_size", size.SelectedSizeOnPeer());
  record.InsertBool("iswritable", accessMode == 1);
  // The page shows both in words; a warning also by its type, which the
  // page's state of the folder reads.
  BencEntity errors(BENC_LIST);
  for (const auto& error : folder.folderState->GetErrors()) {
    BencodedDict& entry = *errors.AsList().AppendDict();
    if (error != nullptr) entry.InsertString("message", error->ShownDescription());
  }
  BencEntity warnings(BENC_LIST);
  for (const auto& item : folder.folderState->GetErrorList()) {
    const std::shared_ptr<TransferWarning> warning =
        item != nullptr ? item->AsTransferWarning() : nullptr;
    if (warning == nullptr || warning->IsIgnored() || !warning->IsActive()) continue;
    BencodedDict& entry = *warnings.AsList().AppendDict();
    entry.InsertString("message", warning->ShownDescription());
    entry.InsertInt("warning_type", warning->GetWarningType());
    // The page asks for a warning's files by it.
    entry.InsertInt64("id", static_cast<int64_t>(warning->id));
  }
  record.Insert("errors", std::move(errors));
  record.Insert("warnings", std::move(warnings));
  FillPeers(folder, record);
  record.Insert("priority_peers", BencEntity(BENC_LIST));
}

}  // namespace

void BaseJSApi::FillFolderInfo(BaseTransfer& folder, bool /*discovery*/, BencodedDict& record) {
  FillRecord(folder, record);
}

void BaseJSApi::FillFolderInfo(BaseTransfer& folder, bool /*discovery*/,
                               JsonObjectBuilder& record) {
  FillRecord(folder, record);
}
