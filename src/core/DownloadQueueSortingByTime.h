#pragma once

#include "core/DownloadQueueSorting.h"

// Orders a download queue by the files' modification times: the newest first
// for time priority 1, the oldest first for any other non-zero priority. Its
// comparator holds nothing of the ordering. Core thread only, as its base.
class DownloadQueueSortingByTime final : public DownloadQueueSorting {
 public:
  // Throws std::runtime_error "time priority is not set for sorting" for 0:
  // the folder has no time ordering then and must install none.
  explicit DownloadQueueSortingByTime(int timePriority);

  Comparator GetQueueComparator() const override { return comparator_; }

 private:
  // Compares the entries' modification times as signed 64-bit numbers.
  template <class Compare>
  static Comparator MakeComparator();

  Comparator comparator_;
};
