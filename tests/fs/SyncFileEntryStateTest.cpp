#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/LogCapture.h"

namespace {

using Entry = SyncFileEntry;

// Builds created entries below a tree root.
class EntryStateTest : public ::testing::Test {
 protected:
  EntryStateTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    share_.pieces = std::make_shared<PiecesStorage>();
  }

  Entry* Add(Entry* parent, const char* name, uint32_t type, uint32_t state = Entry::kStateCreated,
             uint64_t size = 0) {
    Entry* entry = Entry::ConstructNamedInTree(parent != nullptr ? parent : &tree_.GetRoot(), name,
                                               std::strlen(name), *pool_);
    entry->SetType(type);
    entry->SetState(state);
    entry->SetSize(size);
    entry->SetInode(++nextInode_);
    return entry;
  }
  // A folder that exists on disk.
  Entry* Folder(Entry* parent, const char* name) {
    Entry* folder = Add(parent, name, Entry::kTypeFolder);
    folder->SetFlag(1, Entry::kExists, true);
    return folder;
  }

  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  ShareContext share_;
  uint64_t nextInode_ = 0;
};

TEST_F(EntryStateTest, EffectiveStateFollowsTheParents) {
  Entry* deleted = Add(nullptr, "gone", Entry::kTypeFolder, Entry::kStateDeleted);
  Entry* folder = Add(deleted, "folder", Entry::kTypeFolder);
  Entry* file = Add(folder, "file", Entry::kTypeFile);
  EXPECT_EQ(file->GetEffectiveState(true), Entry::kStateDeleted);
  EXPECT_EQ(file->GetEffectiveState(false), Entry::kStateCreated);

  Entry* parentFile = Add(nullptr, "parent", Entry::kTypeFile);
  Entry* childFile = Add(parentFile, "child", Entry::kTypeFile);
  Entry* stream = Add(parentFile, "stream", Entry::kTypeStream);
  EXPECT_EQ(childFile->GetEffectiveState(true), Entry::kStateDeleted);
  EXPECT_EQ(stream->GetEffectiveState(true), Entry::kStateCreated);
  Entry* invalid = Add(nullptr, "invalid", Entry::kTypeFile, Entry::kStateInvalid);
  EXPECT_EQ(invalid->GetEffectiveState(true), Entry::kStateInvalid);
}

TEST_F(EntryStateTest, PresenceOnDisk) {
  struct Case {
    const char* name;
    uint32_t type;
    uint64_t size;
    uint32_t total;
    uint32_t have;
    bool selected;
    bool exists;
    bool ignored;
    bool diskOperation;
    bool expected;
  };
  const Case cases[] = {
      {"complete file", Entry::kTypeFile, 10, 2, 2, true, false, false, false, true},
      {"partial file", Entry::kTypeFile, 10, 2, 1, true, true, false, false, false},
      {"file of no pieces", Entry::kTypeFile, 10, 0, 0, true, true, false, false, false},
      {"unselected complete file", Entry::kTypeFile, 10, 2, 2, false, false, false, false, true},
      {"empty file, marked", Entry::kTypeFile, 0, 0, 0, true, true, false, false, true},
      {"empty file, unmarked", Entry::kTypeFile, 0, 0, 0, true, false, false, false, false},
      {"empty file, unselected", Entry::kTypeEmpty, 0, 0, 0, false, true, false, false, false},
      {"ignored", Entry::kTypeFile, 10, 2, 2, true, false, true, false, false},
      {"disk operation", Entry::kTypeFolder, 0, 0, 0, true, true, false, true, false},
  };
  for (const Case& c : cases) {
    Entry* entry = Add(nullptr, c.name, c.type, Entry::kStateCreated, c.size);
    entry->SetTotalPieces(c.total);
    entry->SetHavePieces(c.have);
    entry->SetFlag(0, Entry::kSelectedForDownload, c.selected);
    entry->SetFlag(1, Entry::kExists, c.exists);
    entry->SetFlag(0, Entry::kIgnored, c.ignored);
    entry->SetFlag(0, Entry::kPendingDiskOperation, c.diskOperation);
    EXPECT_EQ(entry->ExistsOnDisk(true), c.expected) << c.name;
  }
}

TEST_F(EntryStateTest, DownloadFollowsTheParentFolder) {
  Entry* folder = Folder(nullptr, "folder");
  Entry* file = Add(folder, "file", Entry::kTypeFile, Entry::kStateCreated, 100);
  file->SetTotalPieces(1);
  EXPECT_TRUE(file->ShouldDownload(share_));
  EXPECT_TRUE(file->IsAwaitingData(share_));
  folder->SetFlag(0, Entry::kInvalidated, true);
  EXPECT_FALSE(file->ShouldDownload(share_));
  EXPECT_EQ(file->FindUnavailableAncestor(false, false), folder);
  folder->SetFlag(0, Entry::kInvalidated, false);
  folder->SetFlag(1, Entry::kExists, false);
  EXPECT_FALSE(file->ShouldDownload(share_));
  folder->SetFlag(1, Entry::kExists, true);
  EXPECT_TRUE(file->ShouldDownload(share_));
  folder->AddFSError(12, -1);
  EXPECT_EQ(file->FindUnavailableAncestor(true, true), folder);
  EXPECT_EQ(file->FindUnavailableAncestor(true, false), nullptr);
  file->SetHavePieces(1);
  EXPECT_FALSE(file->ShouldDownload(share_));  // complete
}

TEST_F(EntryStateTest, WaitingForTheOwnersFullIndex) {
  Entry* file = Add(nullptr, "file", Entry::kTypeFile, Entry::kStateCreated, 10);
  file->SetFlag(1, Entry::kWaitingFullIndexFromRemote, true);
  EXPECT_TRUE(file->IsWaitingFullIndexFromRemote(share_));
  file->SetTotalPieces(1);
  EXPECT_FALSE(file->ShouldDownload(share_));
  file->SetHash(ByteVector("\x01\x02\x03\x04\x05\x06\x07\x08", 8), 10, 1);
  EXPECT_FALSE(file->IsWaitingFullIndexFromRemote(share_));
}

TEST_F(EntryStateTest, HavePiecesBookkeeping) {
  LogCapture log(0xFFFFFFFF);
  Entry* file = Add(nullptr, "file", Entry::kTypeFile, Entry::kStateCreated, 10000);
  file->SetTotalPieces(8);
  file->SetExtraTime(1234);
  const ByteVector bitfield("\x05\x00\x00\x00", 4);  // pieces 0 and 2
  EXPECT_TRUE(file->UpdateHavePieces(2, &bitfield, share_, false, true));
  EXPECT_EQ(file->GetPieces(share_), bitfield);
  EXPECT_TRUE(file->HasPiece(2, share_));
  EXPECT_FALSE(file->HasPiece(1, share_));
  EXPECT_FALSE(file->HasPiece(400, share_));
  EXPECT_TRUE(tree_.GetRoot().HasChildrenHavePieces());
  // The same count without force: nothing, and nothing logged.
  log.Clear();
  EXPECT_FALSE(file->UpdateHavePieces(2, &bitfield, share_, false, true));
  EXPECT_EQ(log.Count(), 0u);
  // Completing drops the bitfield and the last-seen time.
  file->FinishDownload(share_);
  EXPECT_EQ(file->GetHavePieces(), 8u);
  EXPECT_EQ(file->GetExtraTime(-1), -1);
  EXPECT_TRUE(file->UpdateHavePieces(0, nullptr, share_, false, false));
  EXPECT_EQ(share_.pieces->GetPieces(*file).first, nullptr);
  // An unselected file takes no pieces.
  file->SetFlag(0, Entry::kSelectedForDownload, false);
  EXPECT_FALSE(file->UpdateHavePieces(3, nullptr, share_, false, true));
  EXPECT_TRUE(log.Contains("Won't update pieces to (3)"));
}

TEST_F(EntryStateTest, RemainingBytesCountThePiecesHeld) {
  // 10,000 bytes in 8 pieces: piece size 2048.
  Entry* file = Add(nullptr, "file", Entry::kTypeFile, Entry::kStateCreated, 10000);
  file->SetTotalPieces(8);
  EXPECT_EQ(file->GetRemainingBytesEstimate(share_), 10000u);
  const ByteVector bitfield("\x21\x00\x00\x00", 4);  // pieces 0 and 5 (highest set: 5)
  file->UpdateHavePieces(2, &bitfield, share_, false, false);
  EXPECT_EQ(file->GetRemainingBytesEstimate(share_), 10000u - 2 * 2048);
  // A have count beyond the size gives 0, not a wrapped number.
  share_.pieces->RemovePieces(*file);
  file->SetHavePieces(7);
  EXPECT_EQ(file->GetRemainingBytesEstimate(share_), 0u);
  file->SetTotalPieces(9);
  file->SetHavePieces(12);
  EXPECT_EQ(file->GetRemainingBytesEstimate(share_), 0u);
}

TEST_F(EntryStateTest, IgnoringMarksPiecesEvenWithoutAChange) {
  Entry* file = Add(nullptr, "file", Entry::kTypeFile);
  file->SetIgnored(true);
  file->SetModified(false);
  file->SetNeedsPiecesHashRecalc(false);
  file->SetIgnored(true);
  EXPECT_FALSE(file->IsModified());
  EXPECT_TRUE(file->NeedsPiecesHashRecalc());
  // Taking an empty entry back from the ignore list queues a disk operation.
  file->SetIgnored(false);
  EXPECT_TRUE(file->HasFlag(0, Entry::kPendingDiskOperation));
}

TEST(SyncFileEntryStateTest, ErrorKindsAndRecords) {
  EXPECT_STREQ(Entry::FSErrorKindName(99), "Unknown error type");
  EXPECT_STREQ(Entry::FSErrorKindName(12), "ERROR_CANT_LIST_FOLDER");
  EXPECT_STREQ(Entry::FSErrorKindName(0x80000003), "ERROR_MOVE_FILE_IN_PLACE");
  EXPECT_EQ(Entry::FSErrorKindFromName("ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE"), 23u);
  EXPECT_EQ(Entry::FSErrorKindFromName("ERROR_DEHYDRATE_POSTPONED"), 0x80000001u);

  Entry entry;
  entry.AddFSError(0x80000001, -1);
  EXPECT_FALSE(entry.HasFSError());
  EXPECT_TRUE(entry.HasFSErrorOfKind(0));
  EXPECT_FALSE(entry.HasFSErrorOfKind(5));
  EXPECT_EQ(entry.FindFSError(5), (FileEntryFSError{0, -1}));
  entry.AddFSError(5, 2);
  EXPECT_TRUE(entry.HasFSError());
  EXPECT_EQ(entry.FindFSError(5), (FileEntryFSError{5, 2}));
  Entry copy;
  copy.CopyFSErrorsFrom(entry);
  EXPECT_EQ(copy.GetFSErrorsVector(), entry.GetFSErrorsVector());
  copy.CopyFSErrorsFrom(Entry());
  EXPECT_TRUE(copy.GetFSErrorsVector().empty());

  EXPECT_EQ(Entry::LockErrorKindFromErrno(13, 7), 2u);
  EXPECT_EQ(Entry::LockErrorKindFromErrno(Entry::kLockedSystemError, 7), 1u);
  EXPECT_EQ(Entry::LockErrorKindFromErrno(5, 7), 7u);
}

TEST(SyncFileEntryStateTest, LegacyErrorBits) {
  struct Case {
    uint32_t type;
    uint32_t bits;
    std::vector<uint32_t> kinds;
  };
  const Case cases[] = {
      {Entry::kTypeFolder, 0x003, {12}},       {Entry::kTypeFile, 0x003, {1, 2}},
      {Entry::kTypeFolder, 0x001, {1}},        {Entry::kTypeFile, 0x200, {10}},
      {Entry::kTypeFile, 0x400, {0x80000001}}, {Entry::kTypeFile, 0xC00, {0x80000001, 11}},
      {Entry::kTypeFolder, 0x007, {12, 3}},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> kinds;
    for (const FileEntryFSError& record : Entry::LegacyErrorBitsToRecords(c.type, c.bits)) {
      EXPECT_EQ(record.id, -1);
      kinds.push_back(record.kind);
    }
    EXPECT_EQ(kinds, c.kinds) << c.type << " " << c.bits;
  }
}

TEST(SyncFileEntryStateTest, SameMetaComparesAclIdsAsSets) {
  Entry a;
  Entry b;
  a.SetAclIds({5, 7});
  b.SetAclIds({7, 5});
  EXPECT_TRUE(a.IsSameMeta(b));
  b.SetAclIds({7, 6});
  EXPECT_FALSE(a.IsSameMeta(b));
  b.SetAclIds({7, 5});
  b.SetFlag(0, Entry::kIgnored, true);  // flags are not compared
  b.SetName("other");
  EXPECT_TRUE(a.IsSameMeta(b));
  b.SetMTime(3);
  EXPECT_FALSE(a.IsSameMeta(b));
}

TEST(SyncFileEntryStateTest, FlagSetters) {
  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetDehydrated(true);  // an empty file cannot be dehydrated
  EXPECT_FALSE(file.IsDehydrated());
  file.SetSize(5);
  file.SetModified(false);
  file.SetDehydrated(true);
  EXPECT_TRUE(file.IsDehydrated());
  EXPECT_TRUE(file.IsModified());
  file.SetTorrentActive(true);
  EXPECT_TRUE(file.IsTorrentActive());
  EXPECT_FALSE(file.IsFolderScanCompleted());
  file.SetFolderScanCompleted(true);  // not a folder: ignored
  EXPECT_TRUE(file.IsTorrentActive());

  Entry folder;
  folder.SetType(Entry::kTypeFolder);
  folder.SetFolderScanCompleted(false);
  EXPECT_FALSE(folder.IsFolderScanCompleted());
  folder.SetFolderScanCompleted(true);
  EXPECT_TRUE(folder.IsFolderScanCompleted());
  folder.SetTorrentActive(true);
  EXPECT_TRUE(folder.IsFolderScanCompleted());

  Entry self;
  self.SetAlwaysSelectedSelf(true);
  EXPECT_FALSE(self.IsAlwaysSelectedForDownload(false));
  EXPECT_TRUE(self.IsAlwaysSelectedForDownload(true));
}

}  // namespace
