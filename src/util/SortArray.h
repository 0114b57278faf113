#pragma once

#include <cstdint>

using SortCompare = int (*)(const void* first, const void* second);

// Sorts count elements of width bytes at base in place, not stable. It is a
// quicksort on the middle element that finishes runs of 6 elements or fewer
// with a selection pass; it needs no heap, and the larger part of each split
// waits while the smaller is sorted, so at most 30 parts ever wait. compare
// returns a negative number, 0 or a positive number. With fewer than 2
// elements or a width of 0, compare is never called.
void SortArray(void* base, uint32_t count, uint32_t width, SortCompare compare);

// Lower-bound search of key in count elements of width bytes sorted by
// compare, which is called as compare(key, element). The index of the first
// element not below key when it compares equal; otherwise the bitwise
// complement of the index where key would be inserted (-1 for an empty array).
int64_t BinarySearchArray(const void* base, uint32_t count, uint32_t width, const void* key,
                          SortCompare compare);
