#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "net/SyncDiscovery.h"
#include "net/TrackerAddress.h"
#include "net/util/SockAddr.h"
#include "orx/ManagedClient.h"
#include "support/SyncDiscoveryFixture.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

class SyncDiscoveryTrackerTest : public SyncDiscoveryFixture {
 protected:
  ~SyncDiscoveryTrackerTest() override { ManagedClient::SetExternalAddress(SockAddr::Any(true)); }

  static ByteVector Compact(const char* text) {
    ByteVector bytes;
    Address(text).AppendCompact(&bytes, true);
    return bytes;
  }
  // One entry of a reply; the test adds the keys it needs.
  static BencodedDict& Entry(BencEntity& reply, const PeerID& id) {
    BencEntity* peers = reply.AsDict().Find("peers");
    if (peers == nullptr) peers = reply.AsDict().InsertList("peers");
    BencodedDict* entry = peers->AsList().AppendDict();
    entry->InsertBytes("p", id.data(), PeerID::kSize);
    return *entry;
  }
  static void List(BencodedDict& entry, const char* key, std::vector<const char*> addresses) {
    BencEntity* list = entry.InsertList(key);
    for (const char* address : addresses) list->AsList().AppendBytes(Compact(address));
  }
  static std::vector<std::string> Candidates(const SyncDiscovery& discovery, const PeerID& id) {
    std::vector<std::string> texts;
    const auto found = discovery.GetKnownPeers().find(id);
    if (found == discovery.GetKnownPeers().end()) return {"absent"};
    for (const auto& address : found->second->GetAddresses()) {
      texts.push_back(address->GetAddress().ToString());
    }
    return texts;
  }
};

TEST_F(SyncDiscoveryTrackerTest, AnEntryGivesItsPeerTheAddressesOfItsLists) {
  const auto discovery = Start();
  auto listener = std::make_shared<RecordingStateListener>();
  discovery->SetStateListener(listener);
  BencEntity reply(BENC_DICT);
  struct Case {
    const char* name;
    std::function<void(BencodedDict&)> fill;
    std::vector<std::string> candidates;
  };
  const std::vector<Case> cases = {
      {"utp_list with up",
       [](BencodedDict& e) {
         List(e, "utp_list", {"10.0.0.9:30000"});
         e.InsertInt("up", 21000);
       },
       {"10.0.0.9:21000", "10.0.0.9:30000"}},
      {"tcp_list without lp", [](BencodedDict& e) { List(e, "tcp_list", {"10.0.0.9:30000"}); }, {}},
      {"tcp_list with lp",
       [](BencodedDict& e) {
         List(e, "tcp_list", {"10.0.0.9:30000"});
         e.InsertInt("lp", 4000);
       },
       {"10.0.0.9:4000"}},
      {"la as utp_list",
       [](BencodedDict& e) {
         List(e, "utp_list", {"10.0.0.9:30000"});
         e.InsertByteVector("la", Compact("10.0.0.9:30000"));
       },
       {"10.0.0.9:30000"}},
      {"la_list",
       [](BencodedDict& e) {
         BencEntity list(BENC_LIST);
         list.AsList().AppendBytes(Compact("192.168.1.4:5000"));
         list.AsList().AppendBytes(ByteVector("bad", 3));
         e.InsertByteVector("la_list", Bencoding::Serialize(list));
       },
       {"192.168.1.4:5000"}},
      // The whole string is refused, its readable first address too.
      {"la_list nested past the bound",
       [](BencodedDict& e) {
         const ByteVector address = Compact("192.168.1.5:5000");
         std::string text = "l" + std::to_string(address.size()) + ":" +
                            std::string(address.begin(), address.end());
         text += std::string(600, 'l') + std::string(601, 'e');
         e.InsertString("la_list", text);
       },
       {}},
      {"loopback", [](BencodedDict& e) { List(e, "utp_list", {"127.0.0.1:30000"}); }, {}},
      {"the console's stub while it knows no address",
       [](BencodedDict& e) { List(e, "utp_list", {"127.0.38.39:5555"}); },
       {}},
  };
  uint8_t last = 0xB0;
  for (const Case& c : cases) c.fill(Entry(reply, Peer(++last)));
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  last = 0xB0;
  for (const Case& c : cases) {
    EXPECT_EQ(Candidates(*discovery, Peer(++last)), c.candidates) << c.name;
  }
  EXPECT_TRUE(log_.Contains("]: Got list of 8 peers"));
  EXPECT_TRUE(log_.Contains("]: Peer 0 - addr: 10.0.0.9:21000"));
  EXPECT_EQ(listener->events, std::vector<std::string>{"peers 8"});
  // The tracker's status goes to the folder state as it came.
  discovery->OnTrackerError(TrackerAddress{}, {});
  EXPECT_EQ(listener->events, (std::vector<std::string>{"peers 8", "status"}));

  // The stub becomes the console's address, with the entry's port.
  ManagedClient::SetExternalAddress(Address("198.51.100.4:1"));
  BencEntity stub(BENC_DICT);
  List(Entry(stub, Peer(0xBF)), "utp_list", {"127.0.38.39:5555"});
  discovery->OnTrackerPeers(TrackerAddress{}, stub);
  EXPECT_EQ(Candidates(*discovery, Peer(0xBF)), std::vector<std::string>{"198.51.100.4:5555"});
  Settle();
}

// A reply of more new peers than the limit, each at a host of its own and
// listed in an order whoever answers for the tracker chose: those made
// never answer, so as they age they give way to the others in turn, and
// every one listed is tried before the next reply; a known peer the list
// names again makes no new place for itself.
TEST_F(SyncDiscoveryTrackerTest, ListedPeersBeyondTheLimitTakeTurnsAsTheMadeOnesAge) {
  CoreSettings().transfer_peers_limit.store(2);
  const auto discovery = Start();
  BencEntity reply(BENC_DICT);
  constexpr uint8_t kListed = 6;
  const std::string hosts[kListed] = {"10.0.0.40:4000", "10.0.0.41:4000", "10.0.0.42:4000",
                                      "10.0.0.43:4000", "10.0.0.44:4000", "10.0.0.45:4000"};
  for (uint8_t i = 0; i < kListed; ++i) {
    List(Entry(reply, Peer(0xC1 + i)), "utp_list", {hosts[i].c_str()});
  }
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  EXPECT_EQ(discovery->GetKnownPeers().size(), 2u);
  std::set<PeerID> made;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (made.size() < kListed && std::chrono::steady_clock::now() < deadline) {
    for (const auto& [id, peer] : discovery->GetKnownPeers()) made.insert(id);
    EXPECT_LE(discovery->GetKnownPeers().size(), 2u);
    discovery->SecondsTick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(made.size(), kListed);
  // The same list again: the known ones are refreshed, not doubled.
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  EXPECT_EQ(discovery->GetKnownPeers().size(), 2u);
  Settle();
}

// The first ones listed are not always the ones tried: the order is drawn
// anew at each reply.
TEST_F(SyncDiscoveryTrackerTest, TheNewPeersTriedFromAReplyAreDrawnAnewEachTime) {
  CoreSettings().transfer_peers_limit.store(1);
  std::set<PeerID> first;
  for (int round = 0; round < 16 && first.size() < 2; ++round) {
    const auto discovery = Start();
    BencEntity reply(BENC_DICT);
    for (uint8_t last = 0xE0; last < 0xF0; ++last) {
      const std::string host = "10.0.1." + std::to_string(last) + ":4000";
      List(Entry(reply, Peer(last)), "utp_list", {host.c_str()});
    }
    discovery->OnTrackerPeers(TrackerAddress{}, reply);
    ASSERT_EQ(discovery->GetKnownPeers().size(), 1u);
    first.insert(discovery->GetKnownPeers().begin()->first);
    Settle();
  }
  EXPECT_GE(first.size(), 2u);
}

// A reply that lists more new ids than the limit leaves a peer with a tunnel
// where it is: only peers without one make room.
TEST_F(SyncDiscoveryTrackerTest, APeerWithATunnelMakesNoRoomForListedOnes) {
  CoreSettings().transfer_peers_limit.store(2);
  const auto discovery = Start();
  const PeerID working = Peer(0xC9);
  Incoming(Address("10.0.0.5:50000"));
  Feed(Connect(working, "4.1.1.2449", local_));
  Settle();
  ASSERT_EQ(discovery->GetKnownPeers().at(working)->GetTunnels().Count(), 1u);
  BencEntity many(BENC_DICT);
  for (uint8_t last = 0xD0; last < 0xD8; ++last) {
    List(Entry(many, Peer(last)), "utp_list", {"10.0.0.42:4000"});
  }
  for (int reply = 0; reply < 3; ++reply) {
    discovery->OnTrackerPeers(TrackerAddress{}, many);
    EXPECT_EQ(discovery->GetKnownPeers().size(), 2u) << reply;
    ASSERT_EQ(discovery->GetKnownPeers().count(working), 1u) << reply;
    EXPECT_EQ(discovery->GetKnownPeers().at(working)->GetTunnels().Count(), 1u) << reply;
  }
  Settle();
}

// An entry that the policy or the mode refuses is logged and leaves the peer
// of its id as it was; entries without a 20-byte "p" are skipped.
TEST_F(SyncDiscoveryTrackerTest, ARefusedEntryLeavesItsPeerAlone) {
  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(0xD2), 0}});
  const ByteVector cluster("cluster-id-0123456789", 21);
  const auto discovery = Start(SyncDiscovery::ClusterConfig{cluster, 2});
  BencEntity first(BENC_DICT);
  List(Entry(first, Peer(0xD2)), "utp_list", {"10.0.0.32:4000"});
  discovery->OnTrackerPeers(TrackerAddress{}, first);
  ASSERT_EQ(Candidates(*discovery, Peer(0xD2)), std::vector<std::string>{"10.0.0.32:4000"});

  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(0xD3), 0}});
  uint8_t bytes[PeerID::kSize] = {0x14};
  std::copy(cluster.end() - 9, cluster.end(), bytes + 1);
  bytes[19] = 0xD1;
  const PeerID member = PeerID::FromBytes(bytes, sizeof bytes);
  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(0xD3), 0}, {member, 0}});
  BencEntity reply(BENC_DICT);
  List(Entry(reply, Peer(0xD2)), "utp_list", {"10.0.0.33:4000"});
  List(Entry(reply, member), "utp_list", {"10.0.0.34:4000"});
  reply.AsDict().Find("peers")->AsList().AppendDict()->InsertString("p", "short");
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  EXPECT_EQ(Candidates(*discovery, Peer(0xD2)), std::vector<std::string>{"10.0.0.32:4000"});
  EXPECT_EQ(discovery->GetKnownPeers().count(member), 0u);
  EXPECT_TRUE(log_.Contains("]: Peer 0 - id: " + Peer(0xD2).ToHex() + " - disallowed"));
  EXPECT_TRUE(log_.Contains("]: Peer 1 - id: " + member.ToHex() + " - disallowed"));
  Settle();
}

// A tracker's reply is read up to its bound and writes a bounded number of
// lines, and nothing in it reaches an assertion: 4,000 elements that are no
// peer (an empty dictionary, an integer, a "p" of 3 bytes), then 1,000 peers
// of which the first 96 are within the bound; without an address they are
// one host's, which holds its share of the peers limit (no other is made,
// so none is lost); a reply without a list.
TEST_F(SyncDiscoveryTrackerTest, AReplyIsReadUpToItsBoundWithABoundedNumberOfLines) {
  const auto discovery = Start();
  auto listener = std::make_shared<RecordingStateListener>();
  discovery->SetStateListener(listener);
  BencEntity reply(BENC_DICT);
  BencodedList& peers = reply.AsDict().InsertList("peers")->AsList();
  for (int i = 0; i < 4000; ++i) {
    if (i % 3 == 0) peers.AppendDict();
    if (i % 3 == 1) peers.AppendInt(i);
    if (i % 3 == 2) peers.AppendDict()->InsertString("p", "abc");
  }
  for (int i = 0; i < 1000; ++i) {
    uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x7E};
    bytes[18] = static_cast<uint8_t>(i >> 8);
    bytes[19] = static_cast<uint8_t>(i);
    peers.AppendDict()->InsertBytes("p", bytes, sizeof bytes);
  }
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  EXPECT_TRUE(log_.Contains("]: Got list of 5000 peers"));
  EXPECT_TRUE(log_.Contains("]: reading 4096 peers of the list from peer 0"));
  EXPECT_TRUE(log_.Contains("]: Peer 0 - no 20-byte id, skipped"));
  EXPECT_LE(log_.CountContaining("]: Peer "), SyncDiscovery::kMaxTrackerReplyLines);
  EXPECT_TRUE(log_.Contains("more lines about this list left out"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_EQ(listener->events, std::vector<std::string>{"peers 96"});
  EXPECT_EQ(discovery->GetKnownPeers().size(),
            std::max<size_t>(SyncDiscovery::kIdlePeersPerHost, 50 / 4));
  for (const std::string& event : owner_.events) EXPECT_NE(event.rfind("lost", 0), 0u) << event;

  BencEntity listless(BENC_DICT);
  listless.AsDict().InsertString("peers", "none");
  discovery->OnTrackerPeers(TrackerAddress{}, listless);
  EXPECT_TRUE(log_.Contains("]: tracker reply without a list of peers, ignored"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_EQ(listener->events, std::vector<std::string>{"peers 96"});
  Settle();
}

// A list longer than a reply's bound, of forged ids at one host (say the
// tracker's own) and one live peer at a host of its own listed after them:
// replies are read on from where the last one stopped, so the live peer is
// met within as many replies as the list holds bounds, wherever it stands,
// and however many trackers (a folder's groups) take turns answering.
TEST_F(SyncDiscoveryTrackerTest, APeerListedPastTheBoundIsMetWithinAFewReplies) {
  const struct {
    size_t listed;
    size_t live;  // its place in the list
    size_t trackers;
  } rows[] = {
      {5000, 4999, 1}, {20000, 5000, 1}, {20000, 19999, 1}, {5000, 4999, 9}, {20000, 19999, 16}};
  const PeerID live = Peer(0xA1);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << row.live << " of " << row.listed << ", " << row.trackers << " trackers");
    std::vector<TrackerAddress> trackers(row.trackers);
    for (size_t t = 0; t < row.trackers; ++t) {
      trackers[t].ipv4 = SockAddr::Parse(("10.0.8." + std::to_string(t + 1) + ":3000").c_str());
    }
    const auto discovery = Start();
    BencEntity reply(BENC_DICT);
    BencodedList& peers = reply.AsDict().InsertList("peers")->AsList();
    for (size_t i = 0; i < row.listed; ++i) {
      if (i == row.live) {
        List(Entry(reply, live), "utp_list", {"10.0.9.2:4000"});
        continue;
      }
      uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x7D};
      bytes[18] = static_cast<uint8_t>(i >> 8);
      bytes[19] = static_cast<uint8_t>(i);
      BencodedDict* entry = peers.AppendDict();
      entry->InsertBytes("p", bytes, sizeof bytes);
      List(*entry, "utp_list", {"10.0.9.1:4000"});
    }
    const size_t bound = (row.listed + SyncDiscovery::kMaxTrackerReplyPeers - 1) /
                         SyncDiscovery::kMaxTrackerReplyPeers;
    size_t replies = 0;
    while (replies < 2 * bound * row.trackers && discovery->GetKnownPeers().count(live) == 0) {
      discovery->OnTrackerPeers(trackers[replies % row.trackers], reply);
      ++replies;
    }
    EXPECT_EQ(discovery->GetKnownPeers().count(live), 1u) << "not met in " << replies << " replies";
    EXPECT_LE(replies, bound * row.trackers);
    Settle();
  }
}

}  // namespace
