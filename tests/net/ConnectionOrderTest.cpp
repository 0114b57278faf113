/*
 * Checks which of several tunnels to the same peer is preferred, in three steps: the rank of a
 * transport, the comparison of two tunnels, and the resulting order in a TunnelList. Comparison
 * goes by rank, then metric, then address, then the initiator's PeerID, and a later criterion
 * counts only when the earlier ones tie. The fixtures build on each other: one makes tunnels over
 * a hand-driven network and owns them, the next inserts them into a list and reads its order back
 * as text.
 */
#include "net/ConnectionOrder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "../support/TunnelFakes.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "net/TunnelList.h"

namespace {

using V2 = TunnelConnectionVersion2Traits;

// A greater rank is preferred. The setting lifts uTP2 to a local remote from 6 to 9, past TCP at 8
// but still below uTP3 at 10.
TEST(ConnectionOrderTest, RanksByTransportAndWhetherTheRemoteIsLocal) {
  // transport, local remote, prefer_utp2_lan, rank
  const std::vector<std::tuple<TRANSPORT, bool, bool, int>> cases = {
      {TRANSPORT::PROXY, true, false, 1},       {TRANSPORT::PROXY, false, false, 1},
      {TRANSPORT::PROXY_UTP3, false, false, 1}, {TRANSPORT::TCP, true, false, 8},
      {TRANSPORT::TCP, false, false, 2},        {TRANSPORT::uTP, true, false, 7},
      {TRANSPORT::uTP, false, false, 3},        {TRANSPORT::uTP2, true, false, 6},
      {TRANSPORT::uTP2, true, true, 9},         {TRANSPORT::uTP2, false, true, 4},
      {TRANSPORT::uTP3, true, false, 10},       {TRANSPORT::uTP3, false, false, 5},
      {TRANSPORT::INPROC, true, false, 11},     {TRANSPORT::UNKNOWN, true, false, 0},
      {TRANSPORT::UNKNOWN, false, false, 0},
  };
  for (const auto& [transport, local, prefer, rank] : cases) {
    EXPECT_EQ(GetConnectionRank(transport, local, prefer), rank)
        << TransportToString(transport) << " local=" << local << " prefer=" << prefer;
  }
}

// Tunnels of one network ordered against each other.
class TunnelOrderTest : public ::testing::Test {
 protected:
  // The returned pointer is borrowed: the link stored in links_ owns the tunnel until the fixture
  // is torn down.
  TunnelConnectionImpl<V2>* Make(const TunnelWireOptions& options) {
    links_.push_back(std::make_unique<TunnelOnWire<V2>>(network_, nullptr, options));
    return links_.back()->tunnel;
  }
  ~TunnelOrderTest() override {
    // Each link is released while the network and the other links still exist.
    for (auto& link : links_) link->Release();
  }

  // Declared before links_, so it is destroyed after the links that were built on it.
  HandDrivenNetwork network_;
  std::vector<std::unique_ptr<TunnelOnWire<V2>>> links_;
};

TEST_F(TunnelOrderTest, RankThenMetricThenAddressThenTheInitiatorsPeerID) {
  const SockAddr lan(0x7F000001, 4000);
  // An address outside the local ranges, so tunnels to it get the rank of a remote peer, while the
  // loopback address counts as local.
  const SockAddr wan(0xC000020A, 4000);
  TunnelConnectionImpl<V2>* tcpLan = Make({.remoteAddress = lan});
  TunnelConnectionImpl<V2>* utp3Wan = Make({.remoteAddress = wan, .transport = TRANSPORT::uTP3});
  EXPECT_EQ(tcpLan->GetConnectionOrder(), 8);
  EXPECT_EQ(utp3Wan->GetConnectionOrder(), 5);
  // With unequal ranks the result is their difference, 8 - 5 = 3, and a positive value means this
  // tunnel is preferred.
  EXPECT_EQ(tcpLan->CompareOrder(*utp3Wan), 3);
  EXPECT_EQ(utp3Wan->CompareOrder(*tcpLan), -3);
  // Equal ranks: the smaller metric first.
  TunnelConnectionImpl<V2>* cheap = Make({.metric = 10, .remoteAddress = lan});
  // With equal ranks the result is the other metric minus this one: 100 by default minus 10 gives
  // 90.
  EXPECT_EQ(cheap->CompareOrder(*tcpLan), 90);
  // Then the addresses.
  TunnelConnectionImpl<V2>* otherPort = Make({.remoteAddress = SockAddr(0x7F000001, 4001)});
  // Rank and metric tie here, so the greater address wins, and port 4001 beats port 4000.
  EXPECT_LT(tcpLan->CompareOrder(*otherPort), 0);
  EXPECT_GT(otherPort->CompareOrder(*tcpLan), 0);
  EXPECT_EQ(tcpLan->CompareOrder(*tcpLan), 0);
}

TEST_F(TunnelOrderTest, BothAgentsOrderTheirTwoCommonTunnelsAlike) {
  const PeerID a = TunnelTestPeer(1);
  const PeerID b = TunnelTestPeer(2);
  // One address for all four tunnels makes rank, metric and address tie, which leaves the decision
  // to the initiator.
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
  // The initiator is the local peer of an outgoing tunnel and the remote peer of an incoming one,
  // so both ends name the same peer.
  EXPECT_EQ(aOpenedAtA->GetInitiatorPeer(), a);
  EXPECT_EQ(aOpenedAtB->GetInitiatorPeer(), a);
  EXPECT_EQ(bOpenedAtA->GetInitiatorPeer(), b);
  const int atA = aOpenedAtA->CompareOrder(*bOpenedAtA);
  const int atB = aOpenedAtB->CompareOrder(*bOpenedAtB);
  EXPECT_NE(atA, 0);
  // Both agents compare the tunnel a opened with the one b opened. If the results differed in
  // sign, each side would prefer a different tunnel.
  EXPECT_EQ(atA, atB);
}

// A list's order after inserting tunnels made from options, named by index.
class TunnelListOrderTest : public TunnelOrderTest {
 protected:
  std::string InsertAll(const std::vector<TunnelWireOptions>& options) {
    TunnelList list;
    std::vector<TunnelConnection*> made;
    for (const TunnelWireOptions& option : options) {
      made.push_back(Make(option));
      // The links own the tunnels.
      list.Insert(std::shared_ptr<TunnelConnection>(made.back(), [](TunnelConnection*) {}));
    }
    EXPECT_EQ(list.Count(), options.size());
    // Best must agree with the first element, and be null for an empty list.
    EXPECT_EQ(list.Best(), list.Empty() ? nullptr : list.begin()->get());
    std::string order;
    for (const auto& tunnel : list) {
      // Turns each tunnel back into its place in the options. One digit stands for one tunnel, so
      // "10" reads as the second and then the first; a case must stay at ten tunnels or fewer to
      // be readable.
      const size_t index = std::find(made.begin(), made.end(), tunnel.get()) - made.begin();
      order += std::to_string(index);
    }
    return order;
  }

  // The preference is read from a tunnel's own context, so it can be given to one tunnel of a case
  // and not to the others.
  std::shared_ptr<RunContext> PreferUtp2Lan() {
    auto context = std::make_shared<RunContext>();
    context->settings->SetValueFromText(TransferSettings::kPreferUtp2Lan, "true");
    return context;
  }
};

TEST_F(TunnelListOrderTest, BestFirst) {
  const SockAddr lan(0xC0A8010A, 4000);  // 192.168.1.10
  const SockAddr lan20(0xC0A80114, 4000);
  const SockAddr wan(0xC000020A, 4000);
  const SockAddr any;
  const PeerID low = TunnelTestPeer(0x20);
  const PeerID high = TunnelTestPeer(0x30);
  using T = TRANSPORT;
  const struct {
    const char* name;
    std::vector<TunnelWireOptions> tunnels;
    const char* order;
  } kCases[] = {
      {"an empty list", {}, ""},
      {"one tunnel", {{.remoteAddress = lan}}, "0"},
      {"LAN uTP2 preferred before LAN TCP",
       {{.remoteAddress = lan},
        {.remoteAddress = lan, .transport = T::uTP2, .context = PreferUtp2Lan()}},
       "10"},
      {"LAN uTP2 not preferred after LAN uTP",
       {{.remoteAddress = lan, .transport = T::uTP2},
        {.remoteAddress = lan, .transport = T::uTP},
        {.remoteAddress = lan}},
       "210"},
      {"relayed after every direct tunnel",
       {{.remoteAddress = wan, .transport = T::PROXY},
        {.remoteAddress = wan},
        {.remoteAddress = lan, .transport = T::PROXY_UTP3},
        {.remoteAddress = wan, .transport = T::uTP}},
       "3120"},
      {"across networks uTP3, uTP2, uTP, TCP",
       {{.remoteAddress = wan},
        {.remoteAddress = wan, .transport = T::uTP2},
        {.remoteAddress = wan, .transport = T::uTP3},
        {.remoteAddress = wan, .transport = T::uTP}},
       "2130"},
      {"the lower interface priority first",
       {{.metric = 1100, .remoteAddress = lan, .transport = T::uTP3},
        {.metric = 200, .remoteAddress = lan, .transport = T::uTP3}},
       "10"},
      {"the greater address first", {{.remoteAddress = lan}, {.remoteAddress = lan20}}, "10"},
      {"any-addresses: the greater initiator first, a new equal in front of its equal",
       {{.local = low, .remoteAddress = any},
        {.local = high, .remoteAddress = any},
        {.local = low, .remoteAddress = any}},
       "120"},
      {"an any-address with a port compares by initiator",
       {{.local = high, .remoteAddress = SockAddr(0, 4000)}, {.local = low, .remoteAddress = wan}},
       "01"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(InsertAll(c.tunnels), c.order) << c.name;
  }
}

}  // namespace
