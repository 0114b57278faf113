#include "gui/SyncUIEventCallbackListener.h"

#include <cinttypes>
#include <string_view>

#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "lang/LocalizedStrings.h"
#include "orx/PostponedJob.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/FormatArgs.h"
#include "util/string/HexText.h"

namespace {

// The localised texts of the error callbacks.
constexpr int kTextReplacedCharacters = 246;
constexpr int kTextDatabaseError = 247;
constexpr int kTextServiceFilesMissing = 248;
constexpr int kTextFolderNotFound = 249;
constexpr int kTextNoPermissions = 250;
constexpr int kTextInvalidModificationTime = 251;
constexpr int kTextTimeDifference = 252;
constexpr int kTextFileTooBig = 253;

// The texts sent as they stand, blank after the brace included.
constexpr char kValueTrue[] = "{ \"value\": true}";
constexpr char kValueFalse[] = "{ \"value\": false}";

int FolderErrorText(SYNC_ERROR code) {
  switch (code) {
    case SE_FS_NO_FOLDER:
      return kTextFolderNotFound;
    case SE_FS_NO_PERMISSIONS:
      return kTextNoPermissions;
    case SE_FS_NOT_MOUNTED_FOLDER:
      return kTextServiceFilesMissing;
    case SE_FS_DATABASE_ERROR:
      return kTextDatabaseError;
    default:
      return -1;
  }
}

bool IsTimeDifferenceErrorActive() {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr &&
         manager->GetCoreState().IsErrorActive(SE_MC_EXCESSIVE_TIME_DIFF, true);
}

}  // namespace

void SyncUIEventCallbackListener::OnSettingsLoaded() {
  SendCallback(SYNC_CALLBACK_SETTINGS_LOADED, std::string(), false);
}

void SyncUIEventCallbackListener::OnCoreStarted() {
  SendCallback(SYNC_CALLBACK_CORE_STARTED, std::string(), false);
}

void SyncUIEventCallbackListener::OnPaused() {
  SendCallback(SYNC_CALLBACK_EVENT_PAUSE_CHANGED, kValueTrue, false);
}

void SyncUIEventCallbackListener::OnResumed() {
  SendCallback(SYNC_CALLBACK_EVENT_PAUSE_CHANGED, kValueFalse, false);
}

void SyncUIEventCallbackListener::OnDebugLogEnabledChanged(bool enabled) {
  SendCallback(SYNC_CALLBACK_DEBUG_LOG_ENABLED, enabled ? kValueTrue : kValueFalse, false);
}

void SyncUIEventCallbackListener::OnDeviceNameChanged(const std::string& /*oldName*/,
                                                      const std::string& newName) {
  BencEntity value(BENC_DICT);
  value.InsertString("value", newName);
  SendCallback(SYNC_CALLBACK_DEVICE_NAME_CHANGED, value.ToJson(), false);
}

void SyncUIEventCallbackListener::OnUiPendingEvent() {
  SendCallback(SYNC_CALLBACK_UI_PENDING_EVENT, std::string(), false);
}

void SyncUIEventCallbackListener::OnManagementConnectionStateChanged(int state,
                                                                     const std::string& message) {
  BencEntity value(BENC_DICT);
  value.InsertInt("value", state);
  if (!message.empty()) value.InsertString("message", message);
  SendCallback(SYNC_CALLBACK_MC_CONNECTION_STATE_CHANGED, value.ToJson(), false);
}

void SyncUIEventCallbackListener::OnPendingJobsChanged(
    const std::deque<std::shared_ptr<PostponedJob>>& jobs) {
  BencEntity value(BENC_DICT);
  BencEntity* list = value.InsertList("value");
  for (const std::shared_ptr<PostponedJob>& job : jobs) {
    if (!job) continue;
    BencodedDict* item = list->AppendDict();
    item->InsertString("type", job->type);
    item->InsertString("name", job->name);
    item->InsertString("path", job->path);
    item->InsertString("share_id", LowerHex(job->shareId.data(), job->shareId.size()));
    if (job->errorCode != SE_NO_ERROR) {
      BencEntity* error = item->InsertDict("error");
      error->InsertInt64("code", static_cast<int64_t>(job->errorCode));
      error->InsertString("message", job->errorMessage);
    }
  }
  SendCallback(SYNC_CALLBACK_MC_PENDING_JOBS_UPDATED, value.ToJson(), false);
}

void SyncUIEventCallbackListener::OnLongRunningTaskResult(const BencEntity& result) {
  SendCallback(SYNC_CALLBACK_LONG_RUNNING_TASK_RESULT, result.ToJson(), false);
}

void SyncUIEventCallbackListener::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
  if (transfer == nullptr || transfer->IsTransferJob() || transfer->IsDeletePending()) return;
  const int text = FolderErrorText(error.sync_error);
  if (text < 0) return;
  const std::string path =
      transfer->IsFuseInUse() ? transfer->GetVirtualFolder() : transfer->GetPath();
  std::string message;
  FormatString(message, GetLocalizedString(text), path.c_str());
  SendErrorText(message, true);
}

void SyncUIEventCallbackListener::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
  if (transfer == nullptr || peer == nullptr) return;
  if (peer->GetLastError() == SE_MC_EXCESSIVE_TIME_DIFF && !IsTimeDifferenceErrorActive() &&
      !transfer->IsDeletePending()) {
    const std::string peerName = peer->GetName();
    const std::string folderName = transfer->GetDisplayName();
    const int32_t minutes = CoreSettings().sync_max_time_diff.load(std::memory_order_relaxed) / 60;
    std::string message;
    FormatString(message, GetLocalizedString(kTextTimeDifference), peerName.c_str(),
                 folderName.c_str(), minutes);
    SendErrorText(message, false);
  }
  // Built as a value rather than formatted text, so that the 64-bit code stays
  // whole and the message's quotes and backslashes are escaped.
  BencEntity value(BENC_DICT);
  BencEntity* inner = value.InsertDict("value");
  inner->InsertString("folderid", std::to_string(transfer->transferId));
  inner->InsertString("peerid", peer->GetPeerID().ToBase32());
  inner->InsertInt64("error", static_cast<int64_t>(peer->GetLastError()));
  inner->InsertString("errmsg", peer->GetLastErrorMessage());
  SendCallback(SYNC_CALLBACK_PEER_FOLDER_SYNC_ERROR, value.ToJson(), false);
}

void SyncUIEventCallbackListener::OnFileConflict(const SyncFileEntry& entry,
                                                 BaseTransfer* transfer) {
  if (transfer == nullptr || transfer->IsDeletePending()) return;
  const std::string_view name = entry.GetNameView();
  if (entry.GetDiskNameView().size() != name.size()) return;
  std::string message;
  FormatString(message, GetLocalizedString(kTextReplacedCharacters), &name);
  SendErrorText(message, false);
}

void SyncUIEventCallbackListener::OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) {
  if (transfer == nullptr || transfer->IsDeletePending()) return;
  const std::string name = entry.GetName();
  std::string message;
  FormatString(message, GetLocalizedString(kTextFileTooBig), name.c_str());
  SendErrorText(message, true);
}

void SyncUIEventCallbackListener::OnFileFutureModificationTime(const SyncFileEntry& entry,
                                                               BaseTransfer* folder) {
  if (folder == nullptr || folder->IsDeletePending() ||
      entry.GetType() != SyncFileEntry::kTypeFile) {
    return;
  }
  const std::string_view name = entry.GetNameView();
  std::string message;
  FormatString(message, GetLocalizedString(kTextInvalidModificationTime), &name);
  SendErrorText(message, true);
}

void SyncUIEventCallbackListener::OnUiListChanged(int kind) {
  BencEntity value(BENC_DICT);
  value.InsertInt("value", kind);
  SendCallback(SYNC_CALLBACK_UI_LIST_CHANGED, value.ToJson(), false);
}

void SyncUIEventCallbackListener::SendErrorText(const std::string& text, bool canDeferred) {
  BencEntity value(BENC_DICT);
  value.InsertString("value", text);
  SendCallback(SYNC_CALLBACK_EVENT_SHOW_ERROR, value.ToJson(), canDeferred);
}
