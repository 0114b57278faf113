#include "event-notifications/desktop/SyncUserNotifications.h"

#include <string_view>

#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncNotification.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "lang/LocalizedStrings.h"
#include "logging/Log.h"
#include "orx/PostponedJob.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"

namespace {

// Localisation table entries.
enum Text : int {
  kTextNoOwnerForAcl = 18,
  kTextCantReadAcl = 19,
  kTextCantSetMtime = 20,
  kTextUnresolvedNameConflict = 26,
  kTextCharactersReplaced = 27,
  kTextRenamedWithSupported = 28,
  kTextCantSyncFolder = 32,
  kTextCantDehydrate = 34,
  kTextRevertsToPlaceholder = 35,
  kTextEditConflict = 38,
  kTextEditConflictDetail = 39,
  kTextCantSyncFile = 40,
  kTextFileOpened = 41,
  kTextUnsupportedCharacters = 66,
  kTextInvalidMtime = 68,
  kTextInvalidMtimeDetail = 69,
  kTextTimeDifferenceExceeded = 72,
  kTextCannotSyncWith = 73,
  kTextInvalidTime = 74,
  kTextTimeDifferenceDetail = 75,
  kTextNoSpaceForFiles = 76,
  kTextNoSpaceForOneFile = 77,
  kTextFilePermissions = 78,
  kTextServiceFilesBroken = 80,
  kTextCantSyncDamaged = 82,
  kTextCannotFind = 83,
  kTextWrongLocation = 84,
  kTextCantAccess = 86,
  kTextNoPermissionsFor = 87,
  kTextLowDiskSpace = 89,
  kTextAclNotApplied = 92,
  kTextNotSynced = 109,
  kTextFileTooLarge = 110,
};

constexpr const char* kMainWindowView = "MY_SYNC";
constexpr const char* kCategoryError = "Error";
constexpr const char* kCategoryFilesUploaded = "Files uploaded";
constexpr const char* kCategoryPendingJobs = "Pending jobs";

// The last component of the folder's path.
std::string FolderName(const BaseTransfer& folder) {
  const std::string path = folder.GetPath();
  const size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return path;
  const size_t slash = path.rfind('/', end);
  return path.substr(slash == std::string::npos ? 0 : slash + 1,
                     end - (slash == std::string::npos ? 0 : slash + 1) + 1);
}

std::string Format(int text, const char* argument) {
  std::string out;
  FormatString(out, GetLocalizedString(text), argument);
  return out;
}

std::string FormatView(int text, std::string_view name) {
  std::string out;
  FormatString(out, GetLocalizedString(text), &name);
  return out;
}

}  // namespace

const char* const SyncUserNotifications::kCategories[] = {
    "Offer",
    "Action notifications",
    "Key copied",
    "Approval request",
    "File received",
    "Access request approved",
    "Access request denied",
    "File updated",
    "File deleted",
    "File added",
    "Error",
    "Download started",
    "Files uploaded",
    "Files edit conflict",
    "Info",
    "Pending jobs",
    "Apps prevent shutdown",
};

SyncUserNotifications::SyncUserNotifications(SyncUIListenerController* owner) : owner_(owner) {
  owner_->AddListener(Listener<SyncUIListener*>(this, "SyncUserNotifications"));
}

SyncUserNotifications::~SyncUserNotifications() {
  owner_->RemoveListener(this);
}

void SyncUserNotifications::Show(const char* category, const std::string& title,
                                 const std::string& text) {
  std::shared_ptr<SyncNotification> notification =
      std::make_shared<SyncNotificationOpenMainWindow>(category, title, text, kMainWindowView, 0);
  owner_->OnShowNotification(notification);
}

void SyncUserNotifications::OnPendingJobsChanged(
    const std::deque<std::shared_ptr<PostponedJob>>& jobs) {
  size_t count = 0;
  for (const std::shared_ptr<PostponedJob>& job : jobs) {
    if (job != nullptr && job->errorCode == SE_NO_ERROR) ++count;
  }
  if (count == 0) return;
  std::string text = "Choose the pathname for the Quorvex Marlund job";
  if (count > 1) text += "s";
  Show(kCategoryPendingJobs, "Select folder location", text);
}

void SyncUserNotifications::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
  if (transfer == nullptr || transfer->IsTransferJob() || transfer->IsDeletePending()) return;
  const std::string name = FolderName(*transfer);
  switch (error.sync_error) {
    case SE_FS_NO_FOLDER:
      Show(kCategoryError, Format(kTextCannotFind, name.c_str()),
           GetLocalizedString(kTextWrongLocation));
      return;
    case SE_FS_NO_PERMISSIONS:
    case SE_SYNC_ID_ACCESS_DENIED:
      Show(kCategoryError, Format(kTextCantAccess, name.c_str()),
           Format(kTextNoPermissionsFor, name.c_str()));
      return;
    case SE_FS_DATABASE_ERROR:
    case SE_FS_CANNOT_WRITE_ACL:
      Show(kCategoryError, Format(kTextCantSyncFolder, name.c_str()), error.GetMessage());
      return;
    case SE_SYNC_ID_DELETED:
    case SE_SYNC_ID_CORRUPTED:
      Show(kCategoryError, Format(kTextCantSyncDamaged, name.c_str()),
           GetLocalizedString(kTextServiceFilesBroken));
      return;
    default:
      return;
  }
}

void SyncUserNotifications::OnTransferUploadFinished(BaseTransfer* transfer) {
  if (transfer == nullptr || transfer->IsTransferJob()) return;
  const size_t references = transfer->GetReferencePeers().size();
  // The transfer raises the event only with reference peers: an empty list
  // is an internal fault, reported, and nothing is shown.
  if (references == 0) {
    ASSERT_FAILED();
    return;
  }
  const std::shared_ptr<const BaseTransfer::PeerList> peers = transfer->GetPeers();
  if (peers == nullptr) return;
  std::shared_ptr<SyncPeer> reference;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    if (peer != nullptr && peer->IsPriorityServer()) {
      reference = peer;
      break;
    }
  }
  if (reference == nullptr) return;
  std::string title;
  FormatString(title, "Folder \"%s\"", transfer->GetDisplayName().c_str());
  std::string text;
  FormatString(text, "Finished uploading files to \"%s\"", reference->GetName().c_str());
  if (references >= 2) {
    std::string more;
    FormatString(more, " and %d more %s", static_cast<int>(references - 1),
                 references == 2 ? "server" : "servers");
    text += more;
  }
  Show(kCategoryFilesUploaded, title, text);
}

void SyncUserNotifications::OnFolderLowDiskSpace(BaseTransfer* folder) {
  if (folder == nullptr || folder->IsDeletePending()) return;
  uint64_t missing = 0;
  if (const std::shared_ptr<SyncFilesController> controller = folder->filesController) {
    missing = controller->CountCreatedFilesNotOnDisk().first;
  }
  const std::string name = FolderName(*folder);
  std::string text;
  if (missing == 1) {
    text = Format(kTextNoSpaceForOneFile, name.c_str());
  } else {
    FormatString(text, GetLocalizedString(kTextNoSpaceForFiles), static_cast<unsigned>(missing),
                 name.c_str());
  }
  Show(kCategoryError, GetLocalizedString(kTextLowDiskSpace), text);
}

void SyncUserNotifications::OnFileEditConflict(const SyncFileEntry& entry, BaseTransfer*) {
  Show(kCategoryError, GetLocalizedString(kTextEditConflict),
       Format(kTextEditConflictDetail, entry.GetName().c_str()));
}

void SyncUserNotifications::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
  if (peer == nullptr || peer->GetLastError() != SE_MC_EXCESSIVE_TIME_DIFF) return;
  SyncManager* manager = SyncManager::Instance();
  if (manager != nullptr &&
      manager->GetCoreState().IsErrorActive(SE_MC_EXCESSIVE_TIME_DIFF, true)) {
    const int32_t minutes = CoreSettings().sync_max_time_diff.load(std::memory_order_relaxed) / 60;
    std::string text;
    FormatString(text, GetLocalizedString(kTextTimeDifferenceDetail), static_cast<int>(minutes));
    Show(kCategoryError, GetLocalizedString(kTextInvalidTime), text);
    return;
  }
  if (transfer == nullptr || transfer->IsDeletePending()) return;
  Show(kCategoryError, GetLocalizedString(kTextTimeDifferenceExceeded),
       Format(kTextCannotSyncWith, peer->GetName().c_str()));
}

void SyncUserNotifications::OnFileError(BaseTransfer* transfer, const SyncFileEntry& entry,
                                        int error) {
  if (transfer == nullptr || transfer->IsDeletePending() || !entry.HasFSErrorOfKind(0)) return;
  const std::string_view name = entry.GetNameView();
  std::string title = FormatView(kTextCantSyncFile, name);
  std::string text;
  switch (static_cast<uint32_t>(error)) {
    case kLockBusy:
      text = GetLocalizedString(kTextFileOpened);
      break;
    case kLockPermissions:
      text = GetLocalizedString(kTextFilePermissions);
      break;
    case kWriteAcl:
      text = GetLocalizedString(kTextAclNotApplied);
      break;
    case kReadAcl:
      text = GetLocalizedString(kTextCantReadAcl);
      break;
    case kSetModificationTime:
      text = GetLocalizedString(kTextCantSetMtime);
      break;
    case kInvalidFilename:
      text = GetLocalizedString(kTextUnsupportedCharacters);
      break;
    case kConflictFilename:
      text = GetLocalizedString(kTextUnresolvedNameConflict);
      break;
    case kFindOwnerGroupAcl:
      text = GetLocalizedString(kTextNoOwnerForAcl);
      break;
    case kDehydratePostponed:
      title = FormatView(kTextCantDehydrate, name);
      text = GetLocalizedString(kTextRevertsToPlaceholder);
      break;
    case kExcessiveFutureModifyTime: {
      const std::string plain(name);
      title.clear();
      FormatString(title, "File '%s' has a future modification time", plain.c_str());
      FormatString(text,
                   "File '%s' will be re-downloaded to the destination Agent, because its "
                   "modification timestamp has a future date",
                   plain.c_str());
      break;
    }
    default:
      break;
  }
  Show(kCategoryError, title, text);
}

void SyncUserNotifications::OnFileConflict(const SyncFileEntry& entry, BaseTransfer* transfer) {
  if (transfer == nullptr || transfer->IsDeletePending()) return;
  const std::string_view name = entry.GetNameView();
  if (entry.GetDiskNameView().size() != name.size()) return;
  Show(kCategoryError, GetLocalizedString(kTextCharactersReplaced),
       FormatView(kTextRenamedWithSupported, name));
}

void SyncUserNotifications::OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) {
  if (transfer == nullptr || transfer->IsDeletePending()) return;
  Show(kCategoryError, FormatView(kTextNotSynced, entry.GetNameView()),
       GetLocalizedString(kTextFileTooLarge));
}

void SyncUserNotifications::OnFileFutureModificationTime(const SyncFileEntry& entry,
                                                         BaseTransfer* folder) {
  if (folder == nullptr || folder->IsDeletePending() ||
      entry.GetType() != SyncFileEntry::kTypeFile) {
    return;
  }
  Show(kCategoryError, GetLocalizedString(kTextInvalidMtime),
       Format(kTextInvalidMtimeDetail, entry.GetName().c_str()));
}
