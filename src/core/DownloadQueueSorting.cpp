#include "core/DownloadQueueSorting.h"

#include <algorithm>

DownloadQueueSorting::~DownloadQueueSorting() = default;

bool DownloadQueueSorting::SortQueue(Queue& queue) const {
  const Comparator comparator = GetQueueComparator();
  if (!comparator) return false;
  // By reference: the sort would otherwise copy the std::function, and what it
  // holds, at every level of its recursion.
  std::sort(
      queue.begin(), queue.end(),
      [&comparator](SyncFileEntry* const& a, SyncFileEntry* const& b) { return comparator(a, b); });
  const Queue::iterator kept = std::unique(queue.begin(), queue.end());
  queue.erase_end(static_cast<size_t>(queue.end() - kept));
  return true;
}
