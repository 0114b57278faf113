#include "net/utp3/SocketState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "net/utp3/threads/Thread.h"
#include "tests/net/utp3/EngineFixture.h"

namespace {

using Utp3::PktType;
using Utp3::SocketState;
using utp3test::EngineFixture;
using utp3test::RecordingOwner;

enum class StateEvent {
  kConnect,
  kClose,
  kWrite,
  kReset,
  kSyn,
  kSynAck,
  kData,
  kEndOfStream,
  kTimeout
};

struct Transition {
  const char* name;
  SocketState::Index from;
  StateEvent event;
  uint32_t timeoutCount;
  const char* to;  // null: the state refuses (Connect)
  bool resetSent;
  int error;  // 0: none
  int closed;
};

class SocketStateTransitionTest : public ::testing::TestWithParam<Transition> {};

TEST_P(SocketStateTransitionTest, LeadsToItsStateWithItsReports) {
  const Transition& t = GetParam();
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(t.from, owner);
  const SocketState* state = socket->State();
  const uint16_t id = socket->ConnectionId();
  const SocketState* next = nullptr;
  auto packet = [&](PktType type) {
    const auto bytes = EngineFixture::Packet(type, id, 77);
    return state->OnPacket(engine.peer, 0, *socket, bytes.data(), bytes.size());
  };
  size_t written = 99;
  const uint8_t data[100] = {};
  switch (t.event) {
    case StateEvent::kConnect: next = state->Connect(engine.peer, *socket); break;
    case StateEvent::kClose: next = state->Close(*socket); break;
    case StateEvent::kWrite: next = state->Write(*socket, data, sizeof(data), written, 0); break;
    case StateEvent::kReset: next = packet(PktType::Reset); break;
    case StateEvent::kSyn: next = packet(PktType::Syn); break;
    case StateEvent::kSynAck: next = packet(PktType::SynAck); break;
    case StateEvent::kData: next = packet(PktType::Data); break;
    case StateEvent::kEndOfStream: next = state->OnEndOfStream(engine.peer, *socket); break;
    case StateEvent::kTimeout: next = state->OnTimeout(t.timeoutCount, *socket); break;
  }
  if (t.to == nullptr) {
    EXPECT_EQ(next, nullptr);
  } else {
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->name, t.to);
  }
  size_t resets = 0;
  for (const auto& datagram : engine.Sent())
    if (datagram.bytes.size() == 16 && datagram.bytes[0] == 0xC1) ++resets;
  EXPECT_EQ(resets, t.resetSent ? 1u : 0u);
  EXPECT_EQ(owner->errors, t.error == 0 ? std::vector<int>{} : std::vector<int>{t.error});
  EXPECT_EQ(owner->closed, t.closed);
  if (t.event == StateEvent::kWrite) {
    EXPECT_EQ(written, t.from == SocketState::kDisconnecting ? sizeof(data) : 0u);
  }
}

constexpr auto kListen = SocketState::kListen;
constexpr auto kDisconnected = SocketState::kDisconnected;
constexpr auto kSynSent = SocketState::kSynSent;
constexpr auto kSynAcked = SocketState::kSynAcked;
constexpr auto kConnected = SocketState::kConnected;
constexpr auto kDisconnecting = SocketState::kDisconnecting;
using E = StateEvent;

const Transition kTransitions[] = {
    {"listen_close_reports_closed", kListen, E::kClose, 0, "listen", false, 0, 1},
    {"listen_ignores_reset", kListen, E::kReset, 0, "listen", false, 0, 0},
    {"listen_answers_stray_data", kListen, E::kData, 0, "listen", true, 0, 0},
    {"listen_end_of_stream", kListen, E::kEndOfStream, 0, "listen", false, 0, 0},
    {"listen_never_times_out", kListen, E::kTimeout, 9, "listen", false, 0, 0},
    {"listen_refuses_connect", kListen, E::kConnect, 0, nullptr, false, 0, 0},
    {"disconnected_connect", kDisconnected, E::kConnect, 0, "syn_sent", false, 0, 0},
    {"disconnected_close_only_reports", kDisconnected, E::kClose, 0, "disconnected", false, 0, 1},
    {"disconnected_ignores_reset", kDisconnected, E::kReset, 0, "disconnected", false, 0, 0},
    {"disconnected_answers_data", kDisconnected, E::kData, 0, "disconnected", true, 0, 0},
    {"disconnected_write_takes_nothing", kDisconnected, E::kWrite, 0, "disconnected", false, 0, 0},
    {"disconnected_never_times_out", kDisconnected, E::kTimeout, 9, "disconnected", false, 0, 0},
    {"syn_sent_syn_ack", kSynSent, E::kSynAck, 0, "connected", false, 0, 0},
    {"syn_sent_close", kSynSent, E::kClose, 0, "disconnecting", false, 0, 0},
    {"syn_sent_reset", kSynSent, E::kReset, 0, "disconnected", false, 102, 0},
    {"syn_sent_fourth_timeout", kSynSent, E::kTimeout, 4, "syn_sent", false, 0, 0},
    {"syn_sent_fifth_timeout", kSynSent, E::kTimeout, 5, "disconnected", true, 101, 0},
    {"syn_sent_refuses_connect", kSynSent, E::kConnect, 0, nullptr, false, 0, 0},
    {"syn_sent_write_takes_nothing", kSynSent, E::kWrite, 0, "syn_sent", false, 0, 0},
    {"syn_acked_repeated_syn", kSynAcked, E::kSyn, 0, "syn_acked", false, 0, 0},
    {"syn_acked_third_packet", kSynAcked, E::kSynAck, 0, "connected", false, 0, 0},
    {"syn_acked_first_timeout", kSynAcked, E::kTimeout, 1, "syn_acked", false, 0, 0},
    {"syn_acked_second_timeout", kSynAcked, E::kTimeout, 2, "disconnected", true, 101, 0},
    {"syn_acked_reset", kSynAcked, E::kReset, 0, "disconnected", false, 102, 0},
    {"syn_acked_close", kSynAcked, E::kClose, 0, "disconnecting", false, 0, 0},
    {"connected_late_syn", kConnected, E::kSyn, 0, "connected", false, 0, 0},
    {"connected_late_syn_ack", kConnected, E::kSynAck, 0, "connected", false, 0, 0},
    {"connected_reset", kConnected, E::kReset, 0, "disconnected", false, 102, 0},
    {"connected_third_timeout", kConnected, E::kTimeout, 3, "connected", false, 0, 0},
    {"connected_fourth_timeout", kConnected, E::kTimeout, 4, "disconnected", true, 101, 0},
    {"connected_peer_closed", kConnected, E::kEndOfStream, 0, "disconnected", true, 0, 1},
    {"connected_close", kConnected, E::kClose, 0, "disconnecting", false, 0, 0},
    {"disconnecting_reset_closes", kDisconnecting, E::kReset, 0, "disconnected", false, 0, 1},
    {"disconnecting_fourth_timeout", kDisconnecting, E::kTimeout, 4, "disconnected", true, 101, 0},
    {"disconnecting_end_of_stream", kDisconnecting, E::kEndOfStream, 0, "disconnected", true, 0, 1},
    {"disconnecting_write_discards", kDisconnecting, E::kWrite, 0, "disconnecting", false, 0, 0},
    {"disconnecting_second_close", kDisconnecting, E::kClose, 0, "disconnecting", false, 0, 0},
};

INSTANTIATE_TEST_SUITE_P(Table, SocketStateTransitionTest, ::testing::ValuesIn(kTransitions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SocketStateTest, TheErrorTextsNameTheCause) {
  struct {
    SocketState::Index from;
    uint32_t count;
    const char* message;
  } const cases[] = {{kSynSent, 5, "Connection timed out"},
                     {kSynAcked, 2, "Incoming connection timed out"},
                     {kConnected, 4, "Connection timed out"}};
  for (const auto& c : cases) {
    EngineFixture engine;
    std::shared_ptr<RecordingOwner> owner;
    auto socket = engine.SocketIn(c.from, owner);
    socket->State()->OnTimeout(c.count, *socket);
    EXPECT_EQ(owner->lastMessage, c.message);
  }
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(kConnected, owner);
  const auto reset = EngineFixture::Packet(PktType::Reset, socket->ConnectionId(), 0);
  socket->State()->OnPacket(engine.peer, 0, *socket, reset.data(), reset.size());
  EXPECT_EQ(owner->lastMessage, "Connection reset by peer");
}

// When each check of an armed timer comes, in ms after it was armed, for a
// back-off base and a largest round trip M.
TEST(RetransmitTimerTest, ExpiriesFollowTheBackOff) {
  struct {
    const char* name;
    uint32_t base;
    uint32_t maxRttMs;
    std::vector<int64_t> expiriesMs;
  } const cases[] = {
      {"connected", 2, 100, {1000, 3000, 7000, 15000}},
      {"syn_sent", 1, 100, {1000, 2000, 3000, 4000, 5000}},
      {"M of 400 stretches them 1.6 times", 2, 400, {1600, 4800, 11200, 24000}},
      {"syn_sent with M of 400", 1, 400, {1600, 3200, 4800, 6400, 8000}},
  };
  for (const auto& c : cases) {
    Utp3::RetransmitTimer timer;
    timer.NoteSent();
    EXPECT_EQ(timer.Check(0, c.maxRttMs, c.base), 0u);
    std::vector<int64_t> expiries;
    for (int64_t ms = 1; ms <= 30000 && expiries.size() < c.expiriesMs.size(); ++ms)
      if (timer.Check(ms * 1000, c.maxRttMs, c.base) != 0) expiries.push_back(ms);
    EXPECT_EQ(expiries, c.expiriesMs) << c.name;
  }
}

TEST(RetransmitTimerTest, ProgressPushesTheDeadlineBackAndIdleDisarms) {
  Utp3::RetransmitTimer timer;
  timer.NoteSent();
  timer.Check(0, 100, 2);
  timer.NoteProgress();
  EXPECT_EQ(timer.Check(900000, 100, 2), 0u);
  EXPECT_EQ(timer.Check(1800000, 100, 2), 0u);
  EXPECT_EQ(timer.Check(1900000, 100, 2), 1u);
  timer.NoteIdle(true);
  EXPECT_EQ(timer.Check(60000000, 100, 2), 0u);
  EXPECT_FALSE(timer.Armed());
}

// A connect to an address that never answers: with the default largest
// expected round trip of 4 s (M = 400 ms) the fifth expiry, 8 s after the
// SYN went out, ends it with 101, and a reset goes to the address.
TEST(SocketStateTest, AConnectNobodyAnswersFailsAfterEightSeconds) {
  Utp3::ContextConfig config;
  config.maxExpectedRtt = 4000000;
  EngineFixture engine(config);
  auto owner = engine.NewOwner();
  auto socket = engine.context->CreateOutgoingSocket(owner, engine.peer, Utp3::SocketConfig{});
  owner->socket = socket;
  ASSERT_TRUE(socket->Connect(engine.peer));
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  int64_t failedAt = -1;
  for (int64_t ms = 0; ms <= 9000 && failedAt < 0; ms += 10) {
    engine.handler.SetNow(ms * 1000);
    socket->Dispatch(ms * 1000, threads);
    socket->CheckTimeouts(ms * 1000);
    if (!owner->errors.empty()) failedAt = ms;
  }
  EXPECT_EQ(owner->errors, std::vector<int>{Utp3::kErrorTimeout});
  EXPECT_GE(failedAt, 8000);
  EXPECT_LE(failedAt, 8020);
  EXPECT_EQ(socket->State()->name, "disconnected");
  bool reset = false;
  for (const auto& datagram : engine.Sent())
    if (datagram.bytes.size() == 16 && datagram.bytes[0] == 0xC1) reset = datagram.from == engine.peer;
  EXPECT_TRUE(reset);
}

}  // namespace
