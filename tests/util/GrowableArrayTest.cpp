#include "util/GrowableArray.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/Memory.h"

namespace {

constexpr size_t kInt = sizeof(int);

std::vector<int> Ints(const GrowableArray& array, uint64_t front = 0) {
  const int* data = static_cast<const int*>(array.data);
  return std::vector<int>(data + front, data + front + array.count);
}

void AppendInts(GrowableArray& array, std::initializer_list<int> values) {
  array.Append(values.begin(), values.size(), kInt);
}

TEST(GrowableArray, GrowsByDoublingFromSixteen) {
  GrowableArray array;
  array.AppendChar('a');
  EXPECT_EQ(array.allocated, 16u);

  GrowableArray twenty;
  twenty.AppendBytes("01234567890123456789", 20);
  EXPECT_EQ(twenty.allocated, 20u);

  GrowableArray full;
  full.AppendBytes("0123456789abcdef", 16);
  ASSERT_EQ(full.allocated, 16u);
  full.AppendChar('g');
  EXPECT_EQ(full.allocated, 32u);
  full.AppendN(100, 1);
  EXPECT_EQ(full.allocated, 117u);  // more than double: exactly what is needed
  EXPECT_EQ(full.count, 117u);
}

TEST(GrowableArray, ElementsOfAnySize) {
  struct Record {
    uint64_t a, b, c;
  };
  GrowableArray array;
  for (uint64_t i = 0; i < 40; ++i) {
    uint64_t newCount = 0;
    *static_cast<Record*>(array.AppendOne(sizeof(Record), &newCount)) = {i, i * 2, i * 3};
    EXPECT_EQ(newCount, i + 1);
  }
  const auto* records = static_cast<const Record*>(array.data);
  EXPECT_EQ(records[39].c, 117u);
  EXPECT_EQ(array.allocated, 64u);
}

TEST(GrowableArray, InsertRemoveAndPop) {
  GrowableArray array;
  AppendInts(array, {1, 2, 4});
  *static_cast<int*>(array.InsertAt(2, kInt)) = 3;
  *static_cast<int*>(array.InsertAt(4, kInt)) = 5;
  *static_cast<int*>(array.InsertAt(0, kInt)) = 0;
  EXPECT_EQ(Ints(array), (std::vector<int>{0, 1, 2, 3, 4, 5}));

  array.RemoveRange(1, 2, kInt);
  EXPECT_EQ(Ints(array), (std::vector<int>{0, 3, 4, 5}));
  array.RemoveRange(4, 0, kInt);
  EXPECT_EQ(array.PopBack(), 3u);
  EXPECT_EQ(Ints(array), (std::vector<int>{0, 3, 4}));
}

TEST(GrowableArray, RemoveSwapLast) {
  GrowableArray array;
  AppendInts(array, {1, 2, 3});
  EXPECT_FALSE(array.RemoveSwapLast(2, kInt));
  EXPECT_EQ(Ints(array), (std::vector<int>{1, 2}));

  AppendInts(array, {3});
  EXPECT_TRUE(array.RemoveSwapLast(0, kInt));
  EXPECT_EQ(Ints(array), (std::vector<int>{3, 2}));
}

TEST(GrowableArray, BadIndexesAreReportedAndChangeNothing) {
  LogCapture capture;
  GrowableArray array;
  EXPECT_EQ(array.PopBack(), 0u);
  AppendInts(array, {1, 2});
  EXPECT_EQ(array.InsertAt(3, kInt), nullptr);
  array.RemoveRange(1, 2, kInt);
  array.RemoveRange(3, 0, kInt);
  EXPECT_FALSE(array.RemoveSwapLast(2, kInt));
  array.SetAllocation(1, kInt);  // below count: kept at count
  EXPECT_EQ(Ints(array), (std::vector<int>{1, 2}));
  EXPECT_EQ(array.allocated, 16u);
  EXPECT_EQ(capture.Count(), 6u);
}

bool IntEquals(const void* key, const void* element) {
  return *static_cast<const int*>(key) == *static_cast<const int*>(element);
}

TEST(GrowableArray, FindsTheFirstMatch) {
  GrowableArray array;
  AppendInts(array, {7, 8, 9, 8});
  const int eight = 8;
  const int ten = 10;
  EXPECT_EQ(array.FindIndex(&eight, kInt, IntEquals), 1);
  EXPECT_EQ(array.FindIndex(&ten, kInt, IntEquals), -1);
  EXPECT_EQ(array.FindPresentIndex(&eight, kInt, IntEquals), 1);

  // The storage past count holds a 10 that must not be found.
  array.PopBack();
  *static_cast<int*>(array.AppendOne(kInt)) = 10;
  array.PopBack();
  LogCapture capture;
  EXPECT_EQ(array.FindPresentIndex(&ten, kInt, IntEquals), -1);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(GrowableArray, AllocationControl) {
  GrowableArray array;
  array.Reserve(3, kInt);
  EXPECT_EQ(array.allocated, 16u);
  array.Reserve(40, kInt);
  EXPECT_EQ(array.allocated, 40u);
  array.Reserve(20, kInt);
  EXPECT_EQ(array.allocated, 40u);

  AppendInts(array, {1, 2, 3});
  array.SetAllocation(20, kInt);
  EXPECT_EQ(array.allocated, 20u);
  array.SetAllocation(3, kInt);
  EXPECT_EQ(array.allocated, 16u);
  array.ShrinkToFit(kInt);
  EXPECT_EQ(array.allocated, 3u);
  EXPECT_EQ(Ints(array), (std::vector<int>{1, 2, 3}));

  array.SetAllocation(0, kInt);
  EXPECT_EQ(array.data, nullptr);
  EXPECT_EQ(array.allocated, 0u);
  EXPECT_EQ(array.count, 0u);

  array.Reserve(5, kInt);
  array.ShrinkToFit(kInt);  // empty: the storage goes
  EXPECT_EQ(array.data, nullptr);
}

TEST(GrowableArray, AssignSwapAttachDetach) {
  GrowableArray source;
  AppendInts(source, {1, 2, 3});
  source.Reserve(30, kInt);
  GrowableArray copy;
  AppendInts(copy, {9});
  copy.Assign(source, kInt);
  EXPECT_EQ(Ints(copy), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(copy.allocated, 30u);
  copy.Assign(GrowableArray(), kInt);
  EXPECT_EQ(copy.count, 0u);

  GrowableArray other;
  AppendInts(other, {5});
  other.Swap(source);
  EXPECT_EQ(Ints(other), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(Ints(source), (std::vector<int>{5}));

  uint64_t count = 0;
  void* storage = other.Detach(&count);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(other.data, nullptr);
  EXPECT_EQ(other.count, 0u);
  source.Attach(storage, 3 * kInt + 1, kInt);  // the previous storage is released
  EXPECT_EQ(source.count, 3u);
  EXPECT_EQ(source.allocated, 3u);
  AppendInts(source, {4});
  EXPECT_EQ(Ints(source), (std::vector<int>{1, 2, 3, 4}));

  GrowableArray moved(std::move(source));
  EXPECT_EQ(source.data, nullptr);
  EXPECT_EQ(Ints(moved), (std::vector<int>{1, 2, 3, 4}));
}

TEST(GrowableArray, CStrings) {
  GrowableArray empty;
  char* text = empty.DetachCString();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(empty.data, nullptr);
  free(text);

  GrowableArray array;
  array.AppendCString("0123456789abcdef");
  EXPECT_STREQ(array.TerminateCString(), "0123456789abcdef");
  EXPECT_EQ(array.count, 16u);
  array.AppendChar('!');
  text = array.DetachCString();
  EXPECT_STREQ(text, "0123456789abcdef!");
  Memory::Free(text);
}

TEST(GrowableArray, DequePushesCentreTheElements) {
  GrowableArray deque;
  uint64_t front = 0;
  deque.Reserve(16, kInt);
  *static_cast<int*>(deque.PushFront(kInt, front)) = 1;
  EXPECT_EQ(front, 7u);

  for (int i = 2; i <= 9; ++i) *static_cast<int*>(deque.PushBack(kInt, front)) = i;
  EXPECT_EQ(front + deque.count, 16u);  // the back reached the end
  *static_cast<int*>(deque.PushBack(kInt, front)) = 10;
  EXPECT_EQ(front, 3u);  // moved to (16 - 9) / 2 before the push
  EXPECT_EQ(deque.allocated, 16u);
  *static_cast<int*>(deque.PushFront(kInt, front)) = 0;
  EXPECT_EQ(Ints(deque, front), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));

  deque.Recenter(kInt, front);
  EXPECT_EQ(front, 2u);
  deque.ShrinkToFit(kInt, &front);
  EXPECT_EQ(front, 0u);
  EXPECT_EQ(deque.allocated, 11u);
  EXPECT_EQ(Ints(deque), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
}

TEST(GrowableArray, PushFrontGrowsWhenOneFreeSlotCannotBeCentred) {
  GrowableArray deque;
  uint64_t front = 0;
  for (int i = 1; i <= 15; ++i) *static_cast<int*>(deque.PushBack(kInt, front)) = i;
  ASSERT_EQ(front, 0u);
  ASSERT_EQ(deque.allocated, 16u);
  *static_cast<int*>(deque.PushFront(kInt, front)) = 0;
  EXPECT_EQ(deque.allocated, 32u);
  EXPECT_EQ(front, 7u);
  EXPECT_EQ(Ints(deque, front),
            (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}));
}

TEST(GrowableArray, BorrowedStorageIsCopiedNeverFreed) {
  char stack[4] = {'a', 'b', 'c', 'd'};
  GrowableArray array;
  array.data = stack;
  array.allocated = 4;
  array.count = 4;
  array.borrowed = true;
  array.AppendChar('e');
  EXPECT_NE(array.data, static_cast<void*>(stack));
  EXPECT_FALSE(array.borrowed);
  EXPECT_EQ(std::string(static_cast<char*>(array.data), array.count), "abcde");

  GrowableArray view;
  view.data = stack;
  view.allocated = 4;
  view.borrowed = true;
  view.Free();  // must not free the stack
  EXPECT_EQ(view.data, nullptr);
}

}  // namespace
