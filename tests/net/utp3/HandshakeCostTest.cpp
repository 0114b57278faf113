// What one finished handshake costs the accepting side: an attacker from
// many addresses can keep the caps' worth of finished connections alive for
// as long as the upper layer waits, so each must stay small until data
// arrives or is sent on it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "net/utp3/Context.h"
#include "net/utp3/Socket.h"
#include "tests/net/utp3/EngineFixture.h"
#include "tests/support/AllocatedBytes.h"

namespace {

using Utp3::PktType;
using Utp3::SockAddr;
using utp3test::EngineFixture;

// The SYN of id from a host of its own, then the third packet, as the
// receive thread and the service pass handle them.
void HandshakeCostComplete(Utp3::Socket& listener, uint32_t host, uint16_t id,
                           utp3test::RecordingOwner& owner) {
  const SockAddr from = SockAddr::FromIpv4(0x0A000000 + host, 7000);
  const auto syn = EngineFixture::Packet(PktType::Syn, id, 500);
  listener.SetState(listener.State()->OnPacket(from, 0, listener, syn.data(), syn.size()));
  ASSERT_FALSE(owner.accepted.empty());
  Utp3::Socket& accepted = *owner.accepted.back();
  const auto third = EngineFixture::Packet(PktType::SynAck, id, 501);
  Utp3::SocketDelivery(accepted, 0).OnPacket(third.data(), third.size(), from);
  accepted.ProcessServiceQueue(0);
  ASSERT_EQ(accepted.State()->name, "connected");
}

TEST(Utp3HandshakeCostTest, AFinishedHandshakeAllocatesLittleBeforeItsFirstData) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  constexpr int kHandshakes = 100;
  owner->accepted.reserve(kHandshakes + 1);
  // The first handshake makes what every later one shares.
  HandshakeCostComplete(*listener, 0, 1, *owner);
  engine.handler.SetRecording(false);
  const size_t before = AllocatedBytes();
  for (int i = 1; i <= kHandshakes; ++i)
    HandshakeCostComplete(*listener, static_cast<uint32_t>(i), static_cast<uint16_t>(i + 1),
                          *owner);
  const size_t perHandshake = (AllocatedBytes() - before) / kHandshakes;
  std::printf("%zu bytes per finished handshake\n", perHandshake);
  // The socket's records, its SYN-ACK and the first slots of its rings; the
  // receive blocks, send batches and the bitmap come with the first data
  // (about 0.7 MB each when they came with the handshake).
  EXPECT_LE(perHandshake, 64u * 1024);

  // A connection made so still works: data arriving on it reaches its owner.
  Utp3::Socket& last = *owner->accepted.back();
  EXPECT_FALSE(last.Bitmap().HasWords());
  auto reader = engine.NewOwner();
  last.SetEventHandler(reader);
  std::vector<uint8_t> packet(16 + 10, 7);
  Utp3::WriteDataHeader(packet.data(), last.ConnectionId(), 502, 10);
  Utp3::SocketDelivery(last, 0).OnPacket(packet.data(), packet.size(), last.Peer());
  last.Receives().MoveReady();
  last.DeliverData();
  EXPECT_EQ(reader->received, 10u);
}

}  // namespace
