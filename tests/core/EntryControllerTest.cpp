#include "core/EntryController.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "SyncManagerTestPeer.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "fs/SyncFilesController.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"

namespace {

// Keeps what the controller reports.
class RecordingEntryListener final : public EntryControllerListener {
 public:
  void OnEntriesChanged(const std::vector<Entry>& entries) override {
    for (const Entry& entry : entries) changed.push_back(entry.path);
  }
  void OnEntriesListed(const std::vector<Entry>& entries) override {
    std::vector<std::string> paths;
    for (const Entry& entry : entries) paths.push_back(entry.path);
    listed.push_back(paths);
  }
  void OnEntryRenamed(BaseTransfer*, const Entry& oldEntry, const Entry& newEntry) override {
    renamed.push_back(oldEntry.path + ">" + newEntry.path);
  }
  void OnEntryRenameFailed(BaseTransfer*, const std::string& oldPath) override {
    renamed.push_back("failed:" + oldPath);
  }

  std::vector<std::string> changed;
  std::vector<std::vector<std::string>> listed;
  std::vector<std::string> renamed;
};

Entry Make(const char* path, int32_t type, uint64_t size, int64_t mtime, bool onDisk) {
  Entry entry;
  entry.path = path;
  entry.type = type;
  entry.size = size;
  entry.mtime = mtime;
  entry.existsOnDisk = onDisk;
  return entry;
}

std::vector<std::string> Paths(const std::vector<Entry>& entries) {
  std::vector<std::string> paths;
  for (const Entry& entry : entries) paths.push_back(entry.path);
  return paths;
}

TEST(EntryControllerOrderTest, FoldersFirstThenLocalThenTheKeyThenThePath) {
  constexpr int32_t kFile = 1;
  constexpr int32_t kFolder = 2;
  const std::vector<Entry> entries = {
      Make("z-dir", kFolder, 1, 1, true), Make("a-dir", kFolder, 9, 9, false),
      Make("b", kFile, 30, 300, false),   Make("c", kFile, 10, 100, true),
      Make("d", kFile, 20, 200, true),    Make("a", kFile, 20, 200, true),
  };
  struct Case {
    const char* name;
    EntrySortOptions options;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"by name, descending ignored", {false, 0, true}, {"a-dir", "z-dir", "a", "b", "c", "d"}},
      {"by size, path breaks ties", {false, 1, false}, {"a-dir", "z-dir", "c", "a", "d", "b"}},
      {"by size descending", {false, 1, true}, {"a-dir", "z-dir", "b", "a", "d", "c"}},
      {"by time descending", {false, 2, true}, {"a-dir", "z-dir", "b", "a", "d", "c"}},
      {"local first by time", {true, 2, false}, {"a-dir", "z-dir", "c", "a", "d", "b"}},
  };
  auto controller = std::make_shared<EntryController>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    controller->SetSortOptions(c.options);
    std::vector<Entry> sorted = entries;
    std::sort(sorted.begin(), sorted.end(), controller->CreateComparator());
    EXPECT_EQ(Paths(sorted), c.order);
  }
}

// A sync folder of files indexed into a real tree, its transfer, and the
// controller with a recording listener.
class EntryControllerTest : public testing::Test {
 protected:
  EntryControllerTest() {
    for (const char* name : {"b.txt", "a.txt", "sub/c.txt", "sub/deep/x/d.txt"}) {
      folder_->WriteFile(name, 10, 1);
    }
    for (const char* name :
         {"b.txt", "a.txt", "sub", "sub/c.txt", "sub/deep", "sub/deep/x", "sub/deep/x/d.txt"}) {
      folder_->QueueNewEntry(name);
      EXPECT_TRUE(folder_->WaitIdle());
    }
    transfer_.filesController = folder_->Pools().Shared();
    transfer_.selective = false;
    controller_->SetListener(&listener_);
  }
  ~EntryControllerTest() override {
    if (folder_ != nullptr) folder_->OnCore([this] { controller_->Clear(); });
    transfer_.filesController.reset();
  }
  SyncFileEntry* Find(const std::string& path) {
    return folder_->Controller().FindEntryByPathVector(PathVector::FromString(path, '/'));
  }

  // Made before the folder starts its core thread, and destroyed after it
  // stopped it: a transfer's tasks join and leave the thread's lists.
  TestTransfer transfer_{BaseTransfer::kSyncFolder, 5, 0};
  TestTransfer bare_{BaseTransfer::kSyncFolder, 6, 0};
  std::unique_ptr<IndexingFolder> folder_ = std::make_unique<IndexingFolder>();
  std::shared_ptr<EntryController> controller_ = std::make_shared<EntryController>();
  RecordingEntryListener listener_;
};

TEST_F(EntryControllerTest, AListingFailsWithItsReasonAndLeavesTheVectorAsItWas) {
  folder_->OnCore([&] {
    std::vector<Entry> out = {Make("kept", 1, 0, 0, true)};
    LogCapture capture(0);
    controller_->GetEntries(nullptr, out, Find("sub"), false, false, false);
    controller_->GetEntries(&bare_, out, Find("sub"), false, false, false);
    controller_->GetEntries(&transfer_, out, nullptr, false, false, false);
    EXPECT_EQ(Paths(out), std::vector<std::string>{"kept"});
    for (const char* line :
         {"Failed to get entries: transfer is null", "Failed to get entries: fc is null",
          "Failed to get entries: node not found"}) {
      EXPECT_TRUE(capture.Contains(line)) << line;
    }
  });
}

TEST_F(EntryControllerTest, TwoListingsIntoOneVectorAreMergedAndSorted) {
  folder_->OnCore([&] {
    std::vector<Entry> out;
    SyncFileEntry* root = folder_->Controller().GetRootEntry();
    controller_->GetEntries(&transfer_, out, Find("sub"), false, false, false);
    controller_->GetEntries(&transfer_, out, root, false, false, false);
    EXPECT_EQ(Paths(out),
              (std::vector<std::string>{"sub", "sub/deep", "a.txt", "b.txt", "sub/c.txt"}));
    // Selective sync off: every entry is always selected.
    for (const Entry& entry : out) EXPECT_TRUE(entry.alwaysSelected) << entry.path;
    for (const Entry& entry : out) EXPECT_FALSE(entry.selectionChangeable) << entry.path;
  });
}

// Deleted entries, links, ignored entries and the listed folder itself are
// never listed.
TEST_F(EntryControllerTest, DeletedLinksIgnoredAndTheNodeItselfAreLeftOut) {
  ASSERT_EQ(symlink("a.txt", (folder_->Folder().Path() + "/link").c_str()), 0);
  folder_->WriteFile("sub/ignored.txt", 10, 2);
  folder_->QueueNewEntry("link");
  folder_->QueueNewEntry("sub/ignored.txt");
  EXPECT_TRUE(folder_->WaitIdle());
  folder_->OnCore([&] {
    ASSERT_NE(Find("link"), nullptr);
    ASSERT_NE(Find("sub/ignored.txt"), nullptr);
    Find("sub/ignored.txt")->SetIgnored(true);
    Find("b.txt")->MarkDeletedLocally(folder_->Controller().GetShare());
    std::vector<Entry> out;
    controller_->GetEntries(&transfer_, out, folder_->Controller().GetRootEntry(), false, true,
                            false);
    EXPECT_EQ(Paths(out), (std::vector<std::string>{"sub", "sub/deep", "sub/deep/x", "a.txt",
                                                    "sub/c.txt", "sub/deep/x/d.txt"}));
    out.clear();
    controller_->GetEntries(&transfer_, out, Find("sub"), false, false, false);
    EXPECT_EQ(Paths(out), (std::vector<std::string>{"sub/deep", "sub/c.txt"}));
  });
}

// The folder test compares without the parent path's leading "/": a
// recursive watch hears of a change three levels below the watched folder.
TEST_F(EntryControllerTest, ARecursiveWatchSeesAChangeThreeLevelsDown) {
  folder_->OnCore([&] {
    ASSERT_TRUE(controller_->WatchNode(&transfer_, "/sub", true));
    EXPECT_TRUE(controller_->IsWatchedFolder("/sub/deep/x"));
    EXPECT_FALSE(controller_->IsWatchedFolder("/other/deep"));
    controller_->OnLocalFileAdded(*Find("sub/deep/x/d.txt"), &transfer_);
  });
  // The listing is posted to a later pass of the core loop.
  ASSERT_TRUE(WaitFor([&] {
    bool listed = false;
    folder_->OnCore([&] { listed = !listener_.listed.empty(); });
    return listed;
  }));
  folder_->OnCore([&] {
    EXPECT_EQ(listener_.listed[0], (std::vector<std::string>{"sub/deep", "sub/deep/x", "sub/c.txt",
                                                             "sub/deep/x/d.txt"}));
  });
}

// A refresh with no folder watched settles the request: the per-second pass
// of a later second compares the watched entries instead of ending at it.
TEST_F(EntryControllerTest, ARefreshWithoutAFolderLeavesTheEntriesComparedNextPass) {
  int64_t second = 0;
  folder_->OnCore([&] {
    SyncManagerTestPeer::AddTransfer(*SyncManager::Instance(), &transfer_);
    controller_->WatchEntries({{Find("a.txt"), transfer_.transferId}});
    ASSERT_EQ(controller_->GetWatchedEntryCount(), 1u);
    // A new watch is reported once, unchanged as it is.
    controller_->SecondsTick();
    controller_->SecondsTick();
    EXPECT_EQ(listener_.changed, std::vector<std::string>{"a.txt"});
    // Two requests in one second: one posted listing, one left pending.
    controller_->UpdateNode(false);
    controller_->UpdateNode(false);
    EXPECT_TRUE(controller_->IsRefreshPending());
    controller_->WatchEntries({{Find("a.txt"), transfer_.transferId}});
    second = CoreClock::seconds.load();
  });
  // The posted listing has run (and found no folder).
  folder_->OnCore([] {});
  folder_->OnCore([&] { EXPECT_FALSE(controller_->IsRefreshPending()); });
  ASSERT_TRUE(WaitFor([&] { return CoreClock::seconds.load() > second; }));
  folder_->OnCore([&] {
    controller_->SecondsTick();
    SyncManagerTestPeer::ClearTransfers(*SyncManager::Instance());
  });
  EXPECT_EQ(listener_.changed, (std::vector<std::string>{"a.txt", "a.txt"}));
  EXPECT_TRUE(listener_.listed.empty());
}

// A rename asked of the controller moves the file on disk and reports the
// entry before and after; one of a file that is not there reports the
// failure with its path.
TEST_F(EntryControllerTest, ARenameOnDiskReachesTheListener) {
  const std::string root = folder_->Folder().Path();
  folder_->OnCore([&] {
    SyncManagerTestPeer::AddTransfer(*SyncManager::Instance(), &transfer_);
    controller_->RenameEntry(&transfer_, root + "/a.txt", root + "/a2.txt");
    controller_->RenameEntry(&transfer_, root + "/none.txt", root + "/none2.txt");
  });
  ASSERT_TRUE(WaitFor([&] {
    size_t reports = 0;
    folder_->OnCore([&] { reports = listener_.renamed.size(); });
    return reports == 2;
  }));
  EXPECT_TRUE(folder_->WaitIdle());
  folder_->OnCore([&] {
    std::vector<std::string> renamed = listener_.renamed;
    std::sort(renamed.begin(), renamed.end());
    EXPECT_EQ(renamed, (std::vector<std::string>{"a.txt>a2.txt", "failed:" + root + "/none.txt"}));
    SyncManagerTestPeer::ClearTransfers(*SyncManager::Instance());
  });
  EXPECT_TRUE(PathExists(root + "/a2.txt"));
  EXPECT_FALSE(PathExists(root + "/a.txt"));
}

// The watched folder's tree goes with its files controller: a later pass
// reads nothing of it and reports nothing.
TEST_F(EntryControllerTest, AnUnloadedTreeEndsTheWatchWithoutReadingIt) {
  folder_->OnCore([&] { ASSERT_TRUE(controller_->WatchNode(&transfer_, "/sub", false)); });
  EXPECT_TRUE(folder_->WaitIdle());
  transfer_.filesController.reset();
  folder_.reset();
  ScopedCoreLock lock;
  EXPECT_FALSE(controller_->HasWatchedNode());
  controller_->RefreshNode();
  controller_->SecondsTick();
  EXPECT_TRUE(listener_.listed.empty());
  EXPECT_FALSE(controller_->IsRefreshPending());
}

TEST(EntryTest, ASizeOrPathAloneIsNoChange) {
  Entry before = Make("a", 1, 10, 100, true);
  Entry after = before;
  after.size = 20;
  after.path = "b";
  EXPECT_EQ(before, after);
  after.mtime = 101;
  EXPECT_NE(before, after);
}

// Removing the watched folder's transfer clears the controller; another
// transfer's removal leaves the watch.
TEST_F(EntryControllerTest, RemovingTheWatchedTransferClearsTheWatch) {
  folder_->OnCore([&] {
    ASSERT_TRUE(controller_->WatchNode(&transfer_, "/sub", true));
    controller_->OnTransferRemoved(&bare_);
    EXPECT_TRUE(controller_->HasWatchedNode());
    controller_->OnTransferRemoved(&transfer_);
    EXPECT_FALSE(controller_->HasWatchedNode());
    EXPECT_FALSE(controller_->IsWatchedFolder("/sub"));
  });
}

}  // namespace
