/*
 * Builds one small tree and checks the orders in which the entry iterators cross it: pre-order,
 * post-order, and upwards through the ancestors. Most tests turn a walk into a list of names and
 * compare it with the expected list, so a failure shows where the order broke. A recording filter
 * refuses chosen entries or folders and logs its hooks, which shows when a walk goes into a folder
 * and comes out again. The larger tests fill folders until children land in both the sorted and
 * the appended block, since walks read the two in turn.
 */
#include "fs/FileEntryIterators.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/tree/SyncTreeRoot.h"

namespace {

using Pool = MemAllocator<1024u, 8u>;

// The tree root gets a fixed word instead of its own name, so filter lists and logs can refer to
// it as "root".
std::string NameOf(const SyncFileEntry* entry) {
  return entry->IsTreeRoot() ? "root" : entry->GetName();
}

// The tree root{a{b{c}, d}, e}.
class FileEntryIteratorsTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the pool exists before the tree that takes
  // it, and root_ is already bound when the body makes its first Add.
  FileEntryIteratorsTest() : pool_(std::make_shared<Pool>(65536)), tree_(pool_, 20) {
    a_ = Add(&root_, "a");
    b_ = Add(a_, "b");
    c_ = Add(b_, "c");
    d_ = Add(a_, "d");
    e_ = Add(&root_, "e");
  }

  // Construction hands the child its parent, but only AddChild puts it among the parent's
  // children. A refused insertion fails the test without stopping it, since the fatal assertions
  // cannot be used in a function that returns a value.
  SyncFileEntry* Add(SyncFileEntry* parent, const std::string& name) {
    SyncFileEntry* child =
        SyncFileEntry::ConstructNamedInTree(parent, name.data(), name.size(), *pool_);
    EXPECT_TRUE(parent->AddChild(child));
    return child;
  }

  // The iterator is taken by value, so the caller's copy does not move. A null current entry marks
  // the end.
  static std::vector<std::string> Walk(SyncFileEntry::d_iterator it) {
    std::vector<std::string> names;
    for (; it.Current() != nullptr; it.Next()) names.push_back(NameOf(it.Current()));
    return names;
  }

  std::shared_ptr<Pool> pool_;
  SyncTreeRoot tree_;
  // A reference into tree_, so it must stay declared after it.
  SyncFileEntry& root_ = tree_.GetRoot();
  SyncFileEntry* a_;
  SyncFileEntry* b_;
  SyncFileEntry* c_;
  SyncFileEntry* d_;
  SyncFileEntry* e_;
};

// Refuses the names it is given, logs every hook.
class RecordingFilter : public SyncFileEntry::IteratorFilter {
 public:
  RecordingFilter(std::vector<std::string> refuse, std::vector<std::string> dontEnter)
      : refuse_(std::move(refuse)), dontEnter_(std::move(dontEnter)) {}

  // Both answers compare names, not addresses, so one listed name covers every entry that bears
  // it.
  bool Accept(SyncFileEntry* entry) override { return !Listed(refuse_, entry); }
  bool ShouldEnter(SyncFileEntry* entry) override { return !Listed(dontEnter_, entry); }
  void OnEnter(SyncFileEntry* entry) override { log.push_back("enter " + NameOf(entry)); }
  void OnLeave(SyncFileEntry* entry) override { log.push_back("leave " + NameOf(entry)); }
  void OnChildrenChanged(SyncFileEntry* entry) override {
    log.push_back("changed " + NameOf(entry));
  }

  std::vector<std::string> log;

 private:
  static bool Listed(const std::vector<std::string>& names, const SyncFileEntry* entry) {
    for (const std::string& name : names) {
      if (name == NameOf(entry)) return true;
    }
    return false;
  }

  std::vector<std::string> refuse_;
  std::vector<std::string> dontEnter_;
};

using Names = std::vector<std::string>;

// The root is walked through but not yielded, while any other start entry comes first in its own
// walk. The walk stays inside the start's subtree: from a it ends at d and does not go on to e.
TEST_F(FileEntryIteratorsTest, PreOrderWalkOverTheRootSubtreesAndDetachedEntries) {
  EXPECT_EQ(Walk(SyncFileEntry::d_iterator::Begin(&root_)), (Names{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(Walk(SyncFileEntry::d_iterator::Begin(a_)), (Names{"a", "b", "c", "d"}));
  EXPECT_EQ(Walk(SyncFileEntry::d_iterator::Begin(c_)), (Names{"c"}));
  EXPECT_TRUE(SyncFileEntry::d_iterator::Begin(nullptr) == SyncFileEntry::d_iterator());

  // An entry with neither parent nor children is a complete walk of one.
  SyncFileEntry detached;
  detached.SetName("alone");
  EXPECT_EQ(Walk(SyncFileEntry::d_iterator::Begin(&detached)), (Names{"alone"}));

  auto pool = std::make_shared<Pool>(4096);
  // With the root left out and no children below it, the walk is at its end from the start.
  SyncTreeRoot empty(pool, 20);
  EXPECT_EQ(SyncFileEntry::d_iterator::Begin(&empty.GetRoot()).Current(), nullptr);
}

// In the first row a and b are refused but still entered, so c and d turn up without their
// folders. In the last row the root is not entered, which leaves nothing to yield.
TEST_F(FileEntryIteratorsTest, AcceptAndShouldEnterDecideApart) {
  struct Case {
    Names refuse;
    Names dontEnter;
    Names walk;
  };
  const Case cases[] = {
      // Refused folders still have their children walked.
      {{"a", "b"}, {}, {"c", "d", "e"}},
      // A folder not entered is still yielded.
      {{}, {"b"}, {"a", "b", "d", "e"}},
      // Neither yielded nor entered: nothing of it is seen.
      {{"a"}, {"a"}, {"e"}},
      {{}, {"root"}, {}},
  };
  for (const Case& c : cases) {
    RecordingFilter filter(c.refuse, c.dontEnter);
    EXPECT_EQ(Walk(SyncFileEntry::d_iterator(&root_, &filter)), c.walk);
  }
}

TEST_F(FileEntryIteratorsTest, SyncableFilterSkipsAnIgnoredFolderWhole) {
  for (SyncFileEntry* entry : {a_, b_, c_, d_, e_}) {
    entry->SetState(SyncFileEntry::kStateCreated);
    entry->SetType(entry == a_ || entry == b_ ? SyncFileEntry::kTypeFolder
                                              : SyncFileEntry::kTypeFile);
  }
  b_->SetFlag(0, SyncFileEntry::kIgnored, true);
  // c itself would pass the filter, so its absence below shows that the ignored folder b was not
  // entered.
  ASSERT_TRUE(c_->IsSyncable());
  EXPECT_EQ(
      Walk(SyncFileEntry::d_iterator(&root_, &SyncFileEntry::IteratorSyncableFilter::Instance())),
      (Names{"a", "d", "e"}));
}

TEST_F(FileEntryIteratorsTest, EnterAndLeaveComeInNestedPairs) {
  RecordingFilter filter({}, {});
  Walk(SyncFileEntry::d_iterator(&root_, &filter));
  // The leaves c, d and e leave no trace, as only folders with children are entered. b is left on
  // the way from c to d, a on the way to e, and the root when the walk ends.
  EXPECT_EQ(filter.log,
            (Names{"enter root", "enter a", "enter b", "leave b", "leave a", "leave root"}));
}

TEST_F(FileEntryIteratorsTest, NextToTheRightSkipsTheSubtreeAndTheFilter) {
  RecordingFilter filter({"d", "e"}, {});
  SyncFileEntry::d_iterator it(&root_, &filter);
  ASSERT_EQ(it.Current(), a_);
  it.Next();
  ASSERT_EQ(it.Current(), b_);
  // Past b's subtree to its sibling d, which the filter would refuse.
  it.NextToTheRight();
  EXPECT_EQ(it.Current(), d_);
  // b was current but its children were never begun, so there is no enter or leave for it.
  EXPECT_EQ(filter.log, (Names{"enter root", "enter a"}));
  // A leaf: an ordinary step, filter and all.
  it.NextToTheRight();
  // The step from d goes up to e, which the filter refuses, and nothing follows.
  EXPECT_EQ(it.Current(), nullptr);

  SyncFileEntry::d_iterator plain(&root_);
  plain.Next();  // b
  plain.NextToTheRight();
  plain.NextToTheRight();  // from d (a leaf) up and over to e
  EXPECT_EQ(plain.Current(), e_);
}

// The filter arrives while the walk stands on b, so it hears of the parent a at once, though not
// of the root above it. b is then refused but entered, c is refused, b is left, and d is the first
// entry to pass.
TEST_F(FileEntryIteratorsTest, SetFilterEntersTheParentAndTestsTheCurrentEntry) {
  SyncFileEntry::d_iterator it(&root_);
  it.Next();  // b
  RecordingFilter filter({"b", "c"}, {});
  it.SetFilter(&filter);
  EXPECT_EQ(it.Current(), d_);
  EXPECT_EQ(filter.log, (Names{"enter a", "enter b", "leave b"}));
}

TEST_F(FileEntryIteratorsTest, InsertingDuringAWalkIsReportedOncePerFolder) {
  RecordingFilter filter({}, {});
  SyncFileEntry::d_iterator it(&root_, &filter);
  it.Next();  // b, inside a
  Add(a_, "b1");
  Add(a_, "b2");
  // Two insertions into a folder the walk is inside do not show at once; the change is noticed
  // only as the walk moves on.
  EXPECT_FALSE(it.ChildrenChanged());
  while (it.Current() != nullptr) it.Next();
  EXPECT_TRUE(it.ChildrenChanged());
  EXPECT_EQ(std::count(filter.log.begin(), filter.log.end(), "changed a"), 1);
  // Only a gained children, so the root's own list counts as unchanged.
  EXPECT_EQ(std::count(filter.log.begin(), filter.log.end(), "changed root"), 0);
}

TEST_F(FileEntryIteratorsTest, WalksTakeTheSortedBlockBeforeTheAppendedOne) {
  SyncFileEntry* big = Add(e_, "big");
  for (int i = 1; i <= 1024; ++i) {
    char name[16];
    // Zero padding makes the names ascend as strings just as the numbers do, so they arrive in
    // sorted order.
    snprintf(name, sizeof(name), "f%04d", i);
    Add(big, name);
  }
  // Sorts before all the others but arrives last, so it goes to the appended block.
  Add(big, "f0000");
  ASSERT_EQ(big->GetChildren().AppendedCount(), 1u);
  Names walk = Walk(SyncFileEntry::d_iterator::Begin(big));
  // The folder itself, 1024 sorted children and one appended child.
  ASSERT_EQ(walk.size(), 1026u);
  EXPECT_EQ(walk[1], "f0001");
  EXPECT_EQ(walk.back(), "f0000");

  SyncFileEntry::PostOrderIterator post(big);
  // The children are leaves, so the first of the sorted block is also the first entry in
  // post-order.
  EXPECT_EQ(NameOf(post.Current()), "f0001");
}

// A walk fetches children ahead of the one it stands on; what it yields is
// still every entry once, in pre-order, over folders of every size around
// how far it fetches, nested, with sorted and appended children.
TEST_F(FileEntryIteratorsTest, AWalkOverManyFoldersOfEverySizeYieldsThePreOrder) {
  std::vector<SyncFileEntry*> folders = {e_};
  for (int i = 0; i < 200; ++i) {
    // Spreads the folders over earlier ones so that they nest: dir0 goes into e, dir1 into dir0 (7
    // % 2 = 1), dir2 into dir1 (14 % 3 = 2).
    SyncFileEntry* parent = folders[static_cast<size_t>(i * 7) % folders.size()];
    SyncFileEntry* folder = Add(parent, "dir" + std::to_string(i));
    folders.push_back(folder);
    // Gives folders of 0 to 22 files.
    for (int f = 0; f < i % 23; ++f) Add(folder, "file" + std::to_string(f));
  }
  SyncFileEntry* big = Add(e_, "big");
  // Starting at 10001 keeps each number at five digits, so string order matches insertion order.
  for (int i = 1; i <= 1030; ++i) Add(big, "f" + std::to_string(10000 + i));
  // Out of order: they go to the appended part, which the walk takes last.
  for (int i = 0; i < 12; ++i) Add(big, "a" + std::to_string(i));
  ASSERT_GT(big->GetChildren().AppendedCount(), 8u);

  Names expected;
  // A plain recursion by child index gives the expected order without using the iterator under
  // test. It is a std::function because the lambda has to call itself.
  const std::function<void(SyncFileEntry*)> visit = [&](SyncFileEntry* entry) {
    if (!entry->IsTreeRoot()) expected.push_back(NameOf(entry));
    const FileEntryArray& children = entry->GetChildren();
    for (uint32_t i = 0; i < children.Size(); ++i) visit(children.At(i));
  };
  visit(&root_);
  EXPECT_EQ(Walk(SyncFileEntry::d_iterator::Begin(&root_)), expected);
}

TEST_F(FileEntryIteratorsTest, PostOrderVisitsChildrenBeforeTheirFolder) {
  struct Case {
    SyncFileEntry* start;
    Names walk;
  };
  // A start entry comes last in its own walk, except the root, which is left out here too. A null
  // start is an empty walk.
  const Case cases[] = {
      {a_, {"c", "b", "d", "a"}},
      {&root_, {"c", "b", "d", "a", "e"}},
      {c_, {"c"}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    Names walk;
    for (SyncFileEntry::PostOrderIterator it(c.start); it.Current() != nullptr; it.Next()) {
      walk.push_back(NameOf(it.Current()));
    }
    EXPECT_EQ(walk, c.walk);
  }
}

// The entry that meets the predicate is itself left out: stopping at a gives c, b. With a null
// stop no ancestor matches, and the chain ends below the root. The root appears only when it is
// the start.
TEST_F(FileEntryIteratorsTest, ChainsUpwardsStopBelowThePredicateAndTheRoot) {
  auto chain = [](SyncFileEntry* entry, const SyncFileEntry* stop) {
    SyncFileEntry::ForEachIterator it(
        entry, [stop](const SyncFileEntry& ancestor) { return &ancestor == stop; });
    Names names;
    for (SyncFileEntry* link : it.Chain()) names.push_back(NameOf(link));
    return names;
  };
  EXPECT_EQ(chain(c_, nullptr), (Names{"c", "b", "a"}));
  EXPECT_EQ(chain(c_, a_), (Names{"c", "b"}));
  EXPECT_EQ(chain(c_, b_), (Names{"c"}));
  EXPECT_EQ(chain(&root_, nullptr), (Names{"root"}));

  SyncFileEntry::ForEachIterator fromTop;
  // Each call adds its chain behind the earlier ones, topmost ancestor first: a, b, c, then
  // nothing for the root, then e.
  fromTop.AppendChainFromTop(c_);
  fromTop.AppendChainFromTop(&root_);
  fromTop.AppendChainFromTop(e_);
  Names names;
  for (SyncFileEntry* link : fromTop.Chain()) names.push_back(NameOf(link));
  EXPECT_EQ(names, (Names{"a", "b", "c", "e"}));
}

TEST_F(FileEntryIteratorsTest, AncestorCursorStopsBeforeTheRoot) {
  Names names;
  for (AncestorCursor cursor(c_); !cursor.IsEnd(); cursor.Step()) {
    names.push_back(NameOf(cursor.Current()));
  }
  EXPECT_EQ(names, (Names{"c", "b", "a"}));
  // A cursor set on the root has nothing to give, unlike the chain above, which yields its start.
  EXPECT_TRUE(AncestorCursor(&root_).IsEnd());
}

}  // namespace
