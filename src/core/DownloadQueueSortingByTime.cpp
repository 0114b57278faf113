#include "core/DownloadQueueSortingByTime.h"

#include <functional>
#include <stdexcept>

#include "fs/SyncFileEntry.h"

DownloadQueueSortingByTime::DownloadQueueSortingByTime(int timePriority)
    : DownloadQueueSorting(Type::ByTime) {
  if (timePriority == 0) throw std::runtime_error("time priority is not set for sorting");
  comparator_ =
      timePriority == 1 ? MakeComparator<std::greater<long>>() : MakeComparator<std::less<long>>();
}

template <class Compare>
DownloadQueueSorting::Comparator DownloadQueueSortingByTime::MakeComparator() {
  return [](SyncFileEntry* const& a, SyncFileEntry* const& b) {
    return Compare()(a->GetMTime(), b->GetMTime());
  };
}
