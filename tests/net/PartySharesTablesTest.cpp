#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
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

// An IPv6 address of one provider (a /32), one site (a /48) in it and one
// subnet (a /64) in that.
SockAddr Ipv6Address(uint16_t provider, uint16_t site, uint16_t subnet) {
  uint8_t bytes[16] = {0x20, 0x01};
  const uint16_t words[] = {provider, site, subnet};
  for (size_t i = 0; i < 3; ++i) {
    bytes[2 + 2 * i] = static_cast<uint8_t>(words[i] >> 8);
    bytes[3 + 2 * i] = static_cast<uint8_t>(words[i]);
  }
  bytes[15] = 1;
  return SockAddr(bytes, 4000);
}
SockAddr Ipv4Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return SockAddr(static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 |
                      static_cast<uint32_t>(c) << 8 | d,
                  4000);
}

using UtpTable = UtpSocketTable<UtpSocket>;

// The party of an address in each kind of address table.
SockAddr AddressParty(const SockAddr& address) {
  return PartyAddressOf(address);
}
UtpTable::Host UtpHost(const SockAddr& address) {
  // Both forms hold an IPv4 address mapped.
  UtpAddress utp;
  for (size_t i = 0; i < 16; ++i) utp.bytes[i] = address.GetAddress()[i];
  return UtpTable::HostOf(utp);
}
std::string Utp3HostKey(const SockAddr& address) {
  Utp3::SockAddr utp3;
  if (address.GetFamily() == SockAddr::kFamilyIPv4) {
    utp3.v4.sin_family = AF_INET;
    std::memcpy(&utp3.v4.sin_addr, address.GetAddress() + 12, 4);
  } else {
    utp3.v6.sin6_family = AF_INET6;
    std::memcpy(&utp3.v6.sin6_addr, address.GetAddress(), 16);
  }
  return Utp3::Context::HostKey(utp3);
}

// One holder's flood: its k-th new address, each asking every second for
// lifeMs (0: once).
struct Flood {
  const char* name;
  int64_t lifeMs;
  std::function<SockAddr(int64_t)> addressOf;
};
// Peers, each in by its asks-th asking.
struct PeerRow {
  const char* name;
  std::vector<SockAddr> peers;
  int asks = 3;
};

// Each flood's addresses come at a quarter of the table's list a second,
// past what the list holds, while the row's peers ask every 10 s from 20 s
// on: each has its place by the row's asking, counted in places given.
template <typename Table, typename PartyOf>
void PeersAmongAFlood(const char* name, const Shares::Limits& limits,
                      const std::vector<Flood>& floods, const std::vector<PeerRow>& rows,
                      PartyOf partyOf) {
  constexpr int64_t kStepMs = 10;
  constexpr int64_t kFloodEveryMs = 1000;
  constexpr int64_t kPeerFirstMs = 20000;
  constexpr int64_t kPeerEveryMs = 10000;
  for (const Flood& flood : floods) {
    for (const PeerRow& row : rows) {
      const int peerAsks = row.asks;
      SCOPED_TRACE(std::string(name) + ", a flood " + flood.name + ", " + row.name);
      Table table({limits.perParty, limits.total, limits.minAgeMs, limits.keptPerParty,
                   limits.waitingParties});
      const int64_t perSecond = static_cast<int64_t>(table.shares.WaitingBound() / 4);
      std::vector<int> inAtAsk(row.peers.size(), 0);
      std::vector<uint64_t> givenBefore(row.peers.size(), 0);
      int asks = 0;
      uint64_t givenAtFirstAsk = 0;
      for (int64_t now = 0; asks < peerAsks; now += kStepMs) {
        // Every address born by the end of this step.
        const int64_t newest = (now + kStepMs) * perSecond / 1000;
        for (int64_t k = std::max<int64_t>(0, (now - flood.lifeMs - kStepMs) * perSecond / 1000);
             k <= newest; ++k) {
          const int64_t born = (k * 1000 / perSecond) / kStepMs * kStepMs;
          if (now >= born && now - born <= flood.lifeMs && (now - born) % kFloodEveryMs == 0) {
            table.Ask(partyOf(flood.addressOf(k)), now);
          }
        }
        if (now < kPeerFirstMs || (now - kPeerFirstMs) % kPeerEveryMs != 0) continue;
        if (asks++ == 0) givenAtFirstAsk = table.given;
        for (size_t i = 0; i < row.peers.size(); ++i) {
          if (inAtAsk[i] != 0) continue;
          const auto party = partyOf(row.peers[i]);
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
        EXPECT_NE(inAtAsk[i], 0) << "peer " << row.peers[i].ToString() << " not in " << peerAsks
                                 << " asks; " << table.given - givenAtFirstAsk
                                 << " places given meanwhile, " << table.shares.Waiting()
                                 << " waiting";
        std::printf("%s, a flood %s, %s: peer %s in at its ask %d, %llu places given before\n",
                    name, flood.name, row.name, row.peers[i].ToString().c_str(), inAtAsk[i],
                    static_cast<unsigned long long>(givenBefore[i]));
      }
    }
  }
}

// The address tables of the agent whose lists one holder of many addresses
// can fill, each with its own party type and limits: run for the one of
// index table (a test each, since each table's floods take a minute or more
// of a sanitized core).
constexpr const char* kAddressTables[] = {"PeerPort", "LanPeers", "UtpHalfOpen", "Utp3HalfOpen"};
template <typename Run>
void ForAddressTable(size_t table, Run run) {
  const size_t lanPeers = static_cast<size_t>(
      Settings::GetKey(Settings::FindKey("transfer_peers_limit"))->defaultValue);
  switch (table) {
    case 0:
      run.template operator()<OneEachPartyTableOf<SockAddr, AddressBlockOf>>(
          "peer port", AsInts(IncomingAdmission::ForPeers().PendingLimits()), AddressParty);
      break;
    case 1:
      run.template operator()<OneEachPartyTableOf<SockAddr, AddressBlockOf>>(
          "LAN peers",
          Shares::Limits{std::max(SyncDiscovery::kIdlePeersPerHost, lanPeers / 4), lanPeers},
          AddressParty);
      break;
    case 2:
      run.template operator()<OneEachPartyTableOf<UtpTable::Host, UtpTable::HostBlockOf>>(
          "uTP half-open", Shares::Limits{UtpTable::kHalfOpenPerHost, UtpTable::kHalfOpenTotal},
          UtpHost);
      break;
    default:
      run.template operator()<OneEachPartyTableOf<std::string, Utp3::Context::HostKeyBlock>>(
          "uTP3 half-open",
          Shares::Limits{Utp3::Context::kHalfOpenPerAddress, Utp3::Context::kHalfOpenPerContext},
          Utp3HostKey);
      break;
  }
}

class PartySharesAddressTablesTest : public ::testing::TestWithParam<size_t> {};

// One holder of a site's 65,536 subnets asks from a new one each moment,
// each address asking every second for 3 s, or once, while peers of other
// sites ask: whether the peers' sites lie below or above the holder's, or
// several peers share one site. Where the overflowing list's turns went
// round the parties alone, the holder's new addresses took nearly every
// turn and a peer waited minutes.
TEST_P(PartySharesAddressTablesTest, PeersHaveTheirPlacesAmongOneSitesEndlessNewAddresses) {
  const std::vector<Flood> floods = {
      {"asking for 3 s", 3000,
       [](int64_t k) { return Ipv6Address(0x0db8, 0x8000, static_cast<uint16_t>(k)); }},
      {"asking once", 0,
       [](int64_t k) { return Ipv6Address(0x0db8, 0x8000, static_cast<uint16_t>(k)); }},
  };
  const std::vector<PeerRow> rows = {
      {"peers below and above",
       {Ipv6Address(0x0db8, 1, 5), Ipv6Address(0x0db8, 0x7fff, 0xffff),
        Ipv6Address(0x0db8, 0x8001, 0), Ipv6Address(0x0db8, 0xfff0, 5)}},
      {"four peers of one site",
       {Ipv6Address(0x0db8, 0x9000, 1), Ipv6Address(0x0db8, 0x9000, 0x4000),
        Ipv6Address(0x0db8, 0x9000, 0x8000), Ipv6Address(0x0db8, 0x9000, 0xffff)}},
  };
  ForAddressTable(GetParam(), [&]<typename Table>(const char* name, const Shares::Limits& limits,
                                                  auto partyOf) {
    PeersAmongAFlood<Table>(name, limits, floods, rows, partyOf);
  });
}

// One holder of more sites than a list has places (the 32,768 /48s of an
// IPv6 /33), each address new, or of endless addresses in a /16's /24s,
// asks from each in turn: peers of other providers have their places by
// their third asking however many sites the flood spreads over. Where the
// turns went round the sites alone, each site of the flood had a turn a
// round as a peer's did, the list's newer half kept those whose turns came
// next, and a peer was still out after minutes. A peer of another site of
// the flood's own provider has its site's turn among the provider's: by its
// fourth asking beside 256 flooding sites (among 32,768 its site is one of
// as many, and waits as long as each of them).
TEST_P(PartySharesAddressTablesTest, PeersHaveTheirPlacesAmongOneProvidersEndlessNewSites) {
  const auto ipv6Sites = [](uint16_t sites) {
    return [sites](int64_t k) {
      return Ipv6Address(0x0db8, static_cast<uint16_t>(0x8000 + k % sites),
                         static_cast<uint16_t>(k / sites));
    };
  };
  const auto ipv4Blocks = [](int64_t k) {
    return Ipv4Address(198, 18, static_cast<uint8_t>(k % 128), static_cast<uint8_t>(k / 128));
  };
  const std::vector<Flood> manySites = {
      {"of a /33's sites asking for 3 s", 3000, ipv6Sites(0x8000)},
      {"of a /33's sites asking once", 0, ipv6Sites(0x8000)},
      {"of a /16's /24s asking for 3 s", 3000, ipv4Blocks},
  };
  const std::vector<PeerRow> otherProviders = {
      {"peers of other providers",
       {Ipv6Address(0x0001, 5, 5), Ipv6Address(0x0db7, 0xffff, 0xffff), Ipv6Address(0x0db9, 0, 1),
        Ipv6Address(0xfff0, 0x8000, 5), Ipv4Address(10, 1, 2, 3), Ipv4Address(198, 17, 255, 5),
        Ipv4Address(198, 19, 0, 5), Ipv4Address(203, 0, 113, 5)}},
  };
  const std::vector<Flood> providersSites = {
      {"of 256 sites asking for 3 s", 3000, ipv6Sites(256)},
  };
  const std::vector<PeerRow> sameProvider = {
      {"peers of the provider's other sites",
       {Ipv6Address(0x0db8, 1, 5), Ipv6Address(0x0db8, 0x7fff, 0xffff),
        Ipv6Address(0x0db8, 0xc000, 1)},
       4},
  };
  ForAddressTable(GetParam(), [&]<typename Table>(const char* name, const Shares::Limits& limits,
                                                  auto partyOf) {
    PeersAmongAFlood<Table>(name, limits, manySites, otherProviders, partyOf);
    PeersAmongAFlood<Table>(name, limits, providersSites, sameProvider, partyOf);
  });
}

INSTANTIATE_TEST_SUITE_P(Tables, PartySharesAddressTablesTest,
                         ::testing::Range<size_t>(0, std::size(kAddressTables)),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           return std::string(kAddressTables[info.param]);
                         });

}  // namespace
