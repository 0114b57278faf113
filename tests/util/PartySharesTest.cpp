#include "util/PartyShares.h"

#include <gtest/gtest.h>

#include <optional>

namespace {

using Shares = PartyShares<int>;

// Each row adds one entry of party to a table of 3 per party and 5 in all,
// after the rows above it, and removes the oldest entry of whoever gives way:
// a full table moves a place only to a party holding none, or two fewer than
// the largest.
TEST(PartySharesTest, APartyAtItsShareIsRefusedAndAFullTableMakesRoomFromTheLargest) {
  struct Row {
    int party;
    bool admit;
    std::optional<int> givesWay;
  };
  const Row rows[] = {
      {1, true, std::nullopt},
      {1, true, std::nullopt},
      {1, true, std::nullopt},
      {1, false, std::nullopt},  // at its share
      {2, true, std::nullopt},
      {2, true, std::nullopt},
      {3, true, 1},    // full: 1 holds the most
      {3, false, {}},  // 1 and 2 hold 2 each, 3 holds 1: the place would go back and forth
      {4, true, 1},    // 4 holds none: the first of the largest
      {2, false, {}},  // 2 holds the most itself
  };
  Shares shares({3, 5}, Shares::AtShare::kRefuse);
  int line = 0;
  for (const Row& row : rows) {
    ++line;
    const Shares::Verdict verdict = shares.Consider(row.party);
    EXPECT_EQ(verdict.admit, row.admit) << line;
    EXPECT_EQ(verdict.givesWay, row.givesWay) << line;
    if (!verdict.admit) continue;
    if (verdict.givesWay) shares.Remove(*verdict.givesWay);
    shares.Add(row.party);
    EXPECT_LE(shares.Total(), 5u) << line;
  }
  EXPECT_EQ(shares.CountOf(1), 1u);
  EXPECT_EQ(shares.CountOf(4), 1u);
}

TEST(PartySharesTest, WhereTheTableSaysSoAPartyAtItsShareReplacesItsOwnOldest) {
  Shares shares({2, 4}, Shares::AtShare::kReplaceOwn);
  shares.Add(7);
  shares.Add(7);
  const Shares::Verdict verdict = shares.Consider(7);
  EXPECT_TRUE(verdict.admit);
  EXPECT_EQ(verdict.givesWay, 7);
  // At the total, a party too near the largest replaces its own oldest too.
  shares.Add(8);
  shares.Add(9);
  EXPECT_EQ(shares.Consider(8).givesWay, 8);
  EXPECT_EQ(shares.Consider(5).givesWay, 7);
  shares.Remove(9);
  shares.Remove(8);
  shares.Remove(7);
  shares.Remove(7);
  shares.Remove(7);
  EXPECT_EQ(shares.Total(), 0u);
  EXPECT_EQ(shares.Parties(), 0u);
}

}  // namespace
