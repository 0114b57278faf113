#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "net/IncomingAdmission.h"
#include "net/SyncDiscovery.h"
#include "net/UtpContext.h"
#include "net/utp3/Context.h"
#include "support/OneEachPartyTable.h"
#include "util/PartyShares.h"

namespace {

using Shares = PartyShares<int>;

// The agent's tables under the party rule that keep a list of those
// waiting, with their own sizes, ages and lists. The relay's tables break
// ties by age alone and keep no one waiting.
struct TableRow {
  const char* name;
  Shares::Limits limits;
};

Shares::Limits AsInts(const PartyShares<SockAddr>::Limits& limits) {
  return {limits.perParty, limits.total, limits.minAgeMs, limits.keptPerParty,
          limits.waitingParties};
}

bool SameRule(const Shares::Limits& a, const Shares::Limits& b) {
  return a.perParty == b.perParty && a.total == b.total && a.minAgeMs == b.minAgeMs &&
         a.keptPerParty == b.keptPerParty && a.waitingParties == b.waitingParties;
}

std::vector<TableRow> AgentTables() {
  // A folder's table at the default transfer_peers_limit, no tunnel up.
  const size_t lanPeers = static_cast<size_t>(
      Settings::GetKey(Settings::FindKey("transfer_peers_limit"))->defaultValue);
  return {
      {"peer port", AsInts(IncomingAdmission::ForPeers().PendingLimits())},
      {"uTP half-open",
       {UtpSocketTable<UtpSocket>::kHalfOpenPerHost, UtpSocketTable<UtpSocket>::kHalfOpenTotal}},
      {"uTP3 half-open", {Utp3::Context::kHalfOpenPerAddress, Utp3::Context::kHalfOpenPerContext}},
      {"uTP3 awaiting",
       {Utp3::Context::kAwaitingOwnerPerAddress, Utp3::Context::kAwaitingOwnerPerContext}},
      {"LAN peers", {std::max(SyncDiscovery::kIdlePeersPerHost, lanPeers / 4), lanPeers}},
  };
}

// The agent's tables, one of each rule: tables of the same rule behave
// alike.
std::vector<TableRow> DistinctTables() {
  std::vector<TableRow> distinct;
  for (const TableRow& table : AgentTables()) {
    if (std::none_of(distinct.begin(), distinct.end(), [&table](const TableRow& earlier) {
          return SameRule(earlier.limits, table.limits);
        })) {
      distinct.push_back(table);
    }
  }
  return distinct;
}

// New parties come at four times a table's places each second (an eighth
// of its list when that is fewer: more would overflow it, a round of its
// own), each asking every 300 ms for 3 s and then falling silent, from a
// pool of addresses each used again 30 s later. A peer asking every 10 s
// from 20 s on, below, amid or above the pool's addresses, has its place by
// its third asking. Where the first waiters kept the places that freed
// until they had been silent 15 s, such parties, dying before they reach
// the front, left none to anyone: not one place was given during the
// peer's three asks.
TEST(PartySharesTablesTest, ASlowPeerHasItsPlaceAmongPartiesThatAskAFewSecondsAndFallSilent) {
  constexpr int64_t kStepMs = 10;
  constexpr int64_t kLifeMs = 3000;
  constexpr int64_t kFloodEveryMs = 300;
  constexpr int64_t kReuseMs = 30000;
  constexpr int64_t kPeerFirstMs = 20000;
  constexpr int64_t kPeerEveryMs = 10000;
  constexpr int kPeerAsks = 3;
  for (const TableRow& table : DistinctTables()) {
    const int perSecond = static_cast<int>(std::min(
        4 * table.limits.total, Shares(table.limits, Shares::AtShare::kRefuse).WaitingBound() / 8));
    const int pool = static_cast<int>(perSecond * kReuseMs / 1000);
    const struct {
      const char* name;
      int party;
    } peers[] = {{"below", 1}, {"amid", pool + 1}, {"above", 2 * pool + 1}};
    for (const auto& peer : peers) {
      SCOPED_TRACE(std::string(table.name) + ", the peer " + peer.name + " the pool");
      OneEachPartyTable shares(table.limits);
      int asks = 0;
      bool admitted = false;
      uint64_t givenAtFirstAsk = 0;
      for (int64_t now = 0; !admitted && asks < kPeerAsks + 1; now += kStepMs) {
        // Those born in the last 3 s ask on their own beat.
        const int64_t newest = now * perSecond / 1000;
        for (int64_t k = std::max<int64_t>(0, (now - kLifeMs) * perSecond / 1000); k <= newest;
             ++k) {
          const int64_t born = (k * 1000 / perSecond) / kStepMs * kStepMs;
          if (now >= born && now - born < kLifeMs && (now - born) % kFloodEveryMs == 0) {
            shares.Ask(static_cast<int>(2 * (k % pool) + 2), now);
          }
        }
        if (now < kPeerFirstMs || (now - kPeerFirstMs) % kPeerEveryMs != 0) continue;
        if (asks++ == 0) givenAtFirstAsk = shares.given;
        if (asks > kPeerAsks) break;
        admitted = shares.Ask(peer.party, now);
      }
      EXPECT_TRUE(admitted) << "not in " << kPeerAsks << " asks; places given meanwhile "
                            << shares.given - givenAtFirstAsk << ", waiting "
                            << shares.shares.Waiting();
      std::printf("%s, the peer %s: in at its ask %d, %llu places given meanwhile\n", table.name,
                  peer.name, asks, static_cast<unsigned long long>(shares.given - givenAtFirstAsk));
    }
  }
}

// A table full for a second, while more parties than one look at the list
// passes ask once each and fall silent (as a scan's SYNs do), then emptied:
// whoever asks while its places stand free has one. Where those out of
// their holds went to the back of the list, every look passed as many of
// them as it may, counted the places as taken and sent those it passed
// behind the next, so that the emptied table gave half its places and
// refused every newcomer beyond until the silence bound, each newcomer
// lengthening the list. A look passes a bounded number of them, so only
// the first few newcomers wait.
TEST(PartySharesTablesTest, AnEmptyTableGivesPlacesHoweverManyWaitersLetTheirHoldsLapse) {
  constexpr int64_t kListedAt = 500;
  constexpr int64_t kEmptiedAt = Shares::kHoldFloorMs + 1000;
  constexpr int64_t kNewcomerEveryMs = 20;
  for (const TableRow& table : DistinctTables()) {
    SCOPED_TRACE(table.name);
    OneEachPartyTable shares(table.limits);
    const int places = static_cast<int>(table.limits.total);
    int party = 1;
    for (int k = 0; k < places; ++k) ASSERT_TRUE(shares.Ask(party++, 0));
    const int silent = static_cast<int>(2 * Shares::kPassesPerCall) + places + 1;
    ASSERT_LE(static_cast<size_t>(silent), shares.shares.WaitingBound());
    for (int k = 0; k < silent; ++k) ASSERT_FALSE(shares.Ask(party++, kListedAt));
    for (const auto& [holder, id] : shares.held) shares.shares.Remove(holder, id);
    shares.held.clear();
    int asked = 0;
    int refused = 0;
    for (int64_t now = kEmptiedAt;
         now < kListedAt + Shares::kWaitForgottenMs && shares.shares.Total() < table.limits.total;
         now += kNewcomerEveryMs) {
      ++asked;
      if (!shares.Ask(party++, now)) ++refused;
    }
    EXPECT_LE(refused, silent / static_cast<int>(Shares::kPassesPerCall))
        << "of " << asked << " newcomers at a table of " << places << " places holding "
        << shares.shares.Total() << ", waiting " << shares.shares.Waiting();
  }
}

}  // namespace
