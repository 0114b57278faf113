#include "util/SortArray.h"

#include <cstddef>
#include <utility>

namespace {

// Enough for any 32-bit count: a waiting part is at least twice the size of
// the one being sorted, and only parts above kSelectionLimit elements split.
constexpr int kMaxPending = 30;
constexpr size_t kSelectionLimit = 6;

void Exchange(char* first, char* second, uint32_t width) {
  if (first == second) return;
  for (uint32_t i = 0; i < width; ++i) std::swap(first[i], second[i]);
}

// Moves the largest element to the end, then repeats on the rest.
void SelectionSort(char* lo, char* hi, uint32_t width, SortCompare compare) {
  while (hi > lo) {
    char* largest = lo;
    for (char* p = lo + width; p <= hi; p += width) {
      if (compare(p, largest) > 0) largest = p;
    }
    Exchange(largest, hi, width);
    hi -= width;
  }
}

// Partitions around the middle element, which ends at the returned place:
// everything before it compares <= and everything from *upper on >= to it.
char* Partition(char* lo, char* hi, uint32_t width, SortCompare compare, char** upper) {
  const size_t size = static_cast<size_t>(hi - lo) / width + 1;
  Exchange(lo + (size / 2) * width, lo, width);
  char* loguy = lo;
  char* higuy = hi + width;
  for (;;) {
    do {
      loguy += width;
    } while (loguy <= hi && compare(loguy, lo) <= 0);
    do {
      higuy -= width;
    } while (higuy > lo && compare(higuy, lo) >= 0);
    if (higuy < loguy) break;
    Exchange(loguy, higuy, width);
  }
  Exchange(lo, higuy, width);
  *upper = loguy;
  return higuy;
}

}  // namespace

void SortArray(void* base, uint32_t count, uint32_t width, SortCompare compare) {
  if (count < 2 || width == 0) return;
  std::pair<char*, char*> pending[kMaxPending];
  int pendingCount = 0;
  char* lo = static_cast<char*>(base);
  char* hi = lo + static_cast<size_t>(count - 1) * width;
  for (;;) {
    const size_t size = static_cast<size_t>(hi - lo) / width + 1;
    if (size <= kSelectionLimit) {
      SelectionSort(lo, hi, width, compare);
    } else {
      char* loguy = nullptr;
      char* higuy = Partition(lo, hi, width, compare, &loguy);
      const bool lowerHasMore = (higuy - lo) - 1 >= hi - loguy;
      const bool lowerNeedsSort = lo + width < higuy;
      const bool upperNeedsSort = loguy < hi;
      if (lowerHasMore) {
        if (lowerNeedsSort) pending[pendingCount++] = {lo, higuy - width};
        if (upperNeedsSort) {
          lo = loguy;
          continue;
        }
      } else {
        if (upperNeedsSort) pending[pendingCount++] = {loguy, hi};
        if (lowerNeedsSort) {
          hi = higuy - width;
          continue;
        }
      }
    }
    if (pendingCount == 0) return;
    --pendingCount;
    lo = pending[pendingCount].first;
    hi = pending[pendingCount].second;
  }
}

int64_t BinarySearchArray(const void* base, uint32_t count, uint32_t width, const void* key,
                          SortCompare compare) {
  const char* elements = static_cast<const char*>(base);
  uint32_t lo = 0;
  uint32_t hi = count;
  while (lo < hi) {
    const uint32_t middle = lo + (hi - lo) / 2;
    if (compare(key, elements + size_t{middle} * width) > 0) {
      lo = middle + 1;
    } else {
      hi = middle;
    }
  }
  if (lo < count && compare(key, elements + size_t{lo} * width) == 0) return lo;
  return ~int64_t{lo};
}
