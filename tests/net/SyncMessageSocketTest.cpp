#include "net/SyncMessageSocket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "../support/HexBytes.h"
#include "../support/LogCapture.h"
#include "../support/RunTool.h"
#include "../support/RunningProgram.h"
#include "../support/TcpTestChain.h"
#include "../support/TempFolder.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "core/SettingsRecords.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/TcpSocketPipe.h"
#include "util/BigEndian.h"

namespace {

class MessageRecorder : public SyncMessageSocket::Listener {
 public:
  void OnSocketConnected(SyncMessageSocket*) override { events.push_back("connected"); }
  void OnSocketMessage(SyncMessageSocket*, ByteVectorArenaAdapter&& message) override {
    events.push_back(
        "message " + std::to_string(message.size()) + " " +
        std::string(message.begin(), message.begin() + std::min<size_t>(message.size(), 16)));
  }
  void OnSocketClosed(SyncMessageSocket*, const DataPipeError& error) override {
    events.push_back("closed " + error.ToString());
  }
  std::vector<std::string> events;
};

// The frames python3 writes for the given bodies.
std::vector<uint8_t> PythonFrames(const std::string& bodies) {
  const ToolResult python =
      RunTool({"python3", "-c",
               "import struct\nbodies = [" + bodies +
                   "]\nprint(b''.join(struct.pack('>I', len(b)) + b for b in bodies).hex())\n"});
  EXPECT_EQ(python.exitCode, 0);
  const ByteVector bytes = HexBytes(python.output.substr(0, python.output.size() - 1));
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

// A message socket of 30 seconds on a connected WireEnd.
class SyncMessageSocketTest : public ::testing::Test {
 protected:
  SyncMessageSocketTest() : savedLimit_(CoreSettings().max_packet_size.load()) {
    // The store's default; the variable is 0 until a store is loaded.
    CoreSettings().max_packet_size.store(32);
    socket_ = new SyncMessageSocket(&network_.Pool(), &listener_, 30, network_.Config());
    wire_ = new WireEnd(&network_.Pool(), false);
    socket_->BindWithNext(wire_);
    socket_->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
  }
  ~SyncMessageSocketTest() override {
    if (socket_ != nullptr) socket_->DeletePipePtr();
    network_.Settle();
    CoreSettings().max_packet_size.store(savedLimit_);
  }

  HandDrivenNetwork network_;
  MessageRecorder listener_;
  SyncMessageSocket* socket_;
  WireEnd* wire_;
  int32_t savedLimit_;
};

TEST_F(SyncMessageSocketTest, FramesArriveWholeHoweverTheReadsCutThem) {
  const std::vector<uint8_t> stream = PythonFrames("b'', b'ab', b'hello', b''");
  const std::vector<std::string> expected = {"connected", "message 0 ", "message 2 ab",
                                             "message 5 hello", "message 0 "};
  // Two frames in one read, a length split after two bytes, every other cut.
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    listener_.events.resize(1);
    wire_->Feed(std::span<const uint8_t>(stream.data(), cut));
    wire_->Feed(std::span<const uint8_t>(stream.data() + cut, stream.size() - cut));
    network_.Settle();
    ASSERT_EQ(listener_.events, expected) << "cut at " << cut;
  }
}

TEST_F(SyncMessageSocketTest, SentMessagesAreFramedAsPythonFramesThem) {
  // Room in front (4 bytes, one span), too little room (3), nothing, empty.
  const size_t writesBefore = wire_->writes;
  for (size_t room : {size_t{4}, size_t{3}, size_t{0}}) {
    PacketSpan message = socket_->AllocSendSpan(5, room);
    std::copy_n("hello", 5, message.data);
    socket_->Send(std::move(message));
  }
  socket_->Send(socket_->AllocSendSpan(0, 4));
  network_.Settle();
  EXPECT_EQ(wire_->writes - writesBefore, 1u + 2u + 2u + 1u);
  EXPECT_EQ(wire_->TakeSent(), PythonFrames("b'hello', b'hello', b'hello', b''"));
}

TEST_F(SyncMessageSocketTest, AMessageOfExactlyTheLimitIsTakenAndOneByteMoreFails) {
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  CoreSettings().max_packet_size.store(1);
  std::vector<uint8_t> frame(4 + (1 << 20), 'm');
  StoreBigEndian32(frame.data(), 1 << 20);
  wire_->Feed(frame);
  StoreBigEndian32(frame.data(), (1 << 20) + 1);
  wire_->Feed(std::span<const uint8_t>(frame.data(), 4));
  network_.Settle();
  EXPECT_EQ(listener_.events,
            (std::vector<std::string>{
                "connected", "message 1048576 mmmmmmmmmmmmmmmm",
                "closed SE_NET_STREAM_ERROR  error: received packet with invalid size"}));
  EXPECT_TRUE(capture.Contains(
      "raised error SE_NET_STREAM_ERROR MessageSocket error: received packet with invalid size"));
}

TEST_F(SyncMessageSocketTest, AfterCloseMTAQueuedMessageReachesNobody) {
  wire_->Feed(PythonFrames("b'late'"));
  // The delivery is posted to the core thread but has not run.
  network_.Pool().CommitPendingChange();
  socket_->DeletePipePtr();
  socket_ = nullptr;
  network_.Settle();
  EXPECT_EQ(listener_.events, std::vector<std::string>{"connected"});
}

TEST_F(SyncMessageSocketTest, TheTimeOutFailsASilentSocketUntilTheOwnerClearsIt) {
  network_.SetSecond(1031);
  EXPECT_EQ(listener_.events,
            (std::vector<std::string>{"connected", "closed SE_NET_TIMEOUT  error: "}));

  // Another socket whose owner clears the time-out once connected.
  MessageRecorder patient;
  auto* socket = new SyncMessageSocket(&network_.Pool(), &patient, 30, network_.Config());
  auto* wire = new WireEnd(&network_.Pool(), false);
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network_.Settle();
  wire->Connect();
  socket->ClearTimeoutMT();
  network_.SetSecond(1200);
  EXPECT_EQ(patient.events, std::vector<std::string>{"connected"});
  socket->DeletePipePtr();
}

// Over loopback TCP to a python3 peer, which prints the bytes it read from
// us and then sends an empty message, two frames in one write, a length cut
// after two bytes, a message of exactly the limit and one byte more.
TEST(SyncMessageSocketTcpTest, APythonPeerExchangesFramesOverLoopback) {
  const int32_t savedLimit = CoreSettings().max_packet_size.load();
  CoreSettings().max_packet_size.store(1);
  TempFolder folder;
  RunningProgram peer({"python3", "-c",
                       "import socket,struct,time\n"
                       "s=socket.socket()\n"
                       "s.bind(('127.0.0.1',0))\n"
                       "s.listen()\n"
                       "print(s.getsockname()[1],flush=True)\n"
                       "c,_=s.accept()\n"
                       "got=b''\n"
                       "while len(got)<10: got+=c.recv(10-len(got))\n"
                       "print(got.hex(),flush=True)\n"
                       "f=lambda b: struct.pack('>I',len(b))+b\n"
                       "c.sendall(f(b''))\n"
                       "c.sendall(f(b'ab')+f(b'hello'))\n"
                       "m=f(b'split')\n"
                       "c.sendall(m[:2]); time.sleep(0.2); c.sendall(m[2:])\n"
                       "c.sendall(f(b'x'*1048576))\n"
                       "c.sendall(struct.pack('>I',1048577)+b'y'*100)\n"
                       "time.sleep(60)\n"},
                      folder.Path(), folder / "peer.txt");
  ASSERT_TRUE(peer.Started());
  uint16_t port = 0;
  ASSERT_TRUE(WaitFor([&] { return (port = TcpTestReadPort(folder / "peer.txt")) != 0; }));

  TcpTestPool pool;
  pool.StartThreads();
  QueuedThreadConfig core;
  MessageRecorder listener;
  auto* socket = new SyncMessageSocket(&pool, &listener, 30, core);
  socket->BindWithNext(
      new TcpSocketPipe(&pool, SockAddr(0x7F000001u, port), NetQuota::NoLinks(), false));
  socket->StackInitialized();
  ASSERT_TRUE(WaitFor([&] {
    core.RunAll();
    return !listener.events.empty();
  }));
  ASSERT_EQ(listener.events[0], "connected");
  socket->Send(socket->AllocSendSpan(0, 4));
  PacketSpan hi = socket->AllocSendSpan(2, 4);
  std::copy_n("hi", 2, hi.data);
  socket->Send(std::move(hi));
  ASSERT_TRUE(WaitFor([&] {
    core.RunAll();
    return listener.events.size() >= 7;
  }));
  EXPECT_EQ(listener.events,
            (std::vector<std::string>{
                "connected", "message 0 ", "message 2 ab", "message 5 hello", "message 5 split",
                "message 1048576 xxxxxxxxxxxxxxxx",
                "closed SE_NET_STREAM_ERROR  error: received packet with invalid size"}));
  std::ifstream output(folder / "peer.txt");
  std::string portLine;
  std::string received;
  std::getline(output, portLine);
  std::getline(output, received);
  EXPECT_EQ(received, "00000000000000026869");
  socket->DeletePipePtr();
  EXPECT_TRUE(WaitFor([&] {
    core.RunAll();
    return pool.PipeCount() == 0;
  }));
  pool.StopWhenEmpty();
  CoreSettings().max_packet_size.store(savedLimit);
}

}  // namespace
