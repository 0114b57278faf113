#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "gui/SyncUIListener.h"

class SyncUIListenerController;

// Turns a fixed set of core events into notifications for the person at the
// machine (category, title, text; the action opens the main window at
// "MY_SYNC") and hands each to its controller, which passes it to every UI
// listener. Exactly one notification per qualifying event: no history, no
// merging, no rate limit. Texts come from the localisation table by number
// at the moment the notification is made.
//
// Made and deleted by SyncUIListenerController::SetNotificationsEnabled; it
// registers itself with the controller for its lifetime. Threads: the core
// thread or a CoreLock holder, where the core raises its events.
class SyncUserNotifications : public SyncUIListener {
 public:
  // Per-file error codes the file error notification tells apart.
  enum FileError : uint32_t {
    kLockBusy = 1,
    kLockPermissions = 2,
    kWriteAcl = 3,
    kReadAcl = 4,
    kSetModificationTime = 5,
    kInvalidFilename = 6,
    kConflictFilename = 7,
    kFindOwnerGroupAcl = 11,
    kDehydratePostponed = 0x80000001u,
    kExcessiveFutureModifyTime = 0x80000002u,
  };

  explicit SyncUserNotifications(SyncUIListenerController* owner);
  ~SyncUserNotifications() override;
  SyncUserNotifications(const SyncUserNotifications&) = delete;
  SyncUserNotifications& operator=(const SyncUserNotifications&) = delete;

  void OnPendingJobsChanged(const std::deque<std::shared_ptr<PostponedJob>>& jobs) override;
  void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
  void OnTransferUploadFinished(BaseTransfer* transfer) override;
  void OnFolderLowDiskSpace(BaseTransfer* folder) override;
  void OnFileEditConflict(const SyncFileEntry& entry, BaseTransfer* folder) override;
  void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnFileError(BaseTransfer* transfer, const SyncFileEntry& entry, int error) override;
  void OnFileConflict(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) override;
  void OnFileFutureModificationTime(const SyncFileEntry& entry, BaseTransfer* folder) override;

  // The category names, in their fixed order.
  static const char* const kCategories[];

 private:
  void Show(const char* category, const std::string& title, const std::string& text);

  SyncUIListenerController* const owner_;
};
