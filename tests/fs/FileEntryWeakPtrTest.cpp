/*
 * Checks a reference to a file entry that remembers enough of the entry's identity to notice when
 * it has become something else. Get then answers null although the address is unchanged, while
 * comparison and ordering go on working by address. The fixture holds the core lock for the tests
 * that read entries; the last two tests run without it to show which uses are reported.
 */
#include "fs/FileEntryWeakPtr.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/LogCapture.h"

namespace {

// A complete file below a tree root, with the core lock held.
class FileEntryWeakPtrTest : public ::testing::Test {
 protected:
  FileEntryWeakPtrTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    file_ = SyncFileEntry::ConstructNamedInTree(&tree_.GetRoot(), "f", 1, *pool_);
    file_->SetType(SyncFileEntry::kTypeFile);
    file_->SetState(SyncFileEntry::kStateCreated);
    file_->SetSize(10);
    // One piece of one makes the file complete; the case that loses its pieces starts from this.
    file_->SetTotalPieces(1);
    file_->SetHavePieces(1);
    file_->SetOTime(100);
  }

  ScopedCoreLock lock_;
  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  SyncFileEntry* file_;
};

TEST_F(FileEntryWeakPtrTest, EmptyReference) {
  FileEntryWeakPtr empty;
  EXPECT_TRUE(empty.IsNull());
  EXPECT_EQ(empty.Get(), nullptr);
  EXPECT_FALSE(empty.IsValid());
}

// Each case changes one property and expects the reference to go stale by that alone.
TEST_F(FileEntryWeakPtrTest, ChangedIdentityMakesTheReferenceStale) {
  struct Case {
    const char* name;
    void (*change)(SyncFileEntry&);
  };
  const Case cases[] = {
      {"otime", [](SyncFileEntry& e) { e.SetOTime(101); }},
      {"time", [](SyncFileEntry& e) { e.SetTime(5); }},
      {"owner", [](SyncFileEntry& e) { e.SetOwner(3); }},
      {"lost its pieces", [](SyncFileEntry& e) { e.SetHavePieces(0); }},
      {"released", [](SyncFileEntry& e) { e.Release(); }},
  };
  for (const Case& c : cases) {
    // A new entry for each case, filled from file_, so no change carries over into the next case.
    SyncFileEntry* entry = SyncFileEntry::ConstructNamedInTree(&tree_.GetRoot(), "e", 1, *pool_);
    *entry = *file_;
    const FileEntryWeakPtr reference(entry);
    ASSERT_EQ(reference.Get(), entry) << c.name;
    EXPECT_EQ(reference->GetSize(), 10u);
    c.change(*entry);
    EXPECT_EQ(reference.Get(), nullptr) << c.name;
    EXPECT_FALSE(reference.IsValid()) << c.name;
    // Still the same key as a fresh reference to the same entry.
    EXPECT_TRUE(reference == FileEntryWeakPtr(entry)) << c.name;
  }
}

TEST_F(FileEntryWeakPtrTest, AssignReturnsTheOldPointerUnchecked) {
  FileEntryWeakPtr reference(file_);
  // The reference is stale from here on, yet Assign still hands back the old address, where Get
  // would give null.
  file_->SetOTime(200);
  SyncFileEntry other;
  EXPECT_EQ(reference.Assign(&other), file_);
  EXPECT_EQ(reference.Get(), &other);
  reference.Reset();
  EXPECT_TRUE(reference.IsNull());
}

TEST_F(FileEntryWeakPtrTest, ReferencesKeySortedContainersByAddress) {
  SyncFileEntry a;
  SyncFileEntry b;
  // The second reference to a compares equal to the first, so the set keeps two of the three.
  std::set<FileEntryWeakPtr> set{FileEntryWeakPtr(&a), FileEntryWeakPtr(&b), FileEntryWeakPtr(&a)};
  EXPECT_EQ(set.size(), 2u);
}

// A plain TEST, because the fixture would take the lock whose absence is being tested.
TEST(FileEntryWeakPtrLockTest, UseWithoutTheCoreLockIsReported) {
  LogCapture log;
  SyncFileEntry entry;
  const FileEntryWeakPtr reference(&entry);
  EXPECT_EQ(reference.Get(), &entry);  // goes on after the report
  EXPECT_TRUE(log.Contains("assert failed"));
}

// An empty reference reads no entry: a listing on a disk thread makes one for
// every new name, copies and resets it without the core lock, and nothing is
// reported.
TEST(FileEntryWeakPtrLockTest, AnEmptyReferenceNeedsNoCoreLock) {
  LogCapture log;
  const FileEntryWeakPtr empty;
  // Built from a null pointer, it must behave as the default one does: no entry to read, so no
  // lock needed.
  const FileEntryWeakPtr fromNull(nullptr);
  EXPECT_TRUE(empty.IsNull());
  EXPECT_TRUE(fromNull.IsNull());
  FileEntryWeakPtr copy = empty;
  copy.Reset();
  EXPECT_TRUE(copy.IsNull());
  EXPECT_FALSE(log.Contains("assert failed"));
}

}  // namespace
