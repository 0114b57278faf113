#include "net/utp3/Socket.h"

#include <gtest/gtest.h>

#include <string>

#include "net/utp3/threads/Thread.h"
#include "tests/net/utp3/EngineFixture.h"

namespace {

using Utp3::PktType;
using Utp3::SocketState;
using utp3test::EngineFixture;
using utp3test::RecordingOwner;

// Packets through the receive thread's writers, as one batch would bring them.
void SocketDeliver(Utp3::Socket& socket, const std::vector<std::vector<uint8_t>>& packets,
                   const Utp3::SockAddr& from) {
  Utp3::SocketDelivery delivery(socket, 0);
  for (const auto& packet : packets) delivery.OnPacket(packet.data(), packet.size(), from);
}

TEST(SocketTest, ServiceWorkIsTakenThirtyTwoAtATime) {
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  std::vector<std::vector<uint8_t>> syns(35, EngineFixture::Packet(PktType::Syn, 1, 0));
  SocketDeliver(*socket, syns, engine.peer);
  EXPECT_EQ(socket->ServiceQueue().Count(), 35u);
  socket->ProcessServiceQueue(0);
  EXPECT_EQ(socket->ServiceQueue().Count(), 3u);
  socket->ProcessServiceQueue(0);
  EXPECT_EQ(socket->ServiceQueue().Count(), 0u);
}

TEST(SocketTest, StatisticsLineIsNamedAndEmptyWhenNothingMoved) {
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  socket->SetName("O7");
  EXPECT_EQ(socket->Name(), "O7:" + std::to_string(socket->ConnectionId()));
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  // Nothing queued and no acknowledgement waiting: no work, one run.
  EXPECT_FALSE(socket->Dispatch(0, threads));
  EXPECT_EQ(socket->Stats(), "");
  const uint8_t data[3000] = {};
  EXPECT_EQ(socket->Write(data, sizeof(data)), sizeof(data));
  socket->Sends().FlushNagle(0, true);
  engine.handler.SetNow(100000);
  EXPECT_TRUE(socket->Dispatch(100000, threads));
  const std::string line = socket->Stats();
  EXPECT_EQ(line.rfind(socket->Name() + ": ", 0), 0u) << line;
  EXPECT_NE(line.find(" dq={ maxsz="), std::string::npos) << line;
  // Both passes were counted, the one with nothing to do as well.
  EXPECT_NE(line.find(" runs=2 }"), std::string::npos) << line;
}

TEST(SocketTest, AResetWhileDataIsQueuedReleasesItAndEndsTheConnection) {
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  const uint8_t data[5000] = {};
  socket->Write(data, sizeof(data));
  socket->Sends().FlushNagle(0, true);
  ASSERT_GT(socket->Sends().Count(), 0u);
  SocketDeliver(*socket, {EngineFixture::Packet(PktType::Reset, socket->ConnectionId(), 0)},
                engine.peer);
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  socket->Dispatch(0, threads);
  EXPECT_EQ(socket->Sends().Count(), 0u);
  socket->ProcessServiceQueue(0);
  EXPECT_EQ(owner->errors, std::vector<int>{Utp3::kErrorReset});
  EXPECT_EQ(socket->State()->name, "disconnected");
}

TEST(SocketTest, TheOwnerHearsOnceThatItCanWriteAfterTheHandshake) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto socket = engine.context->CreateOutgoingSocket(owner, engine.peer, Utp3::SocketConfig{});
  owner->socket = socket;
  ASSERT_TRUE(socket->Connect(engine.peer));
  const uint8_t data[100] = {};
  EXPECT_EQ(socket->Write(data, sizeof(data)), 0u);
  EXPECT_FALSE(socket->Connect(engine.peer));
  SocketDeliver(*socket, {EngineFixture::Packet(PktType::SynAck, socket->ConnectionId(), 900)},
                engine.peer);
  socket->ProcessServiceQueue(0);
  EXPECT_EQ(socket->State()->name, "connected");
  socket->CheckWritable();
  socket->CheckWritable();
  EXPECT_EQ(owner->writable, 1);
  // Data after the SYN-ACK's sequence reaches the owner in order.
  std::vector<uint8_t> packet(16 + 10, 7);
  Utp3::WriteDataHeader(packet.data(), socket->ConnectionId(), 901, 10);
  SocketDeliver(*socket, {packet}, engine.peer);
  socket->Receives().MoveReady();
  EXPECT_FALSE(socket->DeliverData());
  EXPECT_EQ(owner->received, 10u);
}

}  // namespace
