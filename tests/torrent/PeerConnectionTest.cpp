/*
 * Drives a peer connection through its login, its loss and a tunnel switch, then checks the bytes
 * it sent, the reason it recorded and which connections its peer still lists. A case builds peer,
 * socket and connection through Incoming or Outgoing, pushes bytes up with Feed and takes what
 * went down with SentHex. Work is queued on the hand-driven network, so a result is checked after
 * a Settle. The wire goes with the socket's chain, while the record of sent bytes is held by the
 * fixture and carries over from one socket to the next.
 */
#include "torrent/PeerConnection.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "../support/HexBytes.h"
#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "PeerConnectionWire.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "util/string/HexText.h"

namespace {

// A connection over a socket whose lower end is a WireEnd the test feeds
// and reads; the peer is a detached sync peer of the version a case picks.
class PeerConnectionTest : public ::testing::Test {
 protected:
  // The connection goes first, then the peer drops what it still holds, and the last Settle runs
  // the work this queued while the network is alive.
  ~PeerConnectionTest() override {
    connection_.reset();
    if (peer_ != nullptr) peer_->SwitchTunnels();
    network_.Settle();
  }

  void MakePeer(uint32_t version) {
    peer_ = std::make_shared<SyncPeer>(ConnectionTestId(0x11, 0xBEEF));
    peer_->SetName("peer-a");
    peer_->SetPeerVersion(PeerVersion(version));
  }
  // A socket on a connected wire; incoming sockets are attached after their
  // state is reached, as the transfer's handover does.
  PeerConnection::SocketPtr MakeSocket(bool incoming) {
    // The raw pointers here end up in one chain below the returned socket. wire_ stays usable
    // until that chain closes, and the next MakeSocket call points it at a new wire.
    auto* socket = new PeerConnection::Socket(&network_.Pool(), incoming, network_.Config());
    wire_ = new ConnectionTestWire(&network_.Pool(), incoming, sent_);
    socket->BindWithNext(wire_);
    socket->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
    return PeerConnection::WrapSocket(socket);
  }
  void Incoming(uint32_t version) {
    MakePeer(version);
    connection_ = std::make_shared<PeerConnection>(nullptr, peer_);
    connection_->AttachIncomingSocket(peer_, MakeSocket(true));
    network_.Settle();
  }
  void Outgoing(uint32_t version) {
    MakePeer(version);
    connection_ = std::make_shared<PeerConnection>(nullptr, peer_);
    connection_->SetPeer(peer_);
    connection_->AttachOutgoingSocket(MakeSocket(false));
    network_.Settle();
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    wire_->Feed(bytes);
    network_.Settle();
  }
  // Taking the bytes also clears them, so each call returns what was written since the one before.
  // Loops over cases depend on this because they share one record.
  std::string SentHex() {
    const std::string hex = UpperHex(sent_->bytes.data(), sent_->bytes.size());
    sent_->bytes.clear();
    return hex;
  }

  HandDrivenNetwork network_;
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<PeerConnection> connection_;
  ConnectionTestWire* wire_ = nullptr;
  std::shared_ptr<ConnectionTestWire::Record> sent_ = std::make_shared<ConnectionTestWire::Record>();
};

TEST_F(PeerConnectionTest, IncomingLoginsThatFindNoTorrentEndWithTheirReason) {
  std::vector<uint8_t> v1 = ConnectionTestBytes(PeerWire::kIdentV1);
  // The ident takes 20 of the handshake's 68 bytes, and 48 filler bytes complete it.
  v1.resize(PeerWire::kV1HandshakeSize, 0x55);
  // The length word counts the dictionary alone: 1 for d, 7 for 5:error, 3 for 21:, 21 for the
  // name and 1 for the closing e make 33, or 0x21.
  const std::string errorLogin =
      ConnectionTestHex(PeerWire::kIdentV2) + "00000021" +
      ConnectionTestHex("d5:error21:SE_TORRENT_INIT_ERRORe");
  struct Case {
    const char* name;
    uint32_t version;
    std::vector<uint8_t> handshake;
    std::string reason;
    std::string error;
    std::string sent;
  };
  // An unknown path is answered with an error login when the peer's version is above 0x0200FFFF;
  // at that version the connection ends without sending. A version 1 handshake or an error login
  // gets no answer even at 0x02090000. An error name that is not known is reported as
  // SE_INVALID_ERROR.
  const Case cases[] = {
      {"version 1 handshake", 0x02090000, v1, "Login packet V1 not supported", "SE_NO_ERROR", ""},
      {"error login", 0x02090000, ConnectionTestV2("d5:error25:SE_TORRENT_FILE_CANT_SEEDe"),
       "got error from peer", "SE_TORRENT_FILE_CANT_SEED", ""},
      {"unknown name in an error login", 0x02090000, ConnectionTestV2("d5:error3:BADe"),
       "got error from peer", SyncErrorToName(SE_INVALID_ERROR), ""},
      {"path above 0x0200FFFF", 0x02010000, ConnectionTestV2("d1:f5:a/b.ce"), "No such torrent",
       "SE_NO_ERROR", errorLogin},
      {"path at 0x0200FFFF", 0x0200FFFF, ConnectionTestV2("d1:f5:a/b.ce"), "No such torrent",
       "SE_NO_ERROR", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    Incoming(c.version);
    // Until its login is handled the peer's pending set alone keeps it.
    std::weak_ptr<PeerConnection> weak = connection_;
    // Kept for its address: once the login has been fed the object is gone, and the pointer serves
    // just to build the expected log text.
    PeerConnection* raw = connection_.get();
    connection_.reset();
    ASSERT_FALSE(weak.expired());
    EXPECT_EQ(peer_->CountPendingConnections(), 1u);
    EXPECT_EQ(peer_->GetTorrentConnections(), std::vector<PeerConnection*>{raw});
    // The four hex digits are the tag that MakePeer put into bytes 18 and 19 of the peer id.
    EXPECT_EQ(raw->GetName(), "[0xBEEF] \"peer-a\"");

    Feed(c.handshake);
    EXPECT_EQ(SentHex(), c.sent);
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(peer_->CountPendingConnections(), 0u);
    EXPECT_TRUE(peer_->GetTorrentConnections().empty());
    char line[256];
    const std::string prefix = "PC[" + ConnectionTestPointer(raw) + "][" +
                               ConnectionTestPointer(nullptr) + "] ";
    snprintf(line, sizeof(line), "%sdisconnect - reason: \"%s\", error: %s, socket error: 0",
             prefix.c_str(), c.reason.c_str(), c.error.c_str());
    EXPECT_TRUE(log.Contains(line)) << line;
    // The socket went with the connection, before its destructor ran.
    snprintf(line, sizeof(line), "%s~PeerConnection socket=%s state=-1", prefix.c_str(),
             ConnectionTestPointer(nullptr).c_str());
    EXPECT_TRUE(log.Contains(line)) << line;
    // Releasing the socket closed its chain, once what it had to send was
    // written (the pool looks again each second).
    network_.SetSecond(network_.Second() + 1);
    EXPECT_EQ(network_.Pool().PipeCount(), 0u);
  }
}

// The whole handshake arrives while no connection is listening, so the socket has to keep it and
// hand it over after the attach. Otherwise the connection would wait for bytes that were already
// read.
TEST_F(PeerConnectionTest, AConnectionAttachedLateHearsTheLoginItsSocketAlreadyRead) {
  MakePeer(0x02090000);
  PeerConnection::SocketPtr socket = MakeSocket(true);
  Feed(ConnectionTestBytes(PeerWire::kIdentV1 + std::string(PeerWire::kV1RestSize, 'U')));
  EXPECT_EQ(socket->DeliveredState(), DataPipe::kReady);
  auto connection = std::make_shared<PeerConnection>(nullptr, peer_);
  connection->AttachIncomingSocket(peer_, std::move(socket));
  // Attaching does not handle the login on the spot: the socket is still held here and is released
  // during the Settle that follows.
  EXPECT_TRUE(connection->HasSocket());
  network_.Settle();
  EXPECT_EQ(connection->GetDisconnectReason(), "Login packet V1 not supported");
  EXPECT_FALSE(connection->HasSocket());
  EXPECT_EQ(peer_->CountPendingConnections(), 0u);
}

TEST_F(PeerConnectionTest, LoginsTakeTheFormThePeersVersionReads) {
  PeerConnection::LoginContent content;
  content.path = "dir/f.txt";
  content.ownPeerId = ConnectionTestId(0x22, 0x0102);
  content.shareId = HexBytes("ABCD");
  content.infoHash = HexBytes(std::string(40, '3'));
  content.requisites = TorrentLoginRequisites(content.infoHash);
  const std::string id = UpperHex(content.ownPeerId.data(), PeerID::kSize);
  const std::string hash = std::string(40, '3');
  // Both values are raw bytes written as hex: p is the 20-byte peer id and s the two bytes AB CD.
  // With keys and length prefixes this adds 26 + 7 = 33 bytes to the dictionary.
  const std::string ps = ConnectionTestHex("1:p20:") + id + ConnectionTestHex("1:s2:") + "ABCD";
  auto v2 = [](const std::string& lengthHex, const std::string& body) {
    return ConnectionTestHex(PeerWire::kIdentV2) + lengthHex + body;
  };
  const std::string dictStart = ConnectionTestHex("d1:f9:dir/f.txt1:i20:") + hash;
  struct Case {
    const char* name;
    uint32_t version;
    std::string sent;
  };
  // The dictionary with f and i is 42 bytes including its closing e (hex 65), giving the length
  // 0x2A. With p and s it grows by 33 to 75, or 0x4B. The version 1 form has no room for the path
  // and carries the info hash and peer id after eight option bytes.
  const Case cases[] = {
      {"version 1 at 0x0200FFFF", 0x0200FFFF,
       ConnectionTestHex(PeerWire::kIdentV1) + "0000000000100005" + hash + id},
      {"p and s up to 0x0208FFFF", 0x0208FFFF, v2("0000004B", dictStart + ps + "65")},
      {"neither above it", 0x02090000, v2("0000002A", dictStart + "65")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Outgoing(c.version);
    // Empties the record, so that the comparison below sees the login and nothing written earlier.
    SentHex();
    EXPECT_TRUE(connection_->SendLogin(content));
    network_.Settle();
    EXPECT_EQ(SentHex(), c.sent);
    EXPECT_TRUE(connection_->HasSocket());
  }

  // Version 1 holds 20 bytes of info hash: another length is refused.
  Outgoing(0x02000000);
  SentHex();
  // 64 hex digits make 32 bytes, which do not fit the 20-byte field. The refusal comes before
  // anything is written and also costs the connection its socket.
  content.infoHash = HexBytes(std::string(64, '3'));
  EXPECT_FALSE(connection_->SendLogin(content));
  network_.Settle();
  EXPECT_EQ(SentHex(), "");
  EXPECT_FALSE(connection_->HasSocket());
}

// The side that opened the connection accepts a version 1 answer even from a peer at 0x02090000,
// whereas an incoming connection ends on the same bytes.
TEST_F(PeerConnectionTest, OutgoingConnectionIsEstablishedByEitherAnswer) {
  std::vector<uint8_t> v1 = ConnectionTestBytes(PeerWire::kIdentV1);
  v1.resize(PeerWire::kV1HandshakeSize, 0x55);
  for (const std::vector<uint8_t>& answer : {v1, ConnectionTestV2("d1:f1:xe")}) {
    Outgoing(0x02090000);
    Feed(answer);
    EXPECT_TRUE(connection_->HasSocket());
    EXPECT_EQ(connection_->GetDisconnectReason(), "");
  }
}

// The first reason stays: a later Disconnect changes neither the recorded reason nor the log. A
// failure from below is reported as the socket error, while the connection's own error remains
// SE_NO_ERROR.
TEST_F(PeerConnectionTest, DisconnectRunsOnceAndASocketErrorEndsTheConnection) {
  LogCapture log;
  Outgoing(0x02090000);
  Feed(ConnectionTestV2("d1:f1:xe"));
  wire_->Fail();
  network_.Settle();
  EXPECT_FALSE(connection_->HasSocket());
  EXPECT_EQ(connection_->GetDisconnectReason(), "closed virtual socket");
  EXPECT_TRUE(peer_->GetTorrentConnections().empty());
  connection_->Disconnect("again", SE_TORRENT_INIT_ERROR);
  EXPECT_EQ(connection_->GetDisconnectReason(), "closed virtual socket");
  // An unchanged reason alone would not show that the second call did nothing, so the disconnect
  // lines are counted as well.
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    if (line.find("] disconnect - reason:") != std::string::npos) ++lines;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.Contains("disconnect - reason: \"closed virtual socket\", error: SE_NO_ERROR, "
                           "socket error: 1000000036872"));
}

TEST_F(PeerConnectionTest, SwitchingTunnelsEndsOutgoingConnectionsOnly) {
  Outgoing(0x02090000);
  // Both connections belong to the same peer, and this reference keeps the outgoing one alive so
  // its reason can be read after the peer has let it go.
  std::shared_ptr<PeerConnection> outgoing = connection_;
  auto incoming = std::make_shared<PeerConnection>(nullptr, peer_);
  incoming->AttachIncomingSocket(peer_, MakeSocket(true));
  network_.Settle();
  ASSERT_EQ(peer_->GetTorrentConnections().size(), 2u);

  peer_->SwitchTunnels();
  network_.Settle();
  EXPECT_EQ(outgoing->GetDisconnectReason(), "switching tunnels");
  EXPECT_FALSE(outgoing->HasSocket());
  EXPECT_TRUE(incoming->HasSocket());
  EXPECT_EQ(peer_->GetTorrentConnections(), std::vector<PeerConnection*>{incoming.get()});
  // Switching tunnels leaves incoming connections alone, so the fixture's destructor would not end
  // this one. It was fed no login and is still pending with the peer.
  incoming->Disconnect("test end");
}

}  // namespace
