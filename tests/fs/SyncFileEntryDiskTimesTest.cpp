/*
 * Checks how an entry writes a modification time to a real file, reads it back and reports
 * failures. The stat tool gives the independent view of the disk, while a replaced system call
 * produces refusals with a chosen errno. Failures come back as a kind plus an id that leads to the
 * record in the share's error storage; success is kind 0 with id -1.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/SettingsRecords.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/ErrorStorage.h"
#include "fs/util/Handle.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/linux/FileTimes.h"

namespace {

// The trailing newline that stat prints is removed so that the result compares directly with a
// number or text.
std::string Stat(const std::string& format, const std::string& path) {
  const ToolResult result = RunTool({"stat", "-c", format, path});
  EXPECT_EQ(result.exitCode, 0);
  std::string text = result.output;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// The errno that the next refused call reports; set it before ApplyFileTimes runs.
int gRefusal = 0;

int RefuseSetTimes(int, const char*, const timespec*, int) {
  errno = gRefusal;
  return -1;
}

// A file in a fresh folder, an entry for it and the share's error storage.
class DiskTimesTest : public ::testing::Test {
 protected:
  // The size 7 matches the seven bytes of "content". The setting is saved here because it belongs
  // to the whole process.
  DiskTimesTest() {
    path_ = folder_.Write("file.txt", "content");
    share_.errors = std::make_shared<ErrorStorage>(nullptr);
    entry_.SetType(SyncFileEntry::kTypeFile);
    entry_.SetSize(7);
    savedIgnore_ = CoreSettings().ignore_mtime_assign_errors.load();
  }
  // Both the replaced call and the setting outlive the fixture, so leaving them in place would
  // change the outcome of later tests.
  ~DiskTimesTest() override {
    FileTimes::SetSetTimesCallForTesting(nullptr);
    CoreSettings().ignore_mtime_assign_errors.store(savedIgnore_);
  }

  TempFolder folder_;
  std::string path_;
  ShareContext share_;
  SyncFileEntry entry_;
  decltype(CoreSettings().ignore_mtime_assign_errors.load()) savedIgnore_;
};

TEST_F(DiskTimesTest, ApplyFileTimesSetsTheModificationTimeInWholeSeconds) {
  // Starts from a real value, so that the -1 checked below must come from ApplyFileTimes.
  entry_.SetRemoteMTime(5);
  std::shared_ptr<SyncHandle> handle;
  const FileEntryFSError result = entry_.ApplyFileTimes(handle, path_, 1600000000, -1, share_);
  EXPECT_EQ(result, (FileEntryFSError{0, -1}));
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->GetPath(), path_);
  EXPECT_EQ(handle->GetType(), SyncHandle::kTypeFile);
  EXPECT_EQ(Stat("%.9Y", path_), "1600000000.000000000");
  EXPECT_EQ(entry_.GetRemoteMTime(), -1);  // present part now "no time"
  EXPECT_EQ(entry_.GetRemoteCTime(), -1);
}

TEST_F(DiskTimesTest, ReadTimesFromDiskTakesTheModificationTime) {
  ASSERT_TRUE(FileTimes::SetTimes(path_.c_str(), 1500000000, true));
  EXPECT_EQ(entry_.ReadTimesFromDisk(share_, path_), (FileEntryFSError{0, -1}));
  EXPECT_EQ(std::to_string(entry_.GetRemoteMTime()), Stat("%Y", path_));
  // Local file information reports no creation time, whatever the file
  // system records as the birth time.
  EXPECT_EQ(entry_.GetRemoteCTime(), -1);
  // A path that is not there: kind 2 with its error stored.
  const FileEntryFSError missing = entry_.ReadTimesFromDisk(share_, folder_ / "missing");
  EXPECT_EQ(missing.kind, 2u);
  EXPECT_EQ(share_.errors->GetError(missing.id)->system_error, ENOENT);
}

TEST_F(DiskTimesTest, RefusedTimeChangeBecomesAnErrorRecord) {
  FileTimes::SetSetTimesCallForTesting(RefuseSetTimes);
  CoreSettings().ignore_mtime_assign_errors.store(false);
  struct Case {
    int error;
    uint32_t kind;
  };
  // The errno chooses the kind: access denied gives 2, the locked error 1 and EPERM 5.
  const Case cases[] = {{EACCES, 2}, {SyncFileEntry::kLockedSystemError, 1}, {EPERM, 5}};
  for (const Case& c : cases) {
    gRefusal = c.error;
    std::shared_ptr<SyncHandle> handle;
    const FileEntryFSError result = entry_.ApplyFileTimes(handle, path_, 1600000000, -1, share_);
    EXPECT_EQ(result.kind, c.kind) << c.error;
    ASSERT_GE(result.id, 0);
    EXPECT_EQ(share_.errors->GetError(result.id)->system_error, c.error);
  }
}

TEST_F(DiskTimesTest, RefusedTimeChangeToleratedKeepsTheTimesOnDisk) {
  FileTimes::SetSetTimesCallForTesting(RefuseSetTimes);
  CoreSettings().ignore_mtime_assign_errors.store(true);
  gRefusal = EACCES;
  std::shared_ptr<SyncHandle> handle;
  const FileEntryFSError result = entry_.ApplyFileTimes(handle, path_, 1600000000, -1, share_);
  EXPECT_EQ(result, (FileEntryFSError{0, -1}));
  // Although the call was refused, the result is success and the entry takes the time the file
  // still has. After a time change that worked, the entry holds -1 instead.
  EXPECT_EQ(std::to_string(entry_.GetRemoteMTime()), Stat("%Y", path_));
}

}  // namespace
