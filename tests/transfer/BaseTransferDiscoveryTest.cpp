#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerVersion.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnectionImpl.h"
#include "net/util/SockAddr.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/ScopedStore.h"
#include "support/TransferEventRecorder.h"
#include "support/TunnelFakes.h"
#include "transfer/BaseTransfer.h"

namespace {

// The recorder with the peer events this registry fires.
class DiscoveryEventRecorder : public TransferEventRecorder {
 public:
  void OnPeerDisconnected(BaseTransfer*, SyncPeer*) override {
    events.push_back("OnPeerDisconnected");
  }
  void OnPeerError(BaseTransfer*, SyncPeer*) override { events.push_back("OnPeerError"); }
  void OnPeerInfoChanged(BaseTransfer*, SyncPeer*, bool) override {
    events.push_back("OnPeerInfoChanged");
  }
};

PeerID DiscoveredPeer(uint8_t front, uint8_t tail) {
  uint8_t bytes[PeerID::kSize] = {0x20, front};
  bytes[19] = tail;
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

// A public address unless lan: a peer on the local network ranks higher.
SockAddr DiscoveredAddress(uint16_t port, bool lan = false) {
  bool ok = false;
  const std::string host = lan ? "10.0.0.1:" : "198.51.100.1:";
  const SockAddr address = SockAddr::Parse((host + std::to_string(port)).c_str(), &ok);
  EXPECT_TRUE(ok);
  return address;
}

class BaseTransferDiscoveryTest : public testing::Test {
 protected:
  BaseTransferDiscoveryTest() { transfer_.AddListener({&recorder_, "recorder"}); }

  std::shared_ptr<SyncPeer> Report(const PeerID& id, uint16_t port, SyncPeerType type = 4,
                                   PeerVersion version = PeerVersion(4, 1, 1), bool lan = false) {
    bool announce = false;
    std::shared_ptr<SyncPeer> peer = transfer_.AddOrUpdatePeer(
        id, std::nullopt, DiscoveredAddress(port, lan), TRANSPORT::TCP, version, ByteVector(),
        type, announce);
    if (announce) recorder_.events.push_back("announce");
    return peer;
  }
  std::vector<std::string> TakeEvents() {
    std::vector<std::string> events;
    events.swap(recorder_.events);
    return events;
  }

  FakeMonotonicSeconds clock_;
  ScopedCoreLock lock_;
  BaseTransfer transfer_{BaseTransfer::kSyncFolder};
  DiscoveryEventRecorder recorder_;
};

TEST_F(BaseTransferDiscoveryTest, APeerIsAnnouncedWhenNewOrAtANewAddress) {
  const PeerID id = DiscoveredPeer(1, 1);
  const std::shared_ptr<SyncPeer> peer = Report(id, 1000);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"OnTransferStatusChanged", "announce"}));
  EXPECT_EQ(transfer_.FindPeer(id), peer);
  EXPECT_TRUE(peer->IsOnline());
  EXPECT_EQ(transfer_.peersOnline, 1u);
  EXPECT_EQ(Report(id, 1000), peer);
  EXPECT_TRUE(TakeEvents().empty());
  EXPECT_EQ(Report(id, 1001), peer);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"announce"});
  // A new version is news for the listeners; the same one is not.
  Report(id, 1001, 4, PeerVersion(4, 2, 0));
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"OnPeerInfoChanged"});
}

TEST_F(BaseTransferDiscoveryTest, APeerOfAnIncompatibleTypeIsMadeAgain) {
  const PeerID sibling = DiscoveredPeer(2, 2);
  const std::shared_ptr<SyncPeer> first = Report(sibling, 1000, SyncPeerTypes::kOwnCluster);
  const std::shared_ptr<SyncPeer> again = Report(sibling, 1000, SyncPeerTypes::kOutside);
  EXPECT_NE(first, again);
  EXPECT_EQ(transfer_.GetPeers()->size(), 1u);
  const PeerID member = DiscoveredPeer(3, 3);
  const std::shared_ptr<SyncPeer> kept = Report(member, 1002, SyncPeerTypes::kOtherMember);
  EXPECT_EQ(Report(member, 1002, SyncPeerTypes::kOutside), kept);
}

TEST_F(BaseTransferDiscoveryTest, PeersAreFoundByTheirLastTenBytesToo) {
  const PeerID id = DiscoveredPeer(4, 9);
  const std::shared_ptr<SyncPeer> peer = Report(id, 1000);
  // Another id with the same last ten bytes (another key's prefix).
  uint8_t bytes[PeerID::kSize] = {0x24, 7, 7, 7};
  bytes[19] = 9;
  const PeerID sameAgent = PeerID::FromBytes(bytes, sizeof(bytes));
  EXPECT_EQ(transfer_.FindPeer(sameAgent), nullptr);
  EXPECT_EQ(transfer_.FindPeerOrAlias(sameAgent), peer);
  EXPECT_EQ(transfer_.FindPeerOrAlias(DiscoveredPeer(4, 8)), nullptr);
  transfer_.RemovePeer(id);
  EXPECT_EQ(transfer_.FindPeerOrAlias(sameAgent), nullptr);
  EXPECT_TRUE(transfer_.GetPeers()->empty());
}

TEST_F(BaseTransferDiscoveryTest, PeersGoFirstByPriority) {
  for (uint8_t i = 1; i <= 4; ++i) Report(DiscoveredPeer(5, i), 1000 + i);
  // Found again on the local network, it ranks first.
  Report(DiscoveredPeer(5, 3), 2000, 4, PeerVersion(4, 1, 1), true);
  EXPECT_EQ(transfer_.FindPeer(DiscoveredPeer(5, 3))->GetPriority(), SyncPeer::kLanPriority);
  EXPECT_EQ(transfer_.GetPeers()->front()->GetPeerID(), DiscoveredPeer(5, 3));
  // A new one on the local network goes first too.
  Report(DiscoveredPeer(5, 9), 2001, 4, PeerVersion(4, 1, 1), true);
  EXPECT_EQ(transfer_.GetPeers()->back()->GetPriority(), 0);
  EXPECT_EQ((*transfer_.GetPeers())[1]->GetPriority(), SyncPeer::kLanPriority);
}

TEST_F(BaseTransferDiscoveryTest, ALostPeerStaysListedAndTheStatusFollowsTheFirstAndLast) {
  const PeerID a = DiscoveredPeer(6, 1);
  const PeerID b = DiscoveredPeer(6, 2);
  Report(a, 1000);
  Report(b, 1001);
  EXPECT_EQ(TakeEvents(),
            (std::vector<std::string>{"OnTransferStatusChanged", "announce", "announce"}));
  transfer_.OnPeerLost(a);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"OnPeerDisconnected"});
  // Lost twice: the event again, the count as it was.
  transfer_.OnPeerLost(a);
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"OnPeerDisconnected"});
  EXPECT_EQ(transfer_.peersOnline, 1u);
  transfer_.OnPeerLost(b);
  EXPECT_EQ(TakeEvents(), (std::vector<std::string>{"OnPeerDisconnected",
                                                    "OnTransferStatusChanged"}));
  EXPECT_EQ(transfer_.GetPeers()->size(), 2u);
  EXPECT_FALSE(transfer_.FindPeer(a)->IsOnline());
  // Unknown peers are only logged.
  transfer_.OnPeerLost(DiscoveredPeer(6, 3));
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(BaseTransferDiscoveryTest, OfflinePeersExpireOneSecondAfterTheirTime) {
  const ScopedStore<int32_t> days(CoreSettings().peer_expiration_days, 1);
  for (uint8_t i = 1; i <= 3; ++i) Report(DiscoveredPeer(7, i), 1000 + i);
  // Two adjacent offline peers and one still online.
  transfer_.OnPeerLost(DiscoveredPeer(7, 1));
  transfer_.OnPeerLost(DiscoveredPeer(7, 2));
  const int64_t start = CoreClock::wallTime.load();
  CoreClock::wallTime.store(start + 86400);
  transfer_.ExpirePeers();
  EXPECT_EQ(transfer_.GetPeers()->size(), 3u);
  CoreClock::wallTime.store(start + 86401);
  transfer_.ExpirePeers();
  CoreClock::wallTime.store(start);
  ASSERT_EQ(transfer_.GetPeers()->size(), 1u);
  EXPECT_EQ(transfer_.GetPeers()->front()->GetPeerID(), DiscoveredPeer(7, 3));
  EXPECT_EQ(transfer_.FindPeerOrAlias(DiscoveredPeer(7, 1)), nullptr);

  // 30000 days are more seconds than 32 bits hold: kept, not dropped.
  const ScopedStore<int32_t> longDays(CoreSettings().peer_expiration_days, 30000);
  transfer_.OnPeerLost(DiscoveredPeer(7, 3));
  CoreClock::wallTime.store(start + 86400);
  transfer_.ExpirePeers();
  CoreClock::wallTime.store(start);
  EXPECT_EQ(transfer_.GetPeers()->size(), 1u);
}

TEST_F(BaseTransferDiscoveryTest, ARevokedCertificateIsThePeersErrorOnce) {
  LogCapture log(0x8000);
  const PeerID id = DiscoveredPeer(8, 1);
  const std::shared_ptr<SyncPeer> peer = Report(id, 1000);
  TakeEvents();
  for (int i = 0; i < 2; ++i) {
    transfer_.OnConnectionError(id, DiscoveredAddress(1000), TRANSPORT::TCP,
                                SE_ENC_FORBIDDEN_BY_REMOTE, "ignored");
  }
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"OnPeerError"});
  EXPECT_EQ(log.CountContaining("access certificate was revoked by the owner"), 2u);
  EXPECT_EQ(peer->GetLastErrorMessage(), "Access denied. Certificate was revoked by the owner.");
  transfer_.OnConnectionError(id, DiscoveredAddress(1000), TRANSPORT::TCP,
                              SE_NET_TUNNEL_COMPRESSION_MISCONFIG, "compression differs");
  EXPECT_EQ(peer->GetLastErrorMessage(), "compression differs");
  transfer_.OnConnectionError(id, DiscoveredAddress(1000), TRANSPORT::TCP, SE_NET_STREAM_ERROR,
                              "other");
  EXPECT_EQ(TakeEvents(), std::vector<std::string>{"OnPeerError"});
  EXPECT_EQ(peer->GetLastError(), SE_NET_TUNNEL_COMPRESSION_MISCONFIG);
}

// Reference peers by peer id or by cluster; this agent is never its own.
TEST_F(BaseTransferDiscoveryTest, ReferencePeersRankTheirOnlinePeersAndNeverThisAgent) {
  const PeerID self = DiscoveredPeer(10, 1);
  transfer_.folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  transfer_.folderKey->SetPeerID(self);
  // Two key-derived peers of one cluster (key tail 11 x 9) and a plain one.
  uint8_t memberBytes[PeerID::kSize] = {0x24, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11};
  memberBytes[19] = 1;
  const PeerID memberA = PeerID::FromBytes(memberBytes, sizeof(memberBytes));
  memberBytes[19] = 2;
  const PeerID memberB = PeerID::FromBytes(memberBytes, sizeof(memberBytes));
  const PeerID plain = DiscoveredPeer(10, 3);
  for (const PeerID& id : {memberA, memberB, plain}) Report(id, 1000);
  const std::string cluster = "AAAAAAAAAAAAAAAAAAAAAA" + std::string(18, '1');
  transfer_.ApplyReferencePeers(self.ToBase32() + ";;" + cluster + ";short");
  EXPECT_TRUE(transfer_.IsSelfReferencePeer());
  EXPECT_EQ(transfer_.GetReferencePeers().size(), 1u);
  EXPECT_EQ(transfer_.priorityPeersConfigured, 1u);
  EXPECT_TRUE(transfer_.FindPeer(memberA)->IsPriorityServer());
  EXPECT_TRUE(transfer_.FindPeer(memberB)->IsPriorityServer());
  EXPECT_FALSE(transfer_.FindPeer(plain)->IsPriorityServer());
  // Online reference peers never count above the configured number.
  EXPECT_EQ(transfer_.priorityPeersConnected, 1u);

  // Cleared: online peers lose their rank, an offline one keeps it until
  // it is found again.
  transfer_.OnPeerLost(memberB);
  transfer_.ApplyReferencePeers("");
  EXPECT_FALSE(transfer_.IsSelfReferencePeer());
  EXPECT_EQ(transfer_.priorityPeersConfigured, 0u);
  EXPECT_FALSE(transfer_.FindPeer(memberA)->IsPriorityServer());
  EXPECT_TRUE(transfer_.FindPeer(memberB)->IsPriorityServer());
  Report(memberB, 1001);
  EXPECT_FALSE(transfer_.FindPeer(memberB)->IsPriorityServer());

  // Only this agent: no reference peer, the self mark.
  transfer_.ApplyReferencePeers(self.ToBase32());
  EXPECT_TRUE(transfer_.IsSelfReferencePeer());
  EXPECT_EQ(transfer_.priorityPeersConfigured, 0u);
}

TEST_F(BaseTransferDiscoveryTest, SharedLocksServersAreFlaggedAndThisAgentRecorded) {
  LogCapture log(0x80000000u);
  const PeerID self = DiscoveredPeer(11, 1);
  transfer_.folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  transfer_.folderKey->SetPeerID(self);
  const PeerID server = DiscoveredPeer(11, 2);
  Report(server, 1000);
  Report(DiscoveredPeer(11, 3), 1001);
  transfer_.ApplySharedLocksServers(server.ToBase32());
  EXPECT_TRUE(transfer_.FindPeer(server)->IsSharedLocksServer());
  EXPECT_FALSE(transfer_.IsOwnLocksServer());
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
  // Two servers are one too many, used as they are.
  transfer_.ApplySharedLocksServers(server.ToBase32() + ";" + self.ToBase32());
  EXPECT_TRUE(transfer_.IsOwnLocksServer());
  EXPECT_EQ(log.CountContaining("assert failed"), 1u);
  transfer_.ApplySharedLocksServers("");
  EXPECT_FALSE(transfer_.FindPeer(server)->IsSharedLocksServer());
  EXPECT_FALSE(transfer_.IsOwnLocksServer());
}

// Named the lock server, this agent runs one while shared_locks is on and a
// files controller exists; applying the list or the setting again keeps the
// running server, and losing either drops it.
TEST_F(BaseTransferDiscoveryTest, ThisAgentNamedTheLockServerRunsOneWhileSharedLocksIsOn) {
  LogCapture log(LogCategory::kFiles);
  FakeFilesController fake;
  const PeerID self = DiscoveredPeer(12, 1);
  transfer_.folderKey = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  transfer_.folderKey->SetPeerID(self);
  transfer_.settings = fake.Controller().settings;
  const std::string named = self.ToBase32();
  const auto servers = [&log] { return log.CountContaining("]: start"); };

  transfer_.ApplySharedLocksServers(named);
  EXPECT_FALSE(transfer_.HasSharedLocksServer()) << "no files controller";
  transfer_.filesController = fake.Shared();
  transfer_.ApplySharedLocksServers(named);
  EXPECT_FALSE(transfer_.HasSharedLocksServer()) << "shared_locks off";

  fake.Set(TransferSettings::kSharedLocks, "true");
  transfer_.OnSharedLocksSettingChanged(true);
  EXPECT_TRUE(transfer_.HasSharedLocksServer());
  EXPECT_EQ(servers(), 1u);
  transfer_.ApplySharedLocksServers(named);
  transfer_.OnSharedLocksSettingChanged(true);
  EXPECT_TRUE(transfer_.HasSharedLocksServer());
  EXPECT_EQ(servers(), 1u) << "the running server is kept";

  transfer_.OnSharedLocksSettingChanged(false);
  EXPECT_FALSE(transfer_.HasSharedLocksServer());
  transfer_.ApplySharedLocksServers(named);
  EXPECT_TRUE(transfer_.HasSharedLocksServer());
  EXPECT_EQ(servers(), 2u);
  transfer_.ApplySharedLocksServers(DiscoveredPeer(12, 2).ToBase32());
  EXPECT_FALSE(transfer_.HasSharedLocksServer()) << "another agent named";
  transfer_.filesController.reset();
}

TEST_F(BaseTransferDiscoveryTest, AReportWithoutAFilesControllerIsDropped) {
  transfer_.OnPeerFound(DiscoveredPeer(9, 1), std::nullopt, DiscoveredAddress(1000), TRANSPORT::TCP,
                        PeerVersion(4, 1, 1), ByteVector(), nullptr, 4, false);
  EXPECT_TRUE(transfer_.GetPeers()->empty());
}

}  // namespace

namespace {

// A ready tunnel's socket end counts its bytes toward the folder, so that the
// folder's network counters see what its peers' connections move.
TEST(BaseTransferTunnelQuotaTest, AReadyTunnelsSocketEndTakesTheTransferAsItsQuotaOwner) {
  HandDrivenNetwork network;
  ConnectionPool* pool = &network.Pool();
  auto context = std::make_shared<RunContext>();
  auto* check = new DataPipe(pool);
  auto* wire = new WireEnd(pool, false);
  check->BindWithNext(wire);
  check->StackInitialized();
  network.Settle();
  wire->Connect();
  TunnelConnection::Peers peers{TunnelTestPeer(2), TunnelTestPeer(1), 0x04000000};
  auto* tunnel = new TunnelConnectionImpl<TunnelConnectionVersion2Traits>(
      pool, network.Config(), context, peers, nullptr, 30, 100, SockAddr(), false);
  tunnel->StackInitialized(check, [] {});
  network.Settle();
  check->DeletePipePtr();
  network.Settle();
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  ASSERT_NE(transfer.GetQuotaOwner(), nullptr);
  transfer.OnTunnelReady(tunnel);
  EXPECT_EQ(wire->quotaOwner, transfer.GetQuotaOwner());
  EXPECT_TRUE(wire->quotaLimited);
  tunnel->DeletePipePtr();
  network.Settle();
}

}  // namespace
