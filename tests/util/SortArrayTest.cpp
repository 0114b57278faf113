#include "util/SortArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

namespace {

int CompareInts(const void* first, const void* second) {
  const int a = *static_cast<const int*>(first);
  const int b = *static_cast<const int*>(second);
  return (a > b) - (a < b);
}

int compareCalls = 0;
int CountingCompare(const void* first, const void* second) {
  ++compareCalls;
  return CompareInts(first, second);
}

// An element wider than a word, ordered by key alone; tag tells elements
// with equal keys apart, so that lost or duplicated bytes show.
struct Record {
  int key;
  uint32_t tag;
  char padding[5];
};

int CompareRecords(const void* first, const void* second) {
  return CompareInts(&static_cast<const Record*>(first)->key,
                     &static_cast<const Record*>(second)->key);
}

std::vector<int> Shaped(const std::string& shape, size_t size, std::mt19937& random) {
  std::vector<int> values(size);
  for (size_t i = 0; i < size; ++i) {
    const int index = static_cast<int>(i);
    if (shape == "random") values[i] = static_cast<int>(random() % 1000000);
    if (shape == "few") values[i] = static_cast<int>(random() % 3);
    if (shape == "equal") values[i] = 42;
    if (shape == "ascending") values[i] = index;
    if (shape == "descending") values[i] = -index;
    if (shape == "organ") values[i] = std::min(index, static_cast<int>(size) - index);
  }
  return values;
}

TEST(SortArray, SortsEveryShapeAndSizeLikeTheStandardSort) {
  std::mt19937 random(5);
  const size_t sizes[] = {2, 3, 5, 6, 7, 8, 13, 31, 100, 1000, 20000};
  for (const char* shape : {"random", "few", "equal", "ascending", "descending", "organ"}) {
    for (const size_t size : sizes) {
      std::vector<int> values = Shaped(shape, size, random);
      std::vector<int> expected = values;
      std::sort(expected.begin(), expected.end());
      SortArray(values.data(), static_cast<uint32_t>(values.size()), sizeof(int), CompareInts);
      ASSERT_EQ(values, expected) << shape << " " << size;
    }
  }
}

TEST(SortArray, MovesWideElementsWhole) {
  std::mt19937 random(9);
  for (const size_t size : {6u, 7u, 500u}) {
    std::vector<Record> records(size);
    for (size_t i = 0; i < size; ++i) {
      records[i].key = static_cast<int>(random() % 20);
      records[i].tag = static_cast<uint32_t>(i);
      memset(records[i].padding, static_cast<int>(i % 251), sizeof(records[i].padding));
    }
    SortArray(records.data(), static_cast<uint32_t>(size), sizeof(Record), CompareRecords);
    std::vector<bool> seen(size);
    for (size_t i = 0; i < size; ++i) {
      if (i > 0) {
        ASSERT_LE(records[i - 1].key, records[i].key);
      }
      const uint32_t tag = records[i].tag;
      ASSERT_LT(tag, size);
      ASSERT_FALSE(seen[tag]);
      seen[tag] = true;
      ASSERT_EQ(records[i].padding[4], static_cast<char>(tag % 251));
    }
  }
}

TEST(SortArray, NothingToSortCallsNoComparison) {
  int values[] = {3, 1, 2};
  compareCalls = 0;
  SortArray(values, 0, sizeof(int), CountingCompare);
  SortArray(values, 1, sizeof(int), CountingCompare);
  SortArray(values, 3, 0, CountingCompare);
  SortArray(nullptr, 0, sizeof(int), CountingCompare);
  EXPECT_EQ(compareCalls, 0);
  EXPECT_EQ(values[0], 3);
  EXPECT_EQ(values[1], 1);
}

TEST(BinarySearchArray, IndexOfTheFirstEqualOrComplementOfTheInsertionPoint) {
  const int values[] = {1, 3, 3, 3, 7};
  struct Case {
    int key;
    int64_t result;
  };
  const Case cases[] = {
      {1, 0},           {3, 1},           {7, 4},           {0, ~int64_t{0}},
      {2, ~int64_t{1}}, {4, ~int64_t{4}}, {9, ~int64_t{5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BinarySearchArray(values, 5, sizeof(int), &c.key, CompareInts), c.result) << c.key;
  }
  const int key = 5;
  EXPECT_EQ(BinarySearchArray(nullptr, 0, sizeof(int), &key, CompareInts), -1);
}

}  // namespace
