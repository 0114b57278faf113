#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "util/CoUtil.h"

namespace {

bool Exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A strategy that records the archive moves it is asked for.
class ArchiveRecordingStrategy : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  bool ArchiveFile(const std::string& relativePath, const SyncTrashFolderKey&, uint64_t value, bool,
                   std::string*) override {
    asked.push_back(relativePath + ":" + std::to_string(value));
    return true;
  }
  std::vector<std::string> asked;
};

class SyncFilesControllerArchiveTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(Prefs().c_str(), 0755), 0);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.RegisterTasks();
      // The share's preferences folder, as the controller's start-up sets
      // it: a delete renames the file into it first.
      c.GetShare().serviceFolderPath = Prefs();
      c.trashFolder = std::make_unique<SyncTrashFolder>(c, true);
      c.trashFolder->SetRootPath(Prefs(), c.settings, c.GetSharePtr());
    });
    ASSERT_EQ(mkdir(fixture_.Path("gone").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fixture_.Path("gone/empty").c_str(), 0755), 0);
    ASSERT_TRUE(WriteFileText(fixture_.Path("gone/a.txt"), "a"));
    ASSERT_TRUE(WriteFileText(fixture_.Path("gone/b.txt"), "b"));
  }
  std::string Prefs() const { return fixture_.Path(".sync"); }
  std::string InArchive(const std::string& path) const { return Prefs() + "/Archive/" + path; }

  // Runs the walk on this thread to its end; the number of times it
  // yielded.
  static int Walk(SyncFilesController& controller, const std::string& path, bool& ok) {
    CoUtil::Scheduler scheduler;
    SyncFilesController::ArchiveTask task = controller.ArchiveFolder(path, ok, scheduler);
    int yields = 0;
    while (!task.IsDone()) {
      ++yields;
      task.ResumeInnermost();
    }
    return yields;
  }
  bool Walk(const std::string& path) {
    bool ok = true;
    Walk(fixture_.Controller(), path, ok);
    return ok;
  }

  LogCapture log_{0xFFFFFFFF};
  ScanFolderFixture fixture_;
};

// Files go into the archive under their relative paths, yielding between
// items; then the emptied folders go, the sub-folder before its parent.
TEST_F(SyncFilesControllerArchiveTest, ArchivesTheFilesAndRemovesTheEmptiedFolders) {
  bool ok = true;
  EXPECT_GT(Walk(fixture_.Controller(), "gone", ok), 0);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ReadFileText(InArchive("gone/a.txt")), "a");
  EXPECT_EQ(ReadFileText(InArchive("gone/b.txt")), "b");
  EXPECT_FALSE(Exists(fixture_.Path("gone")));
  EXPECT_FALSE(Exists(InArchive("gone/empty")));
}

// A bridge of cloud storage over the local folder, recording what the walk
// asks of it.
class RecordingCloudBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::CreateDirectoryEnum;
  bool IsCloud() const override { return true; }
  DirectoryEnum CreateDirectoryEnum(const std::string& path) const override {
    listed.push_back(path);
    return FSBridgeImpl::CreateDirectoryEnum(path);
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    deleted.push_back(path);
    return FSBridgeImpl::CreateHandle(path, entryType);
  }
  mutable std::vector<std::string> listed;
  mutable std::vector<std::string> deleted;
};

// A folder of cloud storage has no local folder to open: the walk lists and
// deletes through the share's bridge, files and sub-folders before the
// folder.
TEST_F(SyncFilesControllerArchiveTest, ACloudFolderIsWalkedThroughItsBridge) {
  fixture_.Set(TransferSettings::kUseSynctrashFolder, "false");
  const auto bridge = std::make_shared<RecordingCloudBridge>();
  fixture_.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
  EXPECT_TRUE(Walk("gone"));
  EXPECT_FALSE(Exists(fixture_.Path("gone")));
  std::vector<std::string> listed = bridge->listed;
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{fixture_.Path("gone"), fixture_.Path("gone/empty")}));
  std::vector<std::string> deleted = bridge->deleted;
  ASSERT_EQ(deleted.size(), 4u);
  EXPECT_EQ(deleted.back(), fixture_.Path("gone"));
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted,
            (std::vector<std::string>{fixture_.Path("gone"), fixture_.Path("gone/a.txt"),
                                      fixture_.Path("gone/b.txt"), fixture_.Path("gone/empty")}));
}

// use_synctrash_folder switched off: the change is logged with its old
// value and the files are deleted instead of archived.
TEST_F(SyncFilesControllerArchiveTest, DeletesTheFilesOnceTheArchiveIsSwitchedOff) {
  fixture_.Set(TransferSettings::kUseSynctrashFolder, "false");
  EXPECT_TRUE(log_.Contains("FC[T]: use sync trash folder changed 1->0"));
  EXPECT_TRUE(Walk("gone"));
  EXPECT_FALSE(Exists(fixture_.Path("gone")));
  EXPECT_FALSE(Exists(InArchive("gone/a.txt")));
  EXPECT_FALSE(Exists(InArchive("gone/b.txt")));
}

// A link to a folder outside, and one to a file outside, are removed as
// links: nothing behind them is moved, stamped or deleted. A path that
// climbs out of the folder is refused before anything is touched.
TEST_F(SyncFilesControllerArchiveTest, RemovesLinksAsLinksAndNeverClimbsOut) {
  TempFolder outside;
  outside.Write("secret/keep.txt", "keep");
  struct stat before;
  ASSERT_EQ(stat((outside / "secret/keep.txt").c_str(), &before), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), fixture_.Path("gone/dir-link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret/keep.txt").c_str(), fixture_.Path("gone/file-link").c_str()),
            0);
  EXPECT_TRUE(Walk("gone"));
  EXPECT_FALSE(Exists(fixture_.Path("gone")));
  EXPECT_FALSE(Exists(InArchive("gone/file-link")));
  EXPECT_EQ(ReadFileText(outside / "secret/keep.txt"), "keep");
  struct stat after;
  ASSERT_EQ(stat((outside / "secret/keep.txt").c_str(), &after), 0);
  EXPECT_EQ(after.st_mtime, before.st_mtime);

  const std::string climbing = "../" + outside.Path().substr(outside.Path().rfind('/') + 1);
  EXPECT_FALSE(Walk(climbing));
  EXPECT_TRUE(log_.Contains("FC[T]: ArchiveFolder: walk dir failed for folder \"" +
                            fixture_.Root() + "/" + climbing + "\" failed"));
  EXPECT_TRUE(Exists(outside / "secret/keep.txt"));
}

// A file that cannot be deleted stops the walk with the flag clear: the
// folder and what the walk had not reached yet stay for a later attempt.
TEST_F(SyncFilesControllerArchiveTest, StopsAtAFileThatCannotBeDeleted) {
  fixture_.Set(TransferSettings::kUseSynctrashFolder, "false");
  ASSERT_EQ(mkdir(fixture_.Path("gone/empty/deeper").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("gone/empty/deeper/stuck.txt"), "s"));
  {
    const Undeletable stuck(fixture_.Path("gone/empty/deeper/stuck.txt"));
    EXPECT_FALSE(Walk("gone"));
    EXPECT_TRUE(log_.Contains("FC[T]: ArchiveFolder: unable to delete file \"" +
                              fixture_.Path("gone/empty/deeper/stuck.txt") +
                              "\", type = 1, sph_part = 0, error = "));
  }
  EXPECT_TRUE(Exists(fixture_.Path("gone/empty/deeper/stuck.txt")));
  EXPECT_TRUE(Exists(fixture_.Path("gone/empty")));
}

// A root that is the single separator gives the separator and the relative
// path, never a doubled one.
TEST_F(SyncFilesControllerArchiveTest, ARootOfASlashIsNotDoubled) {
  SyncFilesController controller;
  controller.GetShare().logTag = ByteVector("R", 1);
  controller.SetRootPath("/");
  bool ok = true;
  Walk(controller, "qm-no-such-folder/inner", ok);
  EXPECT_FALSE(ok);
  EXPECT_TRUE(log_.Contains(
      "FC[R]: ArchiveFolder: walk dir failed for folder \"/qm-no-such-folder/inner\" failed"));
}

// The strategy moves single files into the archive, except for a member
// that follows its cluster's leader, which is answered false at once.
TEST_F(SyncFilesControllerArchiveTest, AFollowingClusterMemberArchivesNoFile) {
  fixture_.OnCore([](SyncFilesController& c) {
    auto strategy = std::make_shared<ArchiveRecordingStrategy>(c);
    ArchiveRecordingStrategy& recorded = *strategy;
    c.strategy = strategy;
    const SyncFileInfo none;
    c.GetShare().clusterRole = 5;
    EXPECT_FALSE(c.ArchiveFile(none, "a.txt", SyncTrashFolderKey(), 1, true));
    EXPECT_TRUE(recorded.asked.empty());
    c.GetShare().clusterRole = 4;
    EXPECT_TRUE(c.ArchiveFile(none, "a.txt", SyncTrashFolderKey(), 1, true));
    EXPECT_EQ(recorded.asked, std::vector<std::string>{"a.txt:1"});
    c.GetShare().clusterRole = 0;
  });
}

// A single file handed over by a download's completion goes into the
// archive while archiving is on, and is deleted once it is off.
TEST_F(SyncFilesControllerArchiveTest, MovesASingleFileToTheArchiveOrDeletesIt) {
  EXPECT_FALSE(fixture_.Controller().MoveToArchive(fixture_.Path("gone/a.txt"), 1).IsError());
  EXPECT_EQ(ReadFileText(InArchive("gone/a.txt")), "a");
  fixture_.Set(TransferSettings::kUseSynctrashFolder, "false");
  EXPECT_FALSE(fixture_.Controller().MoveToArchive(fixture_.Path("gone/b.txt"), 1).IsError());
  EXPECT_FALSE(Exists(fixture_.Path("gone/b.txt")));
  EXPECT_FALSE(Exists(InArchive("gone/b.txt")));
  EXPECT_EQ(ListNames(Prefs()), std::vector<std::string>{"Archive"}) << "no temporary name left";
  // A share without a preferences folder has no place for the temporary
  // name: the delete is refused and the file stays, instead of a rename to
  // "/" (which fails across file systems and elsewhere leaves it there).
  ASSERT_TRUE(WriteFileText(fixture_.Path("gone/c.txt"), "c"));
  fixture_.OnCore([](SyncFilesController& c) { c.GetShare().serviceFolderPath.clear(); });
  const ErrorInfo refused = fixture_.Controller().MoveToArchive(fixture_.Path("gone/c.txt"), 1);
  EXPECT_TRUE(refused.IsError());
  EXPECT_NE(refused.system_error, EXDEV) << "nothing was moved towards the root";
  EXPECT_EQ(ReadFileText(fixture_.Path("gone/c.txt")), "c");
}

}  // namespace
