#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "net/LANDiscovery.h"
#include "net/SyncDiscovery.h"
#include "net/SyncPacketInfo.h"
#include "net/util/PartyAddress.h"
#include "net/util/SockAddr.h"
#include "support/SyncDiscoveryFixture.h"
#include "util/BencEntity.h"

namespace {

class SyncDiscoveryLanPingTest : public SyncDiscoveryFixture {
 protected:
  // A ping of id for key_'s share ("shares" only), with "port" when given.
  BencEntity Ping(const PeerID& id, std::optional<int> port = std::nullopt) const {
    BencEntity ping(BENC_DICT);
    ping.AsDict().InsertString("m", "ping");
    ping.AsDict().InsertBytes("peer", id.data(), PeerID::kSize);
    if (port.has_value()) ping.AsDict().InsertInt("port", *port);
    BencEntity* shares = ping.AsDict().InsertList("shares");
    shares->AsList().AppendBytes(ByteVector("another share", 13));
    shares->AsList().AppendBytes(key_->GetShareId());
    return ping;
  }
  static SyncPacketInfo From(const char* source) {
    SyncPacketInfo info;
    info.source = Address(source);
    info.destination = Address("239.192.0.0");
    info.kind = 2;
    return info;
  }
  // The candidate addresses of the known peer id, as text.
  static std::vector<std::string> Candidates(const SyncDiscovery& discovery, const PeerID& id) {
    std::vector<std::string> texts;
    const auto found = discovery.GetKnownPeers().find(id);
    if (found == discovery.GetKnownPeers().end()) return texts;
    for (const auto& address : found->second->GetAddresses()) {
      texts.push_back(address->GetAddress().ToString());
    }
    return texts;
  }
  // The pings recorded this second.
  static size_t Sent() { return LANDiscovery::Get().TakeSent().size(); }
};

// In the three seconds after start and after a reset, then once every five
// seconds; never without LAN connections.
TEST_F(SyncDiscoveryLanPingTest, ASharePingsInTheThreeSecondsAfterEachResetThenNowAndThen) {
  SetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode, 1);
  const auto discovery = Start();
  std::vector<size_t> perSecond;
  for (int second = 0; second < 14; ++second) {
    SyncDiscovery::TickAll();
    perSecond.push_back(Sent());
  }
  SyncDiscovery::ResetLanPings();
  SyncDiscovery::TickAll();
  perSecond.push_back(Sent());
  std::vector<size_t> expected(15, 0);
  for (const size_t second : {0, 1, 2, 7, 12, 14}) expected[second] = 1;
  EXPECT_EQ(perSecond, expected);

  CoreSettings().net_allow_lan_connections.store(false);
  SyncDiscovery::ResetLanPings();
  SyncDiscovery::TickAll();
  EXPECT_EQ(Sent(), 0u);
}

TEST_F(SyncDiscoveryLanPingTest, APingGivesThePeerItsAddressAndPort) {
  const auto discovery = Start();
  struct Case {
    std::optional<int> port;
    const char* candidate;
  };
  const Case cases[] = {
      {41000, "10.0.0.7:41000"},
      {0, "10.0.0.7:3838"},
      {std::nullopt, "10.0.0.7:3838"},
  };
  uint8_t last = 0x70;
  for (const Case& c : cases) {
    const PeerID id = Peer(++last);
    EXPECT_TRUE(SyncDiscovery::DispatchLanPacket(Ping(id, c.port), From("10.0.0.7:3838")));
    EXPECT_EQ(Candidates(*discovery, id), std::vector<std::string>{c.candidate});
  }
  // The pings of every peer share a line a second: the first is written.
  EXPECT_TRUE(log_.Contains("]: Got ping from peer 10.0.0.7:41000 (" + Peer(0x71).ToHex() + ")"));
  EXPECT_EQ(discovery->GetKnownPeers().at(Peer(0x71))->GetVersion().Packed(), 0x02000000u);

  // The own id, and another share, are nobody's.
  const size_t known = discovery->GetKnownPeers().size();
  EXPECT_TRUE(SyncDiscovery::DispatchLanPacket(Ping(own_), From("10.0.0.8:3838")));
  BencEntity other = Ping(Peer(0x7F));
  other.AsDict().Find("shares")->AsList().Erase(1);
  log_.Clear();
  EXPECT_FALSE(SyncDiscovery::DispatchLanPacket(other, From("10.0.0.9:3838")));
  EXPECT_EQ(discovery->GetKnownPeers().size(), known);
  EXPECT_FALSE(log_.Contains("Got ping"));
  Settle();
}

// The share id travels in clear in every ping, so anyone may send pings
// without a valid "peer": each is refused, with one line a second that counts
// the others, and never an assertion.
TEST_F(SyncDiscoveryLanPingTest, PingsWithoutAValidPeerIdAreRefusedWithOneLineASecond) {
  const auto discovery = Start();
  std::vector<BencEntity> pings(6, Ping(Peer(0x91)));
  for (BencEntity& ping : pings) ping.AsDict().Delete("peer");
  const std::string shorter(PeerID::kSize - 1, 'p');
  const std::string longer(PeerID::kSize + 1, 'p');
  // pings[0] has none.
  pings[1].AsDict().InsertBytes("peer", shorter.data(), shorter.size());
  pings[2].AsDict().InsertBytes("peer", longer.data(), longer.size());
  pings[3].AsDict().InsertBytes("peer", "", 0);
  pings[4].AsDict().InsertInt("peer", 7);
  const std::string zeros(PeerID::kSize, '\0');
  pings[5].AsDict().InsertBytes("peer", zeros.data(), zeros.size());
  std::vector<size_t> counted;
  for (int second = 0; second < 3; ++second) {
    log_.Clear();
    for (int round = 0; round < 200; ++round) {
      for (const BencEntity& ping : pings) {
        EXPECT_TRUE(SyncDiscovery::DispatchLanPacket(ping, From("10.0.0.21:3838")));
      }
    }
    EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
    EXPECT_EQ(log_.CountContaining("]: Refused LAN ping from 10.0.0.21:3838"), 1u);
    for (size_t more : {size_t{0}, size_t{1199}}) {
      if (log_.Contains("without a valid peer id (" + std::to_string(more) + " more")) {
        counted.push_back(more);
      }
    }
    clock_.Advance(1);
    SyncDiscovery::TickAll();
  }
  EXPECT_EQ(counted, (std::vector<size_t>{0, 1199, 1199}));
  EXPECT_TRUE(discovery->GetKnownPeers().empty());
  Settle();
}

// The table of peers holds the limit; a new id from a host that holds the
// most of it, or nearly, is refused, and one from a host holding fewer by
// two, or none, takes the place of the largest host's oldest peer. A
// known peer's ping is no new peer.
TEST_F(SyncDiscoveryLanPingTest, AFullTableOfPeersMakesRoomForAnotherHostsPeer) {
  CoreSettings().transfer_peers_limit.store(4);
  const auto discovery = Start();
  struct Row {
    uint8_t peer;
    const char* from;
    bool taken;
    std::optional<uint8_t> gone;
  };
  const Row rows[] = {
      {0x81, "10.0.0.11:3001", true, std::nullopt},  {0x82, "10.0.0.11:3002", true, std::nullopt},
      {0x83, "10.0.0.11:3003", true, std::nullopt},  {0x84, "10.0.0.11:3004", true, std::nullopt},
      {0x85, "10.0.0.11:3005", false, std::nullopt},  // full, and .11 holds it all
      {0x86, "10.0.0.12:3001", true, 0x81},           // .12 holds none
      {0x87, "10.0.0.12:3002", true, 0x82},           // .12 holds 1, .11 holds 3
      {0x88, "10.0.0.12:3003", false, std::nullopt},  // 2 and 2: it would only go back and forth
  };
  int line = 0;
  for (const Row& row : rows) {
    ++line;
    SyncDiscovery::DispatchLanPacket(Ping(Peer(row.peer)), From(row.from));
    EXPECT_EQ(discovery->GetKnownPeers().count(Peer(row.peer)), row.taken ? 1u : 0u) << line;
    EXPECT_LE(discovery->GetKnownPeers().size(), 4u) << line;
    if (row.gone.has_value()) {
      EXPECT_EQ(discovery->GetKnownPeers().count(Peer(*row.gone)), 0u) << line;
    }
  }
  // One line a second for those refused, and for those that gave way.
  EXPECT_EQ(log_.CountContaining("]: Max peers reached, skipping ping from peer 10.0.0.11:3005"),
            1u);
  EXPECT_EQ(log_.CountContaining("]: Peer " + Peer(0x81).ToHex() +
                                 " of 10.0.0.11, which held the most peers without a tunnel, "
                                 "gave way"),
            1u);
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x83)), From("10.0.0.14:3838"));
  EXPECT_EQ(Candidates(*discovery, Peer(0x83)).size(), 2u);
  Settle();
}

// Pings of new ids beyond the peer limit are counted, not logged one by
// one: a ping of another host finds the place held (its peer is younger
// than a place's least age), and 20,000 of new ids from a third host write
// a line a second at most, and a "Got ping" line a second at most for the
// places that come meanwhile as the peer holding one ages (one a second of
// the loop's time: a loaded machine takes several).
TEST_F(SyncDiscoveryLanPingTest, PingsBeyondThePeerLimitWriteOneLineASecond) {
  CoreSettings().transfer_peers_limit.store(1);
  const auto discovery = Start();
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x81)), From("10.0.0.11:3838"));
  log_.Clear();
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x82)), From("10.0.0.12:3838"));
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t number = 0; number < 20000; ++number) {
    uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x77};
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
    SyncDiscovery::DispatchLanPacket(Ping(PeerID::FromBytes(bytes, sizeof bytes)),
                                     From("10.0.0.13:3838"));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(discovery->GetKnownPeers().size(), 1u);
  EXPECT_LE(log_.CountContaining("Got ping"), static_cast<size_t>(seconds) + 1);
  const size_t lines = log_.CountContaining("]: Max peers reached, skipping ping from peer");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2);
  EXPECT_TRUE(log_.Contains("(1 since the last such line)"));
  Settle();
}

// Another peer at the pinged address goes only while it has no tunnel: a
// ping's sender is not checked, so it cannot take a working peer away.
TEST_F(SyncDiscoveryLanPingTest, APingRemovesOnlyTunnelLessPeersAtItsAddress) {
  const auto discovery = Start();
  const SockAddr shared = Address("10.0.0.5:50000");
  const PeerID old = Peer(0x91);
  SyncDiscovery::DispatchLanPacket(Ping(old), From("10.0.0.5:50000"));
  ASSERT_EQ(Candidates(*discovery, old).size(), 1u);
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x92)), From("10.0.0.5:50000"));
  EXPECT_EQ(discovery->GetKnownPeers().count(old), 0u);
  EXPECT_TRUE(log_.Contains("]: Removing peer " + old.ToHex() + " - has the same addr as " +
                            Peer(0x92).ToHex() + "/10.0.0.5:50000"));

  // A peer with a tunnel over that address stays.
  const PeerID working = Peer(0x93);
  SyncDiscovery::DispatchLanPacket(Ping(working), From("10.0.0.5:50000"));
  Incoming(shared);
  Feed(Connect(working, "4.1.1.2449", local_));
  Settle();
  ASSERT_EQ(discovery->GetKnownPeers().at(working)->GetTunnels().Count(), 1u);
  ASSERT_EQ(Candidates(*discovery, working), std::vector<std::string>{"10.0.0.5:50000"});
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x94)), From("10.0.0.5:50000"));
  EXPECT_EQ(discovery->GetKnownPeers().count(working), 1u);
  EXPECT_EQ(discovery->GetKnownPeers().at(working)->GetTunnels().Count(), 1u);
  Settle();
}

// A peer with a tunnel never gives way to a new id, whatever its host holds.
TEST_F(SyncDiscoveryLanPingTest, APeerWithATunnelKeepsItsPlaceInAFullTable) {
  CoreSettings().transfer_peers_limit.store(1);
  const auto discovery = Start();
  const PeerID working = Peer(0x95);
  SyncDiscovery::DispatchLanPacket(Ping(working), From("10.0.0.5:50000"));
  Incoming(Address("10.0.0.5:50000"));
  Feed(Connect(working, "4.1.1.2449", local_));
  Settle();
  ASSERT_EQ(discovery->GetKnownPeers().at(working)->GetTunnels().Count(), 1u);
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0x96)), From("10.0.0.6:3838"));
  EXPECT_EQ(discovery->GetKnownPeers().count(working), 1u);
  EXPECT_EQ(discovery->GetKnownPeers().count(Peer(0x96)), 0u);
  Settle();
}

// Peers that come and go by the hundred leave the logs of the last ones
// gone only.
TEST_F(SyncDiscoveryLanPingTest, TheLogsOfGonePeersAreBounded) {
  CoreSettings().transfer_peers_limit.store(1000);
  const auto discovery = Start();
  for (int i = 0; i < 100; ++i) {
    SyncDiscovery::DispatchLanPacket(Ping(Peer(static_cast<uint8_t>(0x80 + i)), 3000 + i),
                                     From("10.0.0.7:3838"));
  }
  ASSERT_EQ(discovery->GetKnownPeers().size(), 100u);
  discovery->ExpirePeers(true);
  EXPECT_EQ(discovery->GetGoneLogs().size(), SyncDiscovery::kMaxGoneLogs);
  Settle();
}

// The arrival address against the share's mode: without bit 1 the groups'
// pings are ignored, without bit 2 the broadcast ones.
TEST_F(SyncDiscoveryLanPingTest, TheShareModeFiltersByArrivalAddress) {
  SetInt(TransferSettings::kFolderDefaultsLanDiscoveryMode, 2);
  const auto discovery = Start();
  SyncPacketInfo group = From("10.0.0.21:3838");
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0xA1)), group);
  EXPECT_EQ(discovery->GetKnownPeers().count(Peer(0xA1)), 0u);
  SyncPacketInfo broadcast = From("10.0.0.22:3838");
  broadcast.destination = Address("255.255.255.255");
  SyncDiscovery::DispatchLanPacket(Ping(Peer(0xA2)), broadcast);
  EXPECT_EQ(discovery->GetKnownPeers().count(Peer(0xA2)), 1u);
  Settle();
}

}  // namespace

// A real peer pings only in its first seconds. Hosts each pinging in new
// ids' names once a second hold both places in turn and a list of hosts
// waiting longer than a waiter's silence is forgiven: the ping kept for the
// real peer's host keeps its turn, and the peer is made when it comes.
TEST_F(SyncDiscoveryLanPingTest, AHostThatPingedOnceKeepsItsTurnBehindAListLongerThanItsSilence) {
  CoreSettings().transfer_peers_limit.store(2);
  const auto discovery = Start();
  constexpr int kHosts = 40;  // 20 s of turns at two places a second
  uint32_t number = 0;
  const auto floodRound = [&] {
    for (int host = 0; host < kHosts; ++host) {
      uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x66};
      for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
      ++number;
      const std::string source = "10.0.2." + std::to_string(10 + host) + ":3838";
      SyncDiscovery::DispatchLanPacket(Ping(PeerID::FromBytes(bytes, sizeof bytes)),
                                       From(source.c_str()));
    }
  };
  floodRound();
  const PeerID real = Peer(0xA7);
  SyncDiscovery::DispatchLanPacket(Ping(real), From("10.0.3.1:3838"));
  ASSERT_EQ(discovery->GetKnownPeers().count(real), 0u) << "the table was not full";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  bool made = false;
  while (!made && std::chrono::steady_clock::now() < deadline) {
    for (int tick = 0; tick < 10 && !made; ++tick) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      discovery->SecondsTick();
      made = discovery->GetKnownPeers().count(real) != 0;
    }
    floodRound();
    made = made || discovery->GetKnownPeers().count(real) != 0;
  }
  EXPECT_TRUE(made);
  Settle();
}

// Places age at one a second each, and pings come however the hosts send
// them: bunched, a call of the admission can be the only one in a second.
// Once every place of a full table has aged, the next ping gives each of
// them to the hosts waiting, in the order they first asked, and one while
// they are still young gives none. The hosts ask in another order than
// that of their addresses and ids, so that the order they asked in is told
// from either.
TEST_F(SyncDiscoveryLanPingTest, OnePingAfterThePlacesAgedGivesEveryAgedPlaceInTurn) {
  for (const int places : {8, 50}) {
    SCOPED_TRACE(places);
    CoreSettings().transfer_peers_limit.store(places);
    const int hosts = 3 * places;
    // The host-th to ask has address and id number host * 7 % hosts (7 is
    // prime to both numbers of hosts).
    const auto shuffled = [hosts](int host) { return host * 7 % hosts; };
    const auto sourceOf = [&](int host) {
      return "10.0.4." + std::to_string(1 + shuffled(host)) + ":3838";
    };
    std::vector<PeerID> ids;
    for (int host = 0; host < hosts; ++host) {
      uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x55, static_cast<uint8_t>(places)};
      bytes[18] = static_cast<uint8_t>(shuffled(host) >> 8);
      bytes[19] = static_cast<uint8_t>(shuffled(host));
      ids.push_back(PeerID::FromBytes(bytes, sizeof bytes));
    }
    // The waiters' pings must all arrive within a place's least age, and
    // the admission below must end within the hold of a host that asked
    // once: a machine that takes longer has places age and go round
    // meanwhile, or the earliest waiters' turns lapse and the places go on
    // to those behind them, which is the rule, not a fault. So the places'
    // age runs from the last place taken and the holds from the first
    // waiter's ping, the admission's end is what counts, and a stall
    // anywhere before it sets the scene again on a table made anew.
    std::shared_ptr<SyncDiscovery> discovery;
    std::vector<PeerID> waiting;
    const std::string last = sourceOf(hosts - 1);
    std::chrono::steady_clock::time_point admitted;
    bool scene = false;
    for (int attempt = 0; attempt < 5 && !scene; ++attempt) {
      if (discovery != nullptr) {
        Settle();
        discovery.reset();
      }
      discovery = Start();
      const auto started = std::chrono::steady_clock::now();
      std::chrono::steady_clock::time_point taken;
      std::chrono::steady_clock::time_point firstWaiter;
      for (int host = 0; host < hosts; ++host) {
        if (host == places) firstWaiter = std::chrono::steady_clock::now();
        SyncDiscovery::DispatchLanPacket(Ping(ids[host]), From(sourceOf(host).c_str()));
        if (host == places - 1) taken = std::chrono::steady_clock::now();
      }
      bool firstHold = true;
      for (int host = 0; host < places; ++host) {
        firstHold = firstHold && discovery->GetKnownPeers().count(ids[host]) != 0;
      }
      // Every place was younger than its least age all along (the margin
      // for the table's whole milliseconds): none may have gone, and a
      // place lost then is a fault, not a slow machine.
      if (std::chrono::steady_clock::now() - started <
          std::chrono::milliseconds(AddressShares::kMinAgeMs - 100)) {
        ASSERT_TRUE(firstHold) << "places given before their least age";
      }
      // Those waiting, in the order they first asked.
      waiting.clear();
      for (const PeerID& id : ids) {
        if (discovery->GetKnownPeers().count(id) == 0) waiting.push_back(id);
      }
      ASSERT_EQ(discovery->GetKnownPeers().size(), static_cast<size_t>(places));
      ASSERT_GT(waiting.size(), static_cast<size_t>(places)) << "the table was not full";
      // Past every place's least age, whatever else this machine runs
      // meanwhile.
      std::this_thread::sleep_until(taken +
                                    std::chrono::milliseconds(AddressShares::kMinAgeMs + 100));
      // A ping of the last host, waiting: it only renews its claim.
      admitted = std::chrono::steady_clock::now();
      SyncDiscovery::DispatchLanPacket(Ping(ids.back()), From(last.c_str()));
      // Every waiter asked at or after firstWaiter, so each was within its
      // hold while the admission ran when it ended within the floor.
      const bool withinHold = std::chrono::steady_clock::now() - firstWaiter <
                              std::chrono::milliseconds(AddressShares::kHoldFloorMs);
      scene = firstHold && withinHold;
    }
    if (!scene) {
      // The order below holds only for a scene set within a waiter's hold:
      // on a machine too busy to set it five times over, nothing is judged.
      Settle();
      GTEST_SKIP() << "the pings of " << hosts << " hosts and the admission took longer than a "
                   << "waiter's hold five times: the turns are not judged";
    }
    const auto madeOf = [&](size_t from, size_t to) {
      int made = 0;
      for (size_t at = from; at < to; ++at) {
        made += discovery->GetKnownPeers().count(waiting[at]) != 0 ? 1 : 0;
      }
      return made;
    };
    EXPECT_EQ(madeOf(0, places), places) << "the next in turn";
    EXPECT_EQ(madeOf(places, waiting.size()), 0) << "past their turn";
    // Well into the new places' least age, and past the pings' least
    // interval between admissions (50 ms).
    std::this_thread::sleep_until(admitted +
                                  std::chrono::milliseconds(AddressShares::kMinAgeMs - 300));
    SyncDiscovery::DispatchLanPacket(Ping(ids.back()), From(last.c_str()));
    if (std::chrono::steady_clock::now() - admitted <
        std::chrono::milliseconds(AddressShares::kMinAgeMs - 100)) {
      EXPECT_EQ(madeOf(places, waiting.size()), 0) << "places younger than their least age";
    }
    Settle();
  }
}
