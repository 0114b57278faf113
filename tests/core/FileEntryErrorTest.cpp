// Per-file download errors: their kinds, messages, the files they list and
// how those files are merged, limited and pruned.
#include "core/FileEntryError.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/LogCapture.h"

namespace {

using Entry = SyncFileEntry;

ErrorInfo Errno(int error) {
  return ErrorInfo::FromSystemError(error);
}

class FileEntryErrorTest : public ::testing::Test {
 protected:
  FileEntryErrorTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    tree_.GetRoot().SetName("/p");
  }

  // A created, selected file of 10 pieces of which have are present.
  Entry* File(const std::string& name, uint32_t have = 4) {
    Entry* entry = Entry::ConstructNamedInTree(&tree_.GetRoot(), name.data(), name.size(), *pool_);
    entry->SetType(Entry::kTypeFile);
    entry->SetState(Entry::kStateCreated);
    entry->SetSize(1000);
    entry->SetTotalPieces(10);
    entry->SetFlag(0, Entry::kSelectedForDownload, true);
    entry->SetHavePieces(have);
    entry->SetOTime(++otime_);
    return entry;
  }

  ScopedCoreLock lock_;
  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  uint64_t otime_ = 100;
};

TEST(FileEntryErrorKinds, NamesAndCodes) {
  EXPECT_STREQ(FileEntryErrorKindName(16), "ERROR_INACTIVE_TIMEOUT");
  EXPECT_STREQ(FileEntryErrorKindName(9), "ERROR_WRITE_TO_DISK");
  for (int32_t kind : {10, 13, 17, -1}) EXPECT_STREQ(FileEntryErrorKindName(kind), "unknown");
  EXPECT_EQ(FileEntryErrorKindFromName("ERROR_BAD_PIECE_HASH"), 8);
  // Console input: a name of no kind reads as the plain download failure.
  EXPECT_EQ(FileEntryErrorKindFromName("unknown"), 0);
  EXPECT_EQ(FileEntryErrorKindFromName(""), 0);

  EXPECT_EQ(FileEntryError(9, ErrorInfo()).GetErrorCode(), 1000000036923u);
  EXPECT_EQ(FileEntryError(6, ErrorInfo()).GetErrorCode(), 1000000036920u);
  EXPECT_EQ(FileEntryError(3, ErrorInfo()).GetErrorCode(), 1000000036895u);
  EXPECT_EQ(TimeoutTorrentError().GetErrorCode(), 1000000036924u);
}

TEST(FileEntryErrorKinds, MessageTexts) {
  struct Case {
    int32_t kind;
    uint64_t files;
    const char* suffix;
    const char* expected;
  };
  const Case cases[] = {
      {6, 1, "", "Cannot finish /p/a download: problem moving it to its location"},
      {16, 5, "", "Transfers for file /p/a and 4 more are aborted by timeout"},
      {9, 3, ", x", "Cannot write /p/a and 2 more, x"},
      {11, 0, "", "The uploading Agent encountered problem on this file /p/a"},
      {13, 2, "", "Cannot download /p/a and 1 more"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFileErrorText(c.kind, "/p/a", c.files, c.suffix), c.expected) << c.kind;
  }
  EXPECT_EQ(FormatFileErrorText(9, "", 3, ", x"), "");
  const std::string eio = Errno(EIO).Format(false);
  ASSERT_FALSE(eio.empty());
  EXPECT_EQ(FormatFileErrorMessage(9, "/p/a", 1, Errno(EIO)), "Cannot write /p/a, error=" + eio);
  EXPECT_EQ(FormatFileErrorMessage(9, "/p/a", 1, ErrorInfo()), "Cannot write /p/a");
}

TEST_F(FileEntryErrorTest, OneMessageNamesTheMainFileAndEachDistinctError) {
  auto error = std::make_shared<FileEntryError>(9, Errno(ENOSPC));
  Entry* a = File("a");
  error->AddEntry(a, Errno(ENOSPC));
  const std::string nospc = Errno(ENOSPC).Format(false);
  EXPECT_EQ(error->GetMessage(), "Cannot write /p/a, error=" + nospc);

  // More files, one with another error and the rest sharing the first in
  // another wording: the main file's wording is the one shown, wherever the
  // others are kept (by their addresses).
  ErrorInfo worded = Errno(ENOSPC);
  worded.message = "disk full";
  EXPECT_TRUE(error->AddFile(FileEntryWeakPtr(File("b")), Errno(EIO)));
  constexpr int kWorded = 32;
  for (int i = 0; i < kWorded; ++i) {
    EXPECT_TRUE(error->AddFile(FileEntryWeakPtr(File("c" + std::to_string(i))), worded));
  }
  EXPECT_EQ(error->GetCount(), 2u + kWorded);
  const std::string eio = Errno(EIO).Format(false);
  // Ordered by system error: EIO (5) before ENOSPC (28).
  EXPECT_EQ(error->GetMessage(), "Cannot write /p/a and " + std::to_string(1 + kWorded) +
                                     " more, errors=" + eio + "\n" + nospc);
  EXPECT_EQ(&error->GetErrorInfo(*a), &error->GetError());
  EXPECT_FALSE(error->IsSilent());
  EXPECT_TRUE(FileEntryError(4, ErrorInfo(SE_SHUTTING_DOWN)).IsSilent());
}

TEST_F(FileEntryErrorTest, LimitsMergesAndKinds) {
  FileEntryError error(2, Errno(EIO));
  error.AddEntry(File("main"), Errno(EIO));
  for (int i = 1; i < 100; ++i)
    ASSERT_TRUE(error.AddFile(FileEntryWeakPtr(File("f" + std::to_string(i))), Errno(EIO)));
  EXPECT_EQ(error.GetCount(), 100u);
  const FileEntryWeakPtr listed = error.GetFiles().begin()->first;
  EXPECT_FALSE(error.AddFile(FileEntryWeakPtr(File("new")), Errno(EIO)));
  EXPECT_TRUE(error.AddFile(listed, Errno(EACCES)));
  error.SetLimit(0);
  EXPECT_TRUE(error.AddFile(FileEntryWeakPtr(File("unbounded")), Errno(EIO)));

  SourceFileEntryError source;
  for (int i = 0; i < 150; ++i)
    ASSERT_TRUE(source.AddFile(FileEntryWeakPtr(File("s" + std::to_string(i)))));
  EXPECT_FALSE(source.IsOverLimit(9999));
  EXPECT_TRUE(source.IsOverLimit(10000));
  EXPECT_EQ(source.GetFiles().begin()->second.error.system_error, 13);

  // Another kind is never merged; the same kind takes the other's files.
  FileEntryError other(9, Errno(EIO));
  other.AddEntry(File("x"), Errno(EIO));
  const uint64_t before = error.GetCount();
  EXPECT_FALSE(error.Merge(&other));
  EXPECT_EQ(error.GetCount(), before);
  FileEntryError same(2, Errno(EIO));
  same.AddEntry(File("y"), Errno(EIO));
  EXPECT_TRUE(error.Merge(&same));
  EXPECT_EQ(error.GetCount(), before + 1);
  EXPECT_TRUE(error.Includes(&same));
  EXPECT_FALSE(same.Includes(&error));
}

// Files that moved on leave the object; the main file is handed to the
// first file left, and a file whose entry is gone is skipped, never read.
TEST_F(FileEntryErrorTest, RefreshAndRemovePruneAndChooseAResolvableMainFile) {
  FileEntryError error(9, Errno(EIO));
  Entry* a = File("a");
  Entry* b = File("b");
  Entry* c = File("c");
  error.AddEntry(a, Errno(EIO));
  error.AddFile(FileEntryWeakPtr(b), Errno(EIO));
  error.AddFile(FileEntryWeakPtr(c), Errno(EIO));
  EXPECT_TRUE(error.Refresh());
  EXPECT_EQ(error.GetCount(), 3u);

  a->SetHavePieces(6);  // progress past the recorded 4
  EXPECT_TRUE(error.Refresh());
  EXPECT_EQ(error.GetCount(), 2u);
  Entry* main = error.GetEntry();
  EXPECT_EQ(main, error.GetFiles().begin()->first.Get());
  EXPECT_EQ(error.GetPath(), main->GetFullPath());

  // The other file's entry changes without the object being told; removing
  // the main file then leaves no file that could become the main one.
  Entry* other = std::next(error.GetFiles().begin())->first.Get();
  other->SetOTime(9999);
  error.RemoveFile(FileEntryWeakPtr(main));
  EXPECT_EQ(error.GetEntry(), nullptr);
  EXPECT_TRUE(error.GetPath().empty());
  EXPECT_EQ(error.GetMessage(), "");
  EXPECT_FALSE(error.Refresh());
  EXPECT_EQ(error.GetCount(), 0u);
}

TEST_F(FileEntryErrorTest, TimeoutsListFilesUntilTheirTorrentsMoveAgain) {
  TimeoutTorrentError timeouts;
  Entry* a = File("a");
  timeouts.AddEntry(a, Errno(EIO));
  for (const char* name : {"b", "c", "d", "e"})
    EXPECT_TRUE(timeouts.AddFile(FileEntryWeakPtr(File(name))));
  EXPECT_EQ(timeouts.GetMessage(), "Transfers for file /p/a and 4 more are aborted by timeout");
  EXPECT_FALSE(timeouts.GetError().IsError());
  // No torrent transfers them (none exists yet), and none is on disk.
  EXPECT_TRUE(timeouts.Refresh());
  EXPECT_EQ(timeouts.GetCount(), 5u);

  TimeoutTorrentError other;
  other.AddEntry(File("f"), ErrorInfo());
  EXPECT_FALSE(timeouts.IsSame(&other));
  EXPECT_TRUE(timeouts.Merge(&other));
  EXPECT_TRUE(timeouts.Includes(&other));
  EXPECT_EQ(timeouts.GetCount(), 6u);
}

TEST_F(FileEntryErrorTest, ATimeoutKindInThePlainClassIsReported) {
  LogCapture log(0xFFFFFFFFu);
  FileEntryError misused(16, ErrorInfo());
  EXPECT_TRUE(log.Contains("assert failed"));
  misused.AddEntry(File("a"), Errno(EIO));
  EXPECT_EQ(misused.GetCount(), 1u);
}

}  // namespace
