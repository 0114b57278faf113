#include "torrent/PeerConnectionSocket.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../support/HexBytes.h"
#include "../support/LogCapture.h"
#include "../support/ResidentMemory.h"
#include "../support/TcpTestChain.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "PeerConnectionWire.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/TcpSocketPipe.h"
#include "util/BigEndian.h"
#include "util/string/HexText.h"

namespace {

using Socket = PeerConnection::Socket;

std::vector<uint8_t> SocketTestBytes(const std::string& hex) {
  const ByteVector bytes = HexBytes(hex);
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<uint8_t> SocketTestText(const std::string& text) {
  return std::vector<uint8_t>(text.begin(), text.end());
}

// The listener of a socket: one line per state change and message.
class SocketRecorder final : public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>*, DataPipe::State state,
                             const DataPipeError& error) override {
    std::string line = "state " + std::to_string(state);
    if (error.code != SE_NO_ERROR) {
      line += " " + std::to_string(error.code) + " " + error.component + " " + error.message;
    }
    events.push_back(line);
    if (onState) onState(state);
  }
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>*,
                              PeerConnData::IncomingPkt&& packet) override {
    std::string line = "id " + std::to_string(packet.id) + " " + std::to_string(packet.index) +
                       " " + std::to_string(packet.begin) + " " + std::to_string(packet.length);
    if (packet.payloadLength != 0 && packet.payloadLength <= 16) {
      line += " " + UpperHex(packet.payload, packet.payloadLength);
    }
    events.push_back(line);
    packets.push_back(std::move(packet));
  }

  std::vector<std::string> events;
  std::vector<PeerConnData::IncomingPkt> packets;
  std::function<void(DataPipe::State)> onState;
};

// A socket over a connected WireEnd, its listener set.
class PeerConnectionSocketTest : public ::testing::Test {
 protected:
  PeerConnectionSocketTest() { Open(); }
  ~PeerConnectionSocketTest() override { Close(); }

  void Open() {
    recorder_ = std::make_unique<SocketRecorder>();
    socket_ = new Socket(&network_.Pool(), false, network_.Config());
    socket_->SetListener(recorder_.get());
    wire_ = new WireEnd(&network_.Pool(), false);
    socket_->BindWithNext(wire_);
    socket_->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
  }
  void Close() {
    if (socket_ != nullptr) socket_->DeletePipePtr();
    socket_ = nullptr;
    network_.Settle();
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    wire_->Feed(bytes);
    network_.Settle();
  }
  void LogIn() { Feed(ConnectionTestV2("d1:f1:xe")); }
  std::vector<std::string> Events() const { return recorder_->events; }
  // A frame to send: N, id, payload.
  PacketSpan Frame(uint8_t id, const std::string& payload) {
    PacketSpan span = socket_->AllocSendSpan(5 + payload.size(), 0);
    PeerWire::WriteFrameHeader(span.data, id, static_cast<uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), span.data + 5);
    return span;
  }

  HandDrivenNetwork network_;
  std::unique_ptr<SocketRecorder> recorder_;
  Socket* socket_ = nullptr;
  WireEnd* wire_ = nullptr;
};

const std::string kStreamError = "state 3 1000000036872 PeerConnection::Socket::Disconnect ";

TEST_F(PeerConnectionSocketTest, FramesAreCheckedByIdThenLength) {
  struct Case {
    const char* name;
    std::string hex;
    std::vector<std::string> events;  // after states 1 and 2
  };
  const Case cases[] = {
      {"choke passes, the next frame is read",
       "0000000100"
       "000000050400000007",
       {"id 0 0 0 0", "id 4 7 0 0"}},
      {"N 0 before a defined id", "0000000004", {kStreamError + "Bad packet"}},
      {"N 0 before id 9", "0000000009", {kStreamError + "Unknown packet"}},
      {"request of N 5",
       "0000000506"
       "00000001",
       {kStreamError + "Bad packet"}},
      {"id 9 of a request's length", "0000000D09", {kStreamError + "Unknown packet"}},
      {"piece without data is swallowed",
       "0000000907"
       "0000000100000002"
       "000000010E",
       {"id 14 0 0 0"}},
      {"fixed words in host order",
       "0000000D06"
       "00000001"
       "00004000"
       "00008000"
       "0000000D10"
       "FFFFFFFF"
       "00000000"
       "00000001"
       "0000000515"
       "00000102",
       {"id 6 1 16384 32768", "id 16 4294967295 0 1", "id 21 258 0 0"}},
      {"payloads whole, an empty one too",
       "0000000305C040"
       "0000000114"
       "0000000418616263",
       {"id 5 0 0 0 C040", "id 20 0 0 0", "id 24 0 0 0 616263"}},
      {"nothing after a violation",
       "0000000203FF"
       "0000000100"
       "000000050400000007",
       {kStreamError + "Bad packet"}},
      {"piece of 0xFFFFFFFF", "FFFFFFFF07", {kStreamError + "Bad packet"}},
      {"bitfield of 0x80000000", "8000000005", {kStreamError + "Bad packet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    Open();
    LogIn();
    Feed(SocketTestBytes(c.hex));
    std::vector<std::string> expected = {"state 1", "state 2"};
    expected.insert(expected.end(), c.events.begin(), c.events.end());
    EXPECT_EQ(Events(), expected);
  }
}

TEST_F(PeerConnectionSocketTest, HandshakesEndInStateTwoOrTheirReason) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string last;
  };
  std::vector<uint8_t> v1 = SocketTestText(PeerWire::kIdentV1);
  v1.resize(PeerWire::kV1HandshakeSize, 0x55);
  std::vector<uint8_t> longLogin = SocketTestBytes(
      "13566172"
      "6F6D696C"
      "656E7420"
      "70726F74"
      "6F207632"
      "FFFFFFFF");
  const Case cases[] = {
      {"version 1", v1, "state 2"},
      {"version 2, stray bytes after the dictionary", ConnectionTestV2("d1:f3:a/be  "), "state 2"},
      {"error login", ConnectionTestV2("d5:error21:SE_TORRENT_INIT_ERRORe"), "state 2"},
      {"v3 ident", SocketTestText("\x13Varomilent proto v3"),
       kStreamError + "Wrong ident 135661726F6D696C656E742070726F746F207633"},
      {"neither f nor error", ConnectionTestV2("d1:g1:xe"),
       kStreamError + "Invalid header v2 (incoming)"},
      {"not a dictionary", ConnectionTestV2("li1ee"),
       kStreamError + "Invalid header v2 (incoming)"},
      {"empty login", ConnectionTestV2(""), kStreamError + "Invalid header v2 (incoming)"},
      {"login above 64 KiB", longLogin, kStreamError + "Invalid header v2 (incoming)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Close();
    Open();
    LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
    // One byte at a time: every step reads across network reads.
    for (uint8_t byte : c.bytes) wire_->Feed(std::span<const uint8_t>(&byte, 1));
    network_.Settle();
    EXPECT_EQ(Events(), (std::vector<std::string>{"state 1", c.last}));
    EXPECT_EQ(capture.Contains("*********** OnLoginV1Complete"), &c == &cases[0]);
  }
  // The last good case's login, read on the core thread.
  Close();
  Open();
  Feed(
      ConnectionTestV2("d1:f3:a/b1:i2:\x01\x02"
                       "e"));
  EXPECT_FALSE(socket_->IsVersion1());
  EXPECT_TRUE(socket_->Login().parsed);
  EXPECT_EQ(socket_->Login().path, "a/b");
  EXPECT_EQ(socket_->Login().requisites.ToString(), "0102");
}

TEST_F(PeerConnectionSocketTest, PieceDataLandsInAPageRoundedSharedBuffer) {
  LogIn();
  std::vector<uint8_t> frame = SocketTestBytes(
      "0000400907"
      "00000003"
      "00004000");
  for (int i = 0; i < 16384; ++i) frame.push_back(static_cast<uint8_t>(i * 7));
  Feed(frame);
  ASSERT_EQ(recorder_->packets.size(), 1u);
  const PeerConnData::IncomingPkt& piece = recorder_->packets[0];
  EXPECT_EQ(piece.id, PeerWire::VR_PIECE);
  EXPECT_EQ(piece.index, 3u);
  EXPECT_EQ(piece.begin, 16384u);
  ASSERT_NE(piece.pieceBuffer, nullptr);
  EXPECT_EQ(piece.payload, piece.pieceBuffer->Data());
  EXPECT_EQ(piece.payloadLength, 16384u);
  EXPECT_TRUE(piece.payloadOwner.empty());
  EXPECT_TRUE(std::equal(frame.begin() + 13, frame.end(), piece.payload));
}

TEST_F(PeerConnectionSocketTest, ATruncatedPieceDeliversNothing) {
  LogIn();
  std::vector<uint8_t> frame = SocketTestBytes(
      "0000400907"
      "00000000"
      "00000000");
  frame.resize(13 + 100, 0xEE);
  Feed(frame);
  // The peer's end of the stream, as a socket end reports it.
  wire_->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  network_.Settle();
  EXPECT_EQ(Events(),
            (std::vector<std::string>{"state 1", "state 2",
                                      "state 3 " + std::to_string(SE_CONNECTION_EOF) + "  "}));
  EXPECT_TRUE(recorder_->packets.empty());
}

TEST_F(PeerConnectionSocketTest, SizesAPeerChoosesEndTheStreamBeforeAnythingIsAllocated) {
  struct Case {
    std::string hex;
    std::string reason;
  };
  const Case cases[] = {
      {"FFFFFFFF07", "Bad packet"},
      {"8000000005", "Bad packet"},
      {"FFFFFFFF14", "Bad packet"},
      {"", "Invalid header v2 (incoming)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason + " " + c.hex);
    Close();
    Open();
    const int64_t before = ResidentMemoryKiB();
    if (c.hex.empty()) {
      Feed(
          SocketTestBytes("13566172"
                          "6F6D696C"
                          "656E7420"
                          "70726F74"
                          "6F207632"
                          "FFFFFFFF"));
    } else {
      LogIn();
      // The header alone: a reader that waited for the payload would say nothing.
      Feed(SocketTestBytes(c.hex));
    }
    EXPECT_EQ(Events().back(), kStreamError + c.reason);
    EXPECT_LT(ResidentMemoryKiB() - before, 8 * 1024);
  }
}

TEST_F(PeerConnectionSocketTest, AThousandHeldFramesArriveInOrderAndTheCloseCountsTheOverflow) {
  LogIn();
  std::vector<uint8_t> frames;
  for (uint32_t i = 0; i < 1000; ++i) {
    uint8_t have[9] = {0, 0, 0, 5, PeerWire::VR_HAVE};
    StoreBigEndian32(have + 5, i);
    frames.insert(frames.end(), have, have + sizeof(have));
  }
  // Fed in small reads and committed without delivering: the core thread
  // takes nothing until the end.
  for (size_t at = 0; at < frames.size(); at += 90) {
    wire_->Feed(
        std::span<const uint8_t>(frames.data() + at, std::min<size_t>(90, frames.size() - at)));
    network_.Pool().CommitPendingChange();
  }
  EXPECT_EQ(socket_->RingHits(), 744u);
  network_.Settle();
  ASSERT_EQ(recorder_->packets.size(), 1000u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(recorder_->packets[i].index, i);
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  Close();
  EXPECT_TRUE(capture.Contains("SLOW, ring hit count=744"));
}

TEST_F(PeerConnectionSocketTest, FramesSentBeforeTheHandshakeFollowWhatTheListenerWritesOnIt) {
  socket_->Send(Frame(PeerWire::VR_HAVE, std::string("\0\0\0\x07", 4)));
  EXPECT_EQ(socket_->QueuedBeforeLogin(), 1u);
  recorder_->onState = [this](DataPipe::State state) {
    if (state != DataPipe::kReady) return;
    socket_->Send(Frame(PeerWire::VR_EXTENSION, std::string("\0de", 3)));
    socket_->Send(Frame(PeerWire::VR_BITFIELD, "\xC0\x40"));
  };
  wire_->TakeSent();
  LogIn();
  EXPECT_EQ(socket_->QueuedBeforeLogin(), 0u);
  EXPECT_EQ(UpperHex(wire_->TakeSent().data(), 8 + 7 + 9),
            "000000041400"
            "6465"
            "0000000305C040"
            "000000050400000007");
}

TEST_F(PeerConnectionSocketTest, AfterCloseNothingQueuedIsSentOrDelivered) {
  socket_->Send(Frame(PeerWire::VR_HAVE_ALL, ""));
  wire_->TakeSent();
  LogIn();
  Feed(SocketTestBytes("000000010E"));
  wire_->Feed(SocketTestBytes("000000010F"));
  network_.Pool().CommitPendingChange();
  Close();
  EXPECT_EQ(Events(), (std::vector<std::string>{"state 1", "state 2", "id 14 0 0 0"}));
}

// A wire end that honours the read gate as a socket end does.
class GatedWireEnd : public WireEnd {
 public:
  using WireEnd::WireEnd;
  void SetReadGate(std::shared_ptr<const std::atomic<bool>> gate) override {
    gate_ = std::move(gate);
  }
  bool Held() const { return gate_ != nullptr && gate_->load(); }

 private:
  std::shared_ptr<const std::atomic<bool>> gate_;
};

TEST(PeerConnectionSocketBoundTest, PastSixtyFourMebibytesUndeliveredTheSocketEndReadsNoMore) {
  HandDrivenNetwork network;
  SocketRecorder recorder;
  auto* socket = new Socket(&network.Pool(), false, network.Config());
  socket->SetListener(&recorder);
  auto* wire = new GatedWireEnd(&network.Pool(), false);
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network.Settle();
  wire->Connect();
  std::vector<uint8_t> login(PeerWire::kV2PrefixSize);
  PeerWire::WriteV2Prefix(login.data(), 8);
  for (char c : std::string("d1:f1:xe")) login.push_back(static_cast<uint8_t>(c));
  wire->Feed(login);
  network.Settle();
  // 96 pieces of 1 MiB, fed while the gate is open; the core thread takes
  // nothing meanwhile (only the network side runs).
  constexpr uint32_t kData = 1u << 20;
  std::vector<uint8_t> frame(13 + kData, 0x33);
  uint32_t fed = 0;
  for (; fed < 96 && !wire->Held(); ++fed) {
    StoreBigEndian32(frame.data(), 9 + kData);
    frame[4] = PeerWire::VR_PIECE;
    StoreBigEndian32(frame.data() + 5, fed);
    StoreBigEndian32(frame.data() + 9, 0);
    wire->Feed(frame);
    network.Pool().CommitPendingChange();
  }
  EXPECT_EQ(fed, 65u);
  EXPECT_EQ(socket->UndeliveredBytes(), uint64_t{65} << 20);
  // Delivery takes them all and opens the gate; the rest follows in order.
  network.Settle();
  EXPECT_FALSE(wire->Held());
  EXPECT_EQ(socket->UndeliveredBytes(), 0u);
  for (; fed < 96; ++fed) {
    StoreBigEndian32(frame.data() + 5, fed);
    wire->Feed(frame);
    network.Settle();
  }
  ASSERT_EQ(recorder.packets.size(), 96u);
  for (uint32_t i = 0; i < 96; ++i) ASSERT_EQ(recorder.packets[i].index, i);
  recorder.packets.clear();
  socket->DeletePipePtr();
  network.Settle();
}

// A socket on a TCP pipe to a loopback port, on a pool's own network thread,
// its listener a recorder whose packets are dropped before the socket goes.
struct SocketOverTcp {
  explicit SocketOverTcp(uint16_t port) {
    pool.StartThreads();
    socket = new Socket(&pool, false, core);
    socket->SetListener(&recorder);
    socket->BindWithNext(
        new TcpSocketPipe(&pool, SockAddr(0x7F000001u, port), NetQuota::NoLinks(), false));
  }
  ~SocketOverTcp() {
    recorder.packets.clear();
    socket->DeletePipePtr();
    EXPECT_TRUE(WaitFor([&] {
      core.RunAll();
      return pool.PipeCount() == 0;
    }));
    pool.StopWhenEmpty();
  }

  TcpTestPool pool;
  QueuedThreadConfig core;
  SocketRecorder recorder;
  Socket* socket = nullptr;
};

// Over loopback TCP to a python3 peer, on a pool's own network thread: the
// peer answers a version 2 handshake, 1,000 VR_HAVE frames, a 100,000-byte
// piece and a frame of an undefined id, then prints what it read from us.
TEST(PeerConnectionSocketTcpTest, APythonPeersFramesArriveInOrderOverLoopback) {
  PythonTcpPeer peer(
      "login=b'd1:f3:a/be'\n"
      "out=b'\\x13Varomilent proto v2'+struct.pack('>I',len(login))+login\n"
      "out+=b''.join(struct.pack('>IBI',5,4,i) for i in range(1000))\n"
      "out+=struct.pack('>IBII',9+100000,7,3,0)+bytes(i%251 for i in range(100000))\n"
      "c.sendall(out)\n"
      "got=b''\n"
      "while len(got)<14: got+=c.recv(14-len(got))\n"
      "print(got.hex(),flush=True)\n"
      "c.sendall(struct.pack('>IB',1,9))\n"
      "time.sleep(60)\n");
  const uint16_t port = peer.WaitForPort();
  ASSERT_NE(port, 0);

  SocketOverTcp tcp(port);
  Socket* socket = tcp.socket;
  SocketRecorder& recorder = tcp.recorder;
  recorder.onState = [&](DataPipe::State state) {
    if (state != DataPipe::kReady) return;
    PacketSpan all = socket->AllocSendSpan(5, 40);
    PeerWire::WriteFrameHeader(all.data, PeerWire::VR_HAVE_ALL, 0);
    socket->Send(std::move(all));
  };
  socket->StackInitialized();
  // Queued until the peer's handshake has been delivered.
  PacketSpan have = socket->AllocSendSpan(9, 40);
  PeerWire::WriteFrameHeader(have.data, PeerWire::VR_HAVE, 4);
  StoreBigEndian32(have.data + 5, 7);
  socket->Send(std::move(have));
  ASSERT_TRUE(WaitFor([&] {
    tcp.core.RunAll();
    return !recorder.events.empty() && recorder.events.back().rfind("state 3", 0) == 0;
  })) << recorder.events.size()
      << " " << (recorder.events.empty() ? "" : recorder.events.back());
  ASSERT_EQ(recorder.packets.size(), 1001u);
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_EQ(recorder.packets[i].index, i);
  const PeerConnData::IncomingPkt& piece = recorder.packets[1000];
  ASSERT_EQ(piece.payloadLength, 100000u);
  for (uint32_t i = 0; i < 100000; ++i) ASSERT_EQ(piece.payload[i], i % 251) << i;
  EXPECT_EQ(recorder.events.back(), kStreamError + "Unknown packet");
  EXPECT_EQ(peer.OutputLine(0),
            "000000010e"
            "000000050400000007");
}

// The same bound over loopback TCP: the TCP socket end stops reading while
// 64 MiB wait for the core thread and reads on once they are taken.
TEST(PeerConnectionSocketTcpTest, AHeldTcpSocketEndReadsOnOnceTheCoreThreadTakesTheFrames) {
  PythonTcpPeer peer(
      "login=b'd1:f3:a/be'\n"
      "c.sendall(b'\\x13Varomilent proto v2'+struct.pack('>I',len(login))+login)\n"
      "data=bytes(1048576)\n"
      "for i in range(80): c.sendall(struct.pack('>IBII',9+len(data),7,i,0)+data)\n"
      "time.sleep(60)\n");
  const uint16_t port = peer.WaitForPort();
  ASSERT_NE(port, 0);
  SocketOverTcp tcp(port);
  Socket* socket = tcp.socket;
  socket->StackInitialized();
  ASSERT_TRUE(WaitFor([&] { return socket->IsReadingHeld(); }));
  // At most one read pass of the socket end lands after the gate closed.
  EXPECT_LE(socket->UndeliveredBytes(),
            Socket::kMaxUndeliveredBytes + (uint64_t{2} << 20) + TcpSocketPipe::kReadPerEvent);
  ASSERT_TRUE(WaitFor([&] {
    tcp.core.RunAll();
    return tcp.recorder.packets.size() == 80;
  }));
  for (uint32_t i = 0; i < 80; ++i) ASSERT_EQ(tcp.recorder.packets[i].index, i);
}

}  // namespace
