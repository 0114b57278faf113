#include "core/DownloadQueueSorting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/EntryTreeFixture.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"

namespace {

// The orderings here read the entries' modification times, as a real
// ordering would; the queue holds them weakly.
char NameOf(SyncFileEntry* entry) {
  return entry->GetName()[0];
}

class NewestFirst final : public DownloadQueueSorting {
 public:
  NewestFirst() : DownloadQueueSorting(Type::ByTime) {}

  Comparator GetQueueComparator() const override {
    ++fetches;
    // The token stands for what a comparator may hold of its ordering.
    return [this, token = token](SyncFileEntry* const& a, SyncFileEntry* const& b) {
      ++comparisons;
      return a->GetMTime() > b->GetMTime();
    };
  }

  mutable int fetches = 0;
  mutable int comparisons = 0;
  std::shared_ptr<int> token = std::make_shared<int>(0);
};

class CannotSort final : public DownloadQueueSorting {
 public:
  CannotSort() : DownloadQueueSorting(Type::ByFilename) {}
  Comparator GetQueueComparator() const override { return Comparator(); }
};

// Entries A to D of a small tree, modified at 100 to 400, under the core
// lock that the queue's references need.
struct Entries {
  Entries() {
    SyncFileEntry** slots[] = {&a, &b, &c, &d};
    for (int i = 0; i < 4; ++i) {
      *slots[i] = tree.Entry(std::string(1, static_cast<char>('A' + i)));
      (*slots[i])->SetMTime(100 * (i + 1));
    }
  }
  SyncFileEntry* ByName(char name) {
    for (SyncFileEntry* entry : {a, b, c, d}) {
      if (NameOf(entry) == name) return entry;
    }
    return nullptr;
  }

  ScopedCoreLock lock;
  EntryTreeFixture tree;
  SyncFileEntry* a = nullptr;
  SyncFileEntry* b = nullptr;
  SyncFileEntry* c = nullptr;
  SyncFileEntry* d = nullptr;
};

// A queue of the given capacity holding the named entries, front first. With
// a shift, the storage's start is moved on first so that the contents can
// wrap around its end.
DownloadQueueSorting::Queue MakeQueue(Entries& entries, size_t capacity, const std::string& names,
                                      size_t shift) {
  DownloadQueueSorting::Queue queue(capacity);
  for (size_t i = 0; i < shift; ++i) {
    queue.push_back(FileEntryWeakPtr());
    queue.pop_front();
  }
  for (char name : names) queue.push_back(FileEntryWeakPtr(entries.ByName(name)));
  return queue;
}

std::string SortedQueueNames(const DownloadQueueSorting::Queue& queue) {
  std::string names;
  for (const FileEntryWeakPtr& ref : queue) names += ref.IsValid() ? NameOf(ref.Get()) : '-';
  return names;
}

struct SortCase {
  const char* queue;
  size_t capacity;
  size_t shift;
  const char* sorted;
};

TEST(DownloadQueueSortingTest, SortsInPlaceAndDropsAdjacentRepeats) {
  const SortCase cases[] = {
      {"", 4, 0, ""},
      {"A", 4, 0, "A"},
      {"BCA", 3, 0, "CBA"},
      // A newer entry and its repeat ahead of an older one.
      {"ABB", 4, 0, "BA"},
      {"CADBDAC", 8, 0, "DCBA"},
      // The same queue wrapping around the end of its storage.
      {"CADBDAC", 8, 5, "DCBA"},
      {"ABB", 3, 2, "BA"},
  };
  for (const SortCase& c : cases) {
    SCOPED_TRACE(std::string(c.queue) + " shifted by " + std::to_string(c.shift));
    Entries entries;
    DownloadQueueSorting::Queue queue = MakeQueue(entries, c.capacity, c.queue, c.shift);
    ASSERT_EQ(queue.is_linearized(), c.shift == 0);
    const FileEntryWeakPtr* const storageStart = queue.array_one().first;
    const NewestFirst ordering;

    EXPECT_TRUE(ordering.SortQueue(queue));
    EXPECT_EQ(SortedQueueNames(queue), c.sorted);
    EXPECT_EQ(queue.capacity(), c.capacity);
    // Sorted where it lies: not copied out, not straightened.
    if (!queue.empty()) {
      EXPECT_EQ(queue.array_one().first, storageStart);
    }
    EXPECT_EQ(ordering.fetches, 1);
    if (queue.size() < 2) {
      EXPECT_EQ(ordering.comparisons, 0);
    }
    // Nothing of the ordering stays with the sort.
    EXPECT_EQ(ordering.token.use_count(), 1);
  }
}

TEST(DownloadQueueSortingTest, OrderingThatCannotSortLeavesTheQueueAsItWas) {
  Entries entries;
  DownloadQueueSorting::Queue queue = MakeQueue(entries, 4, "AAB", 0);
  const CannotSort ordering;
  EXPECT_FALSE(ordering.SortQueue(queue));
  EXPECT_EQ(SortedQueueNames(queue), "AAB");
  EXPECT_EQ(queue.capacity(), 4u);
  EXPECT_EQ(ordering.GetType(), DownloadQueueSorting::Type::ByFilename);
  EXPECT_EQ(NewestFirst().GetType(), DownloadQueueSorting::Type::ByTime);
}

TEST(DownloadQueueSortingTest, EntriesOfEqualTimeBothStay) {
  Entries entries;
  entries.b->SetMTime(entries.a->GetMTime());
  DownloadQueueSorting::Queue queue = MakeQueue(entries, 4, "BCA", 0);
  EXPECT_TRUE(NewestFirst().SortQueue(queue));
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(NameOf(queue[0].Get()), 'C');
  const std::string rest = SortedQueueNames(queue).substr(1);
  EXPECT_TRUE(rest == "AB" || rest == "BA") << rest;
}

// A full queue must not lose its front to the next append once a repeat has
// made room.
TEST(DownloadQueueSortingTest, FullQueueTakesAnotherEntryAfterARepeatIsDropped) {
  Entries entries;
  DownloadQueueSorting::Queue queue = MakeQueue(entries, 3, "ABB", 0);
  ASSERT_TRUE(queue.full());
  EXPECT_TRUE(NewestFirst().SortQueue(queue));
  EXPECT_FALSE(queue.full());
  queue.push_back(FileEntryWeakPtr(entries.d));
  EXPECT_EQ(SortedQueueNames(queue), "BAD");
}

// An entry changed or released while queued is no longer the entry that was
// queued: the sort drops it, repeats included, and never reads it.
TEST(DownloadQueueSortingTest, EntriesThatNoLongerResolveAreDropped) {
  Entries entries;
  DownloadQueueSorting::Queue queue = MakeQueue(entries, 6, "CBADB", 0);
  entries.b->SetTime(entries.b->GetTime() + 1);
  EXPECT_EQ(SortedQueueNames(queue), "C-AD-");
  EXPECT_TRUE(NewestFirst().SortQueue(queue));
  EXPECT_EQ(SortedQueueNames(queue), "DCA");
  EXPECT_EQ(queue.capacity(), 6u);
}

}  // namespace
