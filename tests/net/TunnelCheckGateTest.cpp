#include "net/TunnelCheckGate.h"

#include <gtest/gtest.h>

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

}  // namespace
