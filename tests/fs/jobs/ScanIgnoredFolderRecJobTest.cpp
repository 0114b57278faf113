#include "fs/jobs/ScanIgnoredFolderRecJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>

#include "core/TransferSettings.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFilesController.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

class ScanIgnoredFolderRecJobTest : public testing::Test {
 protected:
  // Ignores the given names at any depth (lines of the internal list).
  void Ignore(const std::string& lines) {
    fixture_.OnCore([&](SyncFilesController& c) { c.ignoreList.SetInternals(lines); });
  }
  void MakeFolder(const std::string& relative) {
    ASSERT_EQ(mkdir(fixture_.Path(relative).c_str(), 0755), 0) << relative;
  }
  // What a shell pipeline over the folder prints, as a number.
  int64_t Count(const std::string& command) {
    const ToolResult result = RunTool({"sh", "-c", command}, fixture_.Root());
    EXPECT_EQ(result.exitCode, 0) << command;
    return std::stoll(result.output);
  }

  ScanFolderFixture fixture_;
};

// A large ignored folder: its files, folders and bytes, as find and stat
// count them, reach the scan's record, beside the ignored folder itself that
// the scan counted while listing the root. 20,000 children make the walk
// yield on its counter and resume where it stopped.
TEST_F(ScanIgnoredFolderRecJobTest, CountsALargeIgnoredTreeAsFindAndStatDo) {
  Ignore("big");
  MakeFolder("big");
  for (int folder = 0; folder < 1000; ++folder) {
    const std::string sub = "big/d" + std::to_string(folder % 10) + "/s" + std::to_string(folder);
    if (folder < 10) MakeFolder("big/d" + std::to_string(folder));
    MakeFolder(sub);
    for (int file = 0; file < 20; ++file) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(sub + "/f" + std::to_string(file)),
                                std::string(static_cast<size_t>((folder * 20 + file) % 97), 'x')));
    }
  }
  ASSERT_TRUE(WriteFileText(fixture_.Path("kept"), "abc"));
  fixture_.RunScan();

  const ScanHistoryRecord record = fixture_.History()[0];
  const int64_t files = Count("find big -mindepth 1 -type f | wc -l");
  const int64_t folders = Count("find big -mindepth 1 -type d | wc -l");
  const int64_t bytes =
      Count("find big -type f -exec stat -c %s {} + | awk '{s+=$1} END {print s+0}'");
  EXPECT_EQ(files, 20000);
  EXPECT_EQ(folders, 1010);
  EXPECT_EQ(record.ignoredFiles, files);
  EXPECT_EQ(record.ignoredFolders, folders + 1);
  EXPECT_EQ(record.ignoredSize, bytes);
  EXPECT_EQ(record.files, 1);
  EXPECT_EQ(record.size, 3);
}

// Links inside an ignored folder that lead back up: without follow_symlinks
// they count as files of their own size and are never entered; with it each
// is a folder, counted but not walked a second time, so the walk ends.
TEST_F(ScanIgnoredFolderRecJobTest, ALinkLoopIsCountedOnceAndEnds) {
  Ignore("loopy");
  MakeFolder("loopy");
  MakeFolder("loopy/a");
  ASSERT_TRUE(WriteFileText(fixture_.Path("loopy/a/f"), "123"));
  ASSERT_EQ(symlink("..", fixture_.Path("loopy/a/up").c_str()), 0);
  ASSERT_EQ(symlink(".", fixture_.Path("loopy/a/self").c_str()), 0);
  ASSERT_EQ(symlink(fixture_.Root().c_str(), fixture_.Path("loopy/a/top").c_str()), 0);
  const struct {
    const char* follow;
    int64_t files;
    int64_t folders;
    int64_t bytes;
  } cases[] = {
      // f, up, self and top as files: 3 + 2 + 1 + the root path's length.
      {"0", 4, 1, 6 + static_cast<int64_t>(fixture_.Root().size())},
      // a, up and self as folders; top leaves the ignored tree: the root's
      // kept file and the folder loopy again, whose walk stops there.
      {"1", 2, 5, 6},
  };
  ASSERT_TRUE(WriteFileText(fixture_.Path("kept"), "xyz"));
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string("follow_symlinks ") + test.follow);
    fixture_.Set(TransferSettings::kFollowSymlinks, test.follow);
    fixture_.RunScan();
    const ScanHistoryRecord record = fixture_.History()[0];
    EXPECT_EQ(record.ignoredFiles, test.files);
    EXPECT_EQ(record.ignoredFolders, 1 + test.folders);
    EXPECT_EQ(record.ignoredSize, test.bytes);
  }
}

// The preferences folder at the root is the agent's, not content: counted as
// an ignored folder by the listing, never walked; another ignored folder is.
TEST_F(ScanIgnoredFolderRecJobTest, ThePreferencesFolderIsNeverWalked) {
  Ignore(".sync\nother");
  fixture_.OnCore(
      [&](SyncFilesController& c) { c.GetShare().serviceFolderPath = fixture_.Path(".sync"); });
  MakeFolder(".sync");
  MakeFolder(".sync/Archive");
  ASSERT_TRUE(WriteFileText(fixture_.Path(".sync/Archive/old"), "0123456789"));
  ASSERT_TRUE(WriteFileText(fixture_.Path(".sync/ID"), "abc"));
  MakeFolder("other");
  ASSERT_TRUE(WriteFileText(fixture_.Path("other/x"), "12345"));
  fixture_.RunScan();
  const ScanHistoryRecord record = fixture_.History()[0];
  EXPECT_EQ(record.ignoredFolders, 2);
  EXPECT_EQ(record.ignoredFiles, 1);
  EXPECT_EQ(record.ignoredSize, 5);
}

// A scan that does not count ignored content, and one aborted before the
// job starts, leave the ignored totals at the listing's own count.
TEST_F(ScanIgnoredFolderRecJobTest, NothingIsWalkedForAnAbortedOrNonCountingScan) {
  Ignore("skip");
  MakeFolder("skip");
  ASSERT_TRUE(WriteFileText(fixture_.Path("skip/x"), "12345"));
  fixture_.Set(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent, "0");
  fixture_.RunScan();
  EXPECT_EQ(fixture_.History()[0].ignoredFolders, 1);
  EXPECT_EQ(fixture_.History()[0].ignoredFiles, 0);

  auto state = std::make_shared<SharedScanState>();
  state->record.SetStatus(ScanHistoryRecord::kAborted);
  ScanContext context;
  context.countIgnored = true;
  context.scanState = state;
  fixture_.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(std::make_unique<ScanIgnoredFolderRecJob>(c, fixture_.Path("skip"), context));
  });
  context.scanState.reset();
  ASSERT_TRUE(WaitFor([&] { return state.use_count() == 1; }));
  EXPECT_EQ(state->record.ignoredFiles, 0);
  EXPECT_EQ(state->record.ignoredSize, 0);
}

}  // namespace
