#include "util/PackedStringList.h"

#include <gtest/gtest.h>

namespace {

TEST(FindStringIndex, ExactEntryOrMinusOne) {
  const char list[] = "a\0b\0c\0";
  EXPECT_EQ(FindStringIndex("a", list), 0);
  EXPECT_EQ(FindStringIndex("b", list), 1);
  EXPECT_EQ(FindStringIndex("c", list), 2);
  EXPECT_EQ(FindStringIndex("B", list), -1);
  EXPECT_EQ(FindStringIndex("", list), -1);
  EXPECT_EQ(FindStringIndex("ab", list), -1);
  EXPECT_EQ(FindStringIndex("a", ""), -1);
  EXPECT_EQ(FindStringIndex("a", nullptr), -1);
  EXPECT_EQ(FindStringIndex(nullptr, list), -1);
  const char longer[] = "alpha\0beta\0alpha\0";
  EXPECT_EQ(FindStringIndex("alpha", longer), 0);
  EXPECT_EQ(FindStringIndex("beta", longer), 1);
  EXPECT_EQ(FindStringIndex("bet", longer), -1);
}

}  // namespace
