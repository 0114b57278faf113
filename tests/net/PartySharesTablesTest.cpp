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
#include "net/util/PartyAddress.h"
#include "net/util/SockAddr.h"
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

template <typename Limits>
Shares::Limits AsInts(const Limits& limits) {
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

// An address of one site (a /48) and one subnet (a /64) in it, as the
// address tables key it.
SockAddr SiteAddress(uint16_t site, uint16_t subnet) {
  uint8_t bytes[16] = {0x20, 0x01, 0x0d, 0xb8};
  bytes[4] = static_cast<uint8_t>(site >> 8);
  bytes[5] = static_cast<uint8_t>(site);
  bytes[6] = static_cast<uint8_t>(subnet >> 8);
  bytes[7] = static_cast<uint8_t>(subnet);
  bytes[15] = 1;
  return PartyAddressOf(SockAddr(bytes, 4000));
}

using UtpTable = UtpSocketTable<UtpSocket>;

UtpTable::Host SiteHost(uint16_t site, uint16_t subnet) {
  const SockAddr address = SiteAddress(site, subnet);
  UtpAddress utp;
  for (size_t i = 0; i < 16; ++i) utp.bytes[i] = address.GetAddress()[i];
  return UtpTable::HostOf(utp);
}

// One holder of a site's 65,536 subnets asks from a new one each moment,
// past what the table's list holds (a quarter of the list a second), each
// address asking every second for 3 s, or once, while peers of other sites
// ask every 10 s from 20 s on: each has its place by its third asking,
// counted in places given, whether the peers' sites lie below or above the
// holder's, or several peers share one site. Where the overflowing list's
// turns went round the parties alone, the holder's new addresses took
// nearly every turn and a peer waited minutes.
template <typename Table, typename PartyOf>
void PeersAmongOneSitesEndlessAddresses(const char* name, const Shares::Limits& limits,
                                        PartyOf partyOf) {
  constexpr int64_t kStepMs = 10;
  constexpr int64_t kFloodEveryMs = 1000;
  constexpr int64_t kPeerFirstMs = 20000;
  constexpr int64_t kPeerEveryMs = 10000;
  constexpr int kPeerAsks = 3;
  constexpr uint16_t kFloodSite = 0x8000;
  const struct {
    const char* name;
    int64_t lifeMs;
  } floods[] = {{"asking for 3 s", 3000}, {"asking once", 0}};
  const struct {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> peers;
  } rows[] = {
      {"peers below and above", {{1, 5}, {0x7fff, 0xffff}, {0x8001, 0}, {0xfff0, 5}}},
      {"four peers of one site",
       {{0x9000, 1}, {0x9000, 0x4000}, {0x9000, 0x8000}, {0x9000, 0xffff}}},
  };
  for (const auto& flood : floods) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(name) + ", a flood " + flood.name + ", " + row.name);
      Table table({limits.perParty, limits.total, limits.minAgeMs, limits.keptPerParty,
                   limits.waitingParties});
      const int64_t perSecond = static_cast<int64_t>(table.shares.WaitingBound() / 4);
      std::vector<int> inAtAsk(row.peers.size(), 0);
      std::vector<uint64_t> givenBefore(row.peers.size(), 0);
      int asks = 0;
      uint64_t givenAtFirstAsk = 0;
      for (int64_t now = 0; asks < kPeerAsks; now += kStepMs) {
        // Every address born by the end of this step.
        const int64_t newest = (now + kStepMs) * perSecond / 1000;
        for (int64_t k = std::max<int64_t>(0, (now - flood.lifeMs - kStepMs) * perSecond / 1000);
             k <= newest; ++k) {
          const int64_t born = (k * 1000 / perSecond) / kStepMs * kStepMs;
          if (now >= born && now - born <= flood.lifeMs && (now - born) % kFloodEveryMs == 0) {
            table.Ask(partyOf(kFloodSite, static_cast<uint16_t>(k)), now);
          }
        }
        if (now < kPeerFirstMs || (now - kPeerFirstMs) % kPeerEveryMs != 0) continue;
        if (asks++ == 0) givenAtFirstAsk = table.given;
        for (size_t i = 0; i < row.peers.size(); ++i) {
          if (inAtAsk[i] != 0) continue;
          const auto party = partyOf(row.peers[i].first, row.peers[i].second);
          if (!table.Ask(party, now)) continue;
          inAtAsk[i] = asks;
          givenBefore[i] = table.given - givenAtFirstAsk;
          // Out again at once: a peer's place is one handshake.
          table.shares.Remove(party, table.held[party]);
          table.held.erase(party);
        }
        ASSERT_LE(table.shares.Waiting(), table.shares.WaitingBound());
      }
      for (size_t i = 0; i < row.peers.size(); ++i) {
        EXPECT_NE(inAtAsk[i], 0) << "peer " << i << " not in " << kPeerAsks << " asks; "
                                 << table.given - givenAtFirstAsk << " places given meanwhile, "
                                 << table.shares.Waiting() << " waiting";
        std::printf("%s, a flood %s, %s: peer %zu in at its ask %d, %llu places given before\n",
                    name, flood.name, row.name, i, inAtAsk[i],
                    static_cast<unsigned long long>(givenBefore[i]));
      }
    }
  }
}

// The address tables of the agent whose lists one holder of many addresses
// can fill, each with its own party type, limits and blocks.
TEST(PartySharesTablesTest, PeersHaveTheirPlacesAmongOneSitesEndlessNewAddresses) {
  const size_t lanPeers = static_cast<size_t>(
      Settings::GetKey(Settings::FindKey("transfer_peers_limit"))->defaultValue);
  PeersAmongOneSitesEndlessAddresses<OneEachPartyTableOf<SockAddr, AddressBlockOf>>(
      "peer port", AsInts(IncomingAdmission::ForPeers().PendingLimits()), SiteAddress);
  PeersAmongOneSitesEndlessAddresses<OneEachPartyTableOf<SockAddr, AddressBlockOf>>(
      "LAN peers", {std::max(SyncDiscovery::kIdlePeersPerHost, lanPeers / 4), lanPeers},
      SiteAddress);
  PeersAmongOneSitesEndlessAddresses<OneEachPartyTableOf<UtpTable::Host, UtpTable::HostBlockOf>>(
      "uTP half-open", {UtpTable::kHalfOpenPerHost, UtpTable::kHalfOpenTotal}, SiteHost);
  PeersAmongOneSitesEndlessAddresses<OneEachPartyTableOf<std::string, Utp3::Context::HostKeyBlock>>(
      "uTP3 half-open", {Utp3::Context::kHalfOpenPerAddress, Utp3::Context::kHalfOpenPerContext},
      [](uint16_t site, uint16_t subnet) {
        Utp3::SockAddr address;
        address.v6.sin6_family = AF_INET6;
        for (size_t i = 0; i < 16; ++i)
          address.v6.sin6_addr.s6_addr[i] = SiteAddress(site, subnet).GetAddress()[i];
        return Utp3::Context::HostKey(address);
      });
}

}  // namespace
