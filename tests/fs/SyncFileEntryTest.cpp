#include "fs/SyncFileEntry.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "fs/ShareContext.h"
#include "fs/TestTreeAllocator.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/FolderKeyWithPeer.h"

namespace {

std::vector<uint8_t> Flags(const SyncFileEntry& entry) {
  return {entry.GetFlagByte(0), entry.GetFlagByte(1), entry.GetFlagByte(2), entry.GetFlagByte(3)};
}

void ClearMarks(SyncFileEntry& entry) {
  entry.SetFlagByte(0, entry.GetFlagByte(0) & ~SyncFileEntry::kModified);
  entry.SetFlagByte(2, entry.GetFlagByte(2) & ~(SyncFileEntry::kNeedToRecalcTreeHash |
                                                SyncFileEntry::kNeedToRecalcChildrenTreeHash |
                                                SyncFileEntry::kNeedToRecalcPiecesHash));
  entry.SetFlagByte(3, entry.GetFlagByte(3) & ~SyncFileEntry::kChildrenModified);
}

// A tree root/a/b/c of named entries with every mark cleared.
class EntryTreeTest : public ::testing::Test {
 protected:
  EntryTreeTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    tree_.GetRoot().SetName("/data/folder");
    a_ = SyncFileEntry::ConstructNamedInTree(&tree_.GetRoot(), "a", 1, *pool_);
    b_ = SyncFileEntry::ConstructNamedInTree(a_, "b", 1, *pool_);
    c_ = SyncFileEntry::ConstructNamedInTree(b_, "c", 1, *pool_);
    for (SyncFileEntry* entry : {&tree_.GetRoot(), a_, b_, c_}) ClearMarks(*entry);
  }

  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  SyncFileEntry* a_;
  SyncFileEntry* b_;
  SyncFileEntry* c_;
};

TEST(SyncFileEntryTest, NewDetachedEntryHasTheDefaults) {
  SyncFileEntry entry;
  EXPECT_EQ(Flags(entry), (std::vector<uint8_t>{0x0C, 0x00, 0x38, 0x20}));
  EXPECT_EQ(entry.GetBitsWord(), 0x0E000400u);
  EXPECT_EQ(entry.GetExtraMask(), 0u);
  EXPECT_STREQ(entry.StateName(), "invalid");
  EXPECT_STREQ(entry.TypeName(), "unknown");
  EXPECT_EQ(entry.GetTime(), -1);
  EXPECT_EQ(entry.GetMTime(), -1);
  EXPECT_EQ(entry.GetCTime(), -1);
  EXPECT_EQ(entry.GetOwner(), 0u);
  EXPECT_EQ(entry.GetFormatVersion(), 1u);
  EXPECT_TRUE(entry.IsModified());
  EXPECT_TRUE(entry.IsSelectedForDownload());
  EXPECT_TRUE(entry.NeedsTreeHashRecalc());
  EXPECT_TRUE(entry.NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(entry.NeedsPiecesHashRecalc());
  EXPECT_FALSE(entry.IsInTree());
  ASSERT_NE(entry.GetRootDescriptor(), nullptr);
  EXPECT_TRUE(entry.GetRootDescriptor()->path.IsEmpty());
  EXPECT_EQ(entry.GetParent(), nullptr);
}

TEST(SyncFileEntryTest, EnumerationTexts) {
  const char* states[] = {"invalid", "created", "deleted", "unknown"};
  for (uint32_t state = 0; state < 4; ++state) {
    EXPECT_STREQ(SyncFileEntry::StateName(state), states[state]);
  }
  const char* types[] = {"unknown", "file", "folder", "symlink", "empty", "stream", "unknown"};
  for (uint32_t type = 0; type < 7; ++type)
    EXPECT_STREQ(SyncFileEntry::TypeName(type), types[type]);
}

TEST(SyncFileEntryTest, CompactTimesSaturate) {
  struct Case {
    int64_t stored;
    int64_t read;
  };
  const Case cases[] = {
      {0, 0},           {1700000000, 1700000000}, {0xFFFFFFFE, 0xFFFFFFFE},
      {0xFFFFFFFF, -1}, {4294967301LL, -1},       {-1, -1},
      {-5, -1},
  };
  for (const Case& c : cases) {
    SyncFileEntry entry;
    entry.SetTime(c.stored);
    entry.SetMTime(c.stored);
    entry.SetCTime(c.stored);
    EXPECT_EQ(entry.GetTime(), c.read) << c.stored;
    EXPECT_EQ(entry.GetMTime(), c.read) << c.stored;
    EXPECT_EQ(entry.GetCTime(), c.read) << c.stored;
  }
}

TEST(SyncFileEntryTest, WriteTimesAndFormatVersion) {
  SyncFileEntry entry;
  EXPECT_TRUE(entry.CanWriteFileTimes());
  entry.SetETag("e1");
  EXPECT_FALSE(entry.CanWriteFileTimes());
  entry.SetWriteTimes(2);
  EXPECT_TRUE(entry.CanWriteFileTimes());
  entry.SetWriteTimes(1);
  EXPECT_FALSE(entry.CanWriteFileTimes());
  entry.SetWriteTimes(3);
  EXPECT_FALSE(entry.CanWriteFileTimes());
  entry.SetFlagByte(3, entry.GetFlagByte(3) & ~SyncFileEntry::kHasFormatVersion);
  EXPECT_EQ(entry.GetFormatVersion(), 0u);
}

TEST_F(EntryTreeTest, ParentOfAnEntryBelowTheRootIsNull) {
  EXPECT_EQ(a_->GetParent(), nullptr);
  EXPECT_EQ(a_->GetParentRaw(), &tree_.GetRoot());
  EXPECT_EQ(b_->GetParent(), a_);
  EXPECT_EQ(c_->GetTopmost(), &tree_.GetRoot());
  EXPECT_EQ(c_->GetDepth(), 3u);
  EXPECT_EQ(tree_.GetRoot().GetDepth(), 0u);
  EXPECT_TRUE(c_->IsDescendantOf(a_));
  EXPECT_FALSE(a_->IsDescendantOf(c_));
  EXPECT_FALSE(a_->IsDescendantOf(&tree_.GetRoot()));
  EXPECT_EQ(c_->GetRootDescriptor(), nullptr);
  EXPECT_EQ(c_->GetTreeAllocator(), pool_.get());
  EXPECT_TRUE(tree_.GetRoot().IsTreeRoot());
}

TEST_F(EntryTreeTest, SaveMarksStopAtTheFirstMarkedAncestorButTreeHashMarksReachTheRoot) {
  a_->SetChildrenModified(true);
  ClearMarks(tree_.GetRoot());
  c_->SetMTime(5);
  EXPECT_TRUE(c_->IsModified());
  EXPECT_TRUE(b_->IsChildrenModified());
  EXPECT_TRUE(a_->IsChildrenModified());
  EXPECT_FALSE(tree_.GetRoot().IsChildrenModified());
  EXPECT_TRUE(c_->NeedsTreeHashRecalc());
  EXPECT_TRUE(c_->NeedsPiecesHashRecalc());
  for (SyncFileEntry* ancestor : {b_, a_, &tree_.GetRoot()}) {
    EXPECT_TRUE(ancestor->NeedsChildrenTreeHashRecalc());
    EXPECT_TRUE(ancestor->NeedsPiecesHashRecalc());
    EXPECT_FALSE(ancestor->NeedsTreeHashRecalc());
  }
}

TEST_F(EntryTreeTest, SecondInvalidateTreeHashChangesNothing) {
  c_->InvalidateTreeHash();
  ClearMarks(*b_);
  const std::vector<uint8_t> before = Flags(*c_);
  c_->InvalidateTreeHash();
  EXPECT_EQ(Flags(*c_), before);
  EXPECT_FALSE(b_->NeedsChildrenTreeHashRecalc());
}

TEST_F(EntryTreeTest, SetTimeWithTheSameCompactValueLeavesTheMarks) {
  c_->SetTime(4294967301LL);  // stored as "no time", as the default
  EXPECT_FALSE(c_->IsModified());
  EXPECT_FALSE(c_->NeedsTreeHashRecalc());
  c_->SetMTime(-1);  // also equal, but SetMTime always marks
  EXPECT_TRUE(c_->IsModified());
  EXPECT_TRUE(c_->NeedsTreeHashRecalc());
}

TEST_F(EntryTreeTest, RootChangeMarksOnlyModified) {
  tree_.GetRoot().SetPerm(0755);
  EXPECT_TRUE(tree_.GetRoot().IsModified());
  EXPECT_FALSE(tree_.GetRoot().NeedsTreeHashRecalc());
  EXPECT_FALSE(tree_.GetRoot().NeedsChildrenTreeHashRecalc());
}

TEST_F(EntryTreeTest, PiecesMarks) {
  c_->MarkPiecesHashStale();
  for (SyncFileEntry* entry : {c_, b_, a_, &tree_.GetRoot()}) {
    EXPECT_TRUE(entry->NeedsPiecesHashRecalc());
  }
  EXPECT_FALSE(b_->IsModified());
  c_->SetChildrenHavePieces(true);
  EXPECT_TRUE(b_->HasChildrenHavePieces());
  EXPECT_TRUE(tree_.GetRoot().HasChildrenHavePieces());
  c_->SetChildrenHavePieces(false);
  EXPECT_FALSE(c_->HasChildrenHavePieces());
  EXPECT_TRUE(b_->HasChildrenHavePieces());
}

TEST_F(EntryTreeTest, TreeEntryCopiedIntoADetachedEntry) {
  FileEntryExtra(b_).SetText(ExtraPart::NameOnDisk, "b (conflict)");
  c_->SetSize(10);
  c_->SetType(SyncFileEntry::kTypeFile);
  SyncFileEntry copy(*c_);
  EXPECT_FALSE(copy.IsInTree());
  EXPECT_EQ(copy.GetParent(), nullptr);
  EXPECT_TRUE(copy.IsModified());
  EXPECT_TRUE(copy.NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(copy.NeedsPiecesHashRecalc());
  EXPECT_EQ(copy.GetSize(), 10u);
  EXPECT_EQ(copy.GetName(), "c");
  EXPECT_NE(copy.GetExtraData(), c_->GetExtraData());
  const SyncFileEntryRootDescriptor* descriptor = copy.GetRootDescriptor();
  ASSERT_NE(descriptor, nullptr);
  EXPECT_EQ(descriptor->path.Join(), "a/b/c");
  ASSERT_NE(descriptor->base, nullptr);
  EXPECT_EQ(*descriptor->base, "/data/folder");
  ASSERT_NE(descriptor->diskPath, nullptr);
  EXPECT_EQ(descriptor->diskPath->Join(), "a/b (conflict)/c");
  EXPECT_EQ(copy.GetDepth(), 3u);

  // A copy of the detached copy shares the descriptor's handles.
  SyncFileEntry second(copy);
  EXPECT_EQ(second.GetRootDescriptor()->base, descriptor->base);
  EXPECT_EQ(second.GetRootDescriptor()->path.Join(), "a/b/c");
}

TEST_F(EntryTreeTest, DetachedEntryCopiedIntoATreeEntryKeepsItsPlace) {
  c_->SetInode(77);
  c_->SetFlagByte(3, c_->GetFlagByte(3) | SyncFileEntry::kPendingFolderScan);
  SyncFileEntry source;
  source.SetName("c");
  source.SetSize(3);
  source.SetType(SyncFileEntry::kTypeFile);
  source.SetInode(5);
  source.SetFlagByte(3, source.GetFlagByte(3) & ~SyncFileEntry::kPendingFolderScan);
  ClearMarks(source);
  *c_ = source;
  EXPECT_TRUE(c_->IsInTree());
  EXPECT_EQ(c_->GetParent(), b_);
  EXPECT_EQ(c_->GetInode(), 77u);
  EXPECT_EQ(c_->GetSize(), 3u);
  EXPECT_TRUE(c_->HasFlag(3, SyncFileEntry::kPendingFolderScan));
  EXPECT_TRUE(c_->IsModified());
  EXPECT_TRUE(b_->IsChildrenModified());
  EXPECT_TRUE(b_->NeedsChildrenTreeHashRecalc());
  EXPECT_FALSE(c_->NeedsTreeHashRecalc());  // taken from the source
  EXPECT_TRUE(pool_->Owns(c_->GetExtraData()));
}

TEST_F(EntryTreeTest, ConstructInTreeCopiesTheSourceIntoThePool) {
  SyncFileEntry source;
  source.SetName("d");
  source.SetType(SyncFileEntry::kTypeFile);
  source.SetSize(100);
  source.SetTotalPieces(4);
  source.SetHavePieces(2);
  SyncFileEntry* d = SyncFileEntry::ConstructInTree(b_, source, *pool_);
  EXPECT_EQ(d->GetParent(), b_);
  EXPECT_EQ(d->GetName(), "d");
  EXPECT_TRUE(pool_->Owns(d->GetExtraData()));
  EXPECT_TRUE(d->IsModified());
  EXPECT_TRUE(d->NeedsTreeHashRecalc());
  EXPECT_TRUE(b_->IsChildrenModified());
  EXPECT_TRUE(a_->NeedsChildrenTreeHashRecalc());
  EXPECT_TRUE(b_->HasChildrenHavePieces());
}

TEST_F(EntryTreeTest, NamedEntryWithAnOverlongNameHasNoNamePart) {
  const std::string name(65535, 'x');
  SyncFileEntry* entry = SyncFileEntry::ConstructNamedInTree(a_, name.data(), name.size(), *pool_);
  EXPECT_EQ(entry->GetExtraMask(), 0u);
  EXPECT_EQ(entry->GetExtraData(), nullptr);
  EXPECT_TRUE(entry->NeedsTreeHashRecalc());
  EXPECT_FALSE(a_->IsChildrenModified());  // not told about modified
  const std::string fits(65534, 'y');
  entry = SyncFileEntry::ConstructNamedInTree(a_, fits.data(), fits.size(), *pool_);
  EXPECT_EQ(entry->GetNameView().size(), 65534u);
}

TEST_F(EntryTreeTest, ReleaseResetsIdentityAndGivesTheBlockBack) {
  c_->SetOTime(42);
  const size_t inUse = pool_->BlocksInUse();
  c_->Release();
  EXPECT_EQ(c_->GetOTime(), UINT64_MAX);
  EXPECT_EQ(c_->GetOwner(), 0xFFFFFFFFu);
  EXPECT_EQ(c_->GetTime(), -1);
  EXPECT_EQ(c_->GetExtraData(), nullptr);
  EXPECT_EQ(pool_->BlocksInUse(), inUse - 1);
  EXPECT_TRUE(b_->NeedsChildrenTreeHashRecalc());
}

TEST_F(EntryTreeTest, CopyLocalStateTakesTheJobsOnDiskState) {
  ShareContext share;
  c_->SetName("c");
  c_->SetETag("kept");
  c_->AddFSError(12, -1);
  ClearMarks(*c_);
  ClearMarks(*b_);
  SyncFileEntry copy(*c_);
  copy.RemoveFSError(12);
  copy.AddFSError(5, 3);
  copy.SetRemoteMTime(123);
  copy.SetFileId(SyncFileId{1, 2});
  copy.SetETag("job's etag");  // not part of the local state
  copy.SetFlag(1, SyncFileEntry::kExists, true);
  copy.SetFlag(0, SyncFileEntry::kSelectedForDownload, false);
  copy.SetFlag(0, SyncFileEntry::kForceUpdate, true);
  copy.SetFlag(2, SyncFileEntry::kTorrentRecheckCompleted, true);

  c_->CopyLocalState(copy, share);
  EXPECT_EQ(c_->GetFSErrorsVector(), (std::vector<FileEntryFSError>{{5, 3}}));
  EXPECT_EQ(c_->GetRemoteMTime(), 123);
  EXPECT_EQ(c_->GetFileId(), (SyncFileId{1, 2}));
  EXPECT_EQ(c_->GetETag(), "kept");
  EXPECT_TRUE(c_->HasFlag(1, SyncFileEntry::kExists));
  EXPECT_TRUE(c_->HasFlag(0, SyncFileEntry::kForceUpdate));
  EXPECT_FALSE(c_->IsSelectedForDownload());
  EXPECT_FALSE(c_->HasFlag(2, SyncFileEntry::kTorrentRecheckCompleted));
  EXPECT_TRUE(c_->IsModified());
  EXPECT_TRUE(b_->IsChildrenModified());
  EXPECT_TRUE(a_->NeedsPiecesHashRecalc());
  EXPECT_TRUE(pool_->Owns(c_->GetExtraData()));
}

TEST(SyncFileEntryTest, MoveTakesOverTheBlock) {
  SyncFileEntry source;
  source.SetName("moved");
  const uint8_t* block = source.GetExtraData();
  SyncFileEntry target(std::move(source));
  EXPECT_EQ(target.GetExtraData(), block);
  EXPECT_EQ(target.GetName(), "moved");
  EXPECT_EQ(source.GetExtraData(), nullptr);  // NOLINT(bugprone-use-after-move)
  SyncFileEntry other;
  other.SetName("x");
  other = std::move(target);
  EXPECT_EQ(other.GetExtraData(), block);
  EXPECT_NE(other.GetRootDescriptor(), nullptr);
}

TEST(SyncFileEntryDeathTest, MovingBetweenTreeAndDetachedIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto pool = std::make_shared<TestTreeAllocator>();
  SyncTreeRoot tree(pool, 20);
  SyncFileEntry* entry = SyncFileEntry::ConstructNamedInTree(&tree.GetRoot(), "a", 1, *pool);
  EXPECT_DEATH(
      {
        SyncFileEntry detached;
        *entry = std::move(detached);
      },
      "");
}

// The owner and rename rules of NextLocalTime.
class NextLocalTimeTest : public ::testing::Test {
 protected:
  NextLocalTimeTest() {
    share_.peerIds = std::make_shared<PeerIDStorage>(MakeKeyWithPeerID(PeerID::NewRandom()));
    share_.agentKey = PeerIDStorage::ShortIdOf(*share_.peerIds->Get(0));
    savedWallTime_ = CoreClock::wallTime.load();
    CoreClock::wallTime.store(kNow);
  }
  ~NextLocalTimeTest() override { CoreClock::wallTime.store(savedWallTime_); }

  static constexpr int64_t kNow = 1700000000;
  ShareContext share_;
  int64_t savedWallTime_;
};

TEST_F(NextLocalTimeTest, LocalChangeOfAnotherAgentsEntryGoesAboveItsTime) {
  const PeerID other = PeerID::NewRandom();
  const PeerID formerSelf = PeerID::NewRandom();
  // The id this agent had before a reset is a member of its cluster.
  share_.peerIds->SetClusterMembers({formerSelf}, ByteVector("cluster-id", 10));
  struct Case {
    const char* name;
    uint32_t owner;
    int64_t time;
    uint64_t renamedBy;
    uint32_t clusterType;
    int64_t expected;
  };
  const uint32_t otherIndex = share_.peerIds->Add(other).first;
  const uint32_t formerIndex = share_.peerIds->Add(formerSelf).first;
  const uint64_t otherKey = PeerIDStorage::ShortIdOf(other);
  const uint64_t formerKey = PeerIDStorage::ShortIdOf(formerSelf);
  const Case cases[] = {
      {"own entry", 0, kNow + 3600, 0, 0, kNow},
      {"other, one hour ahead", otherIndex, kNow + 3600, 0, 0, kNow + 3601},
      {"other, at now", otherIndex, kNow, 0, 0, kNow + 1},
      {"other, behind", otherIndex, kNow - 10, 0, 0, kNow},
      {"former own index", formerIndex, kNow + 50, 0, 0, kNow},
      {"former own index in a type-2 cluster", formerIndex, kNow + 50, 0, 2, kNow + 51},
      {"renamed by me", otherIndex, kNow + 50, share_.agentKey, 2, kNow},
      {"renamed by a former own key", otherIndex, kNow + 50, formerKey, 0, kNow},
      {"renamed by the other agent", otherIndex, kNow + 50, otherKey, 0, kNow + 51},
  };
  for (const Case& c : cases) {
    SyncFileEntry entry;
    entry.SetOwner(c.owner);
    entry.SetTime(c.time);
    if (c.renamedBy != 0) entry.SetRenameInfo(c.renamedBy, 9);
    share_.clusterType = c.clusterType;
    EXPECT_EQ(entry.NextLocalTime(share_), c.expected) << c.name;
  }
}

TEST_F(NextLocalTimeTest, MarkCreatedLocally) {
  SyncFileEntry entry;
  entry.SetOwner(share_.peerIds->Add(PeerID::NewRandom()).first);
  entry.SetTime(kNow + 7);
  entry.MarkCreatedLocally(share_);
  EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(entry.GetTime(), kNow + 8);
  EXPECT_EQ(entry.GetOwner(), 0u);
}

TEST_F(NextLocalTimeTest, ReserveDefaultExtraParts) {
  share_.treeHashLength = 20;
  share_.contentHashLength = 32;
  share_.writable = false;
  const std::vector<uint8_t> zeros20(20, 0);

  SyncFileEntry emptyFile;
  emptyFile.SetType(SyncFileEntry::kTypeFile);
  {
    FileEntryExtraBuilder builder;
    emptyFile.ReserveDefaultExtraParts(share_, builder);
    builder.Apply(emptyFile);
  }
  EXPECT_EQ(emptyFile.GetExtraMask(), 1u << ExtraPart::TreeHash);
  const auto [hash, hashLength] = FileEntryExtra(&emptyFile).GetView(ExtraPart::TreeHash);
  EXPECT_EQ(std::vector<uint8_t>(hash, hash + hashLength), zeros20);

  SyncFileEntry folder;
  folder.SetType(SyncFileEntry::kTypeFolder);
  share_.writable = true;
  share_.downloadQueueByFilename = true;
  {
    FileEntryExtraBuilder builder;
    const uint8_t mine[3] = {1, 2, 3};
    builder.SetBytes(ExtraPart::TreeHash, mine, 3);  // the caller's value stays
    folder.ReserveDefaultExtraParts(share_, builder);
    builder.Apply(folder);
  }
  EXPECT_EQ(folder.GetExtraMask(), (1u << ExtraPart::TreeHash) | (1u << ExtraPart::FileId) |
                                       (1u << ExtraPart::DownloadOrderKey) |
                                       (1u << ExtraPart::SubtreeChangeTime));
  EXPECT_EQ(FileEntryExtra(&folder).GetView(ExtraPart::TreeHash).second, 3u);
  EXPECT_EQ(folder.GetSubtreeChangeTime(), 0);
  EXPECT_FALSE(folder.GetFileId().IsValid());

  // A non-empty file not on disk gets a content hash and its last-seen time.
  SyncFileEntry file;
  file.SetType(SyncFileEntry::kTypeFile);
  file.SetSize(10);
  share_.writable = false;
  share_.downloadQueueByFilename = false;
  {
    FileEntryExtraBuilder builder;
    file.ReserveDefaultExtraParts(share_, builder);
    builder.Apply(file);
  }
  EXPECT_EQ(FileEntryExtra(&file).GetView(ExtraPart::Hash).second, 32u);
  EXPECT_TRUE(file.IsHashEmpty());
  EXPECT_EQ(file.GetExtraTime(-5), kNow);
}

}  // namespace
