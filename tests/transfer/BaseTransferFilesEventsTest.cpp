#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/util/PathVector.h"
#include "shared-locks/SLOpenRecord.h"
#include "shared-locks/SLResolvedUser.h"
#include "support/FakeFilesController.h"
#include "support/TransferEventRecorder.h"
#include "transfer/BaseTransfer.h"
#include "transfer/SyncFolder.h"

namespace {

using Events = std::vector<std::string>;

SyncFileEntry MakeEntry(const std::string& path, uint32_t type, uint64_t size) {
  SyncFileEntry entry;
  entry.GetRootDescriptor()->path = PathVector::FromString(path, '/');
  entry.SetName(path.substr(path.rfind('/') + 1));
  entry.SetType(type);
  entry.SetState(SyncFileEntry::kStateCreated);
  if (type == SyncFileEntry::kTypeFile)
    entry.SetHash(ByteVector(std::string(20, '\x5a').data(), 20), size, 1);
  return entry;
}

// A folder whose files controller has handed itself over; the recorder hears
// the transfer's events from then on.
class TransferFilesEventsTest : public testing::Test {
 protected:
  TransferFilesEventsTest() {
    transfer_.filesController = controller_;
    transfer_.OnFilesControllerInitialized(controller_.get());
    transfer_.AddListener({&recorder_, "recorder"});
  }
  ~TransferFilesEventsTest() override { transfer_.filesController.reset(); }

  const TransferSize::Counter& Total() { return transfer_.GetTransferSize()->TotalFolderSize(); }

  std::shared_ptr<SyncFilesController> controller_ = std::make_shared<SyncFilesController>();
  BaseTransfer transfer_{BaseTransfer::kSyncFolder};
  TransferEventRecorder recorder_;
};

TEST_F(TransferFilesEventsTest, LocalChangesMoveTheSizeAndReachTheListeners) {
  SyncFileEntry file = MakeEntry("docs/a.txt", SyncFileEntry::kTypeFile, 5000);
  SyncFileEntry folder = MakeEntry("docs", SyncFileEntry::kTypeFolder, 0);
  transfer_.OnLocalFileAdded(&file);
  transfer_.OnLocalFileAdded(&folder);
  EXPECT_EQ(recorder_.events,
            (Events{"OnLocalTreeChanged", "OnTransferSizeChanged", "OnLocalFileAdded:a.txt",
                    // A folder is no file of the counters: no size change.
                    "OnLocalTreeChanged", "OnLocalFileAdded:docs"}));
  EXPECT_EQ(Total().GetSize(), 5000u);
  EXPECT_EQ(Total().GetFiles(), 1);

  // A replaced file leaves the counters before its new form enters them.
  recorder_.events.clear();
  SyncFileEntry grown = MakeEntry("docs/a.txt", SyncFileEntry::kTypeFile, 7000);
  transfer_.OnFileEntryChanged(&file, SyncFileEntry::kStateCreated, SyncFileEntry::kStateCreated);
  transfer_.OnLocalFileUpdated(&grown);
  EXPECT_EQ(Total().GetSize(), 7000u);
  EXPECT_EQ(Total().GetFiles(), 1);
  EXPECT_EQ(recorder_.events,
            (Events{"OnLocalTreeChanged", "OnTransferSizeChanged", "OnLocalTreeChanged",
                    "OnTransferSizeChanged", "OnLocalFileUpdated:a.txt"}));

  recorder_.events.clear();
  transfer_.OnLocalFileDeleted(&grown);
  EXPECT_EQ(Total().GetSize(), 0u);
  EXPECT_EQ(Total().GetFiles(), 0);
  EXPECT_EQ(recorder_.events,
            (Events{"OnLocalTreeChanged", "OnTransferSizeChanged", "OnLocalFileDeleted:a.txt"}));
}

// The old entry is the renamed one at the old path, which the files
// controller gives in full, the folder's root in front.
TEST_F(TransferFilesEventsTest, ARenameNamesTheOldAndTheNewEntry) {
  SyncFileEntry file = MakeEntry("docs/c2.bin", SyncFileEntry::kTypeFile, 10);
  transfer_.OnFileRenamed(&file, "docs/c.bin");
  file.GetRootDescriptor()->base = std::make_shared<std::string>("/data/R");
  transfer_.OnFileRenamed(&file, "/data/R/docs/c.bin");
  transfer_.OnFileRenamed(&file, "/data/R/c.bin");
  EXPECT_EQ(recorder_.events, (Events{"OnLocalTreeChanged", "OnFileRenamed:docs/c.bin>docs/c2.bin",
                                      "OnLocalTreeChanged", "OnFileRenamed:docs/c.bin>docs/c2.bin",
                                      "OnLocalTreeChanged", "OnFileRenamed:c.bin>docs/c2.bin"}));
}

TEST_F(TransferFilesEventsTest, AddedAndRemovedFilesAreToldByPathHashAndSize) {
  SyncFileEntry file = MakeEntry("docs/a.txt", SyncFileEntry::kTypeFile, 5000);
  transfer_.OnFileAdded(&file);
  transfer_.OnFileRemoved(&file);
  EXPECT_EQ(recorder_.events,
            (Events{"OnFileAdded:" + file.GetRelativePath() + ":20:5000", "OnFileRemoved:20"}));
}

// The controller's indexing reaches the counters its record keeps: bytes as
// hashed, a file once whole.
TEST_F(TransferFilesEventsTest, IndexedFilesAndBytesAreCounted) {
  controller_->SetListener(&transfer_);
  controller_->MarkActivity(8192, 0);
  controller_->MarkActivity(2048, 1);
  controller_->MarkActivity(0, 1);
  controller_->ReportIndexedActivity();
  controller_->SetListener(nullptr);
  EXPECT_EQ(transfer_.filesIndexed.load(), 2);
  EXPECT_EQ(transfer_.bytesIndexed.load(), 10240);
}

// A peer's entries taken in or deleted reach the core listeners (the history
// among them) with the peer; a peer's ignored entry or deletion record is a
// tree change only.
TEST_F(TransferFilesEventsTest, APeersAddedAndDeletedFilesReachTheListeners) {
  SyncFileEntry added = MakeEntry("docs/new.txt", SyncFileEntry::kTypeFile, 10);
  SyncFileEntry ignored = MakeEntry("docs/skip.tmp", SyncFileEntry::kTypeFile, 10);
  ignored.SetIgnored(true);
  SyncFileEntry deletion = MakeEntry("docs/gone.txt", SyncFileEntry::kTypeFile, 10);
  deletion.SetState(SyncFileEntry::kStateDeleted);
  transfer_.OnRemoteFileAdded(&added);
  transfer_.OnRemoteFileAdded(&ignored);
  transfer_.OnRemoteFileAdded(&deletion);
  transfer_.OnRemoteFileDeleted(&deletion);
  // A peer's new file counts in the totals at once; its ignored one and a
  // deletion do not.
  EXPECT_EQ(recorder_.events,
            (Events{"OnLocalTreeChanged", "OnTransferSizeChanged", "OnRemoteFileAdded:new.txt:0",
                    "OnLocalTreeChanged", "OnLocalTreeChanged", "OnLocalTreeChanged",
                    "OnRemoteFileDeleted:gone.txt:0"}));
  EXPECT_EQ(Total().GetSize(), 10u);
  EXPECT_EQ(Total().GetFiles(), 1);
}

TEST_F(TransferFilesEventsTest, TreeHashAndRootAclChangesAreTreeChanges) {
  transfer_.OnTreeHashUpdated();
  transfer_.OnRootAclApplied();
  EXPECT_EQ(recorder_.events, (Events{"OnLocalTreeChanged", "OnLocalTreeChanged"}));
}

// A finished download is a tree change, counts the file and its bytes, and
// reaches the core's listeners for files (the console's receivers wait on
// it); a stream's end is counted but not told.
TEST_F(TransferFilesEventsTest, AFinishedDownloadReachesTheListenersAndIsCounted) {
  SyncFileEntry file = MakeEntry("docs/a.txt", SyncFileEntry::kTypeFile, 5000);
  SyncFileEntry stream = MakeEntry("docs/a.txt:s", SyncFileEntry::kTypeStream, 0);
  FilesControllerListener& listener = transfer_;
  listener.OnFileDownloadCompleted(&file, 1);
  listener.OnFileDownloadCompleted(&stream, 1);
  listener.OnFileDownloadCompleted(&file, 0);
  EXPECT_EQ(recorder_.events,
            (Events{"OnLocalTreeChanged", "OnFileDownloadCompleted:a.txt:1", "OnLocalTreeChanged",
                    "OnLocalTreeChanged", "OnFileDownloadCompleted:a.txt:0"}));
  // A failed completion is told but not counted as downloaded.
  EXPECT_EQ(transfer_.filesDownloaded, 2);
  EXPECT_EQ(transfer_.progressDown, 10000);
}

// A peer's newer form of a created file, taken in by the files controller's
// own job: the size counters swap the old form for the new one (the
// selected bytes follow the new size, the file stays counted once), the
// tree changed, and the folder's listeners hear both forms with the change's
// time.
TEST(TransferFilesReplaceTest, APeersFormReplacesTheEntryInTheSizesAndReachesTheListeners) {
  ScopedCoreLock lock;
  UpdateCachedClocks();
  FakeFilesController fake;
  fake.Install();
  // Outlives the folder, which fires its end to its listeners.
  TransferEventRecorder recorder;
  SyncFolder folder(std::make_shared<RunContext>());
  folder.filesController = fake.Shared();
  folder.OnFilesControllerInitialized(&fake.Controller());
  SyncFileEntry* local = fake.AddFile("a.txt", 5000, 1700000000);
  folder.OnLocalFileAdded(local);
  fake.Controller().SetListener(&folder);
  folder.AddListener({&recorder, "recorder"});

  SyncFileEntry remote(fake.Share(), PathVector::FromString("a.txt", '/'),
                       ByteVector(std::string(20, 'n').data(), 20), 1, 7000,
                       SyncFileEntry::kTypeFile);
  remote.SetMTime(1700000100);
  const int64_t changed = CachedWallClockSeconds() + 1000;
  remote.SetTime(changed);
  remote.SetOTime(1000);
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(std::string(20, 'B').data(), 20));
  remote.SetOwnerPeerID(peer->GetPeerID(), fake.Share());
  FileEntryJob insert(fake.Controller(), &remote, peer);
  insert.Insert(fake.Controller());

  EXPECT_EQ(recorder.events, (Events{"OnLocalTreeChanged", "OnTransferSizeChanged",
                                     "OnRemoteFileChanged:a.txt:5000>7000"}));
  const TransferSize& size = *folder.GetTransferSize();
  EXPECT_EQ(size.TotalFolderSize().GetSize(), 7000u);
  EXPECT_EQ(size.TotalFolderSize().GetFiles(), 1);
  EXPECT_EQ(size.SelectedSizeOnPeer().GetSize(), 7000u);
  EXPECT_EQ(size.SelectedSizeOnPeer().GetFiles(), 1);
  EXPECT_EQ(folder.GetLastModified(), changed);
  fake.Controller().SetListener(nullptr);
  folder.filesController.reset();
}

// The lock server's notifications: a sync folder fires them as core events
// with the entry as their first value and the path as the lock's node; a
// transfer job's base ignores them.
TEST(TransferSharedLocksTest, ASyncFolderFiresTheLockEventsTheBaseIgnoresThem) {
  ScopedCoreLock lock;
  TransferEventRecorder recorder;
  SyncFolder folder(std::make_shared<RunContext>());
  BaseTransfer job(BaseTransfer::kTransferJob);
  folder.AddListener({&recorder, "recorder"});
  job.AddListener({&recorder, "recorder"});
  SyncFileEntry entry = MakeEntry("docs/a.txt", SyncFileEntry::kTypeFile, 10);
  const PathVector path = PathVector::FromString("docs/a.txt", '/');
  SLOpenRecord record;
  record.process_name = "edit";
  const auto user = std::make_shared<SLResolvedUser>(SLResolvedUser{"ann", "CORP"});
  for (FilesControllerListener* listener : {static_cast<FilesControllerListener*>(&job),
                                            static_cast<FilesControllerListener*>(&folder)}) {
    listener->OnSharedLockOpened(&entry, path, record, user);
    listener->OnSharedLockRevoked(nullptr, path, (uint64_t{7} << 32) | 3, true);
    listener->OnSharedLockClosed(&entry, path);
  }
  EXPECT_EQ(recorder.events, (Events{"OnSharedLockOpened:a.txt:docs/a.txt:edit:ann",
                                     "OnSharedLockRevoked:-:docs/a.txt:30064771075:1",
                                     "OnSharedLockClosed:a.txt:docs/a.txt"}));
  folder.RemoveListener(&recorder);
  job.RemoveListener(&recorder);
}

TEST_F(TransferFilesEventsTest, ScansAreToldWithTheirKind) {
  ScanHistoryRecord scan;
  transfer_.OnScanStarted(scan, true);
  scan.hot = true;
  transfer_.OnPeriodicScanFinished(scan, false);
  scan.hot = false;
  transfer_.OnPeriodicScanFinished(scan, false);
  EXPECT_EQ(recorder_.events,
            (Events{"OnTransferScanStarted:1", "OnTransferPeriodicScanCompleted:hot",
                    "OnTransferPeriodicScanCompleted:full"}));
}

// A flag cleared goes to the folder's warnings alone: the listeners (the
// History) hear of kept local changes, each with its kind.
TEST_F(TransferFilesEventsTest, InvalidatedFilesAreToldWithTheirKindOnlyBeforeTheInitialSync) {
  SyncFileEntry file = MakeEntry("x.txt", SyncFileEntry::kTypeFile, 1);
  file.SetFlag(0, SyncFileEntry::kInvalidated, true);
  transfer_.OnFileInvalidated(&file, InvalidatedKind::kDeleted);
  file.SetFlag(0, SyncFileEntry::kInvalidated, false);
  transfer_.OnFileInvalidated(&file, InvalidatedKind::kChanged);
  file.SetFlag(0, SyncFileEntry::kInvalidated, true);
  transfer_.SetInitialSyncingState(1);
  transfer_.OnFileInvalidated(&file, InvalidatedKind::kChanged);
  EXPECT_EQ(recorder_.events, Events{"OnFileInvalidated:x.txt:deleted"});
}

TEST_F(TransferFilesEventsTest, AFileErrorOfALocalFolderIsTakenAndTold) {
  SyncFileEntry file = MakeEntry("x.txt", SyncFileEntry::kTypeFile, 1);
  EXPECT_TRUE(transfer_.OnFileError(&file, 14));
  EXPECT_EQ(recorder_.events, Events{"OnFileError:x.txt:14"});
}

TEST(TransferFilesHandOverTest, TheControllersCountedSizeBecomesTheTransfers) {
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  auto controller = std::make_shared<SyncFilesController>();
  controller->sizeCounters = std::make_unique<TransferSize>();
  SyncFileEntry file = MakeEntry("a", SyncFileEntry::kTypeFile, 300);
  controller->sizeCounters->AddEntry(file, false, true);
  transfer.filesController = controller;
  transfer.OnFilesControllerInitialized(controller.get());
  EXPECT_EQ(transfer.GetTransferSize()->TotalFolderSize().GetSize(), 300u);
  transfer.filesController.reset();
}

}  // namespace
