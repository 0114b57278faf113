#include "util/PartyShares.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "support/OneEachPartyTable.h"

namespace {

using Shares = PartyShares<int>;

// Each row adds one entry of party to a table of 3 per party and 5 in all,
// after the rows above it, and removes the entry named to give way: a full
// table moves a place only to a party holding none, or two fewer than the
// largest, and among the largest the oldest entry goes.
TEST(PartySharesTest, APartyAtItsShareIsRefusedAndAFullTableMakesRoomFromTheLargest) {
  struct Row {
    int party;
    bool admit;
    std::optional<int> givesWay;
    // The entry that gives way: the row that added it.
    int entry = 0;
  };
  const Row rows[] = {
      {2, true, std::nullopt},  {2, true, std::nullopt}, {2, true, std::nullopt},
      {2, false, std::nullopt},                                            // at its share
      {1, true, std::nullopt},  {1, true, std::nullopt}, {3, true, 2, 1},  // full: 2 holds the most
      {3, false, {}},   // 1 and 2 hold 2 each, 3 holds 1: the place would go back and forth
      {4, true, 2, 2},  // 4 holds none: 1 and 2 hold as many, 2's entry is the older
      {2, false, {}},   // 2 holds the most itself
  };
  Shares shares({3, 5, 0}, Shares::AtShare::kRefuse);
  int line = 0;
  for (const Row& row : rows) {
    ++line;
    const Shares::Verdict verdict = shares.Consider(row.party, line);
    EXPECT_EQ(verdict.admit, row.admit) << line;
    EXPECT_EQ(verdict.givesWay, row.givesWay) << line;
    if (!verdict.admit) continue;
    if (verdict.givesWay) {
      EXPECT_EQ(verdict.entry, static_cast<Shares::EntryId>(row.entry)) << line;
      shares.Remove(*verdict.givesWay, verdict.entry);
    }
    shares.Add(row.party, line, line);
    EXPECT_LE(shares.Total(), 5u) << line;
  }
  EXPECT_EQ(shares.CountOf(1), 2u);
  EXPECT_EQ(shares.CountOf(2), 1u);
  EXPECT_EQ(shares.CountOf(4), 1u);
}

TEST(PartySharesTest, WhereTheTableSaysSoAPartyAtItsShareReplacesItsOwnOldest) {
  Shares shares({2, 4, 0}, Shares::AtShare::kReplaceOwn);
  shares.Add(7, 1, 10);
  shares.Add(7, 2, 5);
  const Shares::Verdict verdict = shares.Consider(7, 20);
  EXPECT_TRUE(verdict.admit);
  EXPECT_EQ(verdict.givesWay, 7);
  EXPECT_EQ(verdict.entry, 2u) << "the older of its own";
  // At the total, a party too near the largest replaces its own oldest too.
  shares.Add(8, 3, 20);
  shares.Add(9, 4, 20);
  EXPECT_EQ(shares.Consider(8, 20).givesWay, 8);
  EXPECT_EQ(shares.Consider(5, 20).givesWay, 7);
  // Its own in use, a party at its share adds nothing.
  shares.Prove(7, 1);
  shares.Prove(7, 2);
  EXPECT_FALSE(shares.Consider(7, 20).admit);
  for (const auto& [party, id] : {std::pair{9, 4}, {8, 3}, {7, 1}, {7, 2}, {7, 2}}) {
    shares.Remove(party, id);
  }
  EXPECT_EQ(shares.Total(), 0u);
  EXPECT_EQ(shares.Parties(), 0u);
}

// Four parties each hold one of four places; party 1, the lowest, is the
// real one. Each row sets the entries' ages and whether the real one is
// proven, then asks for a place for party 9.
TEST(PartySharesTest, WhenEveryPartyHoldsOneTheOldestUnprovenGivesWayOnceOldEnough) {
  constexpr int64_t kNow = 100000;
  constexpr int64_t kOld = kNow - 10 * Shares::kMinAgeMs;
  constexpr int64_t kYoung = kNow - Shares::kMinAgeMs / 2;
  struct Row {
    const char* name;
    int64_t realSince;
    bool realProven;
    int64_t othersSince[3];  // parties 2, 3, 4
    std::optional<int> givesWay;
    bool othersProven = false;
  };
  const Row rows[] = {
      {"the real entry is the oldest and proven", kOld - 5, true, {kOld, kOld + 1, kOld + 2}, 2},
      {"the real entry is the lowest and youngest", kYoung, false, {kOld + 2, kOld, kOld + 1}, 3},
      {"the real entry is the oldest and lowest, all old", kOld - 5, false, {kOld, kOld, kOld}, 1},
      {"all younger than the least age", kYoung - 3, false, {kYoung, kYoung, kYoung}, {}},
      {"the old one is proven, the rest young", kOld, true, {kYoung, kYoung, kYoung}, {}},
      {"every one proven", kOld, true, {kOld, kOld, kOld}, {}, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Shares shares({3, 4}, Shares::AtShare::kRefuse);
    shares.Add(1, 1, row.realSince, row.realProven);
    for (int party = 2; party <= 4; ++party) {
      shares.Add(party, party, row.othersSince[party - 2], row.othersProven);
    }
    const Shares::Verdict verdict = shares.Consider(9, kNow);
    EXPECT_EQ(verdict.admit, row.givesWay.has_value());
    EXPECT_EQ(verdict.givesWay, row.givesWay);
    if (row.givesWay) {
      EXPECT_EQ(verdict.entry, static_cast<Shares::EntryId>(*row.givesWay));
    }
  }
}

// Parties as many as places: a place that ages goes to the party refused
// first, however often the others ask, and a party that stops asking loses
// its turn.
TEST(PartySharesTest, AnAgedPlaceGoesToThePartyThatWaitedLongest) {
  Shares shares({4, 2}, Shares::AtShare::kRefuse);
  shares.Add(1, 1, 0);
  shares.Add(2, 2, 1000);
  // 7 first, then 8 asking again and again: all too young.
  EXPECT_FALSE(shares.Consider(7, 100).admit);
  for (int64_t at = 101; at < 200; ++at) EXPECT_FALSE(shares.Consider(8, at).admit);
  EXPECT_EQ(shares.Waiting(), 2u);
  // One old enough now: 8 asks first, but the place is 7's.
  const int64_t aged = Shares::kMinAgeMs + 1;
  EXPECT_FALSE(shares.Consider(8, aged).admit);
  Shares::Verdict verdict = shares.Consider(7, aged + 10);
  ASSERT_TRUE(verdict.admit);
  EXPECT_EQ(verdict.givesWay, 1);
  shares.Remove(1, verdict.entry);
  shares.Add(7, 3, aged + 10);
  EXPECT_EQ(shares.Waiting(), 1u);
  // A place that frees goes to those waiting first, too.
  shares.Remove(2, 2);
  EXPECT_FALSE(shares.Consider(5, aged + 20).admit);
  verdict = shares.Consider(8, aged + 30);
  EXPECT_TRUE(verdict.admit);
  EXPECT_FALSE(verdict.givesWay);
  shares.Add(8, 4, aged + 30);
  // 5 waits now; silent for longer than a turn is kept, it loses it.
  const int64_t later = aged + 30 + Shares::kWaitForgottenMs + Shares::kMinAgeMs;
  verdict = shares.Consider(6, later);
  EXPECT_TRUE(verdict.admit);
  EXPECT_EQ(verdict.givesWay, 7) << "the oldest entry";
  EXPECT_EQ(shares.Waiting(), 0u);
}

// Party 1 fills a table of 6 with entries 1 to 6, proving each as it comes,
// and keeps at most `kept` of them against newcomers. Party 2 asks twice,
// then entry 1 goes (kept where any are), 2 takes the free place, and party
// 3 asks: the oldest proven beyond those kept gives way, and when a kept one
// goes the oldest of the rest is kept in its stead. Party 2's entries prove
// themselves as they come, as a real peer's do.
TEST(PartySharesTest, AFullTableKeepsOnlyItsShareOfOnePartysProvenEntries) {
  using Gives = std::pair<int, Shares::EntryId>;  // party, entry; {0, 0}: refused
  const struct {
    const char* name;
    size_t kept;
    Gives givesWay[3];
  } rows[] = {
      {"all kept", SIZE_MAX, {{0, 0}, {0, 0}, {0, 0}}},
      {"two kept", 2, {{1, 3}, {1, 4}, {1, 6}}},
      {"one kept", 1, {{1, 2}, {1, 3}, {1, 5}}},
      {"five kept", 5, {{1, 6}, {0, 0}, {0, 0}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shares::Limits limits{10, 6};
    limits.keptPerParty = row.kept;
    Shares shares(limits, Shares::AtShare::kRefuse);
    for (Shares::EntryId id = 1; id <= 6; ++id) {
      shares.Add(1, static_cast<int>(id), static_cast<int64_t>(id));
      shares.Prove(1, id);
    }
    Shares::EntryId next = 10;
    const auto ask = [&](int party, Gives expected) {
      const Shares::Verdict verdict = shares.Consider(party, 100);
      EXPECT_EQ(verdict.admit, expected.first != 0);
      if (!verdict.admit) return;
      EXPECT_EQ(verdict.givesWay, expected.first);
      EXPECT_EQ(verdict.entry, expected.second);
      shares.Remove(*verdict.givesWay, verdict.entry);
      shares.Add(party, next++, 100, true);
    };
    ask(2, row.givesWay[0]);
    ask(2, row.givesWay[1]);
    shares.Remove(1, 1);
    shares.Add(2, next++, 100, true);
    ask(3, row.givesWay[2]);
    EXPECT_EQ(shares.Total(), 6u);
  }
}

// An office (party 1) holds five proven entries of a table of eight, two of
// them kept; parties 10 to 12 hold one each, all since 0. A newcomer takes
// the place of another party's unproven entry, or waits while they are
// young; the office's proven entries beyond its kept ones give way only
// where no other party's unproven entry stands.
TEST(PartySharesTest, ProvenEntriesBeyondThoseKeptGiveWayOnlyWhereNoOtherUnprovenStands) {
  using Gives = std::pair<int, Shares::EntryId>;  // party, entry; {0, 0}: refused
  const struct {
    const char* name;
    bool othersProven[3];  // parties 10, 11, 12
    int newcomer;
    int64_t askAt;
    Gives givesWay;
  } rows[] = {
      {"others unproven and aged", {false, false, false}, 20, 5000, {10, 10}},
      {"others unproven and young", {false, false, false}, 20, 10, {0, 0}},
      {"one other unproven", {true, false, true}, 20, 5000, {11, 11}},
      {"others proven", {true, true, true}, 20, 10, {1, 3}},
      {"only the newcomer's own unproven", {false, true, true}, 10, 10, {1, 3}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Shares::Limits limits{10, 8};
    limits.keptPerParty = 2;
    Shares shares(limits, Shares::AtShare::kRefuse);
    for (Shares::EntryId id = 1; id <= 5; ++id) {
      shares.Add(1, id, static_cast<int64_t>(id));
      shares.Prove(1, id);
    }
    for (int party = 10; party <= 12; ++party) {
      shares.Add(party, static_cast<Shares::EntryId>(party), 0);
      if (row.othersProven[party - 10]) shares.Prove(party, static_cast<Shares::EntryId>(party));
    }
    const Shares::Verdict verdict = shares.Consider(row.newcomer, row.askAt);
    EXPECT_EQ(verdict.admit, row.givesWay.first != 0);
    if (!verdict.admit) continue;
    EXPECT_EQ(verdict.givesWay, row.givesWay.first);
    EXPECT_EQ(verdict.entry, row.givesWay.second);
  }
}

// Four parties hold one of four places each, young, when parties 7 (and 8)
// ask and wait; then places free. A party that holds one already asks: it
// takes a free place only when more are free than parties wait, or once
// those waiting fell silent; the waiting one still gets its place after it.
TEST(PartySharesTest, APartyHoldingAPlaceTakesNoFreeOneThatAnotherWaitsFor) {
  constexpr int64_t kAsked = 100;
  constexpr int64_t kSoon = kAsked + 10;
  constexpr int64_t kSilent = kAsked + Shares::kWaitForgottenMs + 1;
  struct Row {
    const char* name;
    Shares::AtShare atShare;
    int waiters;  // 7, then 8
    int freed;
    int asker;
    int64_t askAt;
    bool admit;
    std::optional<int> givesWay;
  };
  const Row rows[] = {
      {"one free, one waits", Shares::AtShare::kRefuse, 1, 1, 1, kSoon, false, {}},
      {"one free, one waits, the table replaces", Shares::AtShare::kReplaceOwn, 1, 1, 1, kSoon,
       true, 1},
      {"two free, two wait", Shares::AtShare::kRefuse, 2, 2, 1, kSoon, false, {}},
      {"two free, one waits", Shares::AtShare::kRefuse, 1, 2, 1, kSoon, true, {}},
      {"the one waiting fell silent", Shares::AtShare::kRefuse, 1, 1, 1, kSilent, true, {}},
      {"the waiting party itself", Shares::AtShare::kRefuse, 1, 1, 7, kSoon, true, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Shares shares({3, 4}, row.atShare);
    for (int party = 1; party <= 4; ++party) shares.Add(party, party, 0);
    for (int waiter = 7; waiter < 7 + row.waiters; ++waiter) {
      ASSERT_FALSE(shares.Consider(waiter, kAsked).admit);
    }
    for (int party = 2; party < 2 + row.freed; ++party) shares.Remove(party, party);
    const Shares::Verdict verdict = shares.Consider(row.asker, row.askAt);
    EXPECT_EQ(verdict.admit, row.admit);
    EXPECT_EQ(verdict.givesWay, row.givesWay);
    if (!verdict.admit) continue;
    if (verdict.givesWay) shares.Remove(*verdict.givesWay, verdict.entry);
    shares.Add(row.asker, 10, row.askAt);
    EXPECT_EQ(shares.IsWaiting(row.asker), false);
    if (row.askAt == kSoon && row.asker != 7) {
      EXPECT_TRUE(shares.Consider(7, kSoon + 1).admit) << "the waiting party's place was taken";
    }
  }
}

// More parties than those waiting can be kept: 2,000 of them, each asking
// every 200 ms, hold or wait for the 64 places of a table where each holds
// one and every place given is taken at once. A party asking only once a
// second still gets a place within about what its share of the turns gives
// (parties over places, seconds), wherever it stands among the flood's
// parties, never left outside the list because the flood fills every place
// in it that frees before it asks again.
TEST(PartySharesTest, APartyAskingNowAndThenGetsAPlaceWhenTheWaitingListOverflows) {
  constexpr size_t kPlaces = 64;
  constexpr int kFlood = 2000;  // parties 0, 2, 4, ...
  constexpr int64_t kAskEveryMs = 200;
  constexpr int64_t kFirstAskMs = 5000;
  constexpr int64_t kDeadlineMs = 60000;
  const struct {
    const char* name;
    int party;
  } reals[] = {{"below the flood", -1}, {"amid it", kFlood + 1}, {"above it", 2 * kFlood + 1}};
  for (const auto& real : reals) {
    SCOPED_TRACE(real.name);
    // A list of fewer waiting parties than the flood has.
    OneEachPartyTable table({1, kPlaces, Shares::kMinAgeMs, SIZE_MAX, 4 * kPlaces});
    Shares& shares = table.shares;
    ASSERT_LT(shares.WaitingBound(), static_cast<size_t>(kFlood));
    const auto ask = [&table](int party, int64_t now) { return table.Ask(party, now); };
    int64_t admittedAt = -1;
    for (int64_t now = 0; now < kDeadlineMs && admittedAt < 0; ++now) {
      const int64_t slot = now % kAskEveryMs;
      for (int i = static_cast<int>(slot); i < kFlood; i += kAskEveryMs) {
        ask(2 * i, now);
        // The real party asks amid the flood, once a second.
        if (i == kFlood / 2 && now >= kFirstAskMs && now % 1000 == slot && ask(real.party, now)) {
          admittedAt = now;
        }
      }
    }
    ASSERT_GE(admittedAt, 0) << "never admitted; waiting " << shares.Waiting();
    EXPECT_LE(shares.Waiting(), shares.WaitingBound());
    std::printf("%s: admitted %.1f s after it first asked\n", real.name,
                (admittedAt - kFirstAskMs) / 1000.0);
    // Its share: 2,000 parties over 64 places turning each second, and the
    // older half of the list ahead of it.
    EXPECT_LT(admittedAt - kFirstAskMs,
              static_cast<int64_t>((kFlood + shares.WaitingBound() / 2) * 1000 / kPlaces));
  }
}

}  // namespace

// A party that asked once and whose request its table holds (a ping kept
// while its host waits) waits behind a long list without asking again: the
// table keeping it waiting makes it the first when its turn comes, where
// silence alone loses it its turn to the next that asks.
TEST(PartySharesTest, AWaiterItsTableKeepsWaitingIsNotForgottenForSilence) {
  constexpr int64_t kAsked = 100;
  constexpr int64_t kTurn = kAsked + Shares::kWaitForgottenMs + 1;
  for (const bool kept : {false, true}) {
    SCOPED_TRACE(kept ? "kept waiting" : "silent");
    Shares shares({1, 1}, Shares::AtShare::kRefuse);
    shares.Add(1, 1, 0);
    ASSERT_FALSE(shares.Consider(7, kAsked).admit);
    if (kept) {
      for (int64_t now = kAsked + 1000; now < kTurn; now += 1000) shares.KeepWaiting(7, now);
    }
    EXPECT_EQ(shares.Consider(8, kTurn - 10).admit, !kept);
    if (!kept) continue;
    const int* first = shares.FirstWaiting(kTurn);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(*first, 7);
    EXPECT_TRUE(shares.Consider(7, kTurn).admit);
  }
}

// Party 7 waits for a place of a table that parties 1 to 4 hold, its
// table keeping it waiting each second (a ping kept while its host waits),
// until the table's thread is busy for 5 s; as it comes back, one place has
// aged and party 8 asks before the table renews 7. The place stays 7's:
// where the table's renewal held 7 only as its own rhythm said, 7 let its
// hold lapse, was forgotten (or went to the back) and 8 took its turn,
// while a host that pinged for its first seconds pings no more.
TEST(PartySharesTest, AWaiterItsTableKeepsWaitingKeepsItsTurnWhenTheTableComesBackLate) {
  constexpr int64_t kStart = 10 * Shares::kMinAgeMs;
  constexpr int64_t kBusyMs = 5000;
  const struct {
    const char* name;
    std::vector<int64_t> sevenAsks;
  } rows[] = {
      {"asked once", {kStart}},
      {"asked every second", {kStart, kStart + 1000, kStart + 2000}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t kept = row.sevenAsks.back() + 1000;
    const int64_t back = kept + kBusyMs;
    Shares shares({1, 4}, Shares::AtShare::kRefuse);
    for (int party = 1; party <= 3; ++party) shares.Add(party, party, back);
    shares.Add(4, 4, back - Shares::kMinAgeMs);
    for (const int64_t at : row.sevenAsks) {
      ASSERT_FALSE(shares.Consider(7, at).admit) << at;
      shares.KeepWaiting(7, at);
    }
    shares.KeepWaiting(7, kept);
    EXPECT_FALSE(shares.Consider(8, back).admit);
    const int* first = shares.FirstWaiting(back);
    EXPECT_TRUE(first != nullptr && *first == 7) << (first != nullptr ? *first : -1);
  }
}

// Party 7 waits for a place of a table that parties 1 to 4 hold, asking on
// its own rhythm while none has aged; after its last asking one place ages
// and party 8 asks. The place is held for 7 while its rhythm says it will
// be back, and goes to 8 once 7 has let it lapse; one that asked but once
// keeps waiting, behind. Whatever the holds, they keep at most half the
// places: with four aged and four waiting within their holds, a newcomer
// has one.
TEST(PartySharesTest, APlaceIsHeldForAWaiterAsLongAsItsRhythmSaysItWillBeBack) {
  constexpr int64_t kStart = 10 * Shares::kMinAgeMs;
  const struct {
    const char* name;
    std::vector<int64_t> sevenAsks;
    int64_t silentMs;
    bool eightIn;
    bool sevenStillWaits;
  } rows[] = {
      {"every 300 ms, 1 s silent", {kStart, kStart + 300, kStart + 600}, 1000, false, true},
      {"every 300 ms, 3 s silent", {kStart, kStart + 300, kStart + 600}, 3000, true, false},
      {"every 10 s, 14 s silent", {kStart, kStart + 10000}, 14000, false, true},
      {"every 10 s, 16 s silent", {kStart, kStart + 10000}, 16000, true, false},
      {"once, 1 s silent", {kStart}, 1000, false, true},
      {"once, 3 s silent", {kStart}, 3000, true, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int64_t last = row.sevenAsks.back();
    const int64_t eightAsks = last + row.silentMs;
    Shares shares({1, 4}, Shares::AtShare::kRefuse);
    for (int party = 1; party <= 3; ++party) shares.Add(party, party, eightAsks);
    shares.Add(4, 4, last - Shares::kMinAgeMs / 2);
    for (const int64_t at : row.sevenAsks) ASSERT_FALSE(shares.Consider(7, at).admit) << at;
    const Shares::Verdict verdict = shares.Consider(8, eightAsks);
    EXPECT_EQ(verdict.admit, row.eightIn);
    if (row.eightIn) {
      EXPECT_EQ(verdict.givesWay, 4);
    }
    EXPECT_EQ(shares.IsWaiting(7), row.sevenStillWaits);
  }
  Shares shares({1, 4}, Shares::AtShare::kRefuse);
  for (int party = 1; party <= 4; ++party) shares.Add(party, party, kStart);
  for (const int party : {5, 6, 7, 9}) ASSERT_FALSE(shares.Consider(party, kStart + 10).admit);
  const Shares::Verdict verdict = shares.Consider(8, kStart + Shares::kMinAgeMs + 10);
  EXPECT_TRUE(verdict.admit);
  EXPECT_EQ(verdict.givesWay, 1);
}

// Parties each asking every 300 ms for one of 256 places that age in a
// second, 20,000 past the peer port's list of 16,384, 3,000 against a list
// of the class's own size, and nine parties asking every 10 s, spread from
// below the flood's parties in their order to above them. Each has its
// place within a round of the parties' turns and the older half of the
// list, counted in places given, not in time: where the list's newest gave
// way by a lot drawn each second, the flood took most places that freed
// before a slow party asked again; where the list held four times the
// places (1,024), its newer half went round in 2 s, and a party asking
// every 10 s was there when its turn came only now and then, waiting up to
// four rounds.
void TurnsAmongTheFlood(int flood, size_t list) {
  constexpr size_t kPlaces = 256;
  constexpr int64_t kFloodEveryMs = 300;
  constexpr int64_t kRealEveryMs = 10000;
  constexpr int64_t kDeadlineMs = 240000;
  std::vector<int> reals;
  for (int k = 0; k <= 8; ++k) reals.push_back(k * flood / 4 + 1);
  OneEachPartyTable table({1, kPlaces, Shares::kMinAgeMs, SIZE_MAX, list});
  Shares& shares = table.shares;
  const uint64_t& given = table.given;
  const auto ask = [&table](int party, int64_t now) { return table.Ask(party, now); };
  std::map<int, uint64_t> turnsWaited;
  uint64_t firstAskGiven = 0;
  for (int64_t now = 0; now < kDeadlineMs && turnsWaited.size() < reals.size(); ++now) {
    const int64_t slot = now % kFloodEveryMs;
    for (int i = static_cast<int>(slot); i < flood; i += static_cast<int>(kFloodEveryMs)) {
      ask(2 * (i + 1), now);
    }
    if (now % kRealEveryMs != kRealEveryMs / 2) continue;
    if (now == kRealEveryMs / 2) firstAskGiven = given;
    for (const int real : reals) {
      if (turnsWaited.count(real) == 0 && ask(real, now)) {
        turnsWaited[real] = given - firstAskGiven;
        // Out again at once: a peer's place is one handshake.
        shares.Remove(real, table.held[real]);
        table.held.erase(real);
      }
    }
    ASSERT_LE(shares.Waiting(), shares.WaitingBound());
  }
  for (const int real : reals) {
    SCOPED_TRACE(real);
    ASSERT_EQ(turnsWaited.count(real), 1u) << "never admitted in " << given << " places given";
    std::printf("party %d: admitted after %llu places given\n", real,
                static_cast<unsigned long long>(turnsWaited[real]));
    // Each flood party once, and those settled ahead of it in the list.
    EXPECT_LE(turnsWaited[real], flood + shares.WaitingBound() / 2);
  }
}

TEST(PartySharesTest, APartyAskingEveryTenSecondsHasItsTurnAmongThousandsAskingFast) {
  const struct {
    int flood;
    size_t list;
  } rows[] = {{20000, 16384}, {3000, 0}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.flood);
    TurnsAmongTheFlood(row.flood, row.list);
  }
}
