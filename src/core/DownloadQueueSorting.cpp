#include "core/DownloadQueueSorting.h"

#include <algorithm>

DownloadQueueSorting::~DownloadQueueSorting() = default;

bool DownloadQueueSorting::SortQueue(Queue& queue) const {
  const Comparator comparator = GetQueueComparator();
  if (!comparator) return false;
  const Queue::iterator resolved = std::remove_if(
      queue.begin(), queue.end(), [](const FileEntryWeakPtr& ref) { return !ref.IsValid(); });
  queue.erase_end(static_cast<size_t>(queue.end() - resolved));
  // By reference: the sort would otherwise copy the std::function, and what it
  // holds, at every level of its recursion.
  std::sort(queue.begin(), queue.end(),
            [&comparator](const FileEntryWeakPtr& a, const FileEntryWeakPtr& b) {
              SyncFileEntry* const first = a.Get();
              SyncFileEntry* const second = b.Get();
              return comparator(first, second);
            });
  const Queue::iterator kept = std::unique(queue.begin(), queue.end());
  queue.erase_end(static_cast<size_t>(queue.end() - kept));
  return true;
}
