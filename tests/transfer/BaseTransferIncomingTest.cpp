#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "net/PeerFrameBudget.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "net/util/SockAddr.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TunnelFakes.h"
#include "transfer/BaseTransfer.h"
#include "torrent/PeerWire.h"
#include "transfer/TransferTypeDetector.h"

namespace {

using IncomingTraits = TunnelConnectionVersion2Traits;

// The tunnel's owner as the discovery is: every socket goes to the transfer.
// It notes each answer and whether the socket's idle time-out was still on
// and armed when the transfer answered.
class IncomingTunnelOwner : public TunnelConnectionListener {
 public:
  void OnTunnelError(TunnelConnection*) override {}
  bool OnTunnelSocketAccepted(TunnelConnection*, TunnelledSocket* socket,
                              TunnelCommand command) override {
    const bool taken = transfer->OnTunnelSocketAcceptedNT(
        socket->GetPeerId(), PeerVersion(socket->GetPeerVersion()), socket, command);
    answers.push_back(taken);
    timeoutArmed.push_back(socket->HasTimeout() && socket->IsTimeoutArmed());
    return taken;
  }

  BaseTransfer* transfer = nullptr;
  std::vector<bool> answers;
  std::vector<bool> timeoutArmed;
};

std::vector<uint8_t> IncomingBytes(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

class BaseTransferIncomingTest : public testing::Test {
 protected:
  explicit BaseTransferIncomingTest(uint32_t remoteVersion = 0x04010001) {
    BaseTransfer::SetIncomingConfigForTests(&network_.Config());
    transfer_->filesController = std::make_shared<SyncFilesController>();
    transfer_->filesController->initialized = true;
    owner_.transfer = transfer_.get();
    TunnelWireOptions options;
    options.remoteVersion = remoteVersion;
    options.timeout = 30;
    wire_.emplace(network_, &owner_, options);
  }
  ~BaseTransferIncomingTest() override {
    wire_->Release();
    transfer_.reset();
    network_.Settle();
    BaseTransfer::SetIncomingConfigForTests(nullptr);
  }

  // The remote agent as a listed peer of the transfer.
  std::shared_ptr<SyncPeer> ListRemotePeer() {
    bool announce = false;
    bool ok = false;
    return transfer_->AddOrUpdatePeer(TunnelTestPeer(2), std::nullopt,
                                      SockAddr::Parse("127.0.0.1:4000", &ok), TRANSPORT::TCP,
                                      PeerVersion(4, 1, 1), ByteVector(), 4, announce);
  }
  // The remote opens socket id with the command; true when it was taken.
  bool Open(uint32_t id, uint8_t command, bool settle = true) {
    const std::vector<uint8_t> share(20, 0xAB);
    wire_->wire->Feed(BuildTunnelPacket<IncomingTraits>(command, id, share));
    if (settle) network_.Settle();
    return !owner_.answers.empty() && owner_.answers.back();
  }
  void Send(uint32_t id, const std::vector<uint8_t>& bytes) {
    wire_->wire->Feed(BuildTunnelPacket<IncomingTraits>(TunnelPacketHeader::kData, id, bytes));
  }
  // Whether the tunnel has told the remote that socket id closed.
  bool ClosedToRemote(uint32_t id) {
    for (const TunnelTestPacket& packet :
         ParseTunnelPackets<IncomingTraits>(wire_->wire->TakeSent())) {
      sent_.push_back(packet);
    }
    for (const TunnelTestPacket& packet : sent_) {
      if (packet.type == TunnelPacketHeader::kClose && packet.id == id) return true;
    }
    return false;
  }

  // The tunnel again, its settings' budget of frames begun 1 MiB.
  void TunnelWithBudgetOf1MiB() {
    auto context = std::make_shared<RunContext>();
    context->settings->SetValueFromText(TransferSettings::kPeerMaxUndeliveredMb, "1");
    wire_->Release();
    wire_.reset();
    TunnelWireOptions options;
    options.remoteVersion = 0x04010001;
    options.context = context;
    wire_.emplace(network_, &owner_, options);
  }
  // What the tunnel carried to the remote on socket id.
  std::string DataToRemote(uint32_t id) {
    ClosedToRemote(id);
    std::string data;
    for (const TunnelTestPacket& packet : sent_) {
      if (packet.type == TunnelPacketHeader::kData && packet.id == id) {
        data.append(packet.payload.begin(), packet.payload.end());
      }
    }
    return data;
  }

  FakeMonotonicSeconds clock_;
  ScopedCoreLock lock_;
  HandDrivenNetwork network_;
  std::unique_ptr<BaseTransfer> transfer_ =
      std::make_unique<BaseTransfer>(BaseTransfer::kSyncFolder);
  IncomingTunnelOwner owner_;
  std::optional<TunnelOnWire<IncomingTraits>> wire_;
  std::vector<TunnelTestPacket> sent_;
};

// A 4-byte length first: a message connection that parses the same bytes as
// its first frame's length.
TEST_F(BaseTransferIncomingTest, ALengthFirstBecomesAMessageConnectionThatReadsItAgain) {
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  ASSERT_TRUE(Open(3, static_cast<uint8_t>(TunnelCommand::kUnstated)));
  EXPECT_EQ(transfer_->DetectorCount(), 1u);
  std::vector<uint8_t> frame = {0x00, 0x00, 0x00, 0x10};
  const std::vector<uint8_t> body = IncomingBytes("d1:m9:abcdefghie");
  ASSERT_EQ(body.size(), 16u);
  frame.insert(frame.end(), body.begin(), body.end());
  // Split inside the detector's prefix: the rest arrives after the switch.
  Send(3, std::vector<uint8_t>(frame.begin(), frame.begin() + 7));
  Send(3, std::vector<uint8_t>(frame.begin() + 7, frame.end()));
  network_.Settle();
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  ASSERT_EQ(peer->GetMessageConnections().size(), 1u);
  const std::shared_ptr<PeerMessageConnection>& connection = peer->GetMessageConnections().front();
  EXPECT_EQ(connection->GetLabel(), "incoming merge");
  EXPECT_TRUE(connection->IsIncoming());
  EXPECT_EQ(connection->GetReceivedCount(), 1u);
  EXPECT_FALSE(ClosedToRemote(3));
}

// The peer wire socket checks the whole handshake itself: it keeps the two
// texts it knows and ends a third, which it can only do when all 20 bytes
// reached it.
TEST_F(BaseTransferIncomingTest, AHandshakeBecomesThePeerWireProtocolWithAllTwentyBytes) {
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  struct Case {
    const char* text;
    bool kept;
  };
  const Case cases[] = {
      {"\x13Varomilent protocol", true},
      {"\x13Varomilent proto v2", true},
      {"\x13Varomilent proto v9", false},
  };
  uint32_t id = 10;
  size_t pending = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + 1);
    ASSERT_TRUE(Open(id, static_cast<uint8_t>(TunnelCommand::kUnstated)));
    Send(id, IncomingBytes(c.text));
    network_.Settle();
    if (c.kept) ++pending;
    EXPECT_EQ(transfer_->DetectorCount(), 0u);
    EXPECT_EQ(peer->CountPendingConnections(), pending);
    EXPECT_EQ(ClosedToRemote(id), !c.kept);
    ++id;
  }
}

TEST_F(BaseTransferIncomingTest, NamedCommandsGoToTheirProtocolOrAreRefused) {
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  LogCapture log(LogCategory::kCore);
  // 7 and 9 are the peer wire protocol, 8 a message connection.
  EXPECT_TRUE(Open(20, static_cast<uint8_t>(TunnelCommand::kPeerConnection)));
  EXPECT_TRUE(Open(21, static_cast<uint8_t>(TunnelCommand::kPeerConnectionHandedOn)));
  network_.Settle();
  EXPECT_EQ(peer->CountPendingConnections(), 2u);
  EXPECT_TRUE(Open(22, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection)));
  network_.Settle();
  EXPECT_EQ(peer->GetMessageConnections().size(), 1u);
  EXPECT_TRUE(log.Contains("recognized incoming PeerMessageConnection"));
  // The cluster commands without a cluster (the idle time-out still on)
  // and a command of no use here: refused.
  owner_.timeoutArmed.clear();
  for (const uint8_t command : {uint8_t{21}, uint8_t{22}, uint8_t{25}}) {
    SCOPED_TRACE(static_cast<int>(command));
    EXPECT_FALSE(Open(30 + command, command));
    EXPECT_TRUE(ClosedToRemote(30 + command));
  }
  EXPECT_EQ(owner_.timeoutArmed, (std::vector<bool>{true, true, true}));
  // A command no tunnel open carries is refused before the socket is looked at.
  EXPECT_FALSE(transfer_->OnTunnelSocketAcceptedNT(TunnelTestPeer(2), PeerVersion(4, 1, 1),
                                                   nullptr, static_cast<TunnelCommand>(42)));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  // A direct torrent's own socket is taken as one at once, without a
  // detector (it reads its login itself); the shared direct socket goes to
  // its peer at once.
  EXPECT_TRUE(Open(40, static_cast<uint8_t>(TunnelCommand::kDirectTorrent)));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  EXPECT_FALSE(ClosedToRemote(40));
  EXPECT_TRUE(Open(41, static_cast<uint8_t>(TunnelCommand::kDirectTorrentV3)));
  network_.Settle();
  EXPECT_EQ(peer->CountDirectSockets(), 1u);
  EXPECT_FALSE(ClosedToRemote(41));
}

TEST_F(BaseTransferIncomingTest, WithoutPeerOrInitialisedControllerTheConnectionCloses) {
  LogCapture log(LogCategory::kCore);
  ASSERT_TRUE(Open(5, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection)));
  network_.Settle();
  EXPECT_TRUE(log.Contains("incoming pmc: unable to find peer"));
  EXPECT_TRUE(ClosedToRemote(5));
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  transfer_->filesController->initialized = false;
  ASSERT_TRUE(Open(6, static_cast<uint8_t>(TunnelCommand::kPeerConnection)));
  network_.Settle();
  EXPECT_TRUE(log.Contains("incoming pc: no fc"));
  EXPECT_EQ(peer->CountPendingConnections(), 0u);
  EXPECT_TRUE(ClosedToRemote(6));
}

// A message connection's reader holds one frame begun; the remote peer's
// frames begun together stay within peer_max_undelivered_mb (1 MiB here):
// the socket whose frame would pass it is closed with its error, the others
// read on, and a completed frame gives its bytes back.
TEST_F(BaseTransferIncomingTest, APeersFramesBegunStayWithinItsBudget) {
  LogCapture log(kTunnelTestLogMask | LogCategory::kNetwork);
  TunnelWithBudgetOf1MiB();
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  const auto begin = [this](uint32_t id, uint32_t length) {
    EXPECT_TRUE(Open(id, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection)));
    std::vector<uint8_t> start = {static_cast<uint8_t>(length >> 24),
                                  static_cast<uint8_t>(length >> 16),
                                  static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
    const std::vector<uint8_t> body = IncomingBytes("d1:x" + std::to_string(length - 6) + ":");
    start.insert(start.end(), body.begin(), body.end());
    Send(id, start);
    network_.Settle();
  };
  begin(1, 600 * 1024);
  begin(2, 424 * 1024);
  EXPECT_FALSE(ClosedToRemote(1));
  EXPECT_FALSE(ClosedToRemote(2));
  begin(3, 1);
  EXPECT_TRUE(ClosedToRemote(3)) << "one byte past the budget";
  EXPECT_TRUE(log.Contains(
      "raised error SE_NET_STREAM_ERROR PeerFrameBudget error: frames begun by the peer over "
      "budget"));
  EXPECT_TRUE(log.Contains("a frame of 1 bytes would pass the 1048576 bytes its sockets may hold"));
  const std::shared_ptr<PeerFrameBudget> budget =
      PeerFrameBudget::ForPeer(TunnelTestPeer(2), uint64_t{1} << 20);
  EXPECT_EQ(budget->Held(), uint64_t{1} << 20);
  // Socket 1 completes its frame: its bytes go back and a new frame fits.
  Send(1, std::vector<uint8_t>(600 * 1024 - 12, 'x'));
  Send(1, IncomingBytes("e"));
  network_.Settle();
  EXPECT_EQ(budget->Held(), uint64_t{424} * 1024);
  begin(4, 600 * 1024);
  EXPECT_FALSE(ClosedToRemote(4));
  EXPECT_FALSE(ClosedToRemote(2));
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
}

// A piece a peer wire connection has begun counts against the same budget:
// its 900 KiB and a message connection's 200 KiB frame pass 1 MiB, and the
// message connection's frame is refused. (The peer is not listed, so that
// both connections close once the core thread looks at them: the network
// thread has read both frames' starts before.)
TEST_F(BaseTransferIncomingTest, APieceBegunCountsAgainstThePeersBudgetToo) {
  LogCapture log(kTunnelTestLogMask | LogCategory::kNetwork);
  TunnelWithBudgetOf1MiB();
  // The peer wire handshake, then a piece frame with its first data bytes.
  const std::string login = "d1:f1:xe";
  std::vector<uint8_t> wire(PeerWire::kV2PrefixSize);
  PeerWire::WriteV2Prefix(wire.data(), static_cast<uint32_t>(login.size()));
  wire.insert(wire.end(), login.begin(), login.end());
  const uint32_t pieceData = 900 * 1024;
  std::vector<uint8_t> header(PeerWire::kFrameHeaderSize);
  PeerWire::WriteFrameHeader(header.data(), PeerWire::VR_PIECE,
                             static_cast<uint32_t>(PeerWire::kPieceHeaderSize) + pieceData);
  wire.insert(wire.end(), header.begin(), header.end());
  wire.insert(wire.end(), PeerWire::kPieceHeaderSize + 1000, 0);
  Open(1, static_cast<uint8_t>(TunnelCommand::kPeerConnection), false);
  Send(1, wire);
  Open(2, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection), false);
  Send(2, {0x00, 0x03, 0x20, 0x00, 'd'});
  network_.Settle();
  EXPECT_TRUE(log.Contains("a frame of 204800 bytes would pass the 1048576 bytes"));
  EXPECT_TRUE(log.Contains(
      "raised error SE_NET_STREAM_ERROR PeerFrameBudget error: frames begun by the peer over "
      "budget"));
}

TEST_F(BaseTransferIncomingTest, APausedPoolTakesNoSocket) {
  network_.Pool().Pause();
  network_.Settle();
  EXPECT_FALSE(Open(4, static_cast<uint8_t>(TunnelCommand::kUnstated)));
  EXPECT_FALSE(Open(5, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection)));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  network_.Pool().Resume();
}

TEST_F(BaseTransferIncomingTest, ASocketFailingBeforeItsPrefixLeavesNoDetector) {
  ASSERT_TRUE(Open(3, static_cast<uint8_t>(TunnelCommand::kUnstated)));
  Send(3, {0x13, 'V'});
  network_.Settle();
  EXPECT_EQ(transfer_->DetectorCount(), 1u);
  wire_->wire->Feed(BuildTunnelPacket<IncomingTraits>(TunnelPacketHeader::kClose, 3));
  network_.Settle();
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
}

TEST_F(BaseTransferIncomingTest, ATransferGoneBeforeItsHandoverLeavesTheConnectionClosed) {
  ListRemotePeer();
  ASSERT_TRUE(Open(3, static_cast<uint8_t>(TunnelCommand::kUnstated)));
  // Both handovers are posted to the core thread, which has not run them.
  Send(3, {0x00, 0x00, 0x00, 0x02, 'd', 'e'});
  ASSERT_TRUE(Open(4, static_cast<uint8_t>(TunnelCommand::kPeerMessageConnection), false));
  transfer_.reset();
  network_.Settle();
  EXPECT_TRUE(ClosedToRemote(3));
  EXPECT_TRUE(ClosedToRemote(4));
}

// The direct-torrent handshake: a version 3 peer's socket goes to its peer,
// which reads the handshake again as the start of a login; older peers send
// a length and a login, which the detector reads whole and the transfer
// checks. Either way the login reaches the transfer: this one names another
// share, and peers above version 2.2 are told so.
class BaseTransferDirectDetectionTest : public BaseTransferIncomingTest,
                                        public testing::WithParamInterface<uint32_t> {
 protected:
  BaseTransferDirectDetectionTest() : BaseTransferIncomingTest(GetParam()) {}
};

TEST_P(BaseTransferDirectDetectionTest, TheVersionChoosesTheDirectKind) {
  LogCapture log(LogCategory::kCore);
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  peer->SetPeerVersion(PeerVersion(GetParam()));
  ASSERT_TRUE(Open(3, static_cast<uint8_t>(TunnelCommand::kUnstated)));
  const uint32_t version = GetParam();
  const std::string login =
      "d1:f5:a.txt1:p20:" + std::string(reinterpret_cast<const char*>(TunnelTestPeer(2).data()), 20) +
      "1:s3:xyze";
  std::vector<uint8_t> stream = IncomingBytes("\x13Varomilent proto v3");
  // The login's length, then the login but its last byte.
  stream.insert(stream.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(login.size())});
  stream.insert(stream.end(), login.begin(), login.end() - 1);
  Send(3, stream);
  network_.Settle();
  EXPECT_FALSE(log.Contains("got login")) << "decided before the whole login";
  Send(3, {'e'});
  network_.Settle();
  EXPECT_TRUE(log.Contains("got login"));
  EXPECT_TRUE(log.Contains(version > 0x02FFFFFF
                               ? "]: recognized incoming DirectTorrentV3 connection"
                               : "]: recognized incoming DirectTorrent connection"));
  EXPECT_TRUE(log.Contains("load torrent failed: no such share id"));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  // A refused own socket closes once its answer is out (the pool's next
  // second); the shared socket stays with its peer.
  network_.SetSecond(network_.Second() + 1);
  network_.Settle();
  const std::string answer = DataToRemote(3);
  if (version > 0x0202FFFF) {
    EXPECT_EQ(answer,
              std::string("\x00\x00\x00\x2b", 4) + "d5:error21:SE_TORRENT_INIT_ERROR1:f5:a.txte");
  } else {
    EXPECT_EQ(answer, "");
  }
  EXPECT_EQ(peer->CountDirectSockets(), version > 0x02FFFFFF ? 1u : 0u);
  EXPECT_EQ(ClosedToRemote(3), version <= 0x02FFFFFF);
}

INSTANTIATE_TEST_SUITE_P(Versions, BaseTransferDirectDetectionTest,
                         testing::Values(0x03000000u, 0x02FFFFFFu, 0x02030000u, 0x0202FFFFu));

// A socket opened with command 10 is the direct torrent's own: no detector,
// the socket reads the login in front of its stream itself and is handed
// over once the whole login is in, to the torrent login of the transfer.
TEST_F(BaseTransferIncomingTest, ACommand10SocketReadsItsLoginThenReachesTheTorrentLogin) {
  LogCapture log(LogCategory::kCore);
  const std::shared_ptr<SyncPeer> peer = ListRemotePeer();
  ASSERT_TRUE(Open(3, static_cast<uint8_t>(TunnelCommand::kDirectTorrent)));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
  const std::string login =
      "d1:f5:a.txt1:p20:" +
      std::string(reinterpret_cast<const char*>(TunnelTestPeer(2).data()), 20) + "1:s3:xyze";
  std::vector<uint8_t> stream = IncomingBytes("\x13Varomilent proto v3");
  stream.insert(stream.end(), {0x00, 0x00, 0x00, static_cast<uint8_t>(login.size())});
  stream.insert(stream.end(), login.begin(), login.end() - 1);
  Send(3, stream);
  network_.Settle();
  EXPECT_FALSE(log.Contains("recognized incoming DirectTorrent connection"))
      << "handed over before the whole login";
  Send(3, {'e'});
  network_.Settle();
  EXPECT_TRUE(log.Contains("]: recognized incoming DirectTorrent connection"));
  EXPECT_TRUE(log.Contains("load torrent failed: no such share id"));
  network_.SetSecond(network_.Second() + 1);
  network_.Settle();
  EXPECT_EQ(DataToRemote(3),
            std::string("\x00\x00\x00\x2b", 4) + "d5:error21:SE_TORRENT_INIT_ERROR1:f5:a.txte");
  EXPECT_TRUE(ClosedToRemote(3));
  EXPECT_EQ(transfer_->DetectorCount(), 0u);
}

// What a command 10 socket refuses in front of its stream: each closes the
// socket with its error before any handover.
TEST_F(BaseTransferIncomingTest, ACommand10StreamWithoutALoginClosesTheSocket) {
  LogCapture log(LogCategory::kCore | kTunnelTestLogMask);
  ListRemotePeer();
  const struct {
    std::vector<uint8_t> stream;
    const char* error;
  } cases[] = {
      {IncomingBytes("\x13Varomilent protocolxxxx"), "login expected"},
      {IncomingBytes(std::string("\x00\x00\x00\x10", 4) + "d1:m9:abcdefghie" + "xxxx"),
       "login expected"},
      {IncomingBytes(std::string("\x13Varomilent proto v3\x00\x01\x00\x01", 24)), "login too long"},
  };
  uint32_t id = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    log.Clear();
    ASSERT_TRUE(Open(id, static_cast<uint8_t>(TunnelCommand::kDirectTorrent)));
    Send(id, c.stream);
    network_.Settle();
    EXPECT_TRUE(ClosedToRemote(id));
    EXPECT_TRUE(log.Contains(std::string("DirectTorrent error: ") + c.error));
    EXPECT_FALSE(log.Contains("recognized incoming DirectTorrent connection"));
    ++id;
  }
  // A socket the remote closes before its login leaves nothing behind.
  ASSERT_TRUE(Open(id, static_cast<uint8_t>(TunnelCommand::kDirectTorrent)));
  Send(id, IncomingBytes("\x13Varo"));
  wire_->wire->Feed(BuildTunnelPacket<IncomingTraits>(TunnelPacketHeader::kClose, id));
  network_.Settle();
  EXPECT_FALSE(log.Contains("recognized incoming DirectTorrent connection"));
}

class BaseTransferOldPeerIncomingTest : public BaseTransferIncomingTest {
 protected:
  BaseTransferOldPeerIncomingTest() : BaseTransferIncomingTest(0x02FFFFFF) {}
};

// A named login length above the bound closes the socket before anything
// of that size is allocated.
TEST_F(BaseTransferOldPeerIncomingTest, AnOversizedLoginLengthClosesTheSocket) {
  struct Case {
    uint32_t length;
    bool refused;
  };
  const Case cases[] = {{0xFFFFFFFFu, true}, {64 * 1024 + 1, true}, {64 * 1024, false}};
  uint32_t id = 3;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    ASSERT_TRUE(Open(id, static_cast<uint8_t>(TunnelCommand::kUnstated)));
    std::vector<uint8_t> stream = IncomingBytes("\x13Varomilent proto v3");
    stream.insert(stream.end(), {static_cast<uint8_t>(c.length >> 24),
                                 static_cast<uint8_t>(c.length >> 16),
                                 static_cast<uint8_t>(c.length >> 8),
                                 static_cast<uint8_t>(c.length)});
    Send(id, stream);
    network_.Settle();
    EXPECT_EQ(ClosedToRemote(id), c.refused);
    EXPECT_EQ(transfer_->DetectorCount(), c.refused ? 0u : 1u);
    ++id;
  }
}

}  // namespace
