// The ordering by modification time.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "core/CoreLock.h"
#include "core/DownloadQueueSortingByTime.h"
#include "core/EntryTreeFixture.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"

namespace {

std::string QueueNames(const DownloadQueueSorting::Queue& queue) {
  std::string names;
  for (const FileEntryWeakPtr& ref : queue) {
    names += (names.empty() ? "" : " ") + ref.Get()->GetName();
  }
  return names;
}

struct TimeCase {
  int timePriority;
  const char* sorted;
};

TEST(DownloadQueueSortingByTimeTest, NewestOrOldestFirst) {
  const TimeCase cases[] = {
      {1, "t300 t200 t100"},
      {2, "t100 t200 t300"},
      {7, "t100 t200 t300"},
      {-1, "t100 t200 t300"},
  };
  for (const TimeCase& c : cases) {
    SCOPED_TRACE(c.timePriority);
    ScopedCoreLock lock;
    EntryTreeFixture tree;
    DownloadQueueSorting::Queue queue(4);
    for (int64_t mtime : {300, 100, 200}) {
      SyncFileEntry* entry = tree.Entry("t" + std::to_string(mtime));
      entry->SetMTime(mtime);
      queue.push_back(FileEntryWeakPtr(entry));
    }
    const DownloadQueueSortingByTime ordering(c.timePriority);
    EXPECT_FALSE(ordering.NeedsPriorityReset());
    ASSERT_TRUE(ordering.SortQueue(queue));
    EXPECT_EQ(QueueNames(queue), c.sorted);
    // Equal times go neither way; the ordering keeps nothing in the entries.
    EXPECT_FALSE(ordering.GetQueueComparator()(queue[0].Get(), queue[0].Get()));
    EXPECT_EQ(queue[0]->GetDownloadOrderKey(), nullptr);
  }
}

TEST(DownloadQueueSortingByTimeTest, ZeroIsNoOrdering) {
  try {
    DownloadQueueSortingByTime ordering(0);
    FAIL() << "made an ordering for time priority 0";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "time priority is not set for sorting");
  }
}

}  // namespace
