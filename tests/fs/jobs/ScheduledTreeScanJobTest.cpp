#include "fs/jobs/ScheduledTreeScanJob.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/CoreLock.h"
#include "fs/FileEntryIterators.h"
#include "support/FakeFilesController.h"

namespace {

// A tree of a/{x,y}, b/{z} and c, nothing marked but a/x modified (which
// marks a and the root).
class SaveFileEntriesFilterTest : public testing::Test {
 protected:
  SaveFileEntriesFilterTest() {
    a_ = fake_.AddFolder("a");
    x_ = fake_.AddFile("a/x", 1, 1700000000);
    fake_.AddFile("a/y", 1, 1700000000);
    b_ = fake_.AddFolder("b");
    fake_.AddFile("b/z", 1, 1700000000);
    fake_.AddFile("c", 1, 1700000000);
    for (SyncFileEntry* folder : {a_, b_, Root()}) folder->SetChildrenModified(false);
    x_->SetModified(true);
  }

  SyncFileEntry* Root() { return fake_.Controller().GetRootEntry(); }

  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
  SyncFileEntry* a_;
  SyncFileEntry* x_;
  SyncFileEntry* b_;
  int seenAdds_ = 0;
};

TEST_F(SaveFileEntriesFilterTest, AWalkEntersOnlyMarkedFoldersAndClearsThem) {
  ASSERT_TRUE(a_->IsChildrenModified());
  ASSERT_TRUE(Root()->IsChildrenModified());
  std::set<std::string> seen;
  {
    SaveFileEntriesFilter filter;
    for (SyncFileEntry::d_iterator walk(Root(), &filter); walk.Current() != nullptr; walk.Next()) {
      seen.insert(walk.Current()->GetRelativePath());
    }
  }
  EXPECT_EQ(seen, (std::set<std::string>{"a", "a/x", "a/y", "b", "c"})) << "b is not entered";
  EXPECT_FALSE(a_->IsChildrenModified());
  EXPECT_FALSE(Root()->IsChildrenModified());
  EXPECT_TRUE(x_->IsModified()) << "the walk leaves the entries' own marks to the save";
}

// A walk that stops inside a folder, or sees the folder's children change,
// leaves the folder and its ancestors marked for the next save.
TEST_F(SaveFileEntriesFilterTest, AFolderLeftUnfinishedStaysMarked) {
  for (bool addChild : {false, true}) {
    SCOPED_TRACE(addChild ? "children changed" : "stopped inside");
    a_->SetChildrenModified(true);
    {
      SaveFileEntriesFilter filter;
      SyncFileEntry::d_iterator walk(Root(), &filter);
      while (walk.Current() != nullptr && walk.Current()->GetParentRaw() != a_) walk.Next();
      ASSERT_NE(walk.Current(), nullptr);
      EXPECT_FALSE(a_->IsChildrenModified());
      if (addChild) {
        fake_.AddFile("a/w" + std::to_string(seenAdds_++), 1, 1700000000);
        // Only the walk's notice may mark the folder again.
        a_->SetChildrenModified(false);
        Root()->SetChildrenModified(false);
        while (walk.Current() != nullptr) walk.Next();
      }
    }
    EXPECT_TRUE(a_->IsChildrenModified());
    EXPECT_TRUE(Root()->IsChildrenModified());
    EXPECT_FALSE(b_->IsChildrenModified());
  }
}

}  // namespace
