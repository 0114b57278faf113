#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "net/SyncDiscovery.h"
#include "net/SyncDiscoveryMode.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "support/SyncDiscoveryFixture.h"
#include "util/BencEntity.h"
#include "util/string/HexText.h"

namespace {

// The acceptor's half of the tunnel handshake, over incoming checks whose
// far end the test plays.
class SyncDiscoveryHandshakeTest : public SyncDiscoveryFixture {
 protected:
  // The frames the acceptor wrote after a tunnel_connect of peer (with
  // version, "a" called) from remote.
  std::vector<std::string> Handshake(const PeerID& peer, const char* version,
                                     const SockAddr& remote) {
    Incoming(remote);
    Feed(Connect(peer, version, local_));
    return SentFrames();
  }

  static std::string HexOf(const PeerID& id) {
    std::string hex = UpperHex(id.data(), PeerID::kSize);
    for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return hex;
  }
  std::string Accept(int encryption, const char* ifp) const {
    std::string text = "{'encryption_required': " + std::to_string(encryption);
    if (ifp != nullptr) text += std::string(", 'ifp': ") + ifp;
    return text + ", 'm': 'tunnel_accept', 'p': x'" + HexOf(own_) + "', 'v': '4.1.1.2449'}\n";
  }
  std::string Error(int code, const PeerID& peer, const std::string& message) const {
    return "{'code': " + std::to_string(code) + ", 'm': 'error', 'message': '" + message +
           "', 'p': x'" + HexOf(peer) + "'}\n";
  }

  const SockAddr lanRemote_ = Address("10.0.0.5:50000");
};

// "ifp" in the accept only for initiators newer than 2.0.8, whose "v" was
// sent; at the default lan_encrypt_data the link stays encrypted and the
// tunnel is built at once.
TEST_F(SyncDiscoveryHandshakeTest, TheAcceptCarriesIfpForInitiatorsNewerThan208) {
  const auto discovery = Start();
  struct Case {
    const char* version;
    bool ifp;
    uint32_t packed;
  };
  const Case cases[] = {
      {"2.0.9", true, 0x02000009},
      {"2.0.8", false, 0x02000008},
      {nullptr, false, 0x01030000},
  };
  uint8_t last = 0x20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version != nullptr ? c.version : "no v");
    const PeerID peer = Peer(++last);
    const std::vector<std::string> frames = Handshake(peer, c.version, lanRemote_);
    EXPECT_EQ(frames, std::vector<std::string>{Accept(1, c.ifp ? "100" : nullptr)});
    Settle();
    const auto known = discovery->GetKnownPeers().find(peer);
    ASSERT_NE(known, discovery->GetKnownPeers().end());
    EXPECT_EQ(known->second->GetVersion().Packed(), c.packed);
    EXPECT_EQ(known->second->GetTunnels().Count() + known->second->GetInitialisingCount(), 1u);
  }
}

// A peer known only by an incoming tunnel whose encryption is still being
// negotiated outlives the expiry pass of the discovery's second.
TEST_F(SyncDiscoveryHandshakeTest, APeerWhoseOnlyTunnelIsInitialisingDoesNotExpire) {
  const auto discovery = Start();
  const PeerID peer = Peer(0x28);
  Incoming(lanRemote_);
  FeedUnsettled(Connect(peer, "4.1.1.2449", local_));
  // Stepped until the core thread has made the tunnel: until it takes the
  // tunnel's completion the tunnel is initialising.
  auto known = discovery->GetKnownPeers().end();
  for (int step = 0; step < 100 && known == discovery->GetKnownPeers().end(); ++step) {
    network_.Step();
    known = discovery->GetKnownPeers().find(peer);
  }
  ASSERT_NE(known, discovery->GetKnownPeers().end());
  ASSERT_EQ(known->second->GetInitialisingCount(), 1u);
  ASSERT_TRUE(known->second->GetTunnels().Empty());
  discovery->ExpirePeers(false);
  EXPECT_FALSE(log_.Contains("peer " + peer.ToHex() + " expired"));
  ASSERT_EQ(discovery->GetKnownPeers().count(peer), 1u);
  Settle();
  EXPECT_EQ(discovery->GetKnownPeers().at(peer)->GetTunnels().Count(), 1u)
      << "the handshake completed";
}

TEST_F(SyncDiscoveryHandshakeTest, RefusedHandshakesAreClosedWithTheirErrors) {
  const PeerID stranger = Peer(0x31);
  {
    const auto discovery = Start();
    EXPECT_EQ(Handshake(own_, "4.1.1.2449", lanRemote_),
              std::vector<std::string>{Error(3, own_, "Peer disallowed")});
    EXPECT_TRUE(log_.Contains("]: Remote's peerid equals to our peerid"));
    EXPECT_TRUE(discovery->GetKnownPeers().empty());
  }
  SetText(TransferSettings::kTunnelProtocols, "utp");
  Settings()->UpdateTransports();
  {
    const auto discovery = Start();
    EXPECT_EQ(Handshake(stranger, "4.1.1.2449", lanRemote_),
              std::vector<std::string>{Error(4, own_, "Protocol TCP is disabled")});
    EXPECT_TRUE(log_.Contains("]: Protocol TCP is disabled"));
    EXPECT_TRUE(discovery->GetKnownPeers().empty());
  }
  SetText(TransferSettings::kTunnelProtocols, "");
  Policy().Set(PeersPolicy::kNetworkPolicyLevel, {{Peer(0x32), 0}});
  {
    const auto discovery = Start();
    Incoming(lanRemote_);
    Feed(Connect(stranger, "4.1.1.2449", local_));
    EXPECT_EQ(SentFrames(), std::vector<std::string>{Error(3, own_, "Peer disallowed")});
    EXPECT_TRUE(
        log_.Contains("]: Tunnel request from disallowed peer " + stranger.ToHex() + ", closing "));
    EXPECT_TRUE(discovery->GetKnownPeers().empty());
  }
  for (const std::string& line : log_.Lines()) {
    if (line.find("SD[") != std::string::npos) {
      EXPECT_EQ(line.find("SD["), 0u) << line;
    }
  }
}

// A tunnel_connect whose "p" is missing, not 20 bytes, not a string or all
// zero names no agent: the acceptor answers with an error at once, logs one
// line and keeps neither the check nor a peer, instead of asserting and
// leaving the check to its time-out.
TEST_F(SyncDiscoveryHandshakeTest, AnInvalidPeerIdIsRefusedAtOnce) {
  const auto discovery = Start();
  struct Case {
    const char* name;
    // A string "p" of this length (its bytes 'x', or zero when zero), an
    // integer "p" for -1, none for -2.
    int length;
    bool zero;
  };
  const Case cases[] = {
      {"missing", -2, false},    {"19 bytes", 19, false}, {"21 bytes", 21, false},
      {"an integer", -1, false}, {"all zero", 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    BencEntity connect(BENC_DICT);
    connect.AsDict().InsertString("m", "tunnel_connect");
    connect.AsDict().InsertString("v", "4.1.1.2449");
    if (c.length == -1) connect.AsDict().InsertInt("p", 7);
    if (c.length >= 0) {
      connect.AsDict().InsertString(
          "p", std::string(static_cast<size_t>(c.length), c.zero ? '\0' : 'x'));
    }
    connect.AsDict().InsertInt("encryption_required", 1);
    Incoming(lanRemote_);
    Feed(connect);
    EXPECT_EQ(SentFrames(), std::vector<std::string>{Error(1, own_, "invalid peer id")});
    EXPECT_EQ(log_.CountContaining("]: Tunnel request with an invalid peer id, closing "), 1u);
    EXPECT_FALSE(log_.Contains("assert failed"));
    EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
    EXPECT_TRUE(discovery->GetKnownPeers().empty());
  }
}

// At the peers limit a known peer's second check still passes; a new peer's
// is closed.
TEST_F(SyncDiscoveryHandshakeTest, ThePeersLimitStopsOnlyNewPeers) {
  CoreSettings().transfer_peers_limit.store(1);
  const auto discovery = Start();
  const PeerID known = Peer(0x41);
  EXPECT_EQ(Handshake(known, "4.1.1.2449", lanRemote_).size(), 1u);
  EXPECT_EQ(Handshake(known, "4.1.1.2449", Address("10.0.0.5:50001")).size(), 1u);
  // Closed without a word: the wire goes with it.
  Incoming(Address("10.0.0.6:50000"));
  Feed(Connect(Peer(0x42), "4.1.1.2449", local_));
  EXPECT_TRUE(log_.Contains("]: Peers limit reached: 1 1"));
  EXPECT_EQ(discovery->GetKnownPeers().size(), 1u);
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  Settle();
}

// Without lan_encrypt_data a LAN link goes plain: the accept says so and the
// check waits as a pending connection. The "a" the initiator sent does not
// count: a remote outside the LAN that claims a LAN "a" stays encrypted.
TEST_F(SyncDiscoveryHandshakeTest, OnlyARealLanRemoteTurnsEncryptionOff) {
  SetBool(TransferSettings::kLanEncryptData, false);
  const auto discovery = Start();
  const PeerID lanPeer = Peer(0x51);
  BencEntity plain = Connect(lanPeer, "4.1.1.2449", local_);
  plain.AsDict().Find("encryption_required")->SetInt(0);
  Incoming(lanRemote_);
  Feed(plain);
  EXPECT_EQ(SentFrames(), std::vector<std::string>{Accept(0, "100")});
  EXPECT_TRUE(log_.Contains("sent accept tunnel to req="));
  const auto& lan = discovery->GetKnownPeers().at(lanPeer);
  ASSERT_EQ(lan->GetAddresses().size(), 1u);
  EXPECT_EQ(lan->GetAddresses().front()->GetAddress(), lanRemote_);
  EXPECT_EQ(lan->GetAddresses().front()->GetEntries().at(TRANSPORT::TCP).pending != nullptr, true);
  EXPECT_EQ(lan->GetInitialisingCount(), 0u);

  const PeerID farPeer = Peer(0x52);
  BencEntity claim = Connect(farPeer, "4.1.1.2449", Address("10.0.0.1:3000"));
  claim.AsDict().Find("encryption_required")->SetInt(0);
  Incoming(Address("203.0.113.9:50000"));
  Feed(claim);
  EXPECT_EQ(SentFrames(), std::vector<std::string>{Accept(1, "100")});
  const auto& far = discovery->GetKnownPeers().at(farPeer);
  EXPECT_EQ(far->GetTunnels().Count() + far->GetInitialisingCount(), 1u);
  Settle();
}

// The modes: an external follower refuses everyone; the external leader
// lets peers outside clusters, its own members and other clusters' leaders
// through (but makes no new peer of an own member, whose check closes
// without a word); an internal mode only its members.
TEST_F(SyncDiscoveryHandshakeTest, TheModeDecidesWhichHandshakesAreAccepted) {
  const ByteVector cluster("cluster-id-0123456789", 21);
  auto member = [&cluster](uint8_t last, bool ownCluster) {
    uint8_t bytes[PeerID::kSize] = {0x14};
    for (size_t i = 0; i < 9; ++i)
      bytes[1 + i] = ownCluster ? cluster[cluster.size() - 9 + i] : 0x77;
    bytes[19] = last;
    return PeerID::FromBytes(bytes, sizeof bytes);
  };
  enum Outcome { kAccepted, kRefused, kClosed };
  struct Case {
    int32_t mode;
    PeerID peer;
    int cf;
    Outcome outcome;
  };
  const Case cases[] = {
      {1, Peer(0x61), 0, kRefused},           {1, member(0x62, true), 4, kRefused},
      {2, Peer(0x63), 0, kAccepted},          {2, member(0x64, true), 0, kClosed},
      {2, member(0x65, false), 4, kAccepted}, {2, member(0x66, false), 0, kRefused},
      {3, member(0x67, true), 0, kAccepted},  {3, Peer(0x68), 0, kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(RecordingDiscoveryOwner::Short(c.peer));
    log_.Clear();
    std::shared_ptr<SyncDiscovery> discovery =
        c.mode == 3 ? SyncDiscovery::CreateClusterInternal(run_, {cluster, key_, &owner_},
                                                           Settings(), false)
                    : Start(SyncDiscovery::ClusterConfig{cluster, static_cast<uint8_t>(c.mode)});
    BencEntity connect = Connect(c.peer, "4.1.1.2449", local_);
    if (c.cf != 0) connect.AsDict().InsertInt("cf", c.cf);
    Incoming(lanRemote_);
    Feed(connect);
    EXPECT_EQ(discovery->GetKnownPeers().count(c.peer), c.outcome == kAccepted ? 1u : 0u);
    EXPECT_EQ(log_.Contains("disabled by mode " + std::to_string(c.mode)), c.outcome == kRefused);
    if (c.outcome != kClosed) {
      const std::vector<std::string> frames = SentFrames();
      ASSERT_EQ(frames.size(), 1u);
      if (c.outcome == kRefused) {
        EXPECT_EQ(frames[0], Error(3, own_, "Peer disallowed"));
      } else {
        EXPECT_NE(frames[0].find("'m': 'tunnel_accept'"), std::string::npos) << frames[0];
        const char* keys = c.mode == 2 ? "{'cf': 4, 'cm': 'cluster-id-0123456789', " : "{'enc";
        EXPECT_EQ(frames[0].rfind(keys, 0), 0u) << frames[0];
      }
    }
    discovery.reset();
    Settle();
  }
}

// An incoming check that fails before its handshake is the owner's
// connection error; one that ends without a code hands over an empty
// dictionary, which the acceptor drops.
TEST_F(SyncDiscoveryHandshakeTest, AFailedIncomingCheckIsTheOwnersConnectionError) {
  const auto discovery = Start();
  Incoming(lanRemote_);
  wire_->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  Settle();
  EXPECT_EQ(owner_.events,
            std::vector<std::string>{"error " + RecordingDiscoveryOwner::Short(own_) +
                                     " 10.0.0.5:50000/TCP SE_CONNECTION_EOF"});
  Incoming(lanRemote_);
  wire_->DataPipeOnState(nullptr, DataPipe::kError, {});
  Settle();
  EXPECT_EQ(owner_.events.size(), 1u);
  EXPECT_TRUE(discovery->GetKnownPeers().empty());
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
}

// A virtual socket goes over the peer's best tunnel; the caller's share id
// travels only to agents whose first ten id bytes are the own ones.
TEST_F(SyncDiscoveryHandshakeTest, ConnectToPeerSendsTheShareIdToTheOwnKindOnly) {
  const auto discovery = Start();
  uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, 0x77};
  bytes[19] = 0x72;
  const PeerID otherKind = PeerID::FromBytes(bytes, sizeof bytes);
  const PeerID sameKind = Peer(0x71);
  std::vector<std::string> events;
  std::vector<SocketReader*> readers;
  const ByteVector share("share id", 8);
  for (const PeerID& peer : {sameKind, otherKind}) {
    SCOPED_TRACE(peer.ToHex());
    Incoming(Address(peer == sameKind ? "10.0.0.71:5000" : "10.0.0.72:5000"));
    Feed(Connect(peer, "4.1.1.2449", local_));
    Settle();
    ASSERT_EQ(discovery->GetTunnels(peer).size(), 1u);
    TunnelConnection* used = nullptr;
    TunnelledSocket* socket = discovery->ConnectToPeer(
        peer,
        [&](TunnelConnection* tunnel) {
          used = tunnel;
          readers.push_back(new SocketReader(&network_.Pool(), "s", &events));
          return static_cast<DataPipe*>(readers.back());
        },
        TunnelCommand::kPeerMessageConnection, share);
    ASSERT_NE(socket, nullptr);
    EXPECT_EQ(used, discovery->GetTunnels(peer).front().get());
    EXPECT_EQ(socket->GetShareId(), peer == sameKind ? share : ByteVector());
    network_.Settle();
  }
  // No pipe, no socket.
  EXPECT_EQ(discovery->ConnectToPeer(
                sameKind, [](TunnelConnection*) { return static_cast<DataPipe*>(nullptr); },
                TunnelCommand::kPeerMessageConnection, share),
            nullptr);
  EXPECT_TRUE(log_.Contains("]: Failed to create listener"));
  for (SocketReader* reader : readers) reader->DeletePipePtr();
  Settle();
}

}  // namespace
