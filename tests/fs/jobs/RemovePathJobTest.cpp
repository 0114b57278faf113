#include "fs/jobs/RemovePathJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/RemoveUnknownPathJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// The strategy's removals as "<path> <removeEverywhere>".
class RemovalRecordingStrategy : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  void ProcessEntryRemoval(SyncFileEntry* entry, bool removeEverywhere) override {
    removals.push_back(entry->GetFullPath() + (removeEverywhere ? " everywhere" : " here"));
  }
  std::vector<std::string> removals;
};

// A local storage on which one path cannot be examined (EIO), and whose
// look at another path runs a hook first (on the disk thread).
class UnreadablePathBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags = 0) const override {
    if (path == hooked && onLook) onLook();
    SyncFileInfo info = FSBridgeImpl::CreateFileInfo(path, flags);
    if (path == unreadable) info.SetError(ErrorInfo::FromSystemError(EIO));
    return info;
  }
  // Set while no job runs.
  std::string unreadable;
  std::string hooked;
  std::function<void()> onLook;
};

// The case's line with "<f>" standing for path.
std::string RemoveTestLine(const std::string& text, const std::string& path) {
  std::string line = text;
  const size_t at = line.find("<f>");
  if (at != std::string::npos) line.replace(at, 3, path);
  return "FC[T]: " + line;
}

class RemovePathJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.UseArchive(bridge_);
    fixture_.OnCore([&](SyncFilesController& c) {
      auto strategy = std::make_shared<RemovalRecordingStrategy>(c);
      strategy_ = strategy.get();
      c.strategy = std::move(strategy);
    });
  }
  void TearDown() override { fixture_.DropArchive(); }
  void Run(std::unique_ptr<BaseEntryJob> job) {
    fixture_.OnCore([&](SyncFilesController& c) { c.QueueEntryJob(std::move(job)); });
  }
  std::vector<std::string> Removals() {
    std::vector<std::string> removals;
    fixture_.OnCore([&](SyncFilesController&) { removals = strategy_->removals; });
    return removals;
  }

  ScanFolderFixture fixture_;
  std::shared_ptr<UnreadablePathBridge> bridge_ =
      std::make_shared<UnreadablePathBridge>(fixture_.Root());
  RemovalRecordingStrategy* strategy_ = nullptr;
};

// Each case has "f" in the tree (a file, or with folder a folder holding
// two files), present on disk or not as the entry says; the disk may still
// hold it. The job deletes what the disk holds and hands the entry to the
// strategy once nothing is left; what cannot be examined stays untouched.
TEST_F(RemovePathJobTest, RemovesWhatTheDiskHoldsAndRecordsTheRemoval) {
  const struct {
    const char* name;
    bool folder;
    bool entrySaysOnDisk;
    bool onDisk;
    bool everywhere;
    bool unreadable;
    bool goneAfter;
    const char* removal;
    const char* logged;
  } cases[] = {
      {"not represented, everywhere", false, false, true, true, false, false, " everywhere",
       "Remove entry \"<f>\": nothing to delete, will mark entry as removed"},
      {"not represented, here, yet on disk", false, false, true, false, false, true, " here",
       "Removed entry \"<f>\" from this device"},
      {"a file on disk", false, true, true, false, false, true, " here",
       "Removed entry \"<f>\" from this device"},
      {"a folder with its content", true, true, true, true, false, true, " everywhere",
       "Removed entry \"<f>\" from this device"},
      {"already gone", false, true, false, false, false, true, " here",
       "Not removed entry \"<f>\" from this device - entry does not exists anymore"},
      {"cannot be examined", false, true, true, false, true, false, nullptr,
       "Unable to remove entry \"<f>\" from this device: unable to obtain file info - "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = fixture_.Path("f");
    std::filesystem::remove_all(path);
    fixture_.OnCore([&](SyncFilesController& c) {
      strategy_->removals.clear();
      if (SyncFileEntry* old = c.FindEntry("f")) old->SetState(SyncFileEntry::kStateDeleted);
    });
    if (test.onDisk && test.folder) {
      ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
      ASSERT_TRUE(WriteFileText(path + "/a", "a"));
      ASSERT_TRUE(WriteFileText(path + "/b", "b"));
    } else if (test.onDisk) {
      ASSERT_TRUE(WriteFileText(path, "bytes"));
    }
    SyncFileEntry* entry = fixture_.AddEntry("f", test.folder);
    fixture_.OnCore([&](SyncFilesController&) {
      entry->SetState(SyncFileEntry::kStateCreated);
      entry->SetFlag(1, SyncFileEntry::kExists, test.entrySaysOnDisk);
      // An empty file or folder is on disk only while selected.
      entry->SetSelectedForDownload(test.entrySaysOnDisk);
    });
    bridge_->unreadable = test.unreadable ? path : std::string();
    LogCapture log(0xFFFFFFFF);
    Run(std::make_unique<RemovePathJob>(fixture_.Controller(), entry, test.everywhere));
    EXPECT_TRUE(WaitFor([&] { return log.Contains(RemoveTestLine(test.logged, path)); }));
    ASSERT_TRUE(fixture_.WaitIdle());
    EXPECT_EQ(PathExists(path), !test.goneAfter);
    if (test.removal != nullptr) {
      EXPECT_EQ(Removals(), std::vector<std::string>{path + test.removal});
    } else {
      EXPECT_TRUE(Removals().empty());
    }
  }
}

// An entry that went away before the completion is not handed to the
// strategy, though its file was deleted.
TEST_F(RemovePathJobTest, AnEntryGoneBeforeTheCompletionIsLeftAlone) {
  const std::string path = fixture_.Path("f");
  ASSERT_TRUE(WriteFileText(path, "bytes"));
  SyncFileEntry* entry = fixture_.AddEntry("f", false);
  // The entry gets a new identity once the disk step has begun: the job
  // holds it by weak reference only.
  bridge_->hooked = path;
  bridge_->onLook = [entry] {
    ScopedCoreLock lock;
    entry->UpdateOTime();
  };
  fixture_.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(std::make_unique<RemovePathJob>(c, entry, false));
  });
  ASSERT_TRUE(fixture_.WaitIdle());
  EXPECT_FALSE(PathExists(path));
  EXPECT_TRUE(Removals().empty());
  bridge_->onLook = nullptr;
}

// A read-only folder's unknown file and folder go into the archive, the
// folder file by file; a path that cannot be archived stays with its line.
TEST_F(RemovePathJobTest, AnUnknownPathGoesToTheArchive) {
  ASSERT_TRUE(WriteFileText(fixture_.Path("stray.txt"), "stray"));
  ASSERT_EQ(mkdir(fixture_.Path("dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("dir/inner.txt"), "inner"));
  LogCapture log(0xFFFFFFFF);
  fixture_.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(std::make_unique<RemoveUnknownPathJob>(c, fixture_.Path("stray.txt"),
                                                           SyncFileInfo::kTypeFile));
    c.QueueEntryJob(
        std::make_unique<RemoveUnknownPathJob>(c, fixture_.Path("dir"), SyncFileInfo::kTypeFolder));
  });
  const std::string archive = fixture_.Path(".sync/Archive/");
  EXPECT_TRUE(WaitFor([&] {
    return PathExists(archive + "stray.txt") && PathExists(archive + "dir/inner.txt") &&
           !PathExists(fixture_.Path("dir"));
  }));
  EXPECT_EQ(ReadFileText(archive + "dir/inner.txt"), "inner");
  EXPECT_FALSE(PathExists(fixture_.Path("stray.txt")));

  // Outside the root there is nothing the folder may archive.
  TempFolder outside;
  ASSERT_TRUE(WriteFileText(outside / "keep", "keep"));
  fixture_.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(
        std::make_unique<RemoveUnknownPathJob>(c, outside / "keep", SyncFileInfo::kTypeFolder));
  });
  EXPECT_TRUE(WaitFor([&] { return log.Contains("will attempt on next periodic rescan"); }));
  EXPECT_TRUE(PathExists(outside / "keep"));
}

}  // namespace
