#include "orx/DeleteFilesWorkerJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/StepDrive.h"
#include "support/TempFolder.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kCleanupDrive = 5;

// Queues a clean-up of folder as the test's holder does.
struct Cleanup {
  explicit Cleanup(const std::string& folder, uint64_t expected = 0) {
    state->Start(folder, expected);
    auto job = std::make_unique<DeleteFilesWorkerJob>(state, drive, kCleanupDrive);
    job->SetCompletionQueueId(1);
    std::unique_ptr<Worker::Job> queued(std::move(job));
    drive->AddJob(kCleanupDrive, queued, true);
  }

  std::shared_ptr<DeleteFilesState> state = std::make_shared<DeleteFilesState>();
  std::shared_ptr<StepDrive> drive = std::make_shared<StepDrive>(kCleanupDrive);
};

}  // namespace

TEST(DeleteFilesWorkerJobTest, EmptyFolderAndNestedTree) {
  TempFolder temp;
  const std::string empty = temp / "empty";
  ASSERT_TRUE(fs::create_directory(empty));
  Cleanup first(empty);
  EXPECT_EQ(first.drive->RunAll(), 1u);
  EXPECT_EQ(first.state->status.load(), DeleteFilesState::kFinished);
  EXPECT_TRUE(first.state->done.load());
  EXPECT_EQ(first.state->deletedCount.load(), 0u);
  EXPECT_FALSE(PathExists(empty));

  const std::string tree = temp / "tree";
  temp.Write("tree/a.tmp", "a");
  temp.Write("tree/sub/b.tmp", "b");
  temp.Write("tree/sub/deeper/c.tmp", "c");
  Cleanup second(tree, 3);
  second.drive->RunAll();
  EXPECT_EQ(second.state->status.load(), DeleteFilesState::kFinished);
  EXPECT_EQ(second.state->deletedCount.load(), 3u);
  EXPECT_EQ(second.state->errorCount.load(), 0u);
  EXPECT_EQ(second.state->GetMessage(), "");
  EXPECT_FALSE(PathExists(tree));
}

TEST(DeleteFilesWorkerJobTest, YieldsAfterEvery8192DeletedFiles) {
  TempFolder temp;
  const std::string folder = temp / "many";
  ASSERT_TRUE(fs::create_directory(folder));
  for (int i = 0; i < 8200; ++i) {
    const std::string path = folder + "/f" + std::to_string(i);
    FILE* file = fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    fclose(file);
  }
  Cleanup cleanup(folder, 8200);
  EXPECT_EQ(cleanup.drive->RunRound(), 1u);
  EXPECT_EQ(cleanup.state->deletedCount.load(), 8192u);
  EXPECT_EQ(cleanup.state->status.load(), DeleteFilesState::kRunning);
  EXPECT_FALSE(cleanup.state->done.load());
  EXPECT_EQ(cleanup.drive->RunRound(), 1u) << "requeued once";
  EXPECT_EQ(cleanup.state->deletedCount.load(), 8200u);
  EXPECT_EQ(cleanup.state->status.load(), DeleteFilesState::kFinished);
  EXPECT_EQ(cleanup.drive->RunRound(), 0u);
  EXPECT_FALSE(PathExists(folder));
}

TEST(DeleteFilesWorkerJobTest, LinksAreRemovedAsLinksTheirTargetsStay) {
  TempFolder temp;
  const std::string outsideFile = temp.Write("outside/keep.txt", "keep");
  const std::string outsideFolder = temp / "outside";
  const std::string folder = temp / "test";
  temp.Write("test/a.tmp", "a");
  ASSERT_EQ(symlink(outsideFile.c_str(), (folder + "/file-link").c_str()), 0);
  ASSERT_EQ(symlink(outsideFolder.c_str(), (folder + "/folder-link").c_str()), 0);
  Cleanup cleanup(folder);
  cleanup.drive->RunAll();
  EXPECT_EQ(cleanup.state->status.load(), DeleteFilesState::kFinished)
      << cleanup.state->GetMessage();
  EXPECT_FALSE(PathExists(folder));
  EXPECT_EQ(ReadFileText(outsideFile), "keep");

  // A link in place of the test folder itself.
  const std::string link = temp / "linked-test";
  ASSERT_EQ(symlink(outsideFolder.c_str(), link.c_str()), 0);
  Cleanup linked(link);
  linked.drive->RunAll();
  EXPECT_EQ(linked.state->status.load(), DeleteFilesState::kFinished);
  EXPECT_FALSE(PathExists(link));
  EXPECT_EQ(ReadFileText(outsideFile), "keep");
}

namespace {

// The file cannot be unlinked from a folder without write permission, which
// binds only a user other than the superuser.
void ExpectUndeletableFileStopsTheWalk() {
  ASSERT_NE(geteuid(), 0u);
  TempFolder temp;
  const std::string folder = temp / "test";
  temp.Write("test/one/two/stuck.tmp", "x");
  const std::string locked = folder + "/one/two";
  ASSERT_EQ(chmod(locked.c_str(), 0500), 0);
  Cleanup cleanup(folder);
  cleanup.drive->RunAll();
  chmod(locked.c_str(), 0700);
  EXPECT_EQ(cleanup.state->status.load(), DeleteFilesState::kFailed);
  EXPECT_TRUE(cleanup.state->done.load());
  EXPECT_EQ(cleanup.state->errorCount.load(), 3u);
  EXPECT_EQ(cleanup.state->GetMessage(),
            "DeleteFiles: unable to delete file \"" + locked + "/stuck.tmp\"");
  EXPECT_TRUE(PathExists(locked + "/stuck.tmp"));
}

}  // namespace

// As the superuser the case runs as nobody, in a child started through
// setpriv: the disabled test below is what it runs.
TEST(DeleteFilesWorkerJobTest, UndeletableFileTwoLevelsDownStopsTheWalk) {
  if (geteuid() != 0) {
    ExpectUndeletableFileStopsTheWalk();
    return;
  }
  const ToolResult result = RunThisProgramAsNobody("DeleteFilesWorkerJobAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(DeleteFilesWorkerJobAsAnotherUser, DISABLED_UndeletableFileTwoLevelsDownStopsTheWalk) {
  ExpectUndeletableFileStopsTheWalk();
}
