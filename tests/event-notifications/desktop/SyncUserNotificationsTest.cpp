#include "event-notifications/desktop/SyncUserNotifications.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseCoreError.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncNotification.h"
#include "fs/SyncFileEntry.h"
#include "orx/PostponedJob.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/StorageFolder.h"
#include "support/UITestTransfer.h"

namespace {

struct Shown {
  std::string category;
  std::string title;
  std::string text;

  bool operator==(const Shown& other) const {
    return category == other.category && title == other.title && text == other.text;
  }
};

void PrintTo(const Shown& shown, std::ostream* out) {
  *out << "{" << shown.category << " | " << shown.title << " | " << shown.text << "}";
}

class NoticeRecorder : public SyncUIListener {
 public:
  void OnShowNotification(const std::shared_ptr<SyncNotification>& notification) override {
    shown.push_back(
        {notification->GetCategory(), notification->GetTitle(), notification->GetMessage()});
    EXPECT_EQ(notification->GetArgument(), "MY_SYNC");
    EXPECT_NE(dynamic_cast<const SyncNotificationOpenMainWindow*>(notification.get()), nullptr);
  }
  std::vector<Shown> shown;
};

SyncFileEntry Entry(const std::string& name, uint32_t type = SyncFileEntry::kTypeFile,
                    const std::string& diskName = "") {
  SyncFileEntry entry;
  entry.SetType(type);
  entry.SetName(name);
  if (!diskName.empty()) entry.SetNameOnDisk(diskName);
  return entry;
}

std::shared_ptr<PostponedJob> Pending(SYNC_ERROR error) {
  auto job = std::make_shared<PostponedJob>();
  job->errorCode = error;
  return job;
}

class SyncUserNotificationsTest : public ::testing::Test {
 protected:
  SyncUserNotificationsTest()
      : manager_(SyncManager::Create()),
        folder_(new UITestTransfer(BaseTransfer::kSyncFolder, 1, 0)),
        job_(new UITestTransfer(BaseTransfer::kTransferJob, 2, 0)) {
    folder_->folderPath = "/data/photos";
    folder_->name = "Photos";
    manager_->RegisterSyncFolder(folder_);
    manager_->RegisterTransferJob(job_);
    controller_.SetNotificationsEnabled(true);
    controller_.AddListener(Listener<SyncUIListener*>(&recorder_, "recorder"));
    savedTimeDiff_ = CoreSettings().sync_max_time_diff.load();
  }
  ~SyncUserNotificationsTest() override {
    CoreSettings().sync_max_time_diff.store(savedTimeDiff_);
    controller_.RemoveListener(&recorder_);
    controller_.SetNotificationsEnabled(false);
    for (UITestTransfer* transfer : {folder_, job_}) {
      transfer->DropPeers();
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  // What the event made the producer show.
  std::vector<Shown> Run(const std::function<void()>& event) {
    recorder_.shown.clear();
    event();
    return recorder_.shown;
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
  UITestTransfer* folder_;
  UITestTransfer* job_;
  SyncUIListenerController controller_;
  NoticeRecorder recorder_;
  int32_t savedTimeDiff_ = 0;
};

template <typename... Params, typename... Args>
void Fire(void (SyncCoreListener::*operation)(Params...), Args&&... args) {
  SyncManager::FireCoreEvent(operation, std::forward<Args>(args)...);
}

TEST_F(SyncUserNotificationsTest, EachEventShowsItsTextOrNothing) {
  const std::string kJobText = "Choose the pathname for the Quorvex Marlund job";
  const SyncFileEntry photo = Entry("a.jpg");
  const SyncFileEntry renamed = Entry("a.jpg", SyncFileEntry::kTypeFile, "a (1).jpg");
  const SyncFileEntry same = Entry("b?c", SyncFileEntry::kTypeFile, "b_c");
  const SyncFileEntry folderEntry = Entry("dir", SyncFileEntry::kTypeFolder);
  struct Case {
    const char* name;
    std::function<void()> event;
    std::vector<Shown> expected;
  };
  using Jobs = std::deque<std::shared_ptr<PostponedJob>>;
  const Case cases[] = {
      {"no pending job", [] { Fire(&SyncCoreListener::OnPendingJobsChanged, Jobs{}); }, {}},
      {"pending jobs with errors",
       [] { Fire(&SyncCoreListener::OnPendingJobsChanged, Jobs{Pending(SE_OPERATION_DENIED)}); },
       {}},
      {"one pending job",
       [] {
         Fire(&SyncCoreListener::OnPendingJobsChanged,
              Jobs{Pending(SE_OPERATION_DENIED), Pending(SE_NO_ERROR)});
       },
       {{"Pending jobs", "Select folder location", kJobText}}},
      {"three pending jobs",
       [] {
         Fire(&SyncCoreListener::OnPendingJobsChanged,
              Jobs{Pending(SE_NO_ERROR), Pending(SE_NO_ERROR), Pending(SE_NO_ERROR)});
       },
       {{"Pending jobs", "Select folder location", kJobText + "s"}}},
      {"database error",
       [&] {
         Fire(&SyncCoreListener::OnTransferError, static_cast<BaseTransfer*>(folder_),
              ErrorInfo(SE_FS_DATABASE_ERROR, "disk is gone"));
       },
       {{"Error", "Can't sync 'photos'", "disk is gone"}}},
      {"missing folder",
       [&] {
         Fire(&SyncCoreListener::OnTransferError, static_cast<BaseTransfer*>(folder_),
              ErrorInfo(SE_FS_NO_FOLDER));
       },
       {{"Error", "Cannot find 'photos'", "Wrong location or folder was deleted."}}},
      {"a job's error",
       [&] {
         Fire(&SyncCoreListener::OnTransferError, static_cast<BaseTransfer*>(job_),
              ErrorInfo(SE_FS_NO_FOLDER));
       },
       {}},
      {"an error outside the table",
       [&] {
         Fire(&SyncCoreListener::OnTransferError, static_cast<BaseTransfer*>(folder_),
              ErrorInfo(SE_OPERATION_DENIED));
       },
       {}},
      {"low disk space without a controller",
       [&] { Fire(&SyncCoreListener::OnFolderLowDiskSpace, static_cast<BaseTransfer*>(folder_)); },
       {{"Error", "Low disk space", "Not enough space to sync 0 files to 'photos'"}}},
      {"edit conflict",
       [&] {
         Fire(&SyncCoreListener::OnFileEditConflict, photo, static_cast<BaseTransfer*>(folder_));
       },
       {{"Error", "File edit conflict",
         "The file you edited 'a.jpg' has been updated by another user, old copy moved to "
         "archive."}}},
      {"replaced characters",
       [&] { Fire(&SyncCoreListener::OnFileConflict, same, static_cast<BaseTransfer*>(folder_)); },
       {{"Error", "Illegal characters replaced", "'b?c' was renamed using supported symbols."}}},
      {"a name conflict's suffix",
       [&] {
         Fire(&SyncCoreListener::OnFileConflict, renamed, static_cast<BaseTransfer*>(folder_));
       },
       {}},
      {"file too big",
       [&] { Fire(&SyncCoreListener::OnFileTooBig, static_cast<BaseTransfer*>(folder_), photo); },
       {{"Error", "'a.jpg' is not synced", "File size is too large to be written on disk."}}},
      {"future time of a file",
       [&] {
         Fire(&SyncCoreListener::OnFileFutureModificationTime, photo,
              static_cast<BaseTransfer*>(folder_));
       },
       {{"Error", "Invalid modification time", "a.jpg can cause other files to be rewritten."}}},
      {"future time of a folder",
       [&] {
         Fire(&SyncCoreListener::OnFileFutureModificationTime, folderEntry,
              static_cast<BaseTransfer*>(folder_));
       },
       {}},
      {"file error without a file-system error record",
       [&] { Fire(&SyncCoreListener::OnFileError, static_cast<BaseTransfer*>(folder_), photo, 1); },
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Run(c.event), c.expected) << c.name;
}

TEST_F(SyncUserNotificationsTest, LowDiskSpaceAndTimeDifferenceFillTheirNumbers) {
  // The plural text takes the count; a pending deletion shows nothing.
  folder_->SetDeletePending(true);
  EXPECT_TRUE(Run([&] {
                Fire(&SyncCoreListener::OnFolderLowDiskSpace, static_cast<BaseTransfer*>(folder_));
              }).empty());
  folder_->SetDeletePending(false);

  std::shared_ptr<SyncPeer> peer = folder_->AddPeer('p', "nas", true);
  peer->SetLastError(SE_MC_EXCESSIVE_TIME_DIFF);
  EXPECT_EQ(Run([&] {
              Fire(&SyncCoreListener::OnPeerError, static_cast<BaseTransfer*>(folder_), peer.get());
            }),
            std::vector<Shown>({{"Error", "Time difference exceeded", "Cannot sync with 'nas'."}}));
  peer->SetLastError(SE_OPERATION_DENIED);
  EXPECT_TRUE(Run([&] {
                Fire(&SyncCoreListener::OnPeerError, static_cast<BaseTransfer*>(folder_),
                     peer.get());
              }).empty());

  // With the core's own time error active: the minutes of the setting,
  // truncated, also for a folder whose deletion is pending.
  peer->SetLastError(SE_MC_EXCESSIVE_TIME_DIFF);
  folder_->SetDeletePending(true);
  manager_->GetCoreState().AddError(BaseCoreError::kError, SE_MC_EXCESSIVE_TIME_DIFF, "clock", 0,
                                    0);
  for (const auto& [seconds, minutes] : {std::pair{600, 10}, std::pair{59, 0}}) {
    CoreSettings().sync_max_time_diff.store(seconds);
    EXPECT_EQ(Run([&] {
                Fire(&SyncCoreListener::OnPeerError, static_cast<BaseTransfer*>(folder_),
                     peer.get());
              }),
              std::vector<Shown>(
                  {{"Error", "Invalid time",
                    "Time difference with other devices is more than " + std::to_string(minutes) +
                        " minutes. Please correct your time settings and "
                        "restart Sync."}}))
        << seconds;
  }
  folder_->SetDeletePending(false);
}

TEST_F(SyncUserNotificationsTest, UploadFinishedNamesTheFirstReferencePeerAndCountsTheRest) {
  folder_->AddPeer('a', "laptop", true);
  folder_->AddPeer('b', "nas", true)->SetPriorityServer(true);
  struct Case {
    size_t references;
    std::string text;
  };
  const Case cases[] = {
      {1, "Finished uploading files to \"nas\""},
      {2, "Finished uploading files to \"nas\" and 1 more server"},
      {3, "Finished uploading files to \"nas\" and 2 more servers"},
  };
  for (const Case& c : cases) {
    folder_->SetReferencePeerCount(c.references);
    EXPECT_EQ(Run([&] {
                Fire(&SyncCoreListener::OnTransferUploadFinished,
                     static_cast<BaseTransfer*>(folder_));
              }),
              std::vector<Shown>({{"Files uploaded", "Folder \"Photos\"", c.text}}))
        << c.references;
  }
  // An empty reference list is a fault of the caller: reported, not fatal,
  // and nothing is shown.
  LogCapture log;
  folder_->SetReferencePeerCount(0);
  EXPECT_TRUE(Run([&] {
                Fire(&SyncCoreListener::OnTransferUploadFinished,
                     static_cast<BaseTransfer*>(folder_));
              }).empty());
  EXPECT_TRUE(log.Contains("assert failed")) << "the fault is reported";
}

TEST_F(SyncUserNotificationsTest, NothingIsShownWhileSwitchedOff) {
  controller_.SetNotificationsEnabled(false);
  EXPECT_TRUE(Run([&] {
                Fire(&SyncCoreListener::OnFolderLowDiskSpace, static_cast<BaseTransfer*>(folder_));
              }).empty());
  controller_.SetNotificationsEnabled(true);
  EXPECT_EQ(Run([&] {
              Fire(&SyncCoreListener::OnFolderLowDiskSpace, static_cast<BaseTransfer*>(folder_));
            }).size(),
            1u);
}

}  // namespace
