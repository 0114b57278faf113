#include "net/TunnelCheckGate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "net/Transport.h"
#include "net/util/SockAddr.h"

namespace {

using Verdict = TunnelCheckGate::Verdict;

PeerID GatePeer(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {0x20};
  bytes[PeerID::kSize - 1] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

SockAddr GateAddress(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

// Over every transport: while a check of one peer is under way to an
// address, another peer's check to it waits, except through a relay, whose
// address every peer behind it shares (a check to a departed peer, which
// the relay holds until it times out, kept the one that was there from ever
// being checked); the same peer's second check always waits, another
// transport is its own target, and the ended check frees its target.
TEST(TunnelCheckGateTest, ACheckUnderWayHoldsItsAddressAndTransportAndThroughARelayItsPeer) {
  const SockAddr address = GateAddress("10.0.0.7:3478");
  const PeerID departed = GatePeer(0x01);
  const PeerID present = GatePeer(0x02);
  for (int value = 0; value <= static_cast<int>(TRANSPORT::UNKNOWN); ++value) {
    const auto transport = static_cast<TRANSPORT>(value);
    SCOPED_TRACE(TransportToString(transport));
    const bool relayed = transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
    const TRANSPORT other = transport == TRANSPORT::TCP ? TRANSPORT::uTP3 : TRANSPORT::TCP;
    TunnelCheckGate gate;
    ASSERT_EQ(gate.MayStart(departed, address, transport, 100), Verdict::kStart);
    auto check = std::make_shared<int>(0);
    gate.Started(departed, address, transport, check);

    EXPECT_EQ(gate.MayStart(departed, address, transport, 100), Verdict::kTargetBusy);
    EXPECT_EQ(gate.MayStart(present, address, transport, 100),
              relayed ? Verdict::kStart : Verdict::kTargetBusy);
    EXPECT_EQ(gate.MayStart(present, address, other, 100), Verdict::kStart);
    // Seconds later the check still waits for its answer.
    EXPECT_EQ(gate.MayStart(departed, address, transport, 110), Verdict::kTargetBusy);
    EXPECT_EQ(gate.MayStart(present, address, transport, 110),
              relayed ? Verdict::kStart : Verdict::kTargetBusy);
    check.reset();
    EXPECT_EQ(gate.MayStart(present, address, transport, 110), Verdict::kStart);
    EXPECT_EQ(gate.MayStart(departed, address, transport, 110), Verdict::kStart);
  }
}

// A host, whatever its ports, and a relay, whatever peers are behind it, get
// a few checks started a second; other hosts are not held back, and the
// next second starts anew.
TEST(TunnelCheckGateTest, AHostGetsAFewChecksStartedASecond) {
  struct Case {
    const char* name;
    TRANSPORT transport;
    bool samePort;
  };
  const Case cases[] = {
      {"ports of one host over TCP", TRANSPORT::TCP, false},
      {"ports of one host over uTP3", TRANSPORT::uTP3, false},
      {"peers behind one relay", TRANSPORT::PROXY_UTP3, true},
  };
  std::vector<std::shared_ptr<int>> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TunnelCheckGate gate;
    const auto target = [&](size_t i) {
      return GateAddress(("10.0.0.9:" + std::to_string(c.samePort ? 4000 : 4000 + i)).c_str());
    };
    for (size_t i = 0; i < TunnelCheckGate::kChecksPerHostSecond; ++i) {
      const PeerID id = GatePeer(static_cast<uint8_t>(i + 1));
      ASSERT_EQ(gate.MayStart(id, target(i), c.transport, 200), Verdict::kStart) << i;
      held.push_back(std::make_shared<int>(0));
      gate.Started(id, target(i), c.transport, held.back());
    }
    const size_t next = TunnelCheckGate::kChecksPerHostSecond;
    const PeerID id = GatePeer(0x40);
    EXPECT_EQ(gate.MayStart(id, target(next), c.transport, 200), Verdict::kHostRate);
    EXPECT_EQ(gate.MayStart(id, GateAddress("10.0.0.10:4000"), c.transport, 200), Verdict::kStart);
    EXPECT_EQ(gate.MayStart(id, target(next), c.transport, 201), Verdict::kStart);
  }
}

// More checks to one host come due than its rate lets start: 100 departed
// peers, each held until its check times out (10 s) and due again as it
// does, ask before the live one every second, as the pass over peers (a
// hash table's order, which the ids decide) may have them. Those held back
// longest start first, so the live one is checked within the seconds the
// ones due before it take, wherever it asks; the rate still holds.
TEST(TunnelCheckGateTest, ChecksAHostsRateHoldsBackStartLongestHeldFirstWhateverTheOrder) {
  constexpr size_t kDeparted = 100;
  constexpr int64_t kTimeout = 10;
  constexpr int64_t kRecheck = 10;
  constexpr int64_t kBound = kDeparted / TunnelCheckGate::kChecksPerHostSecond + 4;
  struct Case {
    const char* name;
    TRANSPORT transport;
    bool samePort;
    // Where the live peer asks among the departed ones.
    size_t livePosition;
  };
  const Case cases[] = {
      {"through a relay, asking last", TRANSPORT::PROXY_UTP3, true, kDeparted},
      {"through a relay, asking amid", TRANSPORT::PROXY, true, kDeparted / 2},
      {"through a relay, asking first", TRANSPORT::PROXY_UTP3, true, 0},
      {"ports of one host over TCP, asking last", TRANSPORT::TCP, false, kDeparted},
      {"ports of one host over uTP3, asking amid", TRANSPORT::uTP3, false, kDeparted / 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Asker {
      PeerID id;
      SockAddr address;
      bool live = false;
      int64_t lastAttempt = -kRecheck;
      std::shared_ptr<int> check;
      int64_t checkEnds = 0;
    };
    const auto asker = [&](uint8_t last, int port, bool isLive) {
      Asker made;
      made.id = GatePeer(last);
      made.address = GateAddress(("10.0.0.9:" + std::to_string(port)).c_str());
      made.live = isLive;
      return made;
    };
    std::vector<Asker> askers;
    for (size_t i = 0; i < kDeparted; ++i) {
      const int port = c.samePort ? 4000 : 4000 + static_cast<int>(i);
      askers.push_back(asker(static_cast<uint8_t>(i + 1), port, false));
    }
    const Asker live = asker(0xF0, c.samePort ? 4000 : 3999, true);
    askers.insert(askers.begin() + static_cast<std::ptrdiff_t>(c.livePosition), live);

    TunnelCheckGate gate;
    int64_t liveStarted = -1;
    constexpr int64_t kFirst = 1000;
    // Seconds enough for the departed peers' checks to fill the host's rate
    // before the live one first asks.
    constexpr int64_t kLiveFrom = kFirst + 3 * kTimeout;
    for (int64_t second = kFirst; second < kLiveFrom + 3 * kBound && liveStarted < 0; ++second) {
      size_t startedThisSecond = 0;
      for (Asker& one : askers) {
        if (one.check != nullptr && second >= one.checkEnds) one.check.reset();
        if (one.live && second < kLiveFrom) continue;
        if (one.check != nullptr || second - one.lastAttempt < kRecheck) continue;
        if (gate.MayStart(one.id, one.address, c.transport, second) != Verdict::kStart) {
          continue;
        }
        one.lastAttempt = second;
        one.check = std::make_shared<int>(0);
        one.checkEnds = second + kTimeout;
        gate.Started(one.id, one.address, c.transport, one.check);
        ++startedThisSecond;
        if (one.live) liveStarted = second;
      }
      ASSERT_LE(startedThisSecond, TunnelCheckGate::kChecksPerHostSecond) << second;
    }
    if (liveStarted < 0) {
      ADD_FAILURE() << "the live peer was never checked";
      continue;
    }
    std::printf("%s: the live peer was checked %lld s after it came due\n", c.name,
                static_cast<long long>(liveStarted - kLiveFrom));
    EXPECT_LE(liveStarted - kLiveFrom, kBound);
  }
}

// A host that answers each ping of a new id fast names ids without end,
// each asking once: what the gate remembers of them stays bounded, other
// hosts are not held back, and a check held back before the flood starts
// in the next second although the flood's new ids ask before it.
TEST(TunnelCheckGateTest, NewIdsWithoutEndAtOneHostKeepTheGateBoundedAndTheEarlierFirst) {
  const auto floodId = [](uint32_t n) {
    uint8_t bytes[PeerID::kSize] = {0x20, 0x77};
    bytes[PeerID::kSize - 3] = static_cast<uint8_t>(n >> 16);
    bytes[PeerID::kSize - 2] = static_cast<uint8_t>(n >> 8);
    bytes[PeerID::kSize - 1] = static_cast<uint8_t>(n);
    return PeerID::FromBytes(bytes, sizeof bytes);
  };
  const SockAddr host = GateAddress("10.0.0.9:4000");
  TunnelCheckGate gate;
  std::vector<std::shared_ptr<int>> held;
  for (size_t i = 0; i < TunnelCheckGate::kChecksPerHostSecond; ++i) {
    const SockAddr address = GateAddress(("10.0.0.9:" + std::to_string(5000 + i)).c_str());
    ASSERT_EQ(gate.MayStart(GatePeer(static_cast<uint8_t>(i + 1)), address, TRANSPORT::TCP, 500),
              Verdict::kStart);
    held.push_back(std::make_shared<int>(0));
    gate.Started(GatePeer(static_cast<uint8_t>(i + 1)), address, TRANSPORT::TCP, held.back());
  }
  const PeerID earlier = GatePeer(0xF0);
  ASSERT_EQ(gate.MayStart(earlier, host, TRANSPORT::TCP, 500), Verdict::kHostRate);
  uint32_t next = 0;
  for (int64_t second : {500, 501}) {
    for (int i = 0; i < 10000; ++i) {
      EXPECT_EQ(gate.MayStart(floodId(++next), host, TRANSPORT::uTP3, second), Verdict::kHostRate)
          << second << " " << i;
    }
    // A few hundred at most, whatever the flood.
    EXPECT_LE(gate.HeldCount(), 1024u) << second;
    EXPECT_EQ(gate.MayStart(floodId(0), GateAddress("10.0.0.10:4000"), TRANSPORT::TCP, second),
              Verdict::kStart);
  }
  EXPECT_EQ(gate.MayStart(earlier, host, TRANSPORT::TCP, 501), Verdict::kStart);
  // At their turn the flood's peers are gone: their turns end without
  // taking the host's places, and the next ask starts at once.
  size_t offered = 0;
  gate.StartDue(502, [&](const PeerID&, const SockAddr&, TRANSPORT) { ++offered; });
  EXPECT_GE(offered, TunnelCheckGate::kChecksPerHostSecond + 1);
  EXPECT_EQ(gate.HeldCount(), 0u);
  EXPECT_EQ(gate.MayStart(floodId(++next), host, TRANSPORT::uTP3, 502), Verdict::kStart);
}

// Twenty peers behind one relay (or at ports of one host; or a hundred and
// one) come due at once, each asking once every 30 s, as a peer retries a
// check that its relay held until it timed out: every one starts within the
// seconds the host's rate takes for them all, whatever order they ask in,
// for the gate starts a check held back when its turn comes rather than
// waiting for its peer to ask again. A peer gone by its turn takes no place.
TEST(TunnelCheckGateTest, ChecksHeldBackForAHostsRateStartInTurnThoughTheirPeersAskOnlyAgainLater) {
  constexpr int64_t kRecheck = 30;
  constexpr int64_t kTimeout = 10;
  struct Case {
    const char* name;
    size_t peers;
    TRANSPORT transport;
    bool samePort;
    bool reversed;
    // Every third peer is gone once it has asked: its turn goes by unused.
    bool someGone;
  };
  const Case cases[] = {
      {"through a relay", 20, TRANSPORT::PROXY, true, false, false},
      {"through a relay, the order turned each round", 20, TRANSPORT::PROXY_UTP3, true, true,
       false},
      {"through a relay, some gone by their turn", 20, TRANSPORT::PROXY, true, true, true},
      {"ports of one host over TCP", 20, TRANSPORT::TCP, false, true, false},
      {"101 through a relay, the order turned each round", 101, TRANSPORT::PROXY, true, true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t count = c.peers;
    const int64_t bound = static_cast<int64_t>((count + TunnelCheckGate::kChecksPerHostSecond - 1) /
                                               TunnelCheckGate::kChecksPerHostSecond);
    struct Peer {
      PeerID id;
      SockAddr address;
      bool gone = false;
      int64_t asked = -1;
      std::shared_ptr<int> check;
      int64_t checkEnds = 0;
      std::vector<int64_t> waits;
    };
    std::vector<Peer> peers(count);
    for (size_t i = 0; i < count; ++i) {
      peers[i].id = GatePeer(static_cast<uint8_t>(i + 1));
      peers[i].address = GateAddress(
          ("10.0.0.9:" + std::to_string(c.samePort ? 3478 : 4000 + static_cast<int>(i))).c_str());
      peers[i].gone = c.someGone && i % 3 == 1;
    }
    const auto find = [&](const PeerID& id, const SockAddr& address) -> Peer* {
      for (Peer& peer : peers) {
        if (peer.id == id && peer.address == address) return &peer;
      }
      return nullptr;
    };
    TunnelCheckGate gate;
    size_t startedThisSecond = 0;
    const auto start = [&](Peer& peer, int64_t second) {
      peer.check = std::make_shared<int>(0);
      peer.checkEnds = second + kTimeout;
      gate.Started(peer.id, peer.address, c.transport, peer.check);
      peer.waits.push_back(second - peer.asked);
      peer.asked = -1;
      ++startedThisSecond;
    };
    constexpr int64_t kFirst = 1000;
    for (int64_t second = kFirst; second < kFirst + 4 * kRecheck; ++second) {
      startedThisSecond = 0;
      for (Peer& peer : peers) {
        if (peer.check != nullptr && second >= peer.checkEnds) peer.check.reset();
      }
      gate.StartDue(second, [&](const PeerID& id, const SockAddr& address, TRANSPORT transport) {
        EXPECT_EQ(transport, c.transport);
        Peer* peer = find(id, address);
        ASSERT_NE(peer, nullptr);
        if (!peer->gone && peer->asked >= 0) start(*peer, second);
      });
      if ((second - kFirst) % kRecheck == 0) {
        const bool turned = c.reversed && (second - kFirst) / kRecheck % 2 == 1;
        for (size_t n = 0; n < count; ++n) {
          Peer& peer = peers[turned ? count - 1 - n : n];
          if (peer.check != nullptr) continue;
          if (peer.asked < 0) peer.asked = second;
          if (gate.MayStart(peer.id, peer.address, c.transport, second) == Verdict::kStart) {
            start(peer, second);
          }
        }
      }
      ASSERT_LE(startedThisSecond, TunnelCheckGate::kChecksPerHostSecond) << second;
    }
    int64_t longest = 0;
    for (const Peer& peer : peers) {
      if (peer.gone) continue;
      for (const int64_t wait : peer.waits) longest = std::max(longest, wait);
    }
    std::printf("%s: the longest wait from an ask to its start %lld s (bound %lld s)\n", c.name,
                static_cast<long long>(longest), static_cast<long long>(bound));
    for (const Peer& peer : peers) {
      if (peer.gone) {
        // Only a first ask started at once leaves it a check.
        EXPECT_LE(peer.waits.size(), 4u);
        continue;
      }
      EXPECT_EQ(peer.waits.size(), 4u) << peer.address.ToString() << " started in every round";
      for (const int64_t wait : peer.waits) EXPECT_LE(wait, bound) << peer.address.ToString();
    }
  }
}

// Four hundred peers behind one relay, each asking every second while it
// waits (counted once however often it asks) and again 30 s after its check
// ended (10 s, a departed peer's time-out at the relay): the peer asking
// last in every second, as one whose id sorts last in the table, starts
// within the seconds the host's rate takes for them all, and the gate's own
// starts and the asks of a second start no more than the rate together.
TEST(TunnelCheckGateTest, APeerAskingLastEverySecondBehindHundredsAtOneRelayGetsItsTurn) {
  constexpr int64_t kRecheck = 30;
  constexpr int64_t kTimeout = 10;
  constexpr size_t kPeers = 400;
  const SockAddr relay = GateAddress("10.0.0.9:3478");
  struct Peer {
    PeerID id;
    int64_t asked = -1;
    int64_t due = 0;
    std::shared_ptr<int> check;
    int64_t checkEnds = 0;
    int64_t longest = 0;
    size_t started = 0;
  };
  std::vector<Peer> peers(kPeers);
  for (size_t i = 0; i < kPeers; ++i) {
    uint8_t bytes[PeerID::kSize] = {0x20};
    bytes[PeerID::kSize - 2] = static_cast<uint8_t>(i >> 8);
    bytes[PeerID::kSize - 1] = static_cast<uint8_t>(i);
    peers[i].id = PeerID::FromBytes(bytes, sizeof bytes);
  }
  TunnelCheckGate gate;
  size_t startedThisSecond = 0;
  const auto start = [&](Peer& peer, int64_t second) {
    peer.check = std::make_shared<int>(0);
    peer.checkEnds = second + kTimeout;
    gate.Started(peer.id, relay, TRANSPORT::PROXY, peer.check);
    peer.longest = std::max(peer.longest, second - peer.asked);
    peer.asked = -1;
    ++peer.started;
    ++startedThisSecond;
  };
  constexpr int64_t kFirst = 1000;
  constexpr int64_t kSeconds = 600;
  for (int64_t second = kFirst; second < kFirst + kSeconds; ++second) {
    startedThisSecond = 0;
    for (Peer& peer : peers) {
      if (peer.check != nullptr && second >= peer.checkEnds) {
        peer.check.reset();
        peer.due = second + kRecheck;
      }
    }
    gate.StartDue(second, [&](const PeerID& id, const SockAddr&, TRANSPORT) {
      for (Peer& peer : peers) {
        if (peer.id == id && peer.asked >= 0 && peer.check == nullptr) start(peer, second);
      }
    });
    for (Peer& peer : peers) {
      if (peer.check != nullptr || second < peer.due) continue;
      if (peer.asked < 0) peer.asked = second;
      if (gate.MayStart(peer.id, relay, TRANSPORT::PROXY, second) == Verdict::kStart) {
        start(peer, second);
      }
    }
    // The gate's own starts and the asks of the same second together.
    ASSERT_LE(startedThisSecond, TunnelCheckGate::kChecksPerHostSecond) << second;
    EXPECT_LE(gate.HeldCount(), TunnelCheckGate::kMaxHeldOfHost);
  }
  const Peer& last = peers.back();
  const int64_t waited = last.started != 0 ? last.longest : kFirst + kSeconds - last.asked;
  std::printf("the peer asking last: %zu checks in %lld s, its longest wait %lld s\n", last.started,
              static_cast<long long>(kSeconds), static_cast<long long>(waited));
  const int64_t bound =
      (kPeers + TunnelCheckGate::kChecksPerHostSecond - 1) / TunnelCheckGate::kChecksPerHostSecond;
  EXPECT_GE(last.started, 1u);
  EXPECT_LE(waited, bound + 1);
}

}  // namespace
