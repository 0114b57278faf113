#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderConfig.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "net/BencReplySampler.h"
#include "net/SyncDiscovery.h"
#include "net/TrackerAddress.h"
#include "net/util/SockAddr.h"
#include "orx/ManagedClient.h"
#include "support/AllocatedBytes.h"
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
  // Where the last reply's part read began, by its line.
  size_t ReadFrom() const {
    const std::string mark = "peers of the list from peer ";
    size_t from = SIZE_MAX;
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(mark);
      if (at != std::string::npos) from = std::stoul(line.substr(at + mark.size()));
    }
    return from;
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
  // The 4,096 read run on from a drawn place, going round: the peers among
  // them are those of places 4,000 to 4,999.
  const size_t from = ReadFrom();
  ASSERT_LT(from, 5000u);
  size_t peersRead = 0;
  for (size_t i = 0; i < SyncDiscovery::kMaxTrackerReplyPeers; ++i) {
    if ((from + i) % 5000 >= 4000) ++peersRead;
  }
  if (from < 4000) {
    EXPECT_TRUE(log_.Contains("]: Peer " + std::to_string(from) + " - no 20-byte id"));
  }
  EXPECT_LE(log_.CountContaining("]: Peer "), SyncDiscovery::kMaxTrackerReplyLines);
  EXPECT_TRUE(log_.Contains("more lines about this list left out"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_EQ(listener->events, std::vector<std::string>{"peers " + std::to_string(peersRead)});
  EXPECT_EQ(discovery->GetKnownPeers().size(),
            std::max<size_t>(SyncDiscovery::kIdlePeersPerHost, 50 / 4));
  for (const std::string& event : owner_.events) EXPECT_NE(event.rfind("lost", 0), 0u) << event;

  BencEntity listless(BENC_DICT);
  listless.AsDict().InsertString("peers", "none");
  discovery->OnTrackerPeers(TrackerAddress{}, listless);
  EXPECT_TRUE(log_.Contains("]: tracker reply without a list of peers, ignored"));
  EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  EXPECT_EQ(listener->events, std::vector<std::string>{"peers " + std::to_string(peersRead)});
  Settle();
}

// Agents that reach their peers through a relay only drop every listed
// address, which no transport of theirs can use: a peer is still counted
// under the host that named it. A hundred ids listed at one address (the
// tracker's own, say), or with none, beside a live peer at an address of
// its own, hold no more than one host's share of the table, and the live
// peer keeps its place second after second, as the others come and go
// (counted with every relay-only peer, it gave way to them within a
// second).
TEST_F(SyncDiscoveryTrackerTest, PeersReachableOnlyThroughARelayCountUnderTheHostThatNamedThem) {
  auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
  config->SetLists({}, {{ConfigAddress("10.0.7.1:3328")}}, {});
  ASSERT_TRUE(FolderConfig::SetDefault(config));
  struct ConfigReset {
    ~ConfigReset() { FolderConfig::ClearAll(); }
  } reset;
  SetText(TransferSettings::kTunnelProtocols, "proxy");
  const PeerID live = Peer(0xA1);
  for (const char* forgedAt : {"10.0.9.1", ""}) {
    SCOPED_TRACE(*forgedAt != '\0' ? forgedAt : "no address");
    const auto discovery = Start();
    BencEntity reply(BENC_DICT);
    for (size_t i = 0; i < 100; ++i) {
      const uint8_t bytes[PeerID::kSize] = {
          PeerID::kKindAgent,     0x7D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          static_cast<uint8_t>(i)};
      BencodedDict& entry = Entry(reply, PeerID::FromBytes(bytes, sizeof bytes));
      const std::string address = std::string(forgedAt) + ":" + std::to_string(4000 + i);
      if (*forgedAt != '\0') List(entry, "utp_list", {address.c_str()});
    }
    List(Entry(reply, live), "utp_list", {"10.0.9.2:4000"});
    discovery->OnTrackerPeers(TrackerAddress{}, reply);
    const SyncDiscovery::PeerPtr made = discovery->LookUpPeer(live);
    ASSERT_NE(made, nullptr);
    EXPECT_FALSE(made->HasDirectAddress());
    for (int second = 0; second < 5; ++second) {
      clock_.Advance(1);
      discovery->SecondsTick();
      Settle();
      // The same peer, not one made again after it gave way.
      EXPECT_EQ(discovery->LookUpPeer(live), made) << "second " << second;
      // The live one and one host's share of the listed ones.
      EXPECT_LE(discovery->GetKnownPeers().size(), 1 + 12u) << "second " << second;
    }
    Settle();
  }
}

// A list longer than a reply's bound, of forged ids at one host (say the
// tracker's own) and one live peer at a host of its own: each reply is read
// from a place drawn anew, so wherever the live peer stands, and wherever a
// tracker that reorders its list between replies puts it (here just past
// the part the agent would read next if it went on from where it stopped),
// it is read in a reply with a chance of 4,096 in the list's length, and
// the forged ids hold no more of the table than one host may. 100 replies
// miss with a chance below 1e-9 at 20,000 listed (0.795^100). At 4,097
// listed, one more than a reply reads, the first, the last and the one place
// a reply would leave out are read almost at once.
TEST_F(SyncDiscoveryTrackerTest, APeerListedPastTheBoundIsMetWithinAFewReplies) {
  constexpr size_t kReplies = 100;
  const struct {
    size_t listed;
    size_t live;  // its place in the list, or kReorder
    size_t trackers;
  } rows[] = {{5000, 4999, 1},    {20000, 5000, 1},    {20000, 19999, 1},    {5000, 4999, 9},
              {20000, 19999, 16}, {5000, SIZE_MAX, 1}, {20000, SIZE_MAX, 1}, {20000, SIZE_MAX, 3},
              {4097, 0, 1},       {4097, 4096, 1},     {4097, SIZE_MAX, 1}};
  const PeerID live = Peer(0xA1);
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::Message()
                 << (row.live == SIZE_MAX ? "reordered" : std::to_string(row.live)) << " of "
                 << row.listed << ", " << row.trackers << " trackers");
    std::vector<TrackerAddress> trackers(row.trackers);
    for (size_t t = 0; t < row.trackers; ++t) {
      trackers[t].ipv4 = SockAddr::Parse(("10.0.8." + std::to_string(t + 1) + ":3000").c_str());
    }
    const auto discovery = Start();
    const auto list = [&live, &row](size_t at) {
      BencEntity reply(BENC_DICT);
      BencodedList& peers = reply.AsDict().InsertList("peers")->AsList();
      for (size_t i = 0; i < row.listed; ++i) {
        if (i == at) {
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
      return reply;
    };
    const BencEntity fixed = list(row.live);
    size_t replies = 0;
    // Where the agent would read next, had it gone on from the last part.
    std::vector<size_t> next(row.trackers, 0);
    while (replies < kReplies && discovery->GetKnownPeers().count(live) == 0) {
      const size_t t = replies % row.trackers;
      log_.Clear();
      if (row.live == SIZE_MAX) {
        const size_t at = (next[t] + SyncDiscovery::kMaxTrackerReplyPeers) % row.listed;
        discovery->OnTrackerPeers(trackers[t], list(at));
      } else {
        discovery->OnTrackerPeers(trackers[t], fixed);
      }
      next[t] = (ReadFrom() + SyncDiscovery::kMaxTrackerReplyPeers) % row.listed;
      EXPECT_LE(discovery->GetKnownPeers().size(), 50u);
      ++replies;
    }
    EXPECT_EQ(discovery->GetKnownPeers().count(live), 1u) << "not met in " << replies << " replies";
    Settle();
  }
}

// A tracker's reply past the byte bound (1 MiB) as the tracker's socket
// reads it, streamed through the sampler in the socket's pieces, then read
// by the discovery: whatever the shape, the sample holds at most 4,096
// entries within the bound, nothing asserts, the forged ids hold no more of
// the table than one host may, and the live peer listed among the whole
// entries is met (within 150 replies where the entries outnumber what a
// reply keeps: a chance of 4,096 in 30,001 a reply, missing all below 1e-9).
TEST_F(SyncDiscoveryTrackerTest, AHostileReplyPastTheByteBoundCostsItsBoundAndKeepsTheLivePeer) {
  constexpr size_t kBound = 1 << 20;
  constexpr size_t kPiece = 16384;
  const PeerID live = Peer(0xA2);
  const auto entries = [&live](size_t forged, size_t at) {
    std::string text;
    for (size_t i = 0; i <= forged; ++i) {
      uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x7C};
      bytes[17] = static_cast<uint8_t>(i >> 16);
      bytes[18] = static_cast<uint8_t>(i >> 8);
      bytes[19] = static_cast<uint8_t>(i);
      const PeerID id = i == at ? live : PeerID::FromBytes(bytes, sizeof bytes);
      BencEntity entry(BENC_DICT);
      entry.AsDict().InsertBytes("p", id.data(), PeerID::kSize);
      BencEntity* list = entry.AsDict().InsertList("utp_list");
      list->AsList().AppendBytes(Compact(i == at ? "10.0.9.4:4000" : "10.0.9.3:4000"));
      const ByteVector bytesOut = Bencoding::Serialize(entry);
      text.append(reinterpret_cast<const char*>(bytesOut.data()), bytesOut.size());
    }
    return text;
  };
  const std::string junk(2 << 20, 'z');
  const auto Repeat = [](const std::string& text, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += text;
    return out;
  };
  const struct {
    const char* name;
    std::string body;
    size_t replies;  // to meet the live peer at most
  } rows[] = {
      {"garbage after valid entries", "d5:peersl" + entries(3000, 1500) + junk, 1},
      {"a length beyond the data", "d5:peersl" + entries(3000, 3000) + "4294967295:" + junk + "ee",
       1},
      {"a length beyond the data inside an entry",
       "d5:peersl" + entries(3000, 0) + "d1:p4000000:" + junk + "ee", 1},
      {"nested past any reply's depth",
       "d5:peersl" + entries(3000, 2999) + std::string(200000, 'l') + junk, 1},
      {"400,000 elements that are no entry",
       "d5:peersl" + Repeat("i0e", 400000) + entries(0, 0) + "e5:share3:abce", 1},
      {"20,000 entries from one host, then more", "d5:peersl" + entries(30000, 30000) + "ee", 150},
      {"an entry past the element's bound",
       "d5:peersl" + entries(100, 50) + "d1:x100000:" + std::string(100000, 'y') + "e" +
           entries(3000, SIZE_MAX) + "e5:share3:abce",
       1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto discovery = Start();
    log_.Clear();
    size_t replies = 0;
    while (replies < row.replies) {
      BencReplySampler sampler(kBound, row.body.size());
      const auto* bytes = reinterpret_cast<const uint8_t*>(row.body.data());
      for (size_t at = 0; at < row.body.size(); at += kPiece) {
        sampler.Feed(std::span<const uint8_t>(bytes + at, std::min(kPiece, row.body.size() - at)));
      }
      const ByteVector message = sampler.Take();
      EXPECT_LE(message.size(), kBound);
      EXPECT_LE(sampler.ElementsKept(), BencReplySampler::kMaxElements);
      BencEntity reply;
      ASSERT_TRUE(Bencoding::ParseAll(reinterpret_cast<const char*>(message.data()), message.size(),
                                      reply));
      discovery->OnTrackerPeers(TrackerAddress{}, reply);
      EXPECT_LE(discovery->GetKnownPeers().size(), 50u);
      ++replies;
      if (discovery->GetKnownPeers().count(live) != 0) break;
    }
    EXPECT_EQ(discovery->GetKnownPeers().count(live), 1u) << "not met in " << replies << " replies";
    EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
    Settle();
  }
}

// A reply past the byte bound whose elements make the sampler's collecting
// buffer grow before an entry it keeps: what the sampler holds while the
// frame streams in stays near its bound (the bound, one element, the kept
// entries' own bytes), not a grown buffer for every entry kept. The units
// repeat past the sample's 4,096 entries.
TEST_F(SyncDiscoveryTrackerTest, AReplyPastTheByteBoundHoldsNoMoreThanItsBoundAsItStreams) {
  constexpr size_t kBound = 1 << 20;
  constexpr size_t kUnits = BencReplySampler::kMaxElements + 1000;
  uint8_t id[PeerID::kSize] = {PeerID::kKindAgent, 0x7B};
  BencEntity entry(BENC_DICT);
  entry.AsDict().InsertBytes("p", id, sizeof id);
  const ByteVector entryBytes = Bencoding::Serialize(entry);
  const std::string small(reinterpret_cast<const char*>(entryBytes.data()), entryBytes.size());
  const std::string big(BencReplySampler::kMaxElementBytes - 100, 'y');
  const std::string past(BencReplySampler::kMaxElementBytes + 100, 'y');
  const struct {
    const char* name;
    std::string unit;
  } rows[] = {
      {"a string element of nearly the element's bound before each entry",
       std::to_string(big.size()) + ":" + big + small},
      {"a dictionary past the element's bound before each entry",
       "d1:x" + std::to_string(past.size()) + ":" + past + "e" + small},
      {"a list that is no entry before each entry",
       "l" + std::to_string(big.size()) + ":" + big + "e" + small},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string head = "d5:peersl";
    const std::string tail = "ee";
    const uint64_t length = head.size() + uint64_t{kUnits} * row.unit.size() + tail.size();
    const size_t before = AllocatedBytes();
    BencReplySampler sampler(kBound, length);
    const auto feed = [&sampler](const std::string& text) {
      sampler.Feed(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    feed(head);
    for (size_t i = 0; i < kUnits; ++i) feed(row.unit);
    feed(tail);
    const size_t held = AllocatedBytes() - before;
    EXPECT_EQ(sampler.ElementsKept(), BencReplySampler::kMaxElements);
    // The kept entries' bytes, their records and one element's buffer, with
    // room for what the allocator rounds up.
    EXPECT_LE(held, 2 * kBound + 2 * BencReplySampler::kMaxElementBytes) << "held " << held;
    const ByteVector message = sampler.Take();
    EXPECT_LE(message.size(), kBound);
  }
}

}  // namespace
