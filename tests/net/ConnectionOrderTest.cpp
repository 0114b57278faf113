#include "net/ConnectionOrder.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "../support/TunnelFakes.h"

namespace {

using V2 = TunnelConnectionVersion2Traits;

TEST(ConnectionOrderTest, RanksByTransportAndWhetherTheRemoteIsLocal) {
  // transport, local remote, prefer_utp2_lan, rank
  const std::vector<std::tuple<TRANSPORT, bool, bool, int>> cases = {
      {TRANSPORT::PROXY, true, false, 1},       {TRANSPORT::PROXY, false, false, 1},
      {TRANSPORT::PROXY_UTP3, false, false, 1}, {TRANSPORT::TCP, true, false, 8},
      {TRANSPORT::TCP, false, false, 2},        {TRANSPORT::uTP, true, false, 7},
      {TRANSPORT::uTP, false, false, 3},        {TRANSPORT::uTP2, true, false, 6},
      {TRANSPORT::uTP2, true, true, 9},         {TRANSPORT::uTP2, false, true, 4},
      {TRANSPORT::uTP3, true, false, 10},       {TRANSPORT::uTP3, false, false, 5},
      {TRANSPORT::INPROC, true, false, 11},
  };
  for (const auto& [transport, local, prefer, rank] : cases) {
    EXPECT_EQ(GetConnectionOrder(transport, local, prefer), rank)
        << TransportToString(transport) << " local=" << local << " prefer=" << prefer;
  }
}

// Tunnels of one network ordered against each other.
class TunnelOrderTest : public ::testing::Test {
 protected:
  TunnelConnectionImpl<V2>* Make(const TunnelWireOptions& options) {
    links_.push_back(std::make_unique<TunnelOnWire<V2>>(network_, nullptr, options));
    return links_.back()->tunnel;
  }
  ~TunnelOrderTest() override {
    for (auto& link : links_) link->Release();
  }

  HandDrivenNetwork network_;
  std::vector<std::unique_ptr<TunnelOnWire<V2>>> links_;
};

TEST_F(TunnelOrderTest, RankThenMetricThenAddressThenTheInitiatorsPeerID) {
  const SockAddr lan(0x7F000001, 4000);
  const SockAddr wan(0xC000020A, 4000);
  TunnelConnectionImpl<V2>* tcpLan = Make({.remoteAddress = lan});
  TunnelConnectionImpl<V2>* utp3Wan = Make({.remoteAddress = wan, .transport = TRANSPORT::uTP3});
  EXPECT_EQ(tcpLan->GetConnectionOrder(), 8);
  EXPECT_EQ(utp3Wan->GetConnectionOrder(), 5);
  EXPECT_EQ(tcpLan->CompareOrder(*utp3Wan), 3);
  EXPECT_EQ(utp3Wan->CompareOrder(*tcpLan), -3);
  // Equal ranks: the smaller metric first.
  TunnelConnectionImpl<V2>* cheap = Make({.metric = 10, .remoteAddress = lan});
  EXPECT_EQ(cheap->CompareOrder(*tcpLan), 90);
  // Then the addresses.
  TunnelConnectionImpl<V2>* otherPort = Make({.remoteAddress = SockAddr(0x7F000001, 4001)});
  EXPECT_LT(tcpLan->CompareOrder(*otherPort), 0);
  EXPECT_GT(otherPort->CompareOrder(*tcpLan), 0);
  EXPECT_EQ(tcpLan->CompareOrder(*tcpLan), 0);
}

TEST_F(TunnelOrderTest, BothAgentsOrderTheirTwoCommonTunnelsAlike) {
  const PeerID a = TunnelTestPeer(1);
  const PeerID b = TunnelTestPeer(2);
  const SockAddr address(0x7F000001, 4000);
  // The tunnel a opened, seen by a and by b, and the one b opened.
  TunnelConnectionImpl<V2>* aOpenedAtA =
      Make({.local = a, .remote = b, .incoming = false, .remoteAddress = address});
  TunnelConnectionImpl<V2>* bOpenedAtA =
      Make({.local = a, .remote = b, .incoming = true, .remoteAddress = address});
  TunnelConnectionImpl<V2>* aOpenedAtB =
      Make({.local = b, .remote = a, .incoming = true, .remoteAddress = address});
  TunnelConnectionImpl<V2>* bOpenedAtB =
      Make({.local = b, .remote = a, .incoming = false, .remoteAddress = address});
  EXPECT_EQ(aOpenedAtA->GetInitiatorPeer(), a);
  EXPECT_EQ(aOpenedAtB->GetInitiatorPeer(), a);
  EXPECT_EQ(bOpenedAtA->GetInitiatorPeer(), b);
  const int atA = aOpenedAtA->CompareOrder(*bOpenedAtA);
  const int atB = aOpenedAtB->CompareOrder(*bOpenedAtB);
  EXPECT_NE(atA, 0);
  EXPECT_EQ(atA, atB);
}

}  // namespace
