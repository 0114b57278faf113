/*
 * Runs the bridge against real files with a fake clock to show when a size or time comes from the
 * process-wide expose cache and when from the disk. The first information taken of a "*.fat" file
 * puts its values in the cache; until 300 seconds have passed, later informations and read-only
 * handles repeat them. Handles open for writing and files outside the pattern report what the disk
 * holds. A test of the cached values therefore has to take its first information before it changes
 * the file.
 */
#include "fs/fat-bridge/FATFSBridgeImpl.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>
#include <string>

#include "core/TransferSettings.h"
#include "fs/fat-bridge/FATAsyncFileHandle.h"
#include "fs/fat-bridge/FATExposeCache.h"
#include "fs/fat-bridge/FATFileHandle.h"
#include "fs/fat-bridge/FATFileInfoImpl.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/TempFolder.h"

namespace {

// The process's cache exposes "*.fat" files; it is made from the global
// settings on first use, so every test of this file sets them first.
class FATFSBridgeImplTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(
        TransferSettings::Global().SetValueFromText(TransferSettings::kFsFatPatterns, "*.fat"));
    // Creates the cache here, while the pattern is known to be set; a pattern set later would not
    // reach it.
    FATExposeCache::Instance();
  }

  // The file's modification time set to mtime, its content to bytes.
  std::string Write(const std::string& name, const std::string& bytes, int64_t mtime) {
    const std::string path = temp_.Write(name, bytes);
    // Writing stamps the file with the real time, so the times are set afterwards; the second
    // element is the modification time.
    const struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    EXPECT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    return path;
  }

  // Clock and folder are new for each test, but the cache lives on; the ".fat" names differ from
  // test to test.
  FakeMonotonicSeconds clock_;
  TempFolder temp_;
  const FATFSBridgeImpl bridge_{};
};

TEST_F(FATFSBridgeImplTest, MatchingFilesReportTheirExposedValuesUntilTheIntervalEnds) {
  const std::string path = Write("file.fat", "0123456789", 1700000000);
  const SyncFileInfo first = bridge_.CreateFileInfo(path, 0);
  EXPECT_EQ(first.GetSize(), 10);
  EXPECT_EQ(first.GetMTime(), 1700000000);

  clock_.Advance(100);
  Write("file.fat", "0123456789abcdef", 1700000100);
  clock_.Advance(50);
  const SyncFileInfo later = bridge_.CreateFileInfo(path, 0);
  EXPECT_EQ(later.GetSize(), 10) << "second 150: the values of second 0";
  EXPECT_EQ(later.GetMTime(), 1700000000);
  // Information made from a parent and a name is answered with the same exposed values as one made
  // from the full path.
  EXPECT_EQ(bridge_.CreateChildFileInfo("file.fat", bridge_.CreateFileInfo(temp_.Path())).GetSize(),
            10);
  SyncFileInfo refreshed = later;
  EXPECT_TRUE(refreshed.Refresh(0));
  EXPECT_EQ(refreshed.GetSize(), 10) << "a refresh keeps the exposed values";

  // 100 + 50 + 150 = 300: the interval counts as over at exactly 300 seconds, not one second
  // later.
  clock_.Advance(150);
  const SyncFileInfo current = bridge_.CreateFileInfo(path, 0);
  EXPECT_EQ(current.GetSize(), 16) << "second 300: the current values";
  EXPECT_EQ(current.GetMTime(), 1700000100);
}

TEST_F(FATFSBridgeImplTest, AHandleOpenForWritingReportsTheLiveSize) {
  const std::string path = Write("handle.fat", "abcd", 1700000000);
  EXPECT_EQ(bridge_.CreateFileInfo(path, 0).GetSize(), 4);
  Write("handle.fat", "abcdefgh", 1700000050);

  const std::shared_ptr<SyncHandle> reader = bridge_.CreateHandle(path, 1);
  const SyncHandle& readerRef = *reader;
  ASSERT_EQ(typeid(readerRef), typeid(FATFileHandle));
  ASSERT_TRUE(reader->Open(0));
  IOResult result;
  // Preset to a stray value, so the check for 0 proves that a successful GetSize resets the error.
  result.error.system_error = 99;
  EXPECT_EQ(reader->GetSize(&result), 4u) << "read-only: the exposed size";
  EXPECT_EQ(result.error.system_error, 0);
  EXPECT_EQ(reader->GetMTime(nullptr), 1700000000);
  EXPECT_EQ(bridge_.CreateFileInfoFromHandle(reader).GetSize(), 4);

  const std::shared_ptr<SyncHandle> writer = bridge_.CreateHandle(path, 4);
  ASSERT_TRUE(writer->Open(5));
  // The reader is still open on the same file and the clock has not moved, so the way a handle was
  // opened decides which size it reports.
  EXPECT_EQ(writer->GetSize(nullptr), 8u) << "open for writing: the live size";
  EXPECT_EQ(writer->GetMTime(nullptr), 1700000050);

  // The asynchronous handles answer alike.
  const std::shared_ptr<SyncHandle> asyncReader = bridge_.CreateAsyncFileHandle(path, nullptr);
  const SyncHandle& asyncReaderRef = *asyncReader;
  ASSERT_EQ(typeid(asyncReaderRef), typeid(FATAsyncFileHandle));
  ASSERT_TRUE(asyncReader->Open(0));
  EXPECT_EQ(asyncReader->GetSize(nullptr), 4u) << "read-only: the exposed size";
  EXPECT_EQ(asyncReader->GetMTime(nullptr), 1700000000);
  const std::shared_ptr<SyncHandle> asyncWriter = bridge_.CreateAsyncFileHandle(path, nullptr);
  ASSERT_TRUE(asyncWriter->Open(5));
  EXPECT_EQ(asyncWriter->GetSize(nullptr), 8u) << "open for writing: the live size";

  // A closed handle of a missing file reports the information's error.
  const std::shared_ptr<SyncHandle> missing = bridge_.CreateHandle(temp_ / "gone.fat", 1);
  IOResult missingResult;
  // This handle was not opened, so there is no open file to ask; the size is 0 and the error comes
  // from the lookup by path.
  EXPECT_EQ(missing->GetSize(&missingResult), 0u);
  EXPECT_EQ(missingResult.error.system_error, ENOENT);
}

TEST_F(FATFSBridgeImplTest, OtherFilesAndFailuresReportRealValues) {
  const std::string plain = Write("file.txt", "abc", 1700000000);
  EXPECT_EQ(bridge_.CreateFileInfo(plain, 0).GetSize(), 3);
  Write("file.txt", "abcdef", 1700000001);
  EXPECT_EQ(bridge_.CreateFileInfo(plain, 0).GetSize(), 6);

  const SyncFileInfo missing = bridge_.CreateFileInfo(temp_ / "missing.fat", 0);
  EXPECT_EQ(missing.GetError().system_error, ENOENT);
  EXPECT_TRUE(missing.IsNotFound());
  // Made now, the file is exposed at its first information.
  Write("missing.fat", "12", 1700000002);
  // The failed lookup above left no exposed values behind. The clock has not moved since, so a
  // stored size would still be served here.
  EXPECT_EQ(bridge_.CreateFileInfo(temp_ / "missing.fat", 0).GetSize(), 2);

  // Folders, links and streams get the POSIX handles; other types none.
  EXPECT_EQ(bridge_.CreateHandle(temp_.Path(), 2)->GetType(), SyncHandle::kTypeFolder);
  // The number passed picks the kind of handle without a look at the disk: nothing exists at this
  // path.
  EXPECT_EQ(bridge_.CreateHandle(plain + "/s", 5)->GetType(), SyncHandle::kTypeStream);
  EXPECT_EQ(bridge_.CreateHandle(plain, 0), nullptr);
}

TEST_F(FATFSBridgeImplTest, TheInformationHasNoNativeRecordAndTheBridgeNoStableIds) {
  const std::string path = Write("native.fat", "x", 1700000000);
  const FATFileInfoImpl info(path, 0u);
  EXPECT_EQ(info.GetNativeStat(), nullptr);
  EXPECT_EQ(info.GetSize(), 1);
  EXPECT_EQ(bridge_.GetType(), 6);
  EXPECT_FALSE(bridge_.HasStableFileIds());
  EXPECT_EQ(bridge_.CreateFolderNotify(temp_.Path(), nullptr), nullptr);
}

}  // namespace
