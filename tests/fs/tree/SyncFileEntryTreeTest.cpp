#include "fs/tree/SyncFileEntryTree.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/AvailabilityInfo.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/OtimeReservation.h"
#include "fs/tree/TreeFixture.h"
#include "support/TempFolder.h"

namespace {

class SyncFileEntryTreeTest : public TreeFixture {
 protected:
  // The published entries from the oldest to the newest.
  std::vector<std::string> Published() {
    std::vector<std::string> names;
    for (SyncFileEntry* entry = Root()->NextLink(); entry != Root(); entry = entry->NextLink()) {
      names.push_back(entry->GetName());
    }
    return names;
  }
};

TEST(SyncFileEntryTreeConstructionTest, HashLengthFollowsTheFolderKeyAndTheRootHashIsZeros) {
  for (const auto& [algorithm, length] : {std::pair{1, 20u}, std::pair{2, 32u}}) {
    SyncFileEntryTree tree(MakeTreeShare(algorithm), nullptr, '/');
    EXPECT_EQ(tree.GetHashLength(), length);
    EXPECT_EQ(tree.GetRoot().GetOwnTreeHashVector(), ByteVector());  // zeros read as none
    EXPECT_FALSE(tree.GetRoot().NeedsTreeHashRecalc());
    EXPECT_EQ(tree.GetEntryCount(), 1u);
    EXPECT_FALSE(tree.IsOwnerTimeListEnabled());
    EXPECT_GT(tree.GetAllocatedBytes(), 0u);
  }
}

TEST_F(SyncFileEntryTreeTest, AddEntryOverAStubKeepsItsChildrenAndOverALiveChildIsRefused) {
  SyncFileEntry* folder = Folder(Root(), "a");
  SyncFileEntry* child = File(folder, "b");
  EXPECT_EQ(tree_.GetEntryCount(), 3u);

  SyncFileEntry* rival = Node({"a", SyncFileEntry::kTypeFolder});
  EXPECT_FALSE(tree_.AddEntry(Root(), rival));
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a"), folder);
  EXPECT_EQ(tree_.GetEntryCount(), 3u);

  tree_.ConvertToStub(folder);
  EXPECT_TRUE(SyncFileEntryTree::IsStub(*folder));
  EXPECT_EQ(tree_.GetEntryCount(), 2u);
  EXPECT_TRUE(tree_.AddEntry(Root(), rival));
  EXPECT_EQ(tree_.GetEntryCount(), 3u);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a"), rival);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a/b"), child);
  EXPECT_EQ(child->GetParentRaw(), rival);
  EXPECT_TRUE(Root()->NeedsChildrenTreeHashRecalc());
}

TEST_F(SyncFileEntryTreeTest, PathTextFindsTheSameEntryWithOrWithoutALeadingSlash) {
  SyncFileEntry* a = Folder(Root(), "a");
  SyncFileEntry* b = File(a, "b.txt");
  struct Case {
    const char* text;
    SyncFileEntry* expected;
  };
  const Case cases[] = {
      {"a/b.txt", b}, {"/a/b.txt", b},       {"a//b.txt/", b}, {"a", a},
      {"/", Root()},  {"", Root()},          {"a/x", nullptr}, {"a/b.txt/c", nullptr},
      {"A", nullptr}, {"a\\b.txt", nullptr},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tree_.FindEntryByPath(Root(), c.text), c.expected) << c.text;
    if (c.text[0] != '/') {
      EXPECT_EQ(tree_.FindEntry(Root(), c.text), c.expected) << c.text;
    }
  }
  EXPECT_EQ(tree_.FindEntryByPath(a, "b.txt"), b);
}

TEST_F(SyncFileEntryTreeTest, NamesOnDiskAreFoundThroughTheDiskNameIndex) {
  SyncFileEntry* a = Folder(Root(), "a");
  EXPECT_FALSE(tree_.HasNamesOnDisk());
  SyncFileEntry* b = Add(a, {"b.txt", SyncFileEntry::kTypeFile, 0, 1, "b (1).txt"});
  EXPECT_TRUE(tree_.HasNamesOnDisk());

  const auto byVector = [&](const char* text) {
    return tree_.FindEntryByPathVector(Root(), PathVector::FromString(text, '/'));
  };
  EXPECT_EQ(byVector("a/b (1).txt"), b);
  EXPECT_EQ(byVector("a/b.txt"), nullptr);  // on disk it is "b (1).txt"
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a/b.txt"), b);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a/b (1).txt"), nullptr);
  EXPECT_EQ(tree_.FindEntryWithNameOnDisk(Root(), "b (1).txt"), b);
  EXPECT_EQ(tree_.FindEntryWithNameOnDisk(Root(), "b.txt"), nullptr);
}

TEST_F(SyncFileEntryTreeTest, PathCursorStartsAtTheFirstComponent) {
  SyncFileEntry* a = Folder(Root(), "a");
  const auto cursor = tree_.MakePathCursor(Root(), PathVector::FromString("a/b", '/'));
  EXPECT_EQ(cursor.entry, a);
  EXPECT_EQ(cursor.path.Size(), 2u);
  EXPECT_EQ(cursor.position, 0u);
  EXPECT_EQ(tree_.MakePathCursor(Root(), PathVector()).entry, nullptr);
}

TEST_F(SyncFileEntryTreeTest, CopiesMakeMissingFoldersAsStubsAndReviveStubs) {
  SyncFileEntry detached;
  detached.SetName("c");
  detached.SetState(SyncFileEntry::kStateCreated);
  detached.SetType(SyncFileEntry::kTypeFile);
  detached.GetRootDescriptor()->path = PathVector::FromString("a/b/c", '/');

  EXPECT_FALSE(tree_.ContainsPath(detached));
  EXPECT_EQ(tree_.UpdateEntryCopy(detached), nullptr);
  SyncFileEntry* copy = tree_.InsertEntryCopy(detached);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a/b/c"), copy);
  EXPECT_TRUE(SyncFileEntryTree::IsStub(*tree_.FindEntryByPath(Root(), "a")));
  EXPECT_TRUE(tree_.ContainsPath(detached));
  EXPECT_EQ(tree_.GetEntryCount(), 2u);  // the root and c; the folders are stubs

  tree_.ConvertToStub(copy);
  EXPECT_EQ(tree_.GetEntryCount(), 1u);
  detached.SetOTime(7);
  EXPECT_EQ(tree_.UpdateEntryCopy(detached), copy);
  EXPECT_EQ(tree_.GetEntryCount(), 2u);
  EXPECT_EQ(copy->GetOTime(), 7u);
  EXPECT_EQ(Published(), std::vector<std::string>{"c"});
}

// A peer's version placed over the tree's entry leaves the mark of what a
// failed download left at the path, with the leftover's identity, which
// lives in the entry's block that the placing replaces: copied or moved.
TEST_F(SyncFileEntryTreeTest, APeersVersionKeepsTheLeftoversMarkAndIdentity) {
  TempFolder folder;
  const std::string leftPath = folder / "left";
  ASSERT_TRUE(WriteFileText(leftPath, std::string(64, '\0')));
  const SyncFileInfo left = SyncFileInfo::CreateLocal(leftPath, 0);
  const std::string usersPath = folder / "users";
  ASSERT_TRUE(WriteFileText(usersPath, "the user's"));
  const SyncFileInfo users = SyncFileInfo::CreateLocal(usersPath, 0);
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved" : "copied");
    const std::string name = moved ? "m" : "c";
    SyncFileEntry* entry = File(Root(), name);
    entry->RecordAttemptsLeftover(left);
    SyncFileEntry peers;
    peers.SetName(name);
    peers.SetState(SyncFileEntry::kStateCreated);
    peers.SetType(SyncFileEntry::kTypeFile);
    peers.SetETag("a much longer tag than the entry had, so the block grows");
    peers.SetOTime(9);
    if (moved) {
      SyncFileEntry* other = File(Root(), name + "2");
      other->SetETag("a much longer tag than the entry had, so the block grows");
      other->SetOTime(9);
      *entry = std::move(*other);
    } else {
      peers.GetRootDescriptor()->path = PathVector::FromString(name, '/');
      *entry = peers;
    }
    EXPECT_EQ(entry->GetOTime(), 9u);
    EXPECT_EQ(entry->GetETag(), "a much longer tag than the entry had, so the block grows");
    EXPECT_EQ(entry->GetName(), moved ? name + "2" : name);
    EXPECT_TRUE(entry->IsCreatedByAttempt());
    EXPECT_TRUE(entry->HasAttemptsLeftoverIdentity());
    EXPECT_TRUE(entry->IsAttemptsLeftover(left));
    EXPECT_FALSE(entry->IsAttemptsLeftover(users));
  }
}

TEST_F(SyncFileEntryTreeTest, AddEntryAtPathNeedsEveryFolderOnTheWay) {
  SyncFileEntry* a = Folder(Root(), "a");
  SyncFileEntry* b = Node({"b"});
  EXPECT_TRUE(tree_.AddEntryAtPath(b, PathVector::FromString("a/b", '/')));
  EXPECT_EQ(b->GetParentRaw(), a);
  EXPECT_EQ(Published(), (std::vector<std::string>{"b"}));
  SyncFileEntry* lost = Node({"c"});
  EXPECT_FALSE(tree_.AddEntryAtPath(lost, PathVector::FromString("x/c", '/')));
  EXPECT_TRUE(tree_.AddEntry(a, lost));
}

TEST_F(SyncFileEntryTreeTest, CleanupOfTheLastChildRemovesStubFoldersUpToALiveOne) {
  SyncFileEntry* live = Folder(Root(), "live");
  SyncFileEntry* x = Folder(live, "x");
  SyncFileEntry* y = Folder(x, "y");
  SyncFileEntry* file = File(y, "f");
  tree_.ConvertToStub(x);
  tree_.ConvertToStub(y);
  EXPECT_EQ(tree_.GetEntryCount(), 3u);
  tree_.ConvertToStubAndCleanup(file);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "live"), live);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "live/x"), nullptr);
  EXPECT_TRUE(live->GetChildren().IsEmpty());
  EXPECT_EQ(tree_.GetEntryCount(), 2u);
}

TEST_F(SyncFileEntryTreeTest, LargeFolderKeepsStubsUntilMoreThan1024AndThenRemovesThemAtOnce) {
  SyncFileEntry* folder = Folder(Root(), "big");
  std::vector<SyncFileEntry*> children;
  for (int i = 0; i < 3000; ++i) {
    char name[16];
    snprintf(name, sizeof(name), "f%05d", i);
    children.push_back(File(folder, name));
  }
  for (int i = 0; i < 1024; ++i) tree_.ConvertToStubAndCleanup(children[i]);
  EXPECT_EQ(folder->GetChildren().Size(), 3000u);
  EXPECT_EQ(folder->GetInode(), 1024u);
  tree_.ConvertToStubAndCleanup(children[1024]);
  EXPECT_EQ(folder->GetChildren().Size(), 3000u - 1025u);
  EXPECT_EQ(folder->GetInode(), 0u);
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "big/f00000"), nullptr);
  EXPECT_NE(tree_.FindEntryByPath(Root(), "big/f01025"), nullptr);
  EXPECT_EQ(tree_.GetEntryCount(), 2u + 3000u - 1025u);
  // The converted entries left the published list with their nodes.
  EXPECT_EQ(Published().size(), 0u);
}

TEST_F(SyncFileEntryTreeTest, RemoveEntryTakesTheSubtreeOutOfEveryListAndCountsLiveEntriesOnce) {
  SyncFileEntry* a = Folder(Root(), "a");
  SyncFileEntry* b = Add(a, {"b", SyncFileEntry::kTypeFile, 0, 5, "b on disk"});
  SyncFileEntry* stub = File(a, "s");
  SyncFileEntry* keep = File(Root(), "keep");
  tree_.ConvertToStub(stub);
  EXPECT_EQ(tree_.GetEntryCount(), 4u);

  tree_.UpdateOwnerTime(keep);
  tree_.UpdateOwnerTime(a);
  OtimeReservation reservation(&tree_);
  SyncFileEntry* other = File(Root(), "other");
  reservation.Reserve(other);
  b->SetOTime(other->GetOTime() + 1);
  tree_.UpdateOwnerTime(b);  // held behind the reservation
  EXPECT_EQ(tree_.GetHeldEntryCount(), 1u);

  tree_.RemoveEntry(a);
  EXPECT_EQ(tree_.GetHeldEntryCount(), 0u);
  EXPECT_EQ(Published(), std::vector<std::string>{"keep"});
  EXPECT_EQ(tree_.GetEntryCount(), 3u);  // root, keep, other
  EXPECT_EQ(tree_.FindEntryByPath(Root(), "a"), nullptr);
  EXPECT_EQ(Root()->GetChildren().FindByDiskName("b on disk"), nullptr);
  EXPECT_TRUE(Root()->NeedsChildrenTreeHashRecalc());
  reservation.Release();
  EXPECT_EQ(tree_.GetHeldEntryCount(), 0u);
}

TEST_F(SyncFileEntryTreeTest, PurgeStubsReportsLiveEntriesInsideAndRemovesTopmostStubs) {
  SyncFileEntry* a = Folder(Root(), "a");
  File(a, "inner");
  SyncFileEntry* s = File(a, "s");
  SyncFileEntry* t = Folder(Root(), "t");
  File(t, "u");
  File(Root(), "v");
  tree_.ConvertToStub(a);
  tree_.ConvertToStub(s);
  tree_.ConvertToStub(t);
  std::vector<std::string> heard;
  tree_.PurgeStubs(Root(), [&](SyncFileEntry* entry) { heard.push_back(entry->GetName()); });
  EXPECT_EQ(heard, (std::vector<std::string>{"inner", "u"}));
  EXPECT_EQ(Root()->GetChildren().Size(), 1u);
  EXPECT_NE(tree_.FindEntryByPath(Root(), "v"), nullptr);
  EXPECT_EQ(tree_.GetEntryCount(), 2u);
}

TEST_F(SyncFileEntryTreeTest, LocalEntryWaitsBehindAPendingReservationThenIsPublished) {
  SyncFileEntry* reserved = File(Root(), "reserved");
  SyncFileEntry* later = File(Root(), "later");
  SyncFileEntry* remote = Add(Root(), {"remote", SyncFileEntry::kTypeFile, 3, 2});
  {
    OtimeReservation reservation(&tree_);
    reservation.Reserve(reserved);
    const uint64_t pending = reservation.GetOTime();
    EXPECT_EQ(reserved->GetOTime(), pending);
    later->SetOTime(pending + 1);
    tree_.UpdateOwnerTime(later);
    EXPECT_TRUE(Published().empty());
    EXPECT_EQ(tree_.GetHeldEntryCount(), 1u);

    tree_.UpdateOwnerTime(remote);  // another owner's entry does not wait
    EXPECT_EQ(Published(), std::vector<std::string>{"remote"});
    EXPECT_EQ(tree_.GetOwnerOtimes()[3], 2u);
    reservation.Release();
    EXPECT_EQ(Published(), (std::vector<std::string>{"remote", "later"}));
    EXPECT_EQ(tree_.GetOwnerOtimes()[0], pending + 1);
  }
  // Not above the watermark: nothing moves.
  reserved->SetOTime(1);
  tree_.UpdateOwnerTime(reserved);
  EXPECT_EQ(Published(), (std::vector<std::string>{"remote", "later"}));
  EXPECT_EQ(tree_.GetHeldEntryCount(), 0u);
  EXPECT_EQ(tree_.GetMaxTime(), 100);
}

TEST_F(SyncFileEntryTreeTest, ReservationGoingOutOfScopeReleasesIt) {
  SyncFileEntry* later = File(Root(), "later");
  uint64_t pending = 0;
  {
    OtimeReservation reservation(&tree_);
    reservation.Reserve(File(Root(), "reserved"));
    pending = reservation.GetOTime();
    later->SetOTime(pending + 1);
    tree_.UpdateOwnerTime(later);
    EXPECT_TRUE(Published().empty());
  }
  EXPECT_EQ(Published(), std::vector<std::string>{"later"});
}

TEST_F(SyncFileEntryTreeTest, RebuildListsShallowEntriesFirstPerOwnerInOtimeOrder) {
  tree_.RebuildOwnerTimeList();
  EXPECT_TRUE(Published().empty());
  EXPECT_TRUE(tree_.GetOwnerOtimes().empty());

  SyncFileEntry* a = Add(Root(), {"a", SyncFileEntry::kTypeFolder, 0, 5});
  Add(a, {"deep", SyncFileEntry::kTypeFile, 0, 1});
  Add(Root(), {"top", SyncFileEntry::kTypeFile, 0, 9});
  Add(Root(), {"peer", SyncFileEntry::kTypeFile, 2, 4});
  SyncFileEntry* gone = File(Root(), "gone");
  tree_.ConvertToStub(gone);  // a stub names no owner
  tree_.RebuildOwnerTimeList();
  // Depth 1: owner 0's entries up to the first deeper one ("deep" has the
  // smallest otime, so owner 0 waits for pass 2), then owner 2's.
  EXPECT_EQ(Published(), (std::vector<std::string>{"peer", "deep", "a", "top"}));
  EXPECT_EQ(tree_.GetOwnerOtimes(), (std::vector<uint64_t>{9, 0, 4}));
}

TEST_F(SyncFileEntryTreeTest, AvailabilityRecordsAreKeptPerVersionUntilThePiecesMark) {
  const struct {
    uint32_t protocol;
    int version;
  } cases[] = {{0x01030000, 1}, {0x01030001, 2}, {0x0201FFFF, 2},
               {0x02020000, 3}, {0x0202FFFF, 3}, {0x02030000, 4}};
  for (const auto& c : cases) {
    EXPECT_EQ(SyncFileEntryTree::GetAvailabilityVersion(c.protocol), c.version) << c.protocol;
    EXPECT_EQ(tree_.GetAvailabilityInfo(c.protocol).GetVersion(), c.version) << c.protocol;
  }
  SyncFileEntry* file = File(Root(), "f");
  EXPECT_TRUE(Root()->NeedsPiecesHashRecalc());
  AvailabilityInfo& v4 = tree_.GetAvailabilityInfo(0x02030000);
  EXPECT_FALSE(Root()->NeedsPiecesHashRecalc());
  EXPECT_EQ(v4.GetData().size(), 2u);  // the root and the file
  EXPECT_EQ(&tree_.GetAvailabilityInfo(0x02040000), &v4);
  EXPECT_EQ(tree_.GetAvailabilityDigest(0x02030000), v4.GetDigest());
  EXPECT_EQ(v4.GetDigest().size(), tree_.GetHashLength());

  // A change of availability below the root drops every kept record.
  ASSERT_TRUE(file->IsSelectedForDownload());
  file->SetSelectedForDownload(false);
  EXPECT_TRUE(Root()->NeedsPiecesHashRecalc());
  const ByteVector before = v4.GetDigest();
  EXPECT_NE(tree_.GetAvailabilityDigest(0x02030000), before);
  EXPECT_FALSE(Root()->NeedsPiecesHashRecalc());
}

}  // namespace
