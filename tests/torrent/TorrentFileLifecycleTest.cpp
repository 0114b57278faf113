/*
 * Drives a torrent through its states with fake peers and a hand-moved clock, and checks when it
 * times out, may be unloaded, takes or refuses connections and closes its files. Peers reach the
 * torrent in two ways: OnTorrentLoaded attaches a fake at once, whatever the state, while
 * AcceptConnection lets the torrent choose between parking, attaching and refusing. A connection
 * parked in LOAD is attached by the switch to DOWNLOAD. Time moves only by Advance, so the limits
 * are checked to the second, and the order of Advance, OnTick and LogStatus calls matters.
 */
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/util/Handle.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

// A sync peer the torrent compares by identity only: a real one, so that
// nothing stands in a pointer of another type.
std::shared_ptr<SyncPeer> LifecycleStandInPeer() {
  // Each call makes a new object with a random id, so two calls give two different peers. A test
  // that needs the same peer twice must copy the pointer.
  return SyncPeer::Create(nullptr, PeerID::NewRandom(), nullptr, SyncPeer::kStoredPeer, nullptr);
}

class TorrentFileLifecycleTest : public TorrentEngineFixture {};

TEST_F(TorrentFileLifecycleTest, StatusLineAtMostOnceIn11SecondsAndIdleTimeout) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = Make(10000, 4096);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  const auto statusLines = [&] {
    size_t count = 0;
    // The comparison binds tighter than +=, so each matching line adds 1 and each other line adds
    // 0.
    for (const std::string& line : log.Lines()) count += line.find("state:") != std::string::npos;
    return count;
  };
  // The interval holds for the first line too: nothing is written at 10 seconds, and at 11 the
  // first of two calls writes while the second is held back.
  Advance(10);
  torrent.LogStatus();
  EXPECT_EQ(statusLines(), 0u);
  Advance(1);
  torrent.LogStatus();
  torrent.LogStatus();
  EXPECT_EQ(statusLines(), 1u);
  EXPECT_TRUE(log.Contains("state:DOWNLOAD error: meta:1 conns:0 io:0 active:1 deleted:0"));
  // Brings the total to exactly 300 seconds, the last one at which the torrent still counts as
  // active; one more second ends it.
  Advance(300 - 11);
  EXPECT_TRUE(torrent.IsActive());
  Advance(1);
  EXPECT_FALSE(torrent.IsActive());
  // The error is set by the tick that finds the torrent inactive, so it has to run before the
  // status line can name the error.
  torrent.OnTick();
  EXPECT_EQ(torrent.GetFileErrorCode(), TorrentFile::ERROR_INACTIVE_TIMEOUT);
  // Another 11 seconds must pass, or LogStatus would be held back and the error would not show in
  // the log.
  Advance(11);
  torrent.LogStatus();
  EXPECT_TRUE(log.Contains("error:ERROR_INACTIVE_TIMEOUT"));
  EXPECT_TRUE(torrent.CanUnload());
}

// A peer's connection closes under a download when the peer switches
// tunnels and comes back on its next pass over its queue: the torrent
// waits for it instead of being unloaded with all it holds.
TEST_F(TorrentFileLifecycleTest, TorrentStaysLoadedAMomentForAPeerThatLeft) {
  TorrentFile& torrent = Make(10000, 4096);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  // No connection ever: nothing to wait for.
  EXPECT_TRUE(torrent.CanUnload());
  auto first = std::make_shared<FakeTorrentPeer>(1);
  first->OnTorrentLoaded(&torrent, 0);
  EXPECT_FALSE(torrent.CanUnload());
  first->Disconnect("switching tunnels");
  // Advances add up: the checks fall 0, 5 and 6 seconds after the disconnect, and only the last
  // allows unloading.
  struct Step {
    int64_t advance;
    bool unloadable;
  };
  for (const Step& step : {Step{0, false}, Step{5, false}, Step{1, true}}) {
    Advance(step.advance);
    EXPECT_EQ(torrent.CanUnload(), step.unloadable) << CoreClock::seconds.load();
  }
  // A peer that came back and left again is waited for anew.
  auto second = std::make_shared<FakeTorrentPeer>(2);
  second->OnTorrentLoaded(&torrent, 0);
  EXPECT_FALSE(torrent.CanUnload());
  // These 10 seconds pass while the peer is attached and do not count: the wait starts when it
  // leaves.
  Advance(10);
  second->Disconnect("switching tunnels");
  EXPECT_FALSE(torrent.CanUnload());
  Advance(6);
  EXPECT_TRUE(torrent.CanUnload());
  // One of two connections leaving leaves the other attached.
  auto third = std::make_shared<FakeTorrentPeer>(3);
  auto fourth = std::make_shared<FakeTorrentPeer>(4);
  third->OnTorrentLoaded(&torrent, 0);
  fourth->OnTorrentLoaded(&torrent, 0);
  third->Disconnect("done");
  Advance(6);
  EXPECT_FALSE(torrent.CanUnload());
  fourth->Disconnect("done");
  // The 6 seconds since the third peer left do not help here, as the last peer to leave starts its
  // own wait.
  EXPECT_FALSE(torrent.CanUnload());
}

TEST_F(TorrentFileLifecycleTest, IdlePeersGetTheSyncedCheckOrAreClosed) {
  TorrentFile& torrent = Make(10000, 4096);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  struct Case {
    int64_t idle;
    int checks;
    bool closed;
  };
  // Both limits are exclusive: 30 idle seconds bring nothing, 31 bring one check, and 301 close
  // the peer without a check.
  for (const Case& c : {Case{30, 0, false}, Case{31, 1, false}, Case{301, 0, true}}) {
    auto peer = std::make_shared<FakeTorrentPeer>();
    peer->OnTorrentLoaded(&torrent, 0);
    // Moving lastSend back instead of the clock forward makes this peer idle without aging the
    // torrent itself.
    peer->lastSend = CoreClock::seconds.load() - c.idle;
    torrent.OnTick();
    EXPECT_EQ(peer->checks, c.checks) << c.idle;
    EXPECT_EQ(!peer->reasons.empty() && peer->reasons[0] == "Timeout due to inactivity", c.closed);
    // A peer left open would still be attached in the next case and would keep the final table
    // from being empty.
    if (!c.closed) peer->Disconnect("next");
  }
  EXPECT_TRUE(torrent.GetConnections().empty());
}

TEST_F(TorrentFileLifecycleTest, RemoveClosesHandlesOnceAndSecondRemoveDoesNothing) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = Make(10000, 4096);
  ErrorInfo error;
  // Opens a handle first, so that the removal has something to close.
  ASSERT_TRUE(torrent.GetFileStorage()->GetSuffixHandle(1, &error)->IsOpen());
  torrent.Remove("first");
  torrent.Remove("second");
  ASSERT_TRUE(Pump([&] { return log.Contains("closed all handles, fs_refs = 0"); }));
  EXPECT_TRUE(log.Contains("removing torrent for file: first"));
  EXPECT_FALSE(log.Contains("removing torrent for file: second"));
  ASSERT_TRUE(Settle());
}

TEST_F(TorrentFileLifecycleTest, PeerConnectionsTable) {
  TorrentFile& torrent = Make(8 * 1024, 1024);
  // Parked while loading, attached once downloading.
  auto incoming = std::make_shared<FakeTorrentPeer>(1, false);
  torrent.AcceptConnection(incoming);
  EXPECT_EQ(torrent.GetPendingCount(), 1u);
  EXPECT_TRUE(torrent.GetConnections().empty());
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  EXPECT_EQ(torrent.GetPendingCount(), 0u);
  ASSERT_EQ(torrent.GetConnections().size(), 1u);
  // An 8-piece file wants more peers with one unchoked attached.
  EXPECT_TRUE(torrent.NeedsPeers());
  // A bit field's bits beyond the piece count are not counted.
  const uint8_t bits[] = {0x81};
  torrent.AddPeerBitfield(bits, 1, 1);
  EXPECT_EQ(torrent.GetAvailability(0), 1u);
  EXPECT_EQ(torrent.GetAvailability(7), 1u);
  // The last argument is the amount added per set bit, so -1 takes back what the same bits added
  // before.
  torrent.AddPeerBitfield(bits, 1, -1);
  EXPECT_EQ(torrent.GetAvailability(7), 0u);
  torrent.DisconnectPeers("bye");
  EXPECT_TRUE(torrent.GetConnections().empty());
  EXPECT_EQ(incoming->reasons, std::vector<std::string>{"bye"});
}

TEST_F(TorrentFileLifecycleTest, SevenPieceFileTakesOneUnchokedPeer) {
  TorrentFile& torrent = Make(7 * 1024, 1024);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  // Seven pieces are just below the size at which one attached peer is not enough; the table test
  // above shows eight still wanting more.
  EXPECT_TRUE(torrent.NeedsPeers());
  auto peer = std::make_shared<FakeTorrentPeer>();
  peer->syncPeer = LifecycleStandInPeer();
  peer->OnTorrentLoaded(&torrent, 0);
  EXPECT_FALSE(torrent.NeedsPeers());
  // A second incoming connection of the same sync peer is refused.
  auto duplicate = std::make_shared<FakeTorrentPeer>(2, false);
  duplicate->syncPeer = peer->syncPeer;
  torrent.AcceptConnection(duplicate);
  // A refused connection is told -1, where an accepted one is told 1.
  EXPECT_EQ(duplicate->loadedCalls, std::vector<int32_t>{-1});
  peer->Disconnect("done");
}

}  // namespace

namespace {

class TorrentFilePeersTest : public TorrentEngineFixture {};

TEST_F(TorrentFilePeersTest, ConnectPeerOpensOnlyForPeersNotAttached) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = Make(8 * 1024, 1024);
  int opened = 0;
  // The connector is static and this lambda holds a reference to the local counter, so it must be
  // replaced before the test returns.
  TorrentFile::SetPeerConnector([&](TorrentFile*, const std::shared_ptr<SyncPeer>&) {
    ++opened;
    return std::make_shared<FakeTorrentPeer>(9);
  });
  auto attached = std::make_shared<FakeTorrentPeer>(1);
  auto pendingOnly = std::make_shared<FakeTorrentPeer>(2, false);
  // Stand-ins for two sync peers: only their identity is compared.
  const auto peerOf = [](FakeTorrentPeer&) { return LifecycleStandInPeer(); };
  attached->syncPeer = peerOf(*attached);
  pendingOnly->syncPeer = peerOf(*pendingOnly);
  torrent.AcceptConnection(pendingOnly);  // LOAD: parked
  ASSERT_EQ(torrent.GetPendingCount(), 1u);
  attached->OnTorrentLoaded(&torrent, 0);
  struct Case {
    std::shared_ptr<SyncPeer> peer;
    int opened;
    bool logged;
  };
  // An attached peer gives success without opening anything, while a merely parked one does not
  // count as connected and a new connection is opened.
  for (const Case& c : {Case{attached->syncPeer, 0, true}, Case{pendingOnly->syncPeer, 1, false}}) {
    opened = 0;
    log.Clear();
    EXPECT_TRUE(torrent.ConnectPeer(c.peer));
    EXPECT_EQ(opened, c.opened);
    EXPECT_EQ(log.Contains("peer [0001] already connected"), c.logged);
  }
  TorrentFile::SetPeerConnector(nullptr);
  // Without a connector nothing can be opened, and the call reports failure.
  EXPECT_FALSE(torrent.ConnectPeer(pendingOnly->syncPeer));
  EXPECT_TRUE(log.Contains("failed to connect"));
  torrent.DisconnectPeers("done");
}

TEST_F(TorrentFilePeersTest, OutgoingConnectionIsNeverRefusedAsDuplicate) {
  TorrentFile& torrent = Make(8 * 1024, 1024);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  auto first = std::make_shared<FakeTorrentPeer>(1);
  first->syncPeer = LifecycleStandInPeer();
  first->OnTorrentLoaded(&torrent, 0);
  // The flag marks the connection as outgoing; with false, the same shared sync peer would get it
  // refused.
  auto outgoing = std::make_shared<FakeTorrentPeer>(2, true);
  outgoing->syncPeer = first->syncPeer;
  torrent.AcceptConnection(outgoing);
  EXPECT_EQ(outgoing->loadedCalls, std::vector<int32_t>{1});
  EXPECT_EQ(torrent.GetConnections().size(), 2u);
  // A refused code reaches a pending incoming connection.
  auto parked = std::make_shared<FakeTorrentPeer>(3, false);
  // Back in LOAD, the next incoming connection is parked instead of attached.
  torrent.SwitchState(TorrentFile::LOAD);
  torrent.AcceptConnection(parked);
  torrent.NotifyPeersOfError(7);
  // The code arrives as -(code + 1), so 7 becomes -8, and the connection leaves the pending list.
  EXPECT_EQ(parked->loadedCalls, std::vector<int32_t>{-8});
  EXPECT_EQ(torrent.GetPendingCount(), 0u);
  torrent.DisconnectPeers("done");
  EXPECT_TRUE(torrent.GetConnections().empty());
}

}  // namespace
