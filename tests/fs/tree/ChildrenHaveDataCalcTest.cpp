/*
 * Builds small trees in a pool, marks folders as having pieces below them, runs the calculator
 * over the entries the tree's iterator yields, and checks which marks are left. The calculator
 * takes entries one at a time through Visit, with Finish called after the last. A folder loses its
 * mark when its subtree sums to no pieces, unless the folder is flagged as modified.
 */
#include "fs/tree/ChildrenHaveDataCalc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/tree/SyncTreeRoot.h"

namespace {

using Pool = MemAllocator<1024u, 8u>;

// Three folders below the root, each with one file, every folder marked as
// having pieces below it and none of them modified.
class ChildrenHavePiecesCalcTest : public ::testing::Test {
 protected:
  ChildrenHavePiecesCalcTest() : pool_(std::make_shared<Pool>(65536)), tree_(pool_, 20) {
    empty_ = Folder("empty", 0, 0);
    holding_ = Folder("holding", 100, 3);
    // Holds as little as empty does, so the modified flag alone explains a different result.
    modified_ = Folder("modified", 0, 0);
    modified_->SetModified(true);
  }

  SyncFileEntry* Folder(const std::string& name, uint64_t fileSize, uint32_t pieces) {
    SyncFileEntry* folder = Add(&tree_.GetRoot(), name, SyncFileEntry::kTypeFolder);
    SyncFileEntry* file = Add(folder, "file", SyncFileEntry::kTypeFile);
    file->SetSize(fileSize);
    file->SetTotalPieces(pieces);
    file->SetHavePieces(pieces);
    // Cleared after the child and its sizes are set, so a flag left by those steps cannot keep the
    // mark.
    folder->SetModified(false);
    file->SetModified(false);
    folder->SetFlag(3, SyncFileEntry::kChildrenHavePieces, true);
    return folder;
  }
  SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name, uint32_t type) {
    // Construction gives the child its parent; AddChild is what enters it into the parent's
    // children.
    SyncFileEntry* child =
        SyncFileEntry::ConstructNamedInTree(parent, name.data(), name.size(), *pool_);
    child->SetType(type);
    parent->AddChild(child);
    return child;
  }
  void Calculate() {
    ChildrenHavePiecesCalc calc;
    for (SyncFileEntry::d_iterator it(&tree_.GetRoot()); it.Current() != nullptr; it.Next()) {
      calc.Visit(it.Current());
    }
    calc.Finish();
  }

  std::shared_ptr<Pool> pool_;
  SyncTreeRoot tree_;
  SyncFileEntry* empty_;
  SyncFileEntry* holding_;
  SyncFileEntry* modified_;
};

TEST_F(ChildrenHavePiecesCalcTest, ClearsTheMarkOnlyWhereNoPiecesAreBelow) {
  // The fixture marks the three folders but not the root, so the root gets its mark here; its sum
  // is 0 + 3 + 0.
  tree_.GetRoot().SetFlag(3, SyncFileEntry::kChildrenHavePieces, true);
  Calculate();
  EXPECT_FALSE(empty_->HasChildrenHavePieces());
  EXPECT_TRUE(holding_->HasChildrenHavePieces());
  EXPECT_TRUE(modified_->HasChildrenHavePieces());
  // The root's sum holds the pieces of holding: it keeps its mark.
  EXPECT_TRUE(tree_.GetRoot().HasChildrenHavePieces());
}

TEST_F(ChildrenHavePiecesCalcTest, PiecesOfADeeperFileCountForEveryFolderAboveIt) {
  SyncFileEntry* inner = Add(empty_, "inner", SyncFileEntry::kTypeFolder);
  SyncFileEntry* stream = Add(inner, "stream", SyncFileEntry::kTypeStream);
  stream->SetSize(10);
  stream->SetTotalPieces(1);
  stream->SetHavePieces(1);
  inner->SetFlag(3, SyncFileEntry::kChildrenHavePieces, true);
  // A modified folder would keep its mark without any pieces, so the flags are cleared to let the
  // stream's one piece decide for both folders.
  for (SyncFileEntry* entry : {empty_, inner, stream}) entry->SetModified(false);
  Calculate();
  EXPECT_TRUE(empty_->HasChildrenHavePieces());
  EXPECT_TRUE(inner->HasChildrenHavePieces());
}

TEST(ChildrenHavePiecesCalcDeathTest, FirstEntryMustHangBelowTheRoot) {
  auto pool = std::make_shared<Pool>(65536);
  SyncTreeRoot tree(pool, 20);
  SyncFileEntry* a = SyncFileEntry::ConstructNamedInTree(&tree.GetRoot(), "a", 1, *pool);
  SyncFileEntry* b = SyncFileEntry::ConstructNamedInTree(a, "b", 1, *pool);
  // The parent of b is a, not the root, so a walk that starts with b has skipped a level.
  EXPECT_DEATH(
      {
        ChildrenHavePiecesCalc calc;
        calc.Visit(b);
      },
      "");
}

}  // namespace
