/*
 * Drives discoveries by hand and checks what they leave in process-wide state: the registry behind
 * the static look-ups, the tracker registrations, the in-process pool, the LAN packets and the
 * log. Start() builds a discovery for the key that key_ holds at that moment, so a test reassigns
 * key_ before a further Start() to get several discoveries side by side. The returned pointer owns
 * the discovery, and destroying it takes it out of the registry and the tracker controller; the
 * inner scopes and reset() calls are therefore steps of the tests. Time moves through
 * SecondsTick() on one discovery or TickAll() over the registry.
 */
#include "net/SyncDiscovery.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderConfig.h"
#include "core/FolderKey.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPool.h"
#include "net/LANDiscovery.h"
#include "net/SyncDiscoveryMode.h"
#include "net/SyncPacketInfo.h"
#include "net/TrackerAddress.h"
#include "net/TrackerController.h"
#include "support/FolderKeyWithPeer.h"
#include "support/SyncDiscoveryFixture.h"
#include "util/BencEntity.h"

namespace {

using SyncDiscoveryTest = SyncDiscoveryFixture;

// The length is given because the ByteVector takes bytes, not a C string; 21 counts the characters
// without the terminating zero.
ByteVector SyncDiscoveryClusterId() {
  return ByteVector("cluster-id-0123456789", 21);
}

}  // namespace

// Tries the lengths on both sides of the valid 40, then 40 itself. A null key alone is ambiguous,
// so the flag tells a malformed hash from a well-formed one that no discovery answers to.
TEST_F(SyncDiscoveryTest, AShareHashOfAWrongLengthOrOfNoShareFindsNoKey) {
  const auto discovery = Start();
  // Sized for the longest length tried, so that even a look-up reading all 41 bytes stays inside
  // the array.
  uint8_t hash[41] = {};
  for (size_t length : {size_t{39}, size_t{41}}) {
    bool badLength = false;
    EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), nullptr);
    EXPECT_TRUE(badLength) << length;
  }
  // A fresh flag that starts as false: the look-up of 40 bytes must leave it so, although it finds
  // nothing.
  bool badLength = false;
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, 40, &badLength), nullptr);
  EXPECT_FALSE(badLength);

  size_t length = 0;
  // The hash is a raw buffer that the caller owns and gives back through FreeShareHash().
  uint8_t* made = SyncDiscovery::MakeShareHash(key_->GetShareId(), &length);
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(made, length, &badLength), key_);
  // Again, now through the last hit.
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(made, length, &badLength), key_);
  SyncDiscovery::FreeShareHash(made);
}

// The last hit answers before the registry's walk: with the registry in the
// order [A, B] of one share and B's key the last hit, the look-up gives B.
TEST_F(SyncDiscoveryTest, TheLastHitAnswersFirst) {
  // Holds the first registry slot. The order is then [spacer, B], later [spacer, B, A], and
  // removing the spacer moves the last entry, A, into the gap: [A, B]. Without it B would stay
  // ahead of A, and a plain walk would give the same answer as the last hit.
  auto spacer = SyncDiscovery::Create(run_, MakeKeyWithPeerID(Peer(0x0E)), &owner_, Settings(),
                                      false, std::nullopt);
  key_ = SameShareKey(Peer(0x0B));
  const std::shared_ptr<FolderKey> keyB = key_;
  const auto b = Start();
  size_t length = 0;
  uint8_t* hash = SyncDiscovery::MakeShareHash(keyB->GetShareId(), &length);
  bool badLength = false;
  // Makes B's key the last hit while A does not exist yet, so the answer cannot depend on the
  // order.
  ASSERT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), keyB);
  key_ = SameShareKey(Peer(0x0A));
  const auto a = Start();
  // The last discovery, a, takes the spacer's slot ahead of b.
  spacer.reset();
  // A walk from the front would meet A first and return its key, so getting B shows that the last
  // hit was asked before the walk.
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), keyB);
  SyncDiscovery::FreeShareHash(hash);
}

// The last hit goes with its discovery: a later look-up finds the share only
// while another discovery of it remains.
TEST_F(SyncDiscoveryTest, DestroyingTheDiscoveryOfTheLastHitClearsIt) {
  auto first = Start();
  const std::shared_ptr<FolderKey> firstKey = key_;
  const std::shared_ptr<FolderKey> otherKey = SameShareKey(Peer(0x02));
  size_t length = 0;
  uint8_t* hash = SyncDiscovery::MakeShareHash(key_->GetShareId(), &length);
  bool badLength = false;
  // Sets the last hit to the first discovery's key, which is the entry that must not outlive that
  // discovery.
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), key_);
  EXPECT_EQ(SyncDiscovery::FindKeyByShareId(key_->GetShareId()), key_);

  key_ = otherKey;
  auto second = Start();
  key_ = firstKey;
  // The share still has the second discovery. A last hit left in place would give firstKey here
  // instead of otherKey.
  first.reset();
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), otherKey);
  EXPECT_EQ(SyncDiscovery::FindKeyByShareId(key_->GetShareId()), otherKey);
  // Now no discovery of the share remains, so both look-ups must come back empty even though the
  // test still holds both keys.
  second.reset();
  EXPECT_EQ(SyncDiscovery::FindKeyByShareHash(hash, length, &badLength), nullptr);
  EXPECT_EQ(SyncDiscovery::FindKeyByShareId(key_->GetShareId()), nullptr);
  SyncDiscovery::FreeShareHash(hash);
}

// An empty wanted id takes the first discovery of the share; a given id must match within that
// share. Peer 0x02 does have a discovery, but for another share, so asking for it here finds
// nothing.
TEST_F(SyncDiscoveryTest, AnIncomingConnectionFindsTheDiscoveryOfItsShareAndWantedId) {
  const auto first = Start();
  const std::shared_ptr<FolderKey> firstKey = key_;
  key_ = MakeKeyWithPeerID(Peer(0x02));
  const auto other = Start();
  key_ = SameShareKey(Peer(0x03));
  const auto second = Start();
  const ByteVector& share = firstKey->GetShareId();
  EXPECT_EQ(SyncDiscovery::FindForIncoming(share, PeerID()), first.get());
  EXPECT_EQ(SyncDiscovery::FindForIncoming(share, Peer(0x03)), second.get());
  EXPECT_EQ(SyncDiscovery::FindForIncoming(share, Peer(0x02)), nullptr);
  EXPECT_EQ(SyncDiscovery::FindForIncoming(ByteVector("nope", 4), PeerID()), nullptr);
}

TEST_F(SyncDiscoveryTest, TheClusterRoleChoosesTheFirstMode) {
  struct Case {
    std::optional<SyncDiscovery::ClusterConfig> cluster;
    int32_t mode;
  };
  // Roles 1 and 2 give the modes of the same number. Any other role tried, and a role 2 without a
  // cluster id, falls back to the normal mode 0.
  const Case cases[] = {
      {std::nullopt, 0},
      {SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 1}, 1},
      {SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 2}, 2},
      {SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 0}, 0},
      {SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 3}, 0},
      {SyncDiscovery::ClusterConfig{std::nullopt, 2}, 0},
  };
  for (const Case& c : cases) {
    const auto discovery = Start(c.cluster);
    EXPECT_EQ(discovery->GetMode().GetId(), c.mode);
  }
  RecordingDiscoveryOwner owner;
  // This way of creating takes no role: the discovery begins as internal follower, mode 3, and
  // keeps the cluster id.
  const auto internal = SyncDiscovery::CreateClusterInternal(
      run_, {SyncDiscoveryClusterId(), key_, &owner}, Settings(), false);
  EXPECT_EQ(internal->GetMode().GetId(), 3);
  EXPECT_EQ(internal->GetMode().GetClusterId(), SyncDiscoveryClusterId());
}

// Registration at start and at the restart of the first second: none
// without trackers (whose errors the first second clears), an empty list
// without a policy, off the trackers for a policy that lists nobody of
// priority 0 or more. The configuration names one tracker, whose server
// finds no network to connect on.
TEST_F(SyncDiscoveryTest, TrackersAreUsedAsTheSettingsAndThePolicySay) {
  ScopedCoreLock lock;
  auto config = std::make_shared<FolderConfig>(FolderConfig::kSourceFile);
  config->SetLists({{ConfigAddress("10.0.0.1:3000")}}, {}, {});
  ASSERT_TRUE(FolderConfig::SetDefault(config));
  // Undoes the process-wide set-up, also when an ASSERT leaves the test early. Locals die in
  // reverse order, so the discoveries declared below go first, then this clears the controller and
  // the configuration, and the core lock is released last.
  struct ConfigReset {
    ~ConfigReset() {
      Tracker::Controller::Instance().Clear();
      FolderConfig::ClearAll();
    }
  } reset;
  Tracker::Controller& trackers = Tracker::Controller::Instance();
  {
    const auto discovery = Start();
    const Tracker::Controller::Registration* entry = trackers.Find(discovery.get());
    ASSERT_NE(entry, nullptr);
    // An empty list is still a registration: it stands for no restriction by policy. A policy that
    // leaves nobody gives no registration at all, as tested below.
    EXPECT_TRUE(entry->peers.empty());
    EXPECT_EQ(entry->key, key_);
  }
  EXPECT_EQ(trackers.Count(), 0u);

  SetBool(TransferSettings::kFolderDefaultsUseTracker, false);
  auto listener = std::make_shared<RecordingStateListener>();
  {
    const auto discovery = Start();
    discovery->SetStateListener(listener);
    EXPECT_EQ(trackers.Find(discovery.get()), nullptr);
    discovery->SecondsTick();
    EXPECT_EQ(trackers.Find(discovery.get()), nullptr);
    // The first second clears the errors and the second one does not repeat it, so the list stays
    // at one entry.
    EXPECT_EQ(listener->events, std::vector<std::string>{"clear"});
    discovery->SecondsTick();
    EXPECT_EQ(listener->events, std::vector<std::string>{"clear"});
  }
  // Destruction clears them too.
  EXPECT_EQ(listener->events, (std::vector<std::string>{"clear", "clear"}));

  SetBool(TransferSettings::kFolderDefaultsUseTracker, true);
  // The only listed peer has priority -1. Filtering it out leaves nobody, and registering with an
  // empty list would look the same as having no policy.
  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(7), -1}});
  {
    const auto discovery = Start();
    EXPECT_EQ(trackers.Find(discovery.get()), nullptr);
  }
  // Of the two peers only 8, at priority 0, passes the filter, so the registered list is exactly
  // {8}.
  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(7), -1}, {Peer(8), 0}});
  const auto discovery = Start();
  const Tracker::Controller::Registration* entry = trackers.Find(discovery.get());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->peers, std::vector<PeerID>{Peer(8)});
  // A network reload clears the controller; the discoveries register again.
  trackers.Clear();
  EXPECT_EQ(trackers.Find(discovery.get()), nullptr);
  SyncDiscovery::RegisterAllWithTrackers();
  entry = trackers.Find(discovery.get());
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->peers, std::vector<PeerID>{Peer(8)});
}

// The peer is looked up before a pipe is made, so for an unknown id the factory must not run and
// no tunnel may be recorded.
TEST_F(SyncDiscoveryTest, ConnectingToAnUnknownPeerFindsNone) {
  const auto discovery = Start();
  bool factoryCalled = false;
  EXPECT_EQ(discovery->ConnectToPeer(
                Peer(0x42),
                [&factoryCalled](TunnelConnection*) {
                  factoryCalled = true;
                  return static_cast<DataPipe*>(nullptr);
                },
                TunnelCommand{}, key_->GetShareId()),
            nullptr);
  EXPECT_FALSE(factoryCalled);
  EXPECT_TRUE(log_.Contains("]: Peer 0042 not found"));
  EXPECT_TRUE(discovery->GetTunnels(Peer(0x42)).empty());
}

// Two discoveries of one share in one process: the newer offers its
// in-process address on its first second, the older makes one address-only
// peer of it, and the same offer again adds nothing.
TEST_F(SyncDiscoveryTest, DiscoveriesOfOneShareFindEachOtherInProcess) {
  // A process-wide switch, turned off again at the end of the test so that later tests do not
  // inherit it.
  ConnectionFactory::SetNetworkStarted(true);
  const auto older = Start(std::nullopt, true);
  // The older one spends its first second alone and finds nobody. Whatever it knows afterwards
  // must come from the newer one's offer.
  older->SecondsTick();
  EXPECT_TRUE(older->GetUnknownPeers().empty());
  key_ = SameShareKey(Peer(0x09));
  {
    const auto newer = Start(std::nullopt, true);
    newer->SecondsTick();
    ASSERT_EQ(older->GetUnknownPeers().size(), 1u);
    const InProcPool::Listener* listener = ConnectionFactory::GetInProcPool()->Find(Peer(0x09));
    ASSERT_NE(listener, nullptr);
    const auto& peer = older->GetUnknownPeers().front();
    // The offer carries an address but no identity yet, which is why the peer sits among the
    // unknown ones with an empty id.
    EXPECT_TRUE(peer->GetPeerID().IsEmpty());
    EXPECT_EQ(peer->GetAddedAddresses().count(listener->address), 1u);
    EXPECT_TRUE(log_.Contains("]: listening inproc "));
    // Null means that no peer was added, because one with this address is already there.
    EXPECT_EQ(older->AddUnknownPeer(listener->address), nullptr);
    EXPECT_EQ(older->GetUnknownPeers().size(), 1u);
  }
  // The newer one stopped listening when it went.
  EXPECT_EQ(ConnectionFactory::GetInProcPool()->Find(Peer(0x09)), nullptr);
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
}

// A second of every discovery may destroy another: the destroyed one is not
// ticked, and the one that took its slot still is.
TEST_F(SyncDiscoveryTest, TickAllSkipsADiscoveryThatAnEarlierSecondDestroyed) {
  // With trackers off a discovery's first second emits "clear", which serves here as the trace
  // that it was ticked.
  SetBool(TransferSettings::kFolderDefaultsUseTracker, false);
  std::vector<std::shared_ptr<RecordingStateListener>> listeners;
  std::vector<std::shared_ptr<SyncDiscovery>> discoveries;
  for (int i = 0; i < 3; ++i) {
    key_ = MakeKeyWithPeerID(Peer(static_cast<uint8_t>(0x10 + i)));
    discoveries.push_back(Start());
    listeners.push_back(std::make_shared<RecordingStateListener>());
    discoveries.back()->SetStateListener(listeners.back());
  }
  // Runs inside the first discovery's second, while TickAll() is still going round. The registry
  // [0, 1, 2] becomes [0, 2], with 2 now in the slot that 1 had.
  listeners[0]->hook = [&] {
    listeners[0]->hook = nullptr;
    discoveries[1].reset();
  };
  SyncDiscovery::TickAll();
  EXPECT_EQ(listeners[0]->events, std::vector<std::string>{"clear"});
  // Its destruction cleared its errors; it had no second.
  EXPECT_EQ(listeners[1]->events, std::vector<std::string>{"clear"});
  // Exactly one event: none would mean that the move to another slot made the round pass it by.
  EXPECT_EQ(listeners[2]->events, std::vector<std::string>{"clear"});
}

TEST_F(SyncDiscoveryTest, ModesGiveThePeerTypesOfTheirTable) {
  struct Case {
    int32_t mode;
    std::optional<ByteVector> cm;
    uint8_t leader;
    SyncPeerType type;
  };
  const ByteVector own = SyncDiscoveryClusterId();
  const ByteVector other("another-cluster", 15);
  // In the external modes a peer without a cluster id is outside, one with the same id is of the
  // own cluster, and for another id the leader flag decides. Mode 0 ignores both values, so even a
  // foreign leader counts as outside.
  const Case cases[] = {
      {1, std::nullopt, 0, SyncPeerTypes::kOutside}, {1, own, 0, SyncPeerTypes::kOwnCluster},
      {2, other, 1, SyncPeerTypes::kOtherLeader},    {2, other, 0, SyncPeerTypes::kOtherMember},
      {0, other, 1, SyncPeerTypes::kOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    std::optional<SyncDiscovery::ClusterConfig> cluster;
    // For the external modes the role and the mode id are the same number, so the cast serves as
    // the role. Mode 0 is started without a cluster.
    if (c.mode != 0) cluster = SyncDiscovery::ClusterConfig{own, static_cast<uint8_t>(c.mode)};
    const auto discovery = Start(cluster);
    EXPECT_EQ(discovery->GetPeerType(c.cm, c.leader), c.type);
  }
  const auto internal =
      SyncDiscovery::CreateClusterInternal(run_, {own, key_, &owner_}, Settings(), false);
  // The internal modes count a peer as their own cluster whatever it claims, here a foreign id
  // with the leader flag and then no id at all.
  EXPECT_EQ(internal->GetPeerType(other, 1), SyncPeerTypes::kOwnCluster);
  internal->SetMode(4);
  EXPECT_EQ(internal->GetPeerType(std::nullopt, 0), SyncPeerTypes::kOwnCluster);
}

// The same id changes nothing, not the restart of the next second either;
// becoming external leader restarts (trackers again) and pings the LAN
// again.
TEST_F(SyncDiscoveryTest, SetModeRestartsOnlyWhenItBecomesExternalLeader) {
  // Without trackers a restart shows up as one more "clear" event on the next second, which makes
  // it countable.
  SetBool(TransferSettings::kFolderDefaultsUseTracker, false);
  const auto discovery = Start(SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 2});
  auto listener = std::make_shared<RecordingStateListener>();
  discovery->SetStateListener(listener);
  for (int second = 0; second < 4; ++second) SyncDiscovery::TickAll();
  EXPECT_EQ(listener->events.size(), 1u);
  // TakeSent() also empties the list, so the later checks count only what was sent since this one.
  EXPECT_EQ(LANDiscovery::Get().TakeSent().size(), 6u);

  discovery->SetMode(2);
  // Leader to follower changes the mode but asks for no restart: the following second adds neither
  // an event nor a LAN packet.
  discovery->SetMode(1);
  EXPECT_EQ(discovery->GetMode().GetId(), 1);
  SyncDiscovery::TickAll();
  EXPECT_EQ(listener->events.size(), 1u);
  EXPECT_TRUE(LANDiscovery::Get().TakeSent().empty());

  // Follower to leader is the direction that restarts. One second is then enough for the second
  // "clear" and for new pings.
  discovery->SetMode(2);
  EXPECT_EQ(discovery->GetMode().GetId(), 2);
  EXPECT_EQ(discovery->GetMode().GetClusterId(), SyncDiscoveryClusterId());
  SyncDiscovery::TickAll();
  EXPECT_EQ(listener->events.size(), 2u);
  EXPECT_EQ(LANDiscovery::Get().TakeSent().size(), 2u);
}

// An external follower keeps nobody: becoming one expires the known peers
// and drops the address-only ones.
TEST_F(SyncDiscoveryTest, BecomingFollowerExpiresEveryPeer) {
  // Begins as external leader, a mode that accepts outside peers, so that there is something to
  // lose on the change.
  const auto discovery = Start(SyncDiscovery::ClusterConfig{SyncDiscoveryClusterId(), 2});
  BencEntity reply(BENC_DICT);
  BencEntity* peers = reply.AsDict().InsertList("peers");
  for (uint8_t last : {0x21, 0x22}) {
    const PeerID id = Peer(last);
    // Builds a reply with a list "peers" of dictionaries, each holding the raw id under "p".
    peers->AsList().AppendDict()->InsertBytes("p", id.data(), PeerID::kSize);
  }
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  // An address without an id gives an address-only peer, kept apart from the two that the tracker
  // named.
  discovery->AddUnknownPeer(Address("192.0.2.7:4000"));
  EXPECT_EQ(discovery->GetKnownPeers().size(), 2u);
  EXPECT_EQ(discovery->GetUnknownPeers().size(), 1u);

  discovery->SetMode(1);
  EXPECT_TRUE(discovery->GetKnownPeers().empty());
  EXPECT_TRUE(discovery->GetUnknownPeers().empty());
  // The two known peers each leave a log behind; the address-only one leaves none.
  EXPECT_EQ(discovery->GetGoneLogs().size(), 2u);
  EXPECT_TRUE(log_.Contains("]: peer " + Peer(0x21).ToHex() + " expired"));
  // No peer comes back while following, from trackers or pings.
  discovery->OnTrackerPeers(TrackerAddress{}, reply);
  BencEntity ping(BENC_DICT);
  ping.AsDict().InsertString("m", "ping");
  ping.AsDict().InsertBytes("peer", Peer(0x23).data(), PeerID::kSize);
  ping.AsDict().InsertByteVector("share", key_->GetShareId());
  SyncPacketInfo info;
  info.source = Address("10.0.0.23:3838");
  info.kind = 2;
  // True although the peer is refused: the result does not tell whether a peer was added, so the
  // known peers and the log are checked as well.
  EXPECT_TRUE(SyncDiscovery::DispatchLanPacket(ping, info));
  EXPECT_TRUE(discovery->GetKnownPeers().empty());
  EXPECT_TRUE(log_.Contains("]: Got ping from peer disallowed by discovery mode 10.0.0.23:3838"));
  Settle();
}

// The registry's look-ups by key from eight threads while discoveries start
// and stop on this one (run under ThreadSanitizer too).
TEST_F(SyncDiscoveryTest, LookUpsByKeyFromEightThreadsWhileDiscoveriesComeAndGo) {
  // Lives through the whole test, so its share can be found at any moment and a single failed
  // look-up is an error.
  const auto stable = Start();
  const ByteVector share = key_->GetShareId();
  size_t length = 0;
  uint8_t* hash = SyncDiscovery::MakeShareHash(key_->GetShareId(), &length);
  std::atomic<bool> stop{false};
  std::atomic<int> misses{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&, i] {
      while (!stop.load()) {
        bool badLength = false;
        const bool found =
            i % 2 == 0 ? SyncDiscovery::FindKeyByShareHash(hash, length, &badLength) != nullptr
                       : SyncDiscovery::FindKeyByShareId(share) != nullptr;
        if (!found) misses.fetch_add(1);
      }
    });
  }
  // Each round registers a discovery, ticks the registry and removes the newcomer at the end of
  // the loop body, so entries come and go 200 times under the readers.
  for (int round = 0; round < 200; ++round) {
    auto passing = SyncDiscovery::Create(run_, MakeKeyWithPeerID(Peer(static_cast<uint8_t>(round))),
                                         &owner_, Settings(), false, std::nullopt);
    SyncDiscovery::TickAll();
  }
  stop.store(true);
  // The readers use the hash buffer and the counters by reference, so they must be joined before
  // the count is read and the hash freed.
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(misses.load(), 0);
  SyncDiscovery::FreeShareHash(hash);
}
