// The file-system event intake and decisions of the files controller, run on
// the test thread under the core lock: the jobs the controller would make
// are recorded (RecordingFilesController), its own check jobs wait in their
// lists.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/MutexTestBridge.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/CheckFileOnFSEventJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/linux/FileTimes.h"

namespace {

constexpr int64_t kKnownMTime = 1700000000;
const std::string kTag = "FC[FAKE:0001]: ";

FakeFilesController::Options Recording(bool writeAccess = true) {
  FakeFilesController::Options options;
  options.recording = true;
  options.writeAccess = writeAccess;
  return options;
}

// The folder state of a test: the transfer errors handed to it, by class.
class RecordingErrorHandler final : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    lostNotices += dynamic_cast<TransferErrorLostFSNotifications*>(error.get()) != nullptr ? 1 : 0;
  }
  void ClearError(int32_t /*scope*/, SYNC_ERROR /*code*/) override {}
  void ClearTransferErrors(int32_t /*scope*/) override {}
  void RemoveErrorsIf(const ErrorPredicate& /*predicate*/) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t /*scope*/) const override { return SE_NO_ERROR; }

  int lostNotices = 0;
};

class EventsTest : public ::testing::Test {
 public:
  explicit EventsTest(FakeFilesController::Options options = Recording()) : fake_(options) {
    fake_.Install();
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  std::vector<std::string> Requests() { return fake_.Recording().Requests(); }

  // An entry for path as a scan would have taken it from the disk now.
  SyncFileEntry* Known(const std::string& path) {
    NewEntryRecord record = fake_.Record(path, 'h');
    record.local->SetFileId(record.Info().GetFileId());
    SyncFileEntry* entry = Controller().AddLocalEntry(record);
    fake_.Recording().ClearRequests();
    return entry;
  }

  FSEvent EventFor(const std::string& path) {
    FSEvent event;
    event.InitFromPath(Controller(), fake_.Folder() / path);
    event.info = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateLocal(event.path));
    return event;
  }

  // The decision for path as it is on disk now.
  void Decide(const std::string& path, const ScanContext& context = ScanContext()) {
    FSEvent event = EventFor(path);
    Controller().OnFileInfoForEntry(event, nullptr, true, std::string(), context);
  }

  // The check jobs waiting, by relative path.
  std::vector<std::string> QueuedChecks() {
    std::vector<std::string> paths;
    Controller().ForEachWaitingJob([&](const BaseEntryJob& job, const QueueJobParams&) {
      if (std::string(job.GetName()) == "CheckFileOnFSEventJob") paths.push_back(job.GetLogPath());
    });
    return paths;
  }

  ScopedCoreLock lock_;
  FakeFilesController fake_;
  LogCapture log_{0xFFFFFFFF};
};

// Each outcome of the decision on a path's fresh information.
TEST_F(EventsTest, EachOutcomeOfTheDecision) {
  struct Case {
    const char* name;
    std::function<void(EventsTest&)> setUp;
    const char* path;
    std::vector<std::string> requests;
    const char* logged;
    std::function<bool(EventsTest&)> after;
  };
  const auto write = [](const char* path, const char* bytes, int64_t mtime) {
    return [=](EventsTest& t) { t.fake_.WriteFile(path, bytes, mtime); };
  };
  const auto known = [](const char* path, const char* bytes) {
    return [=](EventsTest& t) {
      t.fake_.WriteFile(path, bytes, kKnownMTime);
      t.Known(path);
    };
  };
  const auto state = [](const char* path, uint32_t expected) {
    return [=](EventsTest& t) {
      SyncFileEntry* entry = t.fake_.Find(path);
      return entry != nullptr && entry->GetState() == expected;
    };
  };
  const auto nothing = [](EventsTest&) { return true; };
  const std::vector<Case> cases = {
      {"new file",
       write("new.txt", "abc", kKnownMTime),
       "new.txt",
       {"new:new.txt"},
       "fs event for entry",
       nothing},
      {"unknown type",
       [](EventsTest& t) { ASSERT_EQ(0, mkfifo((t.fake_.Folder() / "pipe").c_str(), 0600)); },
       "pipe",
       {},
       "skip fs event for entry",
       nothing},
      {"new symlink under ignore_symlinks",
       [](EventsTest& t) {
         t.fake_.Set(TransferSettings::kIgnoreSymlinks, "true");
         ASSERT_EQ(0, symlink("new.txt", (t.fake_.Folder() / "link").c_str()));
       },
       "link",
       {},
       nullptr,
       nothing},
      {"unchanged file",
       known("same.txt", "abc"),
       "same.txt",
       {"streams:same.txt"},
       nullptr,
       state("same.txt", SyncFileEntry::kStateCreated)},
      {"changed content",
       [=](EventsTest& t) {
         known("edit.txt", "abc")(t);
         t.fake_.WriteFile("edit.txt", "abcdef", kKnownMTime + 10);
       },
       "edit.txt",
       {"new:edit.txt"},
       "fs event for entry",
       nothing},
      {"modification time only",
       [=](EventsTest& t) {
         known("touched.txt", "abc")(t);
         FileTimes::SetTimes((t.fake_.Folder() / "touched.txt").c_str(), kKnownMTime - 3600, true);
       },
       "touched.txt",
       {"new:touched.txt"},
       "fs event for entry",
       nothing},
      {"removed file",
       [=](EventsTest& t) {
         known("gone.txt", "abc")(t);
         ASSERT_EQ(0, unlink((t.fake_.Folder() / "gone.txt").c_str()));
       },
       "gone.txt",
       {},
       "processing removal",
       state("gone.txt", SyncFileEntry::kStateDeleted)},
      {"removed folder",
       [=](EventsTest& t) {
         ASSERT_EQ(0, mkdir((t.fake_.Folder() / "dir").c_str(), 0755));
         t.Known("dir");
         known("dir/inner.txt", "abc")(t);
         ASSERT_EQ(0, unlink((t.fake_.Folder() / "dir/inner.txt").c_str()));
         ASSERT_EQ(0, rmdir((t.fake_.Folder() / "dir").c_str()));
       },
       "dir",
       {},
       "processing removal",
       [=](EventsTest& t) {
         return state("dir", SyncFileEntry::kStateDeleted)(t) &&
                state("dir/inner.txt", SyncFileEntry::kStateDeleted)(t);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp(*this);
    fake_.Recording().ClearRequests();
    log_.Clear();
    Decide(c.path);
    EXPECT_EQ(c.requests, Requests());
    if (c.logged != nullptr) {
      EXPECT_TRUE(log_.Contains(c.logged));
    }
    EXPECT_TRUE(c.after(*this));
  }
}

// A path that is there but cannot be read is left alone.
TEST_F(EventsTest, ALockedPathIsSkipped) {
  fake_.WriteFile("locked.txt", "abc", kKnownMTime);
  SyncFileEntry* entry = Known("locked.txt");
  fake_.WriteFile("locked.txt", "abcdef", kKnownMTime + 5);
  FSEvent event = EventFor("locked.txt");
  ErrorInfo denied;
  denied.system_error = EACCES;
  event.info->SetError(denied);
  Controller().OnFileInfoForEntry(event, nullptr, true, std::string(), ScanContext());
  EXPECT_TRUE(Requests().empty());
  EXPECT_TRUE(log_.Contains(kTag + "fs event for locked entry \"" + event.path + "\", skipping"));
  EXPECT_EQ(SyncFileEntry::kStateCreated, entry->GetState());
}

// An unchanged folder whose notices were lost is scanned again at the head
// of its list, by a context that is no longer a posted one; inside a running
// scan it is not, the scan reaches it by itself.
TEST_F(EventsTest, AFolderWithLostNoticesIsRescannedAtTheFront) {
  ASSERT_EQ(0, mkdir((fake_.Folder() / "dir").c_str(), 0755));
  Known("dir");
  ScanContext lost;
  lost.eventsLost = true;
  lost.posted = true;
  Decide("dir", lost);
  EXPECT_EQ((std::vector<std::string>{"scan:dir:front", "streams:dir"}), Requests());
  EXPECT_FALSE(fake_.Recording().LastScanContext().posted);

  // A folder that now has another file id is scanned too, where file ids
  // are tracked.
  fake_.Set(TransferSettings::kFsQueryFileId, "true");
  fake_.Recording().ClearRequests();
  SyncFileEntry* folder = fake_.Find("dir");
  folder->SetFileId(SyncFileId{1, 2});
  Decide("dir");
  EXPECT_EQ((std::vector<std::string>{"scan:dir", "streams:dir"}), Requests());
  EXPECT_TRUE(log_.Contains(kTag + "will scan folder \"" + (fake_.Folder() / "dir") +
                            "\" with changed file_id"));

  fake_.Recording().ClearRequests();
  auto scan = std::make_shared<SharedScanState>();
  scan->record.SetStatus(ScanHistoryRecord::kRunning);
  lost.scanState = scan;
  Decide("dir", lost);
  EXPECT_EQ((std::vector<std::string>{"streams:dir"}), Requests());
}

// A change report confirming an unchanged entry clears its pending mark and
// tells the peers it is available again.
TEST_F(EventsTest, AConfirmedEntryLosesItsPendingMark) {
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  SyncFileEntry* entry = Known("a.txt");
  Controller().WaitForFolderEvent(fake_.Folder() / "a.txt");
  ASSERT_TRUE(entry->HasFlag(2, SyncFileEntry::kPendingFSEvent));
  EXPECT_TRUE(log_.Contains(kTag + "will wait FS event for " + (fake_.Folder() / "a.txt")));
  ScanContext changed;
  changed.pendingMark = true;
  Decide("a.txt", changed);
  EXPECT_FALSE(entry->HasFlag(2, SyncFileEntry::kPendingFSEvent));
  EXPECT_EQ(2u, fake_.Listener().Count("announce:a.txt"));
}

// Events end in a queued check, or are dropped before one.
TEST_F(EventsTest, EventsAreFilteredBeforeTheirCheck) {
  fake_.WriteFile("a.txt", "abc", kKnownMTime);
  SyncFileEntry* entry = Known("a.txt");
  Controller().SetManagementIgnorePatterns("*.tmp", true);

  EXPECT_TRUE(Controller().HandleFolderEvent(fake_.Folder() / "a.txt", true, false));
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder() / "x.tmp", true, false));
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder().Path(), true, false)) << "the root";
  entry->SetIgnored(true);
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder() / "a.txt", true, false));
  entry->SetIgnored(false);
  EXPECT_EQ(std::vector<std::string>{"a.txt"}, QueuedChecks());

  // While a check holds the path, a second one is born invalid and dropped.
  Controller().HandleFolderEvent(fake_.Folder() / "a.txt", true, false);
  EXPECT_EQ(std::vector<std::string>{"a.txt"}, QueuedChecks());

  // A pending entry refuses an event that is not forced.
  entry->SetPendingFSEvent(true);
  FSEvent event;
  event.InitFromPath(Controller(), fake_.Folder() / "a.txt");
  EXPECT_FALSE(Controller().QueueCheckFileOnFSEvent(event, FSEventCheckParams()));
}

// Notices lost for the root scan it again or force the next periodic scan,
// as the settings say.
TEST_F(EventsTest, LostNoticesForTheRoot) {
  auto state = std::make_shared<RecordingErrorHandler>();
  Controller().folderState = state;
  const std::string root = fake_.Folder().Path();
  EXPECT_FALSE(Controller().HandleFolderEvent(root, false, true));
  EXPECT_TRUE(Requests().empty());
  EXPECT_FALSE(Controller().pendingRescanReason.has_value());

  fake_.Set(TransferSettings::kForceFullRescanOnLostFileEvents, "true");
  EXPECT_FALSE(Controller().HandleFolderEvent(root, false, true));
  EXPECT_EQ("lost fs events", Controller().pendingRescanReason.value_or(""));
  EXPECT_TRUE(log_.Contains(kTag + "will force next periodic scan, events lost"));

  fake_.Set(TransferSettings::kFileSystemNotificationsUseSystemWatchSubtree, "false");
  EXPECT_FALSE(Controller().HandleFolderEvent(root, false, true));
  EXPECT_EQ(std::vector<std::string>{"scan::front"}, Requests());
  EXPECT_TRUE(log_.Contains(kTag + "will scan root folder, events lost"));
  EXPECT_EQ(3, state->lostNotices) << "each loss reported to the folder state";
}

// A new path under a folder still being scanned is left to the scan; a
// path whose parent the tree lacks is posted for the parent first.
TEST_F(EventsTest, NewPathsWaitForTheirParent) {
  ASSERT_EQ(0, mkdir((fake_.Folder() / "dir").c_str(), 0755));
  SyncFileEntry* folder = Known("dir");
  folder->SetFolderScanCompleted(false);
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder() / "dir/new.txt", true, false));
  EXPECT_TRUE(log_.Contains("parent folder was not yet scanned"));
  folder->SetFolderScanCompleted(true);
  EXPECT_TRUE(Controller().HandleFolderEvent(fake_.Folder() / "dir/new.txt", true, false));

  // A re-check with the information at hand and no parent entry reposts.
  FSEvent orphan = EventFor("other/deep.txt");
  FSEventCheckParams params;
  params.selfRepost = true;
  EXPECT_FALSE(Controller().QueueCheckFileOnFSEvent(orphan, params));
  EXPECT_TRUE(
      log_.Contains("but its parent is unknown. repost fs event for parent, self_repost = 1"));
  EXPECT_EQ((std::vector<std::string>{"dir/new.txt", "other", "other/deep.txt"}), QueuedChecks());
}

// On storage without folders a folder is there only through its files: its
// removal is trusted when a file of it is still on disk, or when none is
// created and the first deleted one was deleted here; a created file not on
// disk keeps it.
TEST_F(EventsTest, RemovalsOnStorageWithoutFolders) {
  auto bridge = std::make_shared<MutexTestBridge>();
  bridge->folders = false;
  fake_.Share().bridge = bridge;
  struct Case {
    const char* name;
    std::function<void(SyncFileEntry* file)> child;
    bool listable;
  };
  const std::vector<Case> cases = {
      {"a file on disk", [](SyncFileEntry*) {}, true},
      {"deleted here", [this](SyncFileEntry* file) { file->MarkDeletedLocally(fake_.Share()); },
       true},
      {"created, not on disk",
       [this](SyncFileEntry* file) { fake_.Controller().SetEntryExistsOnDisk(file, false, false); },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "f" + std::to_string(n++);
    ASSERT_EQ(0, mkdir((fake_.Folder() / folder).c_str(), 0755));
    SyncFileEntry* entry = Known(folder);
    c.child(fake_.AddFile(folder + "/a.bin", 100, kKnownMTime));
    EXPECT_EQ(c.listable, Controller().IsEntryListable(entry));
  }
  SyncFileEntry* file = fake_.AddFile("lone.bin", 100, kKnownMTime, 'h', false);
  EXPECT_FALSE(Controller().IsEntryListable(file)) << "a file not on disk";

  ASSERT_EQ(0, rmdir((fake_.Folder() / "f2").c_str()));
  FSEvent removal = EventFor("f2");
  Controller().ProcessFSRemoval(removal);
  EXPECT_TRUE(log_.Contains("won't process removal for"));
  EXPECT_EQ(SyncFileEntry::kStateCreated, fake_.Find("f2")->GetState());
}

// A path found missing is the user's removal, published to the peers,
// unless it is a peer's entry that the disk refused to make here (an error
// recorded on it, nothing of it ever on disk): a folder, an empty file or a
// file with content alike, also once the user removes what stood in its way.
// An own version, or one that stood here once, is removed even with an error
// on it.
TEST_F(EventsTest, WhatTheDiskRefusedToMakeIsNoRemoval) {
  enum class Before { kNothing, kInTheWay, kItself };
  struct Case {
    const char* name;
    bool folder;
    uint64_t size;
    bool own;
    // What stood at the path when the entry was last made or refused,
    // removed since.
    Before before;
    bool refused;
    bool removed;
  };
  const Case cases[] = {
      {"a peer's folder refused", true, 0, false, Before::kNothing, true, false},
      {"a peer's folder refused, a file in its way", true, 0, false, Before::kInTheWay, true,
       false},
      {"a peer's empty file refused, a folder in its way", false, 0, false, Before::kInTheWay, true,
       false},
      {"a peer's file refused, a folder in its way", false, 100, false, Before::kInTheWay, true,
       false},
      {"an own folder refused, a file in its way", true, 0, true, Before::kInTheWay, true, true},
      {"an own empty file refused, a folder in its way", false, 0, true, Before::kInTheWay, true,
       true},
      {"a peer's folder that stood here", true, 0, false, Before::kItself, false, true},
      {"a peer's empty file that stood here", false, 0, false, Before::kItself, false, true},
      {"a peer's folder that stood here, then an error", true, 0, false, Before::kItself, true,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "refused" + std::to_string(n++);
    SyncFileEntry* entry =
        c.folder ? fake_.AddFolder(path) : fake_.AddFile(path, c.size, kKnownMTime, 'h', false);
    ASSERT_NE(entry, nullptr);
    if (c.own) entry->SetOwner(0);
    const std::string disk = fake_.Folder() / path;
    const bool folderThere = c.folder == (c.before == Before::kItself);
    if (c.before != Before::kNothing) {
      if (folderThere) {
        ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
      } else {
        fake_.WriteFile(path, std::string(c.size, 'h'), kKnownMTime);
      }
      entry->SetPVInfo(PVInfo::FromFileInfo(fake_.Info(path), fake_.Share()), fake_.Share());
    } else {
      entry->ClearPVInfo(fake_.Share());
    }
    Controller().SetEntryExistsOnDisk(entry, c.before == Before::kItself, false);
    if (c.refused) {
      // As a job whose making the disk refused leaves it.
      entry->AddFSError(2, -1);
      entry->SetPendingDiskOperation(true);
    }
    if (c.before != Before::kNothing) {
      ASSERT_EQ(folderThere ? rmdir(disk.c_str()) : unlink(disk.c_str()), 0);
    }
    Decide(path);
    EXPECT_EQ(fake_.Find(path)->GetState(),
              c.removed ? SyncFileEntry::kStateDeleted : SyncFileEntry::kStateCreated);
  }
}

// A peer's newer version that the disk refused leaves the version it
// replaced at the path: the user's removal of that one is a removal, also
// after a further refused version, whether the earlier one was this agent's
// own or a peer's applied here. Where nothing of the tree's stood (a new
// path, a deleted entry, what stood in the way being the user's), or the
// failed attempt itself took the earlier version off the path, the missing
// path is still no removal.
TEST_F(EventsTest, ARefusedUpdateLeavesTheUsersRemovalOfWhatStood) {
  // The look at what stands at a path when an attempt fails.
  fake_.Share().bridge = std::make_shared<MutexTestBridge>();
  enum class Kind { kFolder, kEmpty, kFile };
  enum class Before { kStood, kOwnStood, kDeleted, kNone };
  struct Case {
    const char* name;
    Kind kind;
    Before before;
    // Refused versions inserted one after the other.
    int versions;
    // The attempt removed what stood before its failure was recorded.
    bool takenByAttempt;
    bool removed;
  };
  const Case cases[] = {
      {"a peer's folder that stood, update refused", Kind::kFolder, Before::kStood, 1, false, true},
      {"a peer's empty file that stood, update refused", Kind::kEmpty, Before::kStood, 1, false,
       true},
      {"a peer's file that stood, update refused", Kind::kFile, Before::kStood, 1, false, true},
      {"an own folder, a peer's update refused", Kind::kFolder, Before::kOwnStood, 1, false, true},
      {"an own empty file, a peer's update refused", Kind::kEmpty, Before::kOwnStood, 1, false,
       true},
      {"an own file, a peer's update refused", Kind::kFile, Before::kOwnStood, 1, false, true},
      {"a peer's file that stood, two updates refused", Kind::kFile, Before::kStood, 2, false,
       true},
      {"a peer's empty file that stood, two updates refused", Kind::kEmpty, Before::kStood, 2,
       false, true},
      {"a peer's file that stood, taken off by the attempt", Kind::kFile, Before::kStood, 1, true,
       false},
      {"a peer's empty file that stood, taken off by the attempt", Kind::kEmpty, Before::kStood, 1,
       true, false},
      {"a deleted file, a peer's version refused, the user's file in its way", Kind::kFile,
       Before::kDeleted, 1, false, false},
      {"a deleted folder, a peer's version refused, the user's folder in its way", Kind::kFolder,
       Before::kDeleted, 1, false, false},
      {"a new path, a peer's empty file refused, the user's file in its way", Kind::kEmpty,
       Before::kNone, 1, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "updated" + std::to_string(n++);
    const std::string disk = fake_.Folder() / path;
    const uint64_t size = c.kind == Kind::kFile ? 100 : 0;
    const uint32_t type = c.kind == Kind::kFolder  ? SyncFileEntry::kTypeFolder
                          : c.kind == Kind::kEmpty ? SyncFileEntry::kTypeEmpty
                                                   : SyncFileEntry::kTypeFile;
    if (c.before != Before::kNone) {
      SyncFileEntry* entry =
          c.kind == Kind::kFolder ? fake_.AddFolder(path) : fake_.AddFile(path, size, kKnownMTime);
      ASSERT_NE(entry, nullptr);
      if (c.before == Before::kOwnStood) entry->SetOwner(0);
      if (c.before == Before::kDeleted) entry->MarkDeletedLocally(fake_.Share());
    }
    if (c.kind == Kind::kFolder) {
      ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    } else {
      fake_.WriteFile(path, std::string(size, 'h'), kKnownMTime);
    }
    SyncFileEntry* live = nullptr;
    for (int v = 0; v < c.versions; ++v) {
      // As a file entry job takes a peer's newer version into the tree.
      const ByteVector hash =
          size == 0 ? ByteVector()
                    : ByteVector(std::string(20, static_cast<char>('n' + v)).data(), 20);
      SyncFileEntry copy(fake_.Share(), PathVector::FromString(path, '/'), hash, size == 0 ? 0 : 1,
                         size, type);
      copy.SetOwner(fake_.OtherOwner());
      copy.SetMTime(kKnownMTime + 10 + v);
      copy.SetOTime(20 + v);
      copy.SetSelectedForDownload(true);
      if (SyncFileEntry* local = fake_.Find(path); local != nullptr) {
        Controller().CopyEntryState(*local, &copy, true);
      }
      live = Controller().InsertRemoteEntry(copy);
      ASSERT_NE(live, nullptr);
      live->SetPendingDiskOperation(true);
      if (c.takenByAttempt) {
        ASSERT_EQ(c.kind == Kind::kFolder ? rmdir(disk.c_str()) : unlink(disk.c_str()), 0);
      }
      // The disk refused it.
      Controller().AddEntryFSError(live, FileEntryFSError{2, -1});
    }
    ASSERT_TRUE(live->HasFSError());
    if (!c.takenByAttempt) {
      ASSERT_EQ(c.kind == Kind::kFolder ? rmdir(disk.c_str()) : unlink(disk.c_str()), 0);
    }
    Decide(path);
    EXPECT_EQ(fake_.Find(path)->GetState(),
              c.removed ? SyncFileEntry::kStateDeleted : SyncFileEntry::kStateCreated);
  }
}

// Whether a failed attempt left the version it replaced at the path is seen
// as the attempt acted, no link followed beneath the root: a folder on the
// way swapped for a link (to a folder holding a file of the same name, or
// one holding nothing) between the failure and the look drops the record,
// and its row is saved without it, whatever stands behind the link. With the
// folders as they were, a version still there keeps it.
TEST_F(EventsTest, AFolderSwappedForALinkDoesNotDecideWhatTheAttemptLeft) {
  fake_.Share().bridge = std::make_shared<MutexTestBridge>();
  enum class Swap { kNone, kToAFolderWithTheFile, kToAnEmptyFolder, kOutOfTheRoot };
  struct Case {
    const char* name;
    bool takenByAttempt;
    Swap swap;
    bool kept;
  };
  const Case cases[] = {
      {"the version stands, the folders as they were", false, Swap::kNone, true},
      {"taken by the attempt, the folders as they were", true, Swap::kNone, false},
      {"taken by the attempt, then a link to a folder with the file", true,
       Swap::kToAFolderWithTheFile, false},
      {"taken by the attempt, then a link out of the folder", true, Swap::kOutOfTheRoot, false},
      {"the version stands aside, a link to a folder with the file", false,
       Swap::kToAFolderWithTheFile, false},
      {"the version stands aside, a link to an empty folder", false, Swap::kToAnEmptyFolder, false},
  };
  const TempFolder outside;
  ASSERT_TRUE(WriteFileText(outside / "f.txt", std::string(100, 'o')));
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = "swapped" + std::to_string(n++);
    const std::string path = dir + "/f.txt";
    ASSERT_EQ(mkdir((fake_.Folder() / dir).c_str(), 0755), 0);
    ASSERT_NE(fake_.AddFolder(dir), nullptr);
    fake_.WriteFile(path, std::string(100, 'h'), kKnownMTime);
    ASSERT_NE(fake_.AddFile(path, 100, kKnownMTime), nullptr);
    // A peer's newer version taken into the tree, as a file entry job does.
    SyncFileEntry copy(fake_.Share(), PathVector::FromString(path, '/'),
                       ByteVector(std::string(20, 'n').data(), 20), 1, 100,
                       SyncFileEntry::kTypeFile);
    copy.SetOwner(fake_.OtherOwner());
    copy.SetMTime(kKnownMTime + 10);
    copy.SetOTime(20);
    copy.SetSelectedForDownload(true);
    Controller().CopyEntryState(*fake_.Find(path), &copy, true);
    SyncFileEntry* live = Controller().InsertRemoteEntry(copy);
    ASSERT_NE(live, nullptr);
    ASSERT_TRUE(Controller().ReplacedAStandingVersion(*live));
    live->SetPendingDiskOperation(true);
    if (c.takenByAttempt) {
      ASSERT_EQ(unlink((fake_.Folder() / path).c_str()), 0);
    }
    const std::string disk = fake_.Folder() / dir;
    if (c.swap != Swap::kNone) {
      ASSERT_EQ(rename(disk.c_str(), (disk + ".aside").c_str()), 0);
      std::string target = outside.Path();
      if (c.swap != Swap::kOutOfTheRoot) {
        target = disk + ".other";
        ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
        if (c.swap == Swap::kToAFolderWithTheFile) {
          ASSERT_TRUE(WriteFileText(target + "/f.txt", std::string(100, 'h')));
        }
      }
      ASSERT_EQ(symlink(target.c_str(), disk.c_str()), 0);
    }
    // The disk refused it.
    Controller().AddEntryFSError(live, FileEntryFSError{2, -1});
    EXPECT_EQ(Controller().ReplacedAStandingVersion(*live), c.kept);
    ByteVector image;
    Controller().SerializeEntryForDb(*live, image);
    EXPECT_EQ(SyncFileEntry::DbImageReplacedAStandingVersion(image.data(), image.size()), c.kept);
  }
}

// The virtual kind names files by absolute path: a file changed on disk only
// leaves synchronisation.
TEST(VirtualEventsTest, AChangedFileLeavesSynchronisation) {
  FakeFilesController::Options options;
  options.virtualKind = true;
  FakeFilesController fake(options);
  fake.Install();
  ScopedCoreLock lock;
  LogCapture log(0xFFFFFFFF);
  const std::string path = fake.Folder() / "a.txt";
  fake.WriteFile("a.txt", "abc", kKnownMTime);
  NewEntryRecord record = fake.Record("a.txt", 'h');
  SyncFileEntry* entry = fake.Controller().AddLocalEntry(record);
  ASSERT_NE(nullptr, entry);
  entry->SetNameOnDisk(path);
  entry->SetSelectedForDownload(true);

  FSEvent same;
  same.path = path;
  same.info = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateLocal(path));
  fake.Controller().OnFileInfoForEntry(same, nullptr, true, std::string(), ScanContext());
  EXPECT_TRUE(entry->ExistsOnDisk(false)) << "unchanged";

  fake.WriteFile("a.txt", "changed", kKnownMTime + 60);
  FSEvent changed = same;
  changed.info = std::make_shared<SyncFileInfo>(SyncFileInfo::CreateLocal(path));
  fake.Controller().OnFileInfoForEntry(changed, nullptr, true, std::string(), ScanContext());
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: file \"" + path +
                           "\" with tree path: \"a.txt\" has been changed on disk, removing from "
                           "synchronization"));
  EXPECT_FALSE(entry->ExistsOnDisk(false));
  EXPECT_FALSE(entry->IsSelectedForDownload());
}

class ReadOnlyEventsTest : public EventsTest {
 protected:
  ReadOnlyEventsTest() : EventsTest(Recording(false)) {}
};

TEST_F(ReadOnlyEventsTest, ANewPathWithoutParentIsDropped) {
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder() / "dir/new.txt", true, false));
  EXPECT_TRUE(log_.Contains(kTag + "ignoring an fs event for \"" +
                            (fake_.Folder() / "dir/new.txt") + "\", no parent (R/O)"));
  EXPECT_TRUE(QueuedChecks().empty());
}

// Past max(10000, 0.5 % of the entries) live checks of known entries
// reported changed, further ones are dropped with their entries marked
// forceIndex, the queued ones go too, and one tree walk is asked for; new
// paths are still checked.
TEST_F(EventsTest, AnOverflowOfChangeReportsFallsBackToOneWalk) {
  constexpr int kFiles = 10002;
  std::vector<SyncFileEntry*> entries;
  for (int i = 0; i < kFiles; ++i) {
    entries.push_back(fake_.AddFile("f" + std::to_string(i), 10, kKnownMTime));
  }
  EXPECT_EQ(10000u, Controller().GetFSEventOverflowThreshold());
  for (int i = 0; i <= 10000; ++i) {
    ASSERT_TRUE(
        Controller().HandleFolderEvent(fake_.Folder() / ("f" + std::to_string(i)), true, false));
  }
  EXPECT_EQ(10001, Controller().pendingKnownFSEventChecks);
  log_.Clear();
  const std::string last = fake_.Folder() / "f10001";
  EXPECT_FALSE(Controller().HandleFolderEvent(last, true, false));
  EXPECT_TRUE(log_.Contains(kTag + "ignoring an fs event for \"" + last +
                            "\" due to an indexing queue overflow"));
  EXPECT_TRUE(log_.Contains(
      kTag + "will drop pending fs events for known files due to an indexing queue overflow"));
  EXPECT_EQ(0, Controller().pendingKnownFSEventChecks);
  EXPECT_TRUE(QueuedChecks().empty());
  for (SyncFileEntry* entry : entries) {
    ASSERT_TRUE(entry->HasFlag(0, SyncFileEntry::kForceIndex));
  }
  ASSERT_NE(nullptr, Controller().manualFSEventsScanTask);
  EXPECT_EQ("ManualFSEventsScanTask", Controller().manualFSEventsScanTask->GetName());
  EXPECT_EQ("queue overflow", Controller().manualFSEventsScanTask->GetReason());

  // While the walk is pending every change report of a known entry is
  // dropped at once; a plain re-check and a new path are not.
  entries[0]->SetFlag(0, SyncFileEntry::kForceIndex, false);
  EXPECT_FALSE(Controller().HandleFolderEvent(fake_.Folder() / "f0", true, false));
  EXPECT_TRUE(entries[0]->HasFlag(0, SyncFileEntry::kForceIndex));
  EXPECT_TRUE(Controller().HandleFolderEvent(fake_.Folder() / "f1", false, false));
  EXPECT_TRUE(Controller().HandleFolderEvent(fake_.Folder() / "brand-new.txt", true, false));
  EXPECT_EQ((std::vector<std::string>{"brand-new.txt", "f1"}), QueuedChecks());
}

// A newly found folder is scanned; while its scan's list is full the scan
// waits among the deferred ones, is counted in the queue text's "+ n", and
// is queued once the lists are empty.
TEST(EventsQueueTest, FolderScansAreDeferredWhileTheirListIsFull) {
  FakeFilesController::Options options = Recording();
  options.runJobs = true;
  FakeFilesController fake(options);
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  LogCapture log(0xFFFFFFFF);
  // A busy path holds every job for the whole folder in its list.
  controller.GetJobTree().Lock(PathVector::FromString("busy", '/'));
  for (int i = 0; i < 10000; ++i) controller.QueueJob([] {}, [] {}, 1, QueueJobParams());
  ASSERT_EQ(10000u, controller.GetCounter(1));

  ASSERT_EQ(0, mkdir((fake.Folder() / "dir").c_str(), 0755));
  NewEntryRecord record = fake.Record("dir");
  record.context.scanState = std::make_shared<SharedScanState>();
  SyncFileEntry* folder = controller.AddLocalEntry(record);
  ASSERT_NE(nullptr, folder);
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: will scan newly created folder \"" +
                           (fake.Folder() / "dir") + "\""));
  EXPECT_EQ(std::vector<std::string>{"streams:dir"}, fake.Recording().Requests());
  EXPECT_EQ(1u, controller.CountDeferredFolderScans());
  EXPECT_TRUE(folder->HasFlag(3, SyncFileEntry::kPendingFolderScan));

  JobRecorder recorder;
  controller.QueueJob(
      15, std::make_unique<TestEntryJob>(controller, "other", 3, BaseEntryJob::COMPLETE, &recorder),
      QueueJobParams());
  EXPECT_TRUE(log.Contains("queue size 0 0 0 0 10000 0 + 1"));

  controller.RemoveQueuedJobs(false);
  controller.QueueJob(15, nullptr, QueueJobParams());
  EXPECT_EQ((std::vector<std::string>{"streams:dir", "scan:dir"}), fake.Recording().Requests());
  EXPECT_EQ(0u, controller.CountDeferredFolderScans());
  EXPECT_FALSE(folder->HasFlag(3, SyncFileEntry::kPendingFolderScan));
  controller.GetJobTree().Unlock(PathVector::FromString("busy", '/'));
}

// An entry leaving the tree leaves the deferred scans with it.
TEST(EventsQueueTest, ARemovedFolderLeavesTheDeferredScans) {
  FakeFilesController fake(Recording());
  fake.Install();
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  for (int i = 0; i < 10000; ++i) controller.QueueJob([] {}, [] {}, 1, QueueJobParams());
  SyncFileEntry* a = fake.AddFolder("a");
  SyncFileEntry* b = fake.AddFolder("b");
  ScanContext context;
  context.scanState = std::make_shared<SharedScanState>();
  controller.QueueFolderScan(a, fake.Folder() / "a", context);
  controller.QueueFolderScan(b, fake.Folder() / "b", context);
  ASSERT_EQ(2u, controller.CountDeferredFolderScans());
  controller.RemoveEntryFromTree(a);
  EXPECT_EQ(1u, controller.CountDeferredFolderScans());
  ASSERT_EQ(1u, controller.GetDeferredFolderScans().size());
  EXPECT_EQ("b", controller.GetDeferredFolderScans()[0].folders.front().GetText());
  controller.AbortForPermissionsChange();
  EXPECT_EQ(0u, controller.CountDeferredFolderScans());
  EXPECT_FALSE(b->HasFlag(3, SyncFileEntry::kPendingFolderScan));
}

}  // namespace
