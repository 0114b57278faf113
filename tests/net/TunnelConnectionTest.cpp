/*
 * Drives a tunnel connection by hand over a fake wire: the tests feed it packet bytes, move its
 * clock, and compare what it writes and what its owner hears. The fixture holds a network, a
 * recording listener and a version 2 tunnel in link_, which must be set, usually by Start(),
 * before Tunnel(), Feed(), Sent() or Open() is used. Feed() and Open() settle the network before
 * they return, so replies can be read at once, and Sent() empties the wire, so a check sees only
 * what was written since the one before. The compression tests build their own networks and chains
 * instead.
 */
#include "net/TunnelConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/WorkerPool.h"
#include "logging/LogCategory.h"
#include "net/TunnelCompressor.h"
#include "net/TunnelConnectionImpl.h"

namespace {

using V1 = TunnelConnectionVersion1Traits;
using V2 = TunnelConnectionVersion2Traits;

// A version-2 tunnel (time-out given) whose owner records what it hears.
class TunnelConnectionTest : public ::testing::Test {
 protected:
  // Members are initialised in the order they are declared, so network_ has to stay above
  // listener_: its pool is asked for here.
  TunnelConnectionTest() : listener_(&network_.Pool(), &events_) {}
  // Lets go of the tunnel first, then of the readers on both sides, and settles last so that
  // releases which are only posted still run while the network exists. link_ is null here when a
  // test has reset it.
  ~TunnelConnectionTest() override {
    if (link_ != nullptr) link_->Release();
    for (SocketReader* reader : listener_.readers) reader->DeletePipePtr();
    for (SocketReader* reader : ours_) reader->DeletePipePtr();
    network_.Settle();
  }

  // The clock stands at second 1000 when a test begins, so the default timeout of 30 runs out
  // around second 1030 unless something is fed to the tunnel before.
  void Start(int64_t timeout = 30) {
    link_ = std::make_unique<TunnelOnWire<V2>>(network_, &listener_,
                                               TunnelWireOptions{.timeout = timeout});
  }
  TunnelConnectionImpl<V2>* Tunnel() { return link_->tunnel; }
  void Feed(const std::vector<uint8_t>& bytes) {
    link_->wire->Feed(bytes);
    network_.Settle();
  }
  void FeedPacket(uint8_t type, uint32_t id, const std::vector<uint8_t>& payload = {}) {
    Feed(BuildTunnelPacket<V2>(type, id, payload));
  }
  // Taking the bytes removes them from the wire, so a packet is reported once. Tests also call
  // this with the result unused, to drop packets they do not want in the next comparison.
  std::vector<TunnelTestPacket> Sent() { return ParseTunnelPackets<V2>(link_->wire->TakeSent()); }
  // The reader goes into ours_ so that the destructor lets go of it. The socket comes back before
  // the remote has answered: it stays in kInitial until the test feeds an accept for its id.
  TunnelledSocket* Open(TunnelledSocket::Timeout timeout) {
    ours_.push_back(
        new SocketReader(&network_.Pool(), "ours" + std::to_string(ours_.size()), &events_));
    TunnelledSocket* socket = Tunnel()->ConnectVirtualSocket(
        ours_.back(), TunnelCommand::kPeerMessageConnection, ByteVector(), timeout);
    network_.Settle();
    return socket;
  }
  // Ticks the keep-alive once a second up to second; the pings written meanwhile.
  int PingsUpTo(int64_t second) {
    int pings = 0;
    // The clock moves one second at a time so that the tick runs in every second and a ping shows
    // up in the second it is due. Packets that are not pings are thrown away, and a second already
    // reached gives 0 without a tick.
    while (network_.Second() < second) {
      network_.SetSecond(network_.Second() + 1);
      Tunnel()->ActiveTunnelKeepAliveTimerTick();
      network_.Settle();
      for (const TunnelTestPacket& packet : Sent())
        pings += packet.type == TunnelPacketHeader::kPing;
    }
    return pings;
  }

  HandDrivenNetwork network_;
  std::vector<std::string> events_;
  RecordingTunnelListener listener_;
  std::unique_ptr<TunnelOnWire<V2>> link_;
  std::vector<SocketReader*> ours_;
};

TEST_F(TunnelConnectionTest, NoPingWhileTheRemoteIsSilentThenOnePerTwentyIdleSeconds) {
  // The long timeout keeps the tunnel alive through the 100 silent seconds that follow; with the
  // fixture's default of 30 it would fail before second 1100.
  Start(300);
  EXPECT_TRUE(link_->done);
  EXPECT_EQ(Tunnel()->GetKeepAliveInterval(), 20);
  EXPECT_EQ(PingsUpTo(1100), 0);
  // Hearing anything from the remote is what allows pings. The clock is now at 1100, far more than
  // 20 seconds past the tunnel's last write, so the very next tick is due.
  FeedPacket(TunnelPacketHeader::kPing, 0);
  // Idle since its start: the first tick pings, then every 20 seconds.
  EXPECT_EQ(PingsUpTo(1101), 1);
  // After the ping at 1101 the next ones fall at 1121 and 1141; the one after would come at 1161,
  // just outside this range.
  EXPECT_EQ(PingsUpTo(1160), 2);
  // A write moves the clock: 10 seconds later the ping waits for 1190.
  TunnelledSocket* socket = Open(TunnelledSocket::Timeout::kNone);
  Sent();
  // The clock is at 1160 here. The write restarts the idle count, so the ping that was due at 1161
  // goes out at 1160 + 20 = 1180 instead.
  EXPECT_TRUE(socket->Write(std::span<const uint8_t>(TunnelTestBytes("x"))));
  EXPECT_EQ(PingsUpTo(1179), 0);
  EXPECT_EQ(PingsUpTo(1180), 1);
  EXPECT_EQ(Tunnel()->GetState(), DataPipe::kConnected);
}

TEST_F(TunnelConnectionTest, AReceivedPingIsLoggedAndAnsweredWithNothing) {
  LogCapture capture(kTunnelTestLogMask);
  Start();
  FeedPacket(TunnelPacketHeader::kPing, 0);
  EXPECT_TRUE(capture.Contains("TC[") && capture.Contains("]: received ping"));
  EXPECT_TRUE(Sent().empty());
  // The ping gets no reply, yet it counts as the remote having spoken, which is the condition for
  // this side's own pings.
  EXPECT_TRUE(Tunnel()->RemoteHasSpoken());
}

TEST_F(TunnelConnectionTest, ARefusedSocketShowsAnAcceptThenACloseForItsId) {
  Start();
  // Makes the owner turn down the socket it is offered.
  listener_.keep = false;
  // Counted before the open, so that the comparison below shows that nothing made for the refused
  // socket stays in the pool.
  const int64_t pipes = network_.Pool().PipeCount();
  FeedPacket(TunnelPacketHeader::kFirstCommand + 14, 31);
  // The accept (type 2) is on the wire before the refusal takes effect, so the remote sees its
  // socket open and then close (type 4), both with the id it chose.
  EXPECT_EQ(Sent(), (std::vector<TunnelTestPacket>{{2, 31, {}}, {4, 31, {}}}));
  EXPECT_EQ(listener_.commands, std::vector<TunnelCommand>{TunnelCommand::kClusterTransfer});
  EXPECT_EQ(network_.Pool().PipeCount(), pipes);
  EXPECT_FALSE(Tunnel()->IsIdInUse(31));
  EXPECT_EQ(Tunnel()->SocketCount(), 0u);
}

TEST_F(TunnelConnectionTest, AnOpenWithAnIdInUseIsIgnoredWithoutAReply) {
  LogCapture capture(kTunnelTestLogMask);
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7, TunnelTestBytes("share"));
  // Carries no share id, unlike the first open, so the checks below would show it if the second
  // packet replaced or altered the existing socket.
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  EXPECT_TRUE(capture.Contains("]: Ignored connect command with existing id=7"));
  // One accept for two opens: the repeated id gets neither a second accept nor a close, since a
  // close for id 7 would name the socket that is already running.
  EXPECT_EQ(Sent(), (std::vector<TunnelTestPacket>{{2, 7, {}}}));
  ASSERT_EQ(listener_.accepted.size(), 1u);
  EXPECT_EQ(listener_.accepted[0]->GetShareId(), ByteVector("share", 5));
  EXPECT_EQ(listener_.accepted[0]->GetPeerVersion(), 0x04000000u);
  EXPECT_EQ(listener_.accepted[0]->GetPeerId(), TunnelTestPeer(2));
  EXPECT_FALSE(listener_.accepted[0]->IsOutgoing());
  EXPECT_EQ(listener_.accepted[0]->GetTransport(), TRANSPORT::TCP);
}

// The remote's opens are capped per tunnel and per remote peer over all its
// tunnels: one past a cap gets a close and nothing is made for it; a socket
// that leaves frees its place; this side's own opens are not counted.
TEST_F(TunnelConnectionTest, RemoteOpensPastTheSocketCapsAreAnsweredWithAClose) {
  // Both tunnels get these settings and the same default remote peer, so the cap of 3 applies to
  // each tunnel and the cap of 5 to the two together.
  auto context = std::make_shared<RunContext>();
  context->settings->SetValueFromText(TransferSettings::kTunnelMaxSockets, "3");
  context->settings->SetValueFromText(TransferSettings::kTunnelMaxSocketsPerPeer, "5");
  link_ = std::make_unique<TunnelOnWire<V2>>(network_, &listener_,
                                             TunnelWireOptions{.context = context});
  TunnelOnWire<V2> second(network_, &listener_, TunnelWireOptions{.context = context});
  // Feeds one open and returns just the reply to it, as the wire is emptied on each call. Ids
  // belong to a tunnel, so id 1 on the second does not clash with id 1 on the first.
  const auto open = [this](TunnelOnWire<V2>& on, uint32_t id) {
    on.wire->Feed(BuildTunnelPacket<V2>(TunnelPacketHeader::kOpen, id, {}));
    network_.Settle();
    return ParseTunnelPackets<V2>(on.wire->TakeSent());
  };
  using Packets = std::vector<TunnelTestPacket>;
  for (uint32_t id = 1; id <= 3; ++id) EXPECT_EQ(open(*link_, id), (Packets{{2, id, {}}}));
  EXPECT_EQ(open(*link_, 4), (Packets{{4, 4, {}}})) << "the tunnel's cap";
  EXPECT_FALSE(Tunnel()->IsIdInUse(4));
  EXPECT_EQ(Tunnel()->SocketCount(), 3u);
  // The first tunnel holds 3 sockets, so the second can take 2 before the peer reaches 5. Its
  // third open is refused although that tunnel is below its own cap of 3.
  EXPECT_EQ(open(second, 1), (Packets{{2, 1, {}}}));
  EXPECT_EQ(open(second, 2), (Packets{{2, 2, {}}}));
  EXPECT_EQ(open(second, 3), (Packets{{4, 3, {}}})) << "the peer's cap";
  EXPECT_EQ(listener_.accepted.size(), 5u);
  // Brings the peer from 5 sockets to 4, which lets the second tunnel's id 3 in and fills the
  // peer's cap again.
  FeedPacket(TunnelPacketHeader::kClose, 1);
  EXPECT_EQ(open(second, 3), (Packets{{2, 3, {}}})) << "a place freed on the other tunnel";
  Open(TunnelledSocket::Timeout::kNone);
  Sent();
  EXPECT_EQ(Tunnel()->SocketCount(), 3u) << "two of the remote's and one of ours";
  // The first tunnel has only 2 of the remote's sockets, below its cap of 3, but with the 3 on the
  // second tunnel the peer is at 5, so it is the peer's cap that refuses this one.
  EXPECT_EQ(open(*link_, 5), (Packets{{4, 5, {}}}));
  // This tunnel is local to the test, so the fixture's destructor does not let go of it.
  second.Release();
}

// The default caps: 1,024 sockets a tunnel; every further open of a flood
// costs one close packet and nothing kept.
TEST_F(TunnelConnectionTest, AFloodOfOpensKeepsTheDefaultCapOfSockets) {
  Start();
  // All opens arrive in one block of bytes, so the tunnel also has to split 1500 packets out of a
  // single read. The ids differ, so none is ignored as already in use.
  std::vector<uint8_t> flood;
  for (uint32_t id = 1; id <= 1500; ++id) {
    const std::vector<uint8_t> packet = BuildTunnelPacket<V2>(TunnelPacketHeader::kOpen, id, {});
    flood.insert(flood.end(), packet.begin(), packet.end());
  }
  Feed(flood);
  size_t accepts = 0;
  size_t closes = 0;
  for (const TunnelTestPacket& packet : Sent()) {
    accepts += packet.type == TunnelPacketHeader::kAccept;
    closes += packet.type == TunnelPacketHeader::kClose;
  }
  EXPECT_EQ(accepts, 1024u);
  // Each open gets exactly one answer: 1024 accepts and 476 closes make up the 1500.
  EXPECT_EQ(closes, 1500u - 1024u);
  EXPECT_EQ(Tunnel()->SocketCount(), 1024u);
  EXPECT_EQ(listener_.accepted.size(), 1024u);
}

TEST_F(TunnelConnectionTest, AShareIdOf64BytesOpensAndOf65FailsTheTunnel) {
  LogCapture capture(kTunnelTestLogMask);
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7, std::vector<uint8_t>(64, 's'));
  ASSERT_EQ(listener_.accepted.size(), 1u);
  EXPECT_EQ(listener_.accepted[0]->GetShareId().size(), 64u);
  // One byte past the limit is treated as a broken stream: the whole tunnel fails, not just this
  // open, and the owner is told of one error while the socket accepted before remains the only
  // one.
  FeedPacket(TunnelPacketHeader::kOpen, 8, std::vector<uint8_t>(65, 's'));
  EXPECT_TRUE(capture.Contains(
      "raised error SE_NET_STREAM_ERROR TunnelConnection error: share id too big"));
  EXPECT_EQ(listener_.accepted.size(), 1u);
  EXPECT_EQ(listener_.errors, 1);
}

// Every header a peer can send that breaks the stream: the tunnel fails with
// its error, the owner hears once, and nothing that follows is read.
TEST_F(TunnelConnectionTest, BrokenHeadersFailTheTunnelAndNothingAfterIsRead) {
  struct Case {
    std::vector<uint8_t> bytes;
    const char* raised;
  };
  // Builds a bare 10 byte header with id 3. The version is patched in afterwards because Write()
  // puts its own there. Byte 0 is the version, bytes 1 to 4 the length, byte 5 the type and bytes
  // 6 to 9 the id; the length counts the header, so 10 means no payload and 9 cannot be valid.
  auto header = [](uint8_t version, uint32_t length, uint8_t type) {
    std::vector<uint8_t> bytes(10);
    V2::Write(bytes.data(), length, type, 3);
    bytes[0] = version;
    return bytes;
  };
  const std::vector<Case> cases = {
      {header(1, 10, 3), "SE_NET_STREAM_ERROR TunnelConnection error: Unsupported packet version"},
      {header(2, 0, 3), "SE_NET_STREAM_ERROR TunnelConnection error: Packet size is zero"},
      {header(2, 9, 3),
       "SE_NET_STREAM_ERROR TunnelConnection error: Packet size is smaller than its header"},
      {header(2, 10, 0),
       "SE_NET_STREAM_ERROR TunnelConnection error: recieved packet for unknown tunnel"},
      {header(2, 10, 31),
       "SE_NET_STREAM_ERROR TunnelConnection error: recieved packet for unknown tunnel"},
      {header(2, 10, 6),
       "SE_NET_TUNNEL_COMPRESSION_MISCONFIG TunnelConnection error: received compressed packet "
       "while compression is disabled "},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.raised);
    LogCapture capture(kTunnelTestLogMask);
    Start();
    // The listener is shared by all cases while the tunnel is new for each, so the count starts
    // over here.
    listener_.errors = 0;
    std::vector<uint8_t> bytes = test.bytes;
    // A well-formed open follows the broken header in the same read. Had the tunnel gone on
    // reading, the listener would have an accepted socket.
    const std::vector<uint8_t> open = BuildTunnelPacket<V2>(TunnelPacketHeader::kOpen, 40);
    bytes.insert(bytes.end(), open.begin(), open.end());
    Feed(bytes);
    EXPECT_TRUE(capture.Contains(std::string("raised error ") + test.raised));
    EXPECT_EQ(Tunnel()->GetState(), DataPipe::kError);
    EXPECT_EQ(listener_.errors, 1);
    EXPECT_TRUE(listener_.accepted.empty());
    // Byte 5 is the packet type. For a compressed packet the error kept by the tunnel is checked
    // as well as the logged one, because its code differs from the plain stream error's.
    if (test.bytes[5] == 6) {
      EXPECT_EQ(Tunnel()->GetError().code, 1000000036866u);
      EXPECT_EQ(Tunnel()->GetError().message,
                "received compressed packet while compression is disabled ");
      EXPECT_TRUE(
          capture.Contains("]: got compressed packet while compression is off for this tunnel"));
    }
    if (test.bytes[5] == 31) {
      EXPECT_TRUE(capture.Contains("]: got unexpected packet 31 for unknown connection id=3"));
    }
    // The tunnel has to be let go before the next Start() replaces link_.
    link_->Release();
    link_.reset();
  }
}

TEST_F(TunnelConnectionTest, AfterCloseMTTheOwnerHearsNoError) {
  Start();
  // Not settled here on purpose: the release is still waiting when the error is raised below,
  // which is the moment being tested.
  Tunnel()->DeletePipePtr();
  // The chain fails on the network thread before the release runs there.
  link_->wire->DataPipeRaiseError(DataPipeError(SE_NET_TIMEOUT));
  // The test has already let go of the tunnel, so the pointer is cleared to keep the destructor
  // from reaching it again.
  link_->tunnel = nullptr;
  network_.Settle();
  EXPECT_EQ(listener_.errors, 0);
}

TEST_F(TunnelConnectionTest, AWriteAfterTheTunnelDetachedTheSocketFailsAndSendsNothing) {
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  Sent();
  TunnelledSocket* socket = listener_.accepted[0];
  EXPECT_TRUE(socket->Write(std::span<const uint8_t>(TunnelTestBytes("before"))));
  // Type 3 is data. The packet is compared in full, so the payload is known to go out unchanged
  // under the socket's id.
  EXPECT_EQ(Sent(), (std::vector<TunnelTestPacket>{{3, 7, TunnelTestBytes("before")}}));
  // The remote's close detaches the socket from the tunnel. The socket object can still be called,
  // and it reports the end of the connection as its error.
  FeedPacket(TunnelPacketHeader::kClose, 7);
  EXPECT_FALSE(socket->Write(std::span<const uint8_t>(TunnelTestBytes("after"))));
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(socket->GetError().code, SE_CONNECTION_EOF);
}

// The sockets share the tunnel's stream: it is read while none of them
// holds it, a hold taken twice is let go once, and a socket that leaves the
// tunnel lets go.
TEST_F(TunnelConnectionTest, TheStreamIsReadNoFurtherWhileAnySocketHoldsIt) {
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  FeedPacket(TunnelPacketHeader::kOpen, 8);
  ASSERT_EQ(listener_.accepted.size(), 2u);
  TunnelledSocket* first = listener_.accepted[0];
  TunnelledSocket* second = listener_.accepted[1];
  EXPECT_FALSE(Tunnel()->IsReadingHeld());
  first->HoldReading(true);
  // A repeated hold by the same socket does not add up: the single release further down is enough
  // to undo both.
  first->HoldReading(true);
  second->HoldReading(true);
  EXPECT_TRUE(Tunnel()->IsReadingHeld());
  first->HoldReading(false);
  EXPECT_TRUE(Tunnel()->IsReadingHeld()) << "the second still holds it";
  // The wire hands over these bytes although reading is held, and the tunnel still handles them.
  // The close removes the last hold, as the first socket has let go already.
  FeedPacket(TunnelPacketHeader::kClose, 8);
  EXPECT_FALSE(Tunnel()->IsReadingHeld()) << "a socket that left holds nothing";
  // This hold is never released by the socket itself. If leaving did not drop it, the tunnel would
  // stay held with no one left to let go.
  first->HoldReading(true);
  FeedPacket(TunnelPacketHeader::kClose, 7);
  EXPECT_FALSE(Tunnel()->IsReadingHeld());
}

TEST_F(TunnelConnectionTest, ASocketOpenedWithoutTimeoutWaitsForItsAcceptForever) {
  Start(30);
  // The remote's pings keep the tunnel itself alive.
  auto keepAliveUntil = [this](int64_t last) {
    while (network_.Second() < last) {
      network_.SetSecond(network_.Second() + 1);
      if (network_.Second() % 10 == 0) FeedPacket(TunnelPacketHeader::kPing, 0);
    }
  };
  TunnelledSocket* patient = Open(TunnelledSocket::Timeout::kNone);
  TunnelledSocket* impatient = Open(TunnelledSocket::Timeout::kDefault);
  EXPECT_FALSE(patient->HasTimeout());
  keepAliveUntil(1200);
  EXPECT_EQ(Tunnel()->GetState(), DataPipe::kConnected);
  // After 200 seconds without an accept the patient socket is still waiting, while the one with
  // the default timeout has failed by itself. The tunnel's state shows that a socket's timeout
  // does not touch the tunnel.
  EXPECT_EQ(patient->GetState(), DataPipe::kInitial);
  EXPECT_EQ(impatient->GetState(), DataPipe::kError);
  EXPECT_EQ(impatient->GetError().code, SE_NET_TIMEOUT);
  // The accept still reaches the patient one.
  FeedPacket(TunnelPacketHeader::kAccept, patient->GetId());
  EXPECT_EQ(patient->GetState(), DataPipe::kConnected);
  // Turned on again it fails after net_default_timeout of silence.
  patient->SetNoTimeout(false);
  // The timeout is turned on at second 1200, so the socket is still up at 1229 and gone by 1231.
  // The pings fed meanwhile keep the tunnel alive but do not count as traffic of the socket.
  keepAliveUntil(1229);
  EXPECT_EQ(patient->GetState(), DataPipe::kConnected);
  keepAliveUntil(1231);
  EXPECT_EQ(patient->GetState(), DataPipe::kError);
}

TEST_F(TunnelConnectionTest, TheInactivityTimeoutFailsASilentTunnel) {
  Start(30);
  // Seconds 1029 and 1031 lie on either side of 1000 + 30. Moving the clock is enough to run the
  // timeout; no settling is needed.
  network_.SetSecond(1029);
  EXPECT_EQ(Tunnel()->GetState(), DataPipe::kConnected);
  network_.SetSecond(1031);
  EXPECT_EQ(Tunnel()->GetState(), DataPipe::kError);
  EXPECT_EQ(Tunnel()->GetError().code, SE_NET_TIMEOUT);
  EXPECT_EQ(listener_.errors, 1);
}

TEST_F(TunnelConnectionTest, AnUnencryptedTunnelPingsAtStartOnlyWhenTheRemoteHasSpoken) {
  // Its remote has not spoken yet when it starts: nothing goes out.
  HandDrivenNetwork network;
  // A version 1 tunnel with no owner. Nothing is fed to it, so the remote has not spoken when the
  // wire is read.
  TunnelOnWire<V1> link(network, nullptr,
                        TunnelWireOptions{.remoteVersion = 0x02000000, .unencrypted = true});
  EXPECT_TRUE(link.wire->TakeSent().empty());
  EXPECT_TRUE(link.tunnel->IsUnencrypted());
  link.Release();
}

}  // namespace

namespace {

// The compressor's place: between the chain and the tunnel, only when the
// run's features allow compression and tunnel_compress_stream is on.
TEST(TunnelCompressionTest, TheTunnelTakesTheChainWithTheCompressorBelowItOnlyWhenWanted) {
  // Goes through all four combinations; only with both the feature and the setting on may a
  // compressor appear.
  for (bool feature : {false, true}) {
    for (bool setting : {false, true}) {
      SCOPED_TRACE(std::string(feature ? "feature" : "no feature") + ", " +
                   (setting ? "setting on" : "setting off"));
      HandDrivenNetwork network;
      ConnectionPool* pool = &network.Pool();
      auto context = std::make_shared<RunContext>();
      context->features->enabled[SyncFeatures::kTunnelCompression] = feature;
      context->settings->SetValueFromText(TransferSettings::kTunnelCompressStream,
                                          setting ? "true" : "false");
      EXPECT_EQ(TunnelConnection::CompressionWanted(*context), feature && setting);
      // The chain as it exists before the tunnel: a pipe on top of the socket end, connected. The
      // tunnel is then given the upper pipe and has to take over what lies below it.
      auto* check = new DataPipe(pool);
      auto* wire = new WireEnd(pool, false);
      check->BindWithNext(wire);
      check->StackInitialized();
      network.Settle();
      wire->Connect();
      TunnelConnection::Peers peers{TunnelTestPeer(2), TunnelTestPeer(1), 0x04000000};
      auto* tunnel = new TunnelConnectionImpl<V2>(pool, network.Config(), context, peers, nullptr,
                                                  30, 100, SockAddr(), false);
      DataPipe* compressor = nullptr;
      // The last argument makes the compressor on demand. Recording the pipe it returns shows both
      // whether it was called and where the pipe ended up in the chain.
      tunnel->StackInitialized(
          check, [] {},
          [&compressor](ConnectionPool* on) {
            compressor = new DataPipe(on);
            return compressor;
          });
      network.Settle();
      // The upper pipe is no longer part of the chain once the tunnel has taken over, so letting
      // go of it must leave the tunnel connected to the wire.
      check->DeletePipePtr();
      network.Settle();
      // Taken over: the socket end below no longer waits for an owner.
      EXPECT_TRUE(wire->taken);
      EXPECT_EQ(compressor != nullptr, feature && setting);
      // Without a compressor the tunnel sits directly on the wire; with one the order from the top
      // is tunnel, compressor, wire.
      EXPECT_EQ(tunnel->GetLower(), compressor != nullptr ? compressor : wire);
      if (compressor != nullptr) {
        EXPECT_EQ(compressor->GetLower(), wire);
      }
      EXPECT_EQ(tunnel->GetState(), DataPipe::kConnected);
      // What the remote sends passes the compressor's place up to the tunnel.
      wire->Feed(BuildTunnelPacket<V2>(TunnelPacketHeader::kPing, 0));
      EXPECT_TRUE(tunnel->RemoteHasSpoken());
      tunnel->DeletePipePtr();
      // Runs the posted release before the network of this round is destroyed.
      network.Settle();
    }
  }
}

}  // namespace

namespace {

// Two agents' tunnels, each over the compressor it makes itself, their wires
// joined by the test: a virtual socket's bytes cross as compressed frames.
TEST(TunnelCompressionTest, TwoCompressedTunnelsCarryASocketsBytesInFrames) {
  auto workers = std::make_shared<WorkerPool>("workers", 2);
  workers->SetDefaultCompletionQueue(static_cast<int32_t>(workers->RegisterQueue([] {})));
  auto context = std::make_shared<RunContext>();
  context->workers = workers;
  context->settings->SetValueFromText(TransferSettings::kTunnelCompressStream, "true");
  {
    // The inner scope ends the network and both tunnels before the worker pool is stopped, so
    // nothing can hand work to a stopped pool.
    HandDrivenNetwork network;
    std::vector<std::string> events;
    RecordingTunnelListener listener(&network.Pool(), &events);
    TunnelOnWire<V2> a(
        network, nullptr,
        {.local = TunnelTestPeer(1), .remote = TunnelTestPeer(2), .context = context});
    TunnelOnWire<V2> b(network, &listener,
                       {.local = TunnelTestPeer(2),
                        .remote = TunnelTestPeer(1),
                        .incoming = true,
                        .context = context});
    // The test makes no compressor, so finding one below the tunnel proves that the tunnel set it
    // up from the context's settings.
    ASSERT_NE(dynamic_cast<TunnelCompressor*>(a.tunnel->GetLower()), nullptr);
    std::vector<uint8_t> fromA;
    // Carries bytes both ways between the two wires until the condition holds. Worker threads
    // finish at times the test cannot set, so one pass is not enough and WaitFor repeats it.
    // Everything from a to b is also kept in fromA for the checks on the frames.
    auto pumpUntil = [&](const std::function<bool()>& condition) {
      return WaitFor([&] {
        network.Settle();
        std::vector<uint8_t> ab = a.wire->TakeSent();
        fromA.insert(fromA.end(), ab.begin(), ab.end());
        if (!ab.empty()) b.wire->Feed(ab);
        const std::vector<uint8_t> ba = b.wire->TakeSent();
        if (!ba.empty()) a.wire->Feed(ba);
        network.Settle();
        return condition();
      });
    };
    auto* reader = new SocketReader(&network.Pool(), "ours", &events);
    TunnelledSocket* socket =
        a.tunnel->ConnectVirtualSocket(reader, TunnelCommand::kPeerMessageConnection,
                                       ByteVector("share", 5), TunnelledSocket::Timeout::kNone);
    ASSERT_TRUE(pumpUntil([&] { return socket->GetState() == DataPipe::kConnected; }));
    ASSERT_EQ(listener.accepted.size(), 1u);
    EXPECT_EQ(listener.accepted[0]->GetShareId(), ByteVector("share", 5));
    std::string text;
    // The text repeats every 7 characters, so it has to shrink a great deal if it is compressed at
    // all.
    for (int i = 0; i < 100000; ++i) text += static_cast<char>('a' + i % 7);
    EXPECT_TRUE(socket->Write(std::span<const uint8_t>(TunnelTestBytes(text))));
    ASSERT_TRUE(pumpUntil([&] { return listener.readers[0]->Received().size() == text.size(); }));
    EXPECT_EQ(
        std::string(listener.readers[0]->Received().begin(), listener.readers[0]->Received().end()),
        text);
    // On the wire: compressed frames only, far smaller than the text.
    ASSERT_GE(fromA.size(), 10u);
    // The first frame on the wire starts with version 2, and its byte 5 is the compressed type, so
    // even the packet that opens the socket travels inside a frame. The size limit below is 10,000
    // bytes for a text of 100,000.
    EXPECT_EQ(fromA[0], 2);
    EXPECT_EQ(fromA[5], TunnelPacketHeader::kCompressed);
    EXPECT_LT(fromA.size(), text.size() / 10);
    reader->DeletePipePtr();
    listener.readers[0]->DeletePipePtr();
    a.tunnel->DeletePipePtr();
    b.tunnel->DeletePipePtr();
    // Both tunnels were let go by hand just above, so the helpers must not hold on to them.
    a.tunnel = b.tunnel = nullptr;
    // The wires go with their chains: nothing is pumped any more.
    EXPECT_TRUE(WaitFor([&] {
      network.Settle();
      return network.Pool().PipeCount() == 0;
    }));
  }
  workers->Stop();
}

}  // namespace
