#include "net/utp3/Context.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "net/utp3/LogSink.h"
#include "net/utp3/threads/RecvMsgsRingSet.h"
#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/Thread.h"
#include "tests/net/utp3/EngineFixture.h"
#include "tests/support/LogCapture.h"

namespace {

using Utp3::PktType;
using Utp3::SockAddr;
using Utp3::SocketState;
using utp3test::EngineFixture;
using utp3test::RecordingOwner;

// A SYN from address reaching the listening socket through its state.
void ContextSendSyn(EngineFixture& engine, Utp3::Socket& listener, const SockAddr& from,
                    uint16_t id) {
  const auto syn = EngineFixture::Packet(PktType::Syn, id, 500);
  listener.SetState(listener.State()->OnPacket(from, 0, listener, syn.data(), syn.size()));
  (void)engine;
}

// The third packet of a handshake to accepted.
void ContextCompleteHandshake(Utp3::Socket& accepted) {
  const auto third = EngineFixture::Packet(PktType::SynAck, accepted.ConnectionId(), 501);
  accepted.SetState(
      accepted.State()->OnPacket(accepted.Peer(), 0, accepted, third.data(), third.size()));
}

// Connections still open: one closed to make room for a newcomer stays in the
// list until its owner lets go of it, and no longer counts.
size_t ContextConnections(EngineFixture& engine) {
  const SocketState* disconnected = SocketState::Get(SocketState::kDisconnected);
  size_t n = 0;
  for (const auto& socket : engine.context->Sockets().Master())
    n += socket->IsListening() || socket->State() == disconnected ? 0 : 1;
  return n;
}

TEST(ContextTest, ARepeatedSynMakesNoSecondConnectionButAnotherPeerWithTheIdDoes) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  const SockAddr first = SockAddr::FromIpv4(0x0A000001, 7000);
  const SockAddr second = SockAddr::FromIpv4(0x0A000001, 7001);
  ContextSendSyn(engine, *listener, first, 42);
  ContextSendSyn(engine, *listener, first, 42);
  EXPECT_EQ(ContextConnections(engine), 1u);
  ContextSendSyn(engine, *listener, second, 42);
  EXPECT_EQ(ContextConnections(engine), 2u);
  ASSERT_EQ(owner->accepted.size(), 2u);
  EXPECT_EQ(owner->accepted[0]->State()->name, "syn_acked");
}

// Each connection's queues hold the engine's queue bytes divided among its
// sockets, within the least and the most a connection gets: the engine's
// whole stays bounded however many connections share it, and a socket's
// removal gives its share back.
TEST(ContextTest, TheQueueBytesAreSharedOutAmongTheSockets) {
  Utp3::ContextConfig config;
  config.maxQueueBytes = 64 << 20;
  config.minSocketQueueBytes = 2 << 20;
  config.maxSocketQueueBytes = 16 << 20;
  EngineFixture engine(config);
  auto owner = engine.NewOwner();
  EXPECT_EQ(engine.context->SocketQueueBytes().load(), 16u << 20);
  std::vector<Utp3::Context::SocketPtr> sockets;
  struct {
    size_t sockets;
    uint64_t share;
  } const steps[] = {{1, 16u << 20}, {4, 16u << 20}, {8, 8u << 20}, {32, 2u << 20}, {40, 2u << 20}};
  for (const auto& step : steps) {
    while (sockets.size() < step.sockets) {
      sockets.push_back(engine.context->CreateOutgoingSocket(
          owner, SockAddr::FromIpv4(0x0A000001, static_cast<uint16_t>(9000 + sockets.size())),
          Utp3::SocketConfig{}));
      ASSERT_NE(sockets.back(), nullptr);
    }
    EXPECT_EQ(engine.context->SocketQueueBytes().load(), step.share) << step.sockets;
  }
  while (sockets.size() > 5) {
    engine.context->RemoveSocket(sockets.back());
    sockets.pop_back();
  }
  EXPECT_EQ(engine.context->SocketQueueBytes().load(), (64u << 20) / 5);
  for (const auto& socket : sockets) engine.context->RemoveSocket(socket);
}

// Every accepted SYN holds buffers for seconds: half-open connections are
// capped per source address (a SYN beyond is dropped) and per context (where
// a newcomer takes the place of the oldest of the host holding the most).
TEST(ContextTest, HalfOpenConnectionsAreCappedPerAddressAndPerContext) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  const SockAddr flooder = SockAddr::FromIpv4(0x0A000009, 9000);
  for (uint16_t id = 1; id <= 40; ++id) ContextSendSyn(engine, *listener, flooder, id);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kHalfOpenPerAddress);
  // Other ports of the same address count with it.
  ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0A000009, 9001), 99);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kHalfOpenPerAddress);
  for (uint32_t host = 0; host < 20; ++host)
    for (uint16_t id = 1; id <= 20; ++id)
      ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0B000000 + host, 9000), id);
  // A full context takes newcomers: the host holding the most gives way.
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kHalfOpenPerContext);
  // A finished handshake frees its place.
  ContextCompleteHandshake(*owner->accepted.back());
  ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0C000001, 9000), 7);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kHalfOpenPerContext + 1);
}

// Anyone can send SYNs by the thousand: those the caps drop are counted,
// with a line a second at most that says how many went since the last.
TEST(ContextTest, DroppedSynsWriteOneLineASecond) {
  LogCapture log(0xFFFFFFFFu);
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  const auto start = std::chrono::steady_clock::now();
  for (uint16_t id = 1; id <= 10000; ++id) {
    ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0A000009, 9000), id);
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kHalfOpenPerAddress);
  const size_t lines = log.CountContaining("SYN dropped");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 1);
  EXPECT_TRUE(log.Contains("SYN dropped (1 since the last such line)"));
}

// A finished handshake is no longer half-open, yet holds its memory until the
// upper layer takes the connection or drops it: finished connections that
// nothing took are capped like the half-open ones, and a taken one counts no
// more.
TEST(ContextTest, FinishedConnectionsNotYetTakenAreCappedPerAddressAndPerContext) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  const SockAddr flooder = SockAddr::FromIpv4(0x0A000009, 9000);
  for (uint16_t id = 1; id <= 40; ++id) {
    const size_t before = owner->accepted.size();
    ContextSendSyn(engine, *listener, flooder, id);
    if (owner->accepted.size() > before) ContextCompleteHandshake(*owner->accepted.back());
  }
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kAwaitingOwnerPerAddress);
  for (const auto& accepted : owner->accepted) EXPECT_EQ(accepted->State()->name, "connected");
  // Another port of the address counts with it; another address does not.
  ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0A000009, 9001), 99);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kAwaitingOwnerPerAddress);
  ContextSendSyn(engine, *listener, SockAddr::FromIpv4(0x0A00000A, 9000), 99);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kAwaitingOwnerPerAddress + 1);
  // Taken by its upper layer, a connection leaves the count.
  owner->accepted.front()->MarkTaken();
  ContextSendSyn(engine, *listener, flooder, 100);
  EXPECT_EQ(ContextConnections(engine), Utp3::Context::kAwaitingOwnerPerAddress + 2);

  // Per context: finished connections from many addresses.
  EngineFixture wide;
  auto wideOwner = wide.NewOwner();
  auto wideListener = wide.context->CreateListenSocket(wideOwner, Utp3::SocketConfig{});
  for (uint32_t host = 0; host < 20; ++host)
    for (uint16_t id = 1; id <= 20; ++id) {
      const size_t before = wideOwner->accepted.size();
      ContextSendSyn(wide, *wideListener, SockAddr::FromIpv4(0x0B000000 + host, 9000), id);
      if (wideOwner->accepted.size() > before)
        ContextCompleteHandshake(*wideOwner->accepted.back());
    }
  EXPECT_EQ(ContextConnections(wide), Utp3::Context::kAwaitingOwnerPerContext);
  // An outgoing connection is its owner's from the start and never counts.
  std::shared_ptr<RecordingOwner> outgoingOwner;
  wide.SocketIn(SocketState::kConnected, outgoingOwner);
  wideOwner->accepted.back()->MarkTaken();
  ContextSendSyn(wide, *wideListener, SockAddr::FromIpv4(0x0C000001, 9000), 7);
  EXPECT_EQ(ContextConnections(wide), Utp3::Context::kAwaitingOwnerPerContext + 2);
}

TEST(ContextTest, ForceDisconnectGoesOnWhenAnOwnerKeepsItsSocket) {
  for (bool keep : {false, true}) {
    LogCapture log;
    EngineFixture engine;
    std::shared_ptr<RecordingOwner> leaving, keeping;
    auto a = engine.SocketIn(SocketState::kConnected, leaving);
    auto b = engine.SocketIn(SocketState::kConnected, keeping);
    leaving->removeOnError = true;
    keeping->removeOnError = !keep;
    a = b = nullptr;
    engine.context->CheckTimeoutsAt(0);
    EXPECT_EQ(engine.context->ForceDisconnectSockets(), !keep);
    EXPECT_EQ(leaving->errors, std::vector<int>{Utp3::kErrorContextRemoved});
    EXPECT_EQ(leaving->lastMessage, "Socket context removed");
    EXPECT_EQ(keeping->errors, std::vector<int>{Utp3::kErrorContextRemoved});
    EXPECT_EQ(log.Contains("ForceDisconnectSockets: some sockets were not closed properly"),
              keep);
    if (keep) engine.context->RemoveSocket(keeping->socket);
  }
}

TEST(ContextTest, TheEngineLogGoesToTheLastContextsHandlerWhileItLives) {
  utp3test::FakeCtxHandler first(nullptr, 3200), second(nullptr, 3201);
  Memory::MemoryLimit limit(uint64_t{1} << 30);
  auto a = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &limit, std::vector<uint16_t>{});
  auto b = std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &limit, std::vector<uint16_t>{});
  a->SetEventHandler(&first);
  b->SetEventHandler(&second);
  Utp3::WriteToLogSink("one");
  a = nullptr;
  Utp3::WriteToLogSink("two");
  b = nullptr;
  // Back to standard output: a sink left bound to b would reach freed memory.
  Utp3::WriteToLogSink("");
  std::vector<std::string> seen;
  Utp3::SetLogSink(&seen, [&seen](const std::string& text) { seen.push_back(text); });
  Utp3::WriteToLogSink("three");
  Utp3::ResetLogSink(&seen);
  EXPECT_TRUE(first.Logs().empty());
  EXPECT_EQ(second.Logs(), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(seen, std::vector<std::string>{"three"});
}

TEST(ContextTest, ThePassWaitFollowsWhatIsRegistered) {
  EngineFixture engine;
  EXPECT_EQ(engine.context->CheckTimeoutsAt(0), 20);
  auto listenerOwner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(listenerOwner, Utp3::SocketConfig{});
  EXPECT_EQ(engine.context->CheckTimeoutsAt(0), 20);
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  EXPECT_EQ(engine.context->CheckTimeoutsAt(0), 1);
  EXPECT_TRUE(engine.context->DumpStats().empty());
}

TEST(ContextTest, SettingsAreHeldWhereTheThreadsCanWorkWithThem) {
  struct {
    const char* name;
    uint8_t sendThreads;
    uint16_t speedPerWorker;
    uint8_t bufferFactor;
    size_t ports;
    uint8_t wantSendThreads, wantRecvThreads;
    uint16_t wantSpeed;
    uint8_t wantFactor;
    size_t wantPorts;
  } const cases[] = {
      {"in range", 2, 200, 3, 0, 2, 2, 200, 3, 0},
      {"no send thread", 0, 200, 3, 0, 1, 2, 200, 3, 0},
      {"above ten", 40, 200, 3, 0, 10, 2, 200, 3, 0},
      {"speed 0", 2, 0, 3, 0, 2, 2, 1, 3, 0},
      {"factor 0", 2, 200, 0, 0, 2, 2, 200, 1, 0},
      {"three ports", 2, 200, 3, 3, 2, 4, 200, 3, 3},
      {"more ports than the count holds", 2, 200, 3, 300, 2, 255, 200, 3, 254},
  };
  for (const auto& c : cases) {
    Utp3::ContextConfig config;
    config.maxSendThreads = c.sendThreads;
    config.speedPerWorker = c.speedPerWorker;
    config.mmsgBufferFactor = c.bufferFactor;
    config.multiport = c.ports > 0;
    std::vector<uint16_t> ports;
    for (size_t i = 0; i < c.ports; ++i) ports.push_back(static_cast<uint16_t>(40000 + i));
    EngineFixture engine(config, ports);
    const Utp3::ContextConfig& held = engine.context->Config();
    EXPECT_EQ(held.maxSendThreads, c.wantSendThreads) << c.name;
    EXPECT_EQ(engine.context->SendThreadCount(), c.wantSendThreads) << c.name;
    EXPECT_EQ(held.maxRecvThreads, c.wantRecvThreads) << c.name;
    EXPECT_EQ(held.speedPerWorker, c.wantSpeed) << c.name;
    EXPECT_EQ(held.mmsgBufferFactor, c.wantFactor) << c.name;
    EXPECT_EQ(engine.context->LocalPorts().size(), c.wantPorts) << c.name;
  }
}

TEST(ContextTest, StartingAndStoppingTheThreads) {
  struct {
    bool receiveOnly;
    uint8_t recvThreads;
    size_t handles;
  } const cases[] = {{false, 2, 6}, {true, 2, 3}, {true, 0, 1}, {false, 0, 4}};
  for (const auto& c : cases) {
    Utp3::ContextConfig config;
    config.maxRecvThreads = c.recvThreads;
    utp3test::FakeCtxHandler handler(nullptr, 3100);
    Memory::MemoryLimit limit(uint64_t{1} << 30);
    auto context = std::make_shared<Utp3::Context>(config, &limit, std::vector<uint16_t>{});
    context->SetEventHandler(&handler);
    EXPECT_EQ(context->StartServiceThreads(c.receiveOnly, false).size(), c.handles);
    context->StopServiceThreads();
    handler.WakeReaders();
    context->JoinServiceThreads();
    EXPECT_TRUE(context->ForceDisconnectSockets());
  }
}

// The receive thread's sorting of one batch, run on the test's thread.
struct ReceiveBatchFixture : ::testing::Test {
  EngineFixture engine;
  Utp3::RecvMsgsRingSet rings{Utp3::ContextConfig{}, nullptr};
  std::vector<std::vector<uint8_t>> buffers;
  std::vector<SockAddr> sources;
  std::vector<Utp3::RecvMsgEntry> entries;
  sockaddr_in destination{};

  void Add(std::vector<uint8_t> bytes, const SockAddr& from) {
    buffers.push_back(std::move(bytes));
    sources.push_back(from);
  }
  void Run() {
    // Published before the reader registers: a publication waits for readers.
    engine.context->CheckTimeoutsAt(0);
    engine.context->DispatchThreadSignal().Drain();
    auto thread = std::make_shared<Utp3::RecvMsgsThread>(&engine.context->Sockets(),
                                                         [] { return int64_t{0}; },
                                                         &engine.handler, rings);
    thread->RefreshSockets();
    entries.clear();
    for (size_t i = 0; i < buffers.size(); ++i)
      entries.push_back({reinterpret_cast<uint8_t*>(&sources[i]),
                         reinterpret_cast<uint8_t*>(&destination), buffers[i].data(),
                         buffers[i].size()});
    thread->ProcessBatch(entries.data(), entries.size(), 0);
    utp3 = thread->TakeUtp3Count();
    foreign = thread->TakeForeignCount();
  }
  uint64_t utp3 = 0, foreign = 0;
};

TEST_F(ReceiveBatchFixture, WhatIsNotUtp3GoesBackToTheOwner) {
  const SockAddr from = SockAddr::FromIpv4(0x0A000001, 7000);
  std::vector<uint8_t> shortOne(15, 0xBF);
  auto below = EngineFixture::Packet(PktType::Reset, 1, 0);
  below[0] = 0xBE;
  auto above = below;
  above[0] = 0xC9;
  auto longer = EngineFixture::Packet(PktType::Data, 1, 0);
  longer.resize(20);  // announces 10 payload bytes, holds 4
  Add(shortOne, from);
  Add(below, from);
  Add(above, from);
  Add(longer, from);
  Add(EngineFixture::Packet(PktType::Fin, 1, 0), from);
  Add(EngineFixture::Packet(PktType::Reset, 1, 0), from);
  Run();
  EXPECT_EQ(foreign, 4u);
  EXPECT_EQ(utp3, 2u);
  EXPECT_EQ(engine.handler.Foreign().size(), 4u);
  EXPECT_EQ(engine.handler.Flushes(), 1u);
}

TEST_F(ReceiveBatchFixture, AStrayBurstFromOneAddressDrawsOneReset) {
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  const SockAddr from = SockAddr::FromIpv4(0x0A000003, 7100);
  for (uint32_t i = 0; i < 10; ++i) {
    Add(EngineFixture::Packet(PktType::Data, 555, i), from);
    if (i == 4) Add(EngineFixture::Packet(PktType::Reset, 556, 0), from);
    if (i == 6) Add(EngineFixture::Packet(PktType::Syn, 557, 0), from);
  }
  Run();
  engine.Sent();
  listener->ProcessServiceQueue(0);
  size_t resetsForStrays = 0;
  for (const auto& datagram : engine.Sent())
    if (datagram.bytes[0] == 0xC1 && datagram.bytes[2] == (555 & 0xFF)) ++resetsForStrays;
  EXPECT_EQ(resetsForStrays, 1u);
  // The SYN in between made a connection.
  EXPECT_EQ(owner->accepted.size(), 1u);
}

SockAddr ContextIpv6(uint64_t network, uint64_t host, uint16_t port) {
  SockAddr address;
  address.v6.sin6_family = AF_INET6;
  address.v6.sin6_port = htons(port);
  for (int i = 0; i < 8; ++i) {
    address.v6.sin6_addr.s6_addr[i] = static_cast<uint8_t>(network >> (56 - 8 * i));
    address.v6.sin6_addr.s6_addr[8 + i] = static_cast<uint8_t>(host >> (56 - 8 * i));
  }
  return address;
}

// One party sends 20,000 SYNs in one wake-up of the receive thread, from
// sockets of one IPv4 address or from addresses of one IPv6 /64, before
// another party's SYN: what waits for the listener's service holds the
// party's share at most, so the other SYN is reached within a few passes
// and is accepted.
TEST_F(ReceiveBatchFixture, OnePartysSynFloodLeavesAnotherPartysSynItsTurn) {
  struct {
    const char* name;
    SockAddr (*flood)(uint32_t i);
    SockAddr real;
  } const cases[] = {
      {"sockets of one IPv4 address",
       [](uint32_t i) { return SockAddr::FromIpv4(0x0A000009, static_cast<uint16_t>(1024 + i)); },
       SockAddr::FromIpv4(0x0A000032, 7000)},
      {"addresses of one IPv6 /64",
       [](uint32_t i) { return ContextIpv6(0x20010DB800010002ull, 1 + i, 7000); },
       ContextIpv6(0x20010DB800010003ull, 1, 7000)},
  };
  constexpr uint32_t kFlood = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto owner = engine.NewOwner();
    auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
    // The second wake-up finds the places of the first given back.
    for (uint32_t round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      buffers.clear();
      sources.clear();
      owner->accepted.clear();
      for (uint32_t i = 0; i < kFlood; ++i) {
        const uint32_t n = round * kFlood + i;
        Add(EngineFixture::Packet(PktType::Syn, static_cast<uint16_t>(0x8000 + 2 * n), n),
            c.flood(n));
      }
      Add(EngineFixture::Packet(PktType::Syn, static_cast<uint16_t>(0x4242 + round), 1), c.real);
      Run();
      EXPECT_EQ(utp3, kFlood + 1);
      const size_t queued = listener->ServiceQueue().Count();
      EXPECT_LE(queued, Utp3::StrayShares::kCapacity / 2 + 1);
      EXPECT_GE(queued, Utp3::StrayShares::kCapacity / 4);
      const auto realAccepted = [&] {
        return std::any_of(owner->accepted.begin(), owner->accepted.end(),
                           [&](const auto& socket) { return socket->Peer() == c.real; });
      };
      size_t passes = 0;
      while (!realAccepted() && listener->ServiceQueue().Count() > 0) {
        listener->ProcessServiceQueue(0);
        ++passes;
      }
      EXPECT_TRUE(realAccepted());
      EXPECT_LE(passes, queued / Utp3::Socket::kServiceBatch + 1);
      while (listener->ServiceQueue().Count() > 0) listener->ProcessServiceQueue(0);
      engine.Sent();
    }
  }
}

// An owner may keep its listening socket past the context: the strays still
// waiting in its queue give their places back to shares that outlive the
// context (the sanitizer checks nothing freed is touched).
TEST_F(ReceiveBatchFixture, AListenerKeptPastItsContextGivesBackWhatWaitsInIt) {
  auto owner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(owner, Utp3::SocketConfig{});
  for (uint16_t i = 0; i < 3; ++i)
    Add(EngineFixture::Packet(PktType::Syn, static_cast<uint16_t>(0x100 + i), i),
        SockAddr::FromIpv4(0x0A000007, static_cast<uint16_t>(7000 + i)));
  Run();
  ASSERT_EQ(listener->ServiceQueue().Count(), 3u);
  engine.context->ForceDisconnectSockets();
  engine.context.reset();
  listener.reset();
}

TEST_F(ReceiveBatchFixture, TwoConnectionsWithOneIdEachGetTheirOwnPackets) {
  std::shared_ptr<RecordingOwner> firstOwner, secondOwner;
  const SockAddr one = SockAddr::FromIpv4(0x0A000001, 7000);
  const SockAddr two = SockAddr::FromIpv4(0x0A000002, 7000);
  auto listenerOwner = engine.NewOwner();
  auto listener = engine.context->CreateListenSocket(listenerOwner, Utp3::SocketConfig{});
  ContextSendSyn(engine, *listener, one, 9);
  ContextSendSyn(engine, *listener, two, 9);
  ASSERT_EQ(listenerOwner->accepted.size(), 2u);
  for (auto& accepted : listenerOwner->accepted) {
    const auto third = EngineFixture::Packet(PktType::SynAck, 9, 501);
    accepted->SetState(
        accepted->State()->OnPacket(accepted->Peer(), 0, *accepted, third.data(), third.size()));
  }
  Add(EngineFixture::Packet(PktType::Ack, 9, 0), one);
  Add(EngineFixture::Packet(PktType::Ack, 9, 0), one);
  Add(EngineFixture::Packet(PktType::Ack, 9, 0), two);
  Run();
  EXPECT_EQ(listenerOwner->accepted[0]->ControlQueue().Count(), 2u);
  EXPECT_EQ(listenerOwner->accepted[1]->ControlQueue().Count(), 1u);
}

// An acknowledgement for a connection whose owner holds a short tail behind
// its last few packets wakes the dispatch thread, which applies it and wakes
// the owner to send the tail; with no tail held, or many packets still in
// flight (a bulk transfer, whose acknowledgements the thread takes at its
// passes), the thread is left to its passes.
TEST_F(ReceiveBatchFixture, AnAcknowledgementAwaitedByAHeldTailWakesTheDispatchThread) {
  struct Case {
    const char* name;
    size_t packetsBefore;
    size_t tail;
    bool woken;
  };
  const Case cases[] = {
      {"one packet and a tail", 1, 40, true},
      {"one packet, no tail", 1, 0, false},
      {"many packets and a tail", Utp3::Socket::kFewInFlight + 8, 40, false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    std::shared_ptr<RecordingOwner> owner;
    std::shared_ptr<Utp3::Socket> socket = engine.SocketIn(Utp3::SocketState::kConnected, owner);
    const size_t payload = socket->Config().packetSize - Utp3::kHeaderSize;
    const std::vector<uint8_t> bytes(payload * test.packetsBefore + test.tail, 0x5A);
    // Whole packets first, then the tail behind them.
    ASSERT_EQ(socket->Write(bytes.data(), payload * test.packetsBefore),
              payload * test.packetsBefore);
    if (test.tail != 0) {
      ASSERT_EQ(socket->Write(bytes.data() + payload * test.packetsBefore, test.tail), test.tail);
    }
    ASSERT_EQ(socket->Sends().NagleBytes(), test.tail);
    buffers.clear();
    sources.clear();
    Add(EngineFixture::Packet(PktType::Ack, socket->ConnectionId(), 0), engine.peer);
    Run();
    EXPECT_EQ(utp3, 1u);
    EXPECT_EQ(socket->ControlQueue().Count(), 1u);
    EXPECT_EQ(engine.context->DispatchThreadSignal().posted.load(), test.woken ? 1 : 0);
    engine.context->RemoveSocket(socket);
    owner->socket = nullptr;
  }
}

TEST(RecvMsgsWriterTest, BatchesGrowWhileFullAndTheRingKeepsOneSlotFree) {
  Utp3::ContextConfig config;
  config.maxRecvThreads = 1;
  Utp3::RecvMsgsRingSet rings(config, nullptr);
  Utp3::RecvMsgsWriter writer(rings, 0);
  ASSERT_EQ(writer.Prepare(), 900u);
  std::vector<uint32_t> percentages;
  for (int i = 0; i < 6; ++i) {
    auto [headers, count] = writer.Reserve();
    ASSERT_NE(headers, nullptr);
    percentages.push_back(writer.Percentage());
    ASSERT_TRUE(writer.Commit(count));
  }
  EXPECT_EQ(percentages, (std::vector<uint32_t>{5, 10, 20, 40, 80, 100}));
  EXPECT_FALSE(writer.Commit(0));
  EXPECT_EQ(writer.Percentage(), 100u);
  size_t unread = rings.Ring(0).writeIndex.load();
  for (;;) {
    auto [headers, count] = writer.Reserve();
    if (count == 0) break;
    writer.Commit(count);
    unread += count;
  }
  EXPECT_EQ(unread, 899u);
}

TEST(WakeSignalTest, ManyWakesOfASleeperCostOnePost) {
  Utp3::SendThreadSignal signal(0);
  signal.Wake();
  signal.Wake();
  EXPECT_EQ(signal.posts.load(), 2u);
  EXPECT_TRUE(signal.semaphore.TryWait());
  EXPECT_FALSE(signal.semaphore.TryWait());
  signal.Woken();
  signal.Wake();
  EXPECT_TRUE(signal.semaphore.TryWait());
  EXPECT_EQ(signal.wakeups.load(), 1u);
}

// A worker thread's loop in simulated time under a pattern of wake-ups:
// each pass begins when the thread is free and a wake-up waits (or at once
// when the pacer let it go on), waits for the next wake-up, then sleeps what
// the pacer says. Returns the passes' start times.
std::vector<int64_t> PacedPasses(const std::vector<int64_t>& wakes, bool heavy) {
  Utp3::PassPacer pacer;
  std::vector<int64_t> starts;
  int64_t free = 1000000;  // the thread's last long wait ends here
  size_t next = 0;
  while (next < wakes.size()) {
    const int64_t start = std::max(free, wakes[next]);
    starts.push_back(start);
    while (next < wakes.size() && wakes[next] <= start) ++next;
    if (next == wakes.size()) break;
    // The wait ends at the next wake-up, or at once when one came meanwhile.
    const int64_t woken = std::max(start, wakes[next]);
    free = woken + pacer.SleepAfter(start, woken, heavy);
  }
  return starts;
}

// Of a request-reply exchange each step wakes the threads of both ends once,
// a round trip apart or less: a pass that followed its previous one within a
// millisecond slept a millisecond first, so every message of a small-files
// sync waited about a millisecond at each thread it passed (3.4 ms for an
// exchange of 100 bytes on loopback, where a round trip takes 0.15). Light
// passes now start when woken; a stream of wake-ups still makes at most a few
// passes a millisecond, and heavy passes (a bulk sender's) keep their pace.
TEST(PassPacerTest, AWakeUpAfterALightPassIsServedAtOnceAndAStormStillWaits) {
  struct Case {
    const char* name;
    int64_t everyUs;  // between wake-ups
    size_t wakes;
    bool heavy;
    int64_t mostWaitUs;  // the longest a wake-up waits for its pass
    size_t mostPassesPerMs;
  } const cases[] = {
      {"a round trip of 150 us", 150, 400, false, 0, 7},
      {"three wake-ups a round trip of 200 us", 67, 600, false, 0, 16},
      {"a storm every 10 us", 10, 20000, false, 1000, Utp3::PassPacer::kPromptPasses + 1},
      {"heavy passes every 100 us", 100, 1000, true, 1000, 2},
      {"wake-ups 2 ms apart", 2000, 50, false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> wakes;
    for (size_t i = 0; i < c.wakes; ++i)
      wakes.push_back(1000000 + static_cast<int64_t>(i) * c.everyUs);
    const std::vector<int64_t> starts = PacedPasses(wakes, c.heavy);
    int64_t mostWait = 0;
    size_t pass = 0;
    for (const int64_t wake : wakes) {
      while (starts[pass] < wake) ++pass;
      mostWait = std::max(mostWait, starts[pass] - wake);
    }
    EXPECT_LE(mostWait, c.mostWaitUs);
    size_t mostPerMs = 0;
    for (size_t first = 0, last = 0; first < starts.size(); ++first) {
      while (last < starts.size() && starts[last] < starts[first] + 1000) ++last;
      mostPerMs = std::max(mostPerMs, last - first);
    }
    EXPECT_LE(mostPerMs, c.mostPassesPerMs);
    // Every wake-up is served, and none before it came.
    EXPECT_GE(starts.back(), wakes.back());
  }
}

TEST(ActiveSendThreadsTest, TheRateDecidesHowManyThreadsSend) {
  struct {
    double rateSum;
    uint8_t maxThreads;
    size_t threads;
  } const cases[] = {{1, 4, 1},           {200999, 4, 1}, {201000, 4, 2},
                     {400999, 4, 2},      {401000, 4, 3}, {5e6, 4, 4},
                     {5e6, 2, 2}};
  for (const auto& c : cases)
    EXPECT_EQ(Utp3::ActiveSendThreads::NeededThreads(c.rateSum, 200, c.maxThreads), c.threads)
        << c.rateSum;
  Utp3::ActiveSendThreads threads(nullptr, 3);
  threads.Update(7, 3);
  EXPECT_EQ(threads.NextOrder(), (std::vector<size_t>{1, 2, 0}));
  EXPECT_EQ(threads.NextOrder(), (std::vector<size_t>{2, 0, 1}));
  Utp3::ActiveSendThreads tooMany(nullptr, 11);
  EXPECT_FALSE(tooMany.Valid());
}

}  // namespace
