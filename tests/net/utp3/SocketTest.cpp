#include "net/utp3/Socket.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "net/utp3/threads/Thread.h"
#include "net/utp3/threads/WakeSignal.h"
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

// What the send threads would send now: every queued datagram of the
// socket's batches as (sequence, period id), the batches left empty.
std::vector<std::pair<uint32_t, uint32_t>> SendBatches(Utp3::Socket& socket) {
  std::vector<std::pair<uint32_t, uint32_t>> sent;
  for (size_t i = 0; i < socket.BatchCount(); ++i) {
    Utp3::SendThreadBatch* batch = socket.MadeBatch(i);
    if (batch == nullptr) continue;
    size_t count = 0;
    while (mmsghdr* run = batch->PendingRun(count)) {
      for (size_t k = 0; k < count; ++k) {
        const auto* bytes = static_cast<const uint8_t*>(run[k].msg_hdr.msg_iov[0].iov_base);
        const Utp3::PacketHeader header = Utp3::PacketHeader::Read(bytes);
        if (header.Type() == PktType::Data) sent.emplace_back(header.sequence, header.PeriodId());
      }
      batch->Consumed(count);
    }
  }
  return sent;
}

// A retransmitted packet counts in the period that sends it, where the peer
// measures it, even while another packet still waits in a batch; only a
// packet whose own copy still waits keeps its stamp (a send thread may be
// reading it). Kept in its old period, each lost packet stretched that
// period's arrival span by a retransmission timeout at the peer, which then
// reported a receive rate far below what arrived.
TEST(SocketTest, ARetransmissionIsStampedWithThePeriodThatSendsIt) {
  // The agent's expected round trip: the timeout starts at 400 ms.
  Utp3::ContextConfig config;
  config.maxExpectedRtt = 4000000;
  EngineFixture engine(config);
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  const std::vector<uint8_t> payload(1472 - 16, 1);
  auto sendOne = [&](int64_t nowUs) {
    engine.handler.SetNow(nowUs);
    ASSERT_EQ(socket->Write(payload.data(), payload.size()), payload.size());
    socket->Sends().FlushNagle(nowUs, true);
    socket->Dispatch(nowUs, threads);
  };
  sendOne(0);
  const auto first = SendBatches(*socket);
  ASSERT_EQ(first.size(), 1u);
  // A second packet, sent in the next period before the first is due again,
  // stays in its batch.
  sendOne(200000);
  engine.handler.SetNow(500000);
  socket->Dispatch(500000, threads);
  const auto sent = SendBatches(*socket);
  ASSERT_EQ(sent.size(), 2u);
  const bool resentLast = sent[1].first == first[0].first;
  const auto& [resentSequence, resentPeriod] = sent[resentLast ? 1 : 0];
  const auto& [waitingSequence, waitingPeriod] = sent[resentLast ? 0 : 1];
  EXPECT_EQ(resentSequence, first[0].first);
  EXPECT_NE(waitingSequence, first[0].first);
  // The first packet went in period 0, the waiting one in the same or a
  // later one; the retransmission in a period after both, its pass's.
  EXPECT_EQ(first[0].second, 0u);
  EXPECT_GE(waitingPeriod, first[0].second);
  EXPECT_GT(resentPeriod, waitingPeriod);
}

// Handshake packets carry no period stamp and the peer counts them in no
// period: counted as sent in the first period, they read as lost there (one
// of three, far beyond the tolerated loss), and the first period of every
// connection looked like a lossy link. Data packets count.
TEST(SocketTest, OnlyPacketsStampedWithThePeriodCountAsSentInIt) {
  EngineFixture engine;
  auto owner = engine.NewOwner();
  auto socket = engine.context->CreateOutgoingSocket(owner, engine.peer, Utp3::SocketConfig{});
  owner->socket = socket;
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  ASSERT_TRUE(socket->Connect(engine.peer));
  socket->Dispatch(0, threads);
  ASSERT_EQ(engine.Sent().size() + SendBatches(*socket).size(), 0u);
  std::string stats = socket->Stats();
  EXPECT_NE(stats.find(" new=1 "), std::string::npos) << stats;
  EXPECT_NE(stats.find("SlowStart i=tA,tE >S,L @L,A,E uF/uS, 0="), std::string::npos) << stats;
  EXPECT_NE(stats.find(" >0,0 @60,"), std::string::npos) << stats;
  socket->SetState(Utp3::SocketState::Get(SocketState::kConnected));
  const std::vector<uint8_t> payload(2 * (1472 - 16), 1);
  ASSERT_EQ(socket->Write(payload.data(), payload.size()), payload.size());
  socket->Sends().FlushNagle(50000, true);
  engine.handler.SetNow(50000);
  socket->Dispatch(50000, threads);
  ASSERT_EQ(SendBatches(*socket).size(), 2u);
  stats = socket->Stats();
  EXPECT_NE(stats.find(" >2,2 @60,"), std::string::npos) << stats;
}

// After a retransmission timeout every sent packet is due at once. Each pass
// resends as many as its allowance holds, walking past the ones it resent
// before: bounded by the records it looked at, a pass looked only at the
// first few from the head, resent in an earlier pass and not due, so a
// backlog went out a few packets per timeout (about 20 packets a second).
TEST(SocketTest, AfterATimeoutEachPassResendsTheNextDuePackets) {
  Utp3::ContextConfig config;
  config.maxExpectedRtt = 4000000;
  EngineFixture engine(config);
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  // Sent at 60 per second within the first timeout, before any resend.
  constexpr size_t kPackets = 20;
  const std::vector<uint8_t> payload(kPackets * (1472 - 16), 1);
  ASSERT_EQ(socket->Write(payload.data(), payload.size()), payload.size());
  std::set<uint32_t> sent;
  int64_t now = 0;
  for (; now < 2000000 && sent.size() < kPackets; now += 10000) {
    engine.handler.SetNow(now);
    socket->Dispatch(now, threads);
    for (const auto& [sequence, period] : SendBatches(*socket)) sent.insert(sequence);
  }
  ASSERT_EQ(sent.size(), kPackets);
  socket->Sends().SetTimeoutPending();
  // Well within one retransmission timeout (400 ms here) of the first resend.
  std::set<uint32_t> resent;
  for (int pass = 0; pass < 200; ++pass, now += 1000) {
    engine.handler.SetNow(now);
    socket->Dispatch(now, threads);
    for (const auto& [sequence, period] : SendBatches(*socket)) resent.insert(sequence);
  }
  EXPECT_EQ(resent.size(), kPackets);
}

// One sending socket over a simulated path, on the test's clock: a data
// packet arrives a one-way delay after its pass (every heldEvery-th one
// heldUs later still, so that later ones overtake it), those listed are lost
// at their first transmission, and each millisecond in which packets arrived
// the peer answers as its acknowledgement thread would: cumulatively while
// nothing is missing, else selectively, with its per-period counts, each
// acknowledgement arriving ackCopies times. Returns every packet's send times.
struct SimulatedPath {
  int64_t oneWayUs = 5000;
  std::set<uint32_t> lostOnce;  // offsets from the first data packet
  uint32_t heldEvery = 0;
  int64_t heldUs = 0;
  std::set<uint32_t> lostTwice;  // lost at their first and second transmission
  int ackCopies = 1;
};

std::map<uint32_t, std::vector<int64_t>> SendOverPath(const SimulatedPath& path, uint32_t packets,
                                                      int64_t& doneUs) {
  EngineFixture engine;
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  const size_t payload = 1472 - 16;
  const std::vector<uint8_t> data(static_cast<size_t>(packets) * payload, 7);
  size_t written = 0;
  std::map<uint32_t, std::vector<int64_t>> sends;
  std::deque<std::pair<int64_t, uint32_t>> arriving;  // (time, offset), unordered
  std::vector<std::pair<int64_t, std::vector<uint8_t>>> acks;
  std::set<uint32_t> received;
  struct PeriodCount {
    uint32_t count = 0;
    int64_t first = 0, last = 0;
  };
  std::map<uint32_t, PeriodCount> periods;
  std::map<uint32_t, uint32_t> periodOf;
  uint32_t base = 0;
  bool haveBase = false;
  doneUs = -1;
  for (int64_t now = 0; now < 30000000 && received.size() < packets; now += 1000) {
    engine.handler.SetNow(now);
    written += socket->Write(data.data() + written, data.size() - written);
    std::vector<std::vector<uint8_t>> due;
    for (auto it = acks.begin(); it != acks.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      due.push_back(std::move(it->second));
      it = acks.erase(it);
    }
    if (!due.empty()) SocketDeliver(*socket, due, engine.peer);
    socket->Dispatch(now, threads);
    for (const auto& [sequence, period] : SendBatches(*socket)) {
      if (!haveBase) base = sequence, haveBase = true;
      const uint32_t offset = sequence - base;
      sends[offset].push_back(now);
      const size_t copy = sends[offset].size();
      if (copy == 1 && path.lostOnce.count(offset) != 0) continue;
      if (copy <= 2 && path.lostTwice.count(offset) != 0) continue;
      const bool held = path.heldEvery != 0 && offset % path.heldEvery == path.heldEvery - 1;
      arriving.emplace_back(now + path.oneWayUs + (held ? path.heldUs : 0), offset);
      periodOf[offset] = period;
    }
    bool arrived = false;
    for (auto it = arriving.begin(); it != arriving.end();) {
      if (it->first > now) {
        ++it;
        continue;
      }
      if (received.insert(it->second).second) {
        PeriodCount& count = periods[periodOf[it->second]];
        if (count.count++ == 0) count.first = now;
        count.last = now;
      }
      arrived = true;
      it = arriving.erase(it);
    }
    if (!arrived) continue;
    uint32_t cumulative = 0;
    while (received.count(cumulative) != 0) ++cumulative;
    const uint32_t newest = *received.rbegin();
    Utp3::ReportRecords reports{};
    const uint32_t current = periods.rbegin()->first;
    for (uint32_t k = 0; k < reports.size() && k <= current; ++k) {
      const auto found = periods.find(current - k);
      if (found == periods.end()) continue;
      const PeriodCount& count = found->second;
      const double span = static_cast<double>(count.last - count.first) / 1e6;
      reports[k] = {current - k,
                    k == 0      ? 0u
                    : span == 0 ? 0xFFFFFFFFu
                                : static_cast<uint32_t>(count.count / span),
                    count.count};
    }
    std::vector<uint8_t> map;
    if (cumulative <= newest) {
      std::vector<uint8_t> bits((newest - cumulative) / 8 + 1, 0);
      for (uint32_t offset = cumulative; offset < newest; ++offset)
        if (received.count(offset) == 0)
          bits[(newest - offset) / 8] |= static_cast<uint8_t>(1u << ((newest - offset) % 8));
      for (uint8_t byte : bits) map.insert(map.end(), {1, byte});
    }
    std::vector<uint8_t> ack(Utp3::kHeaderSize + 48 + map.size());
    ack.resize(map.empty()
                   ? Utp3::WriteAck(ack.data(), PktType::Ack, socket->ConnectionId(), 0,
                                    base + newest, &reports, {})
                   : Utp3::WriteAck(ack.data(), PktType::SackRleLast, socket->ConnectionId(), 0,
                                    base + newest, &reports, map));
    for (int copy = 1; copy < path.ackCopies; ++copy) acks.emplace_back(now + path.oneWayUs, ack);
    acks.emplace_back(now + path.oneWayUs, std::move(ack));
    if (received.size() == packets) doneUs = now;
  }
  return sends;
}

// A packet lost on the way goes again about a round trip after the peer's
// selective acknowledgements show packets sent well after it arrived, not a
// timeout (200 ms at the least) later, while the packets behind it held the
// span new ones may use; one that later packets only overtook goes once.
TEST(SocketTest, ALostPacketGoesAgainARoundTripLaterAndAnOvertakenOneNever) {
  struct {
    const char* name;
    SimulatedPath path;
  } const cases[] = {
      {"one lost on a path of 10 ms", {5000, {150}, 0, 0, {}, 1}},
      {"a burst of 20 lost",
       {5000,
        {200, 201, 202, 203, 204, 205, 206, 207, 208, 209,
         210, 211, 212, 213, 214, 215, 216, 217, 218, 219},
        0,
        0,
        {},
        1}},
      {"every seventh overtaken by 2 ms, nothing lost", {5000, {}, 7, 2000, {}, 1}},
      {"a loss among overtaken ones", {5000, {150}, 7, 2000, {}, 1}},
  };
  constexpr uint32_t kPackets = 400;
  for (const auto& c : cases) {
    int64_t doneUs = 0;
    const auto sends = SendOverPath(c.path, kPackets, doneUs);
    ASSERT_GE(doneUs, 0) << c.name;
    for (const auto& [offset, times] : sends) {
      if (c.path.lostOnce.count(offset) == 0) {
        EXPECT_EQ(times.size(), 1u) << c.name << ": " << offset;
        continue;
      }
      ASSERT_EQ(times.size(), 2u) << c.name << ": " << offset;
      EXPECT_LT(times[1] - times[0], 60000) << c.name << ": " << offset;
    }
  }
}

// A resend lost in turn goes again a round trip after packets sent after it
// arrived, not a timeout later, and each copy goes once: a peer that sends
// every acknowledgement a hundred times, all of them showing the same
// packets missing, draws not one packet more than one that sends it once.
TEST(SocketTest, AResendLostInTurnGoesAgainOnceARoundTripLaterHoweverOftenThePeerRepeats) {
  const std::set<uint32_t> lost = {150, 230, 231, 232, 233};
  SimulatedPath once{5000, {}, 0, 0, lost, 1};
  SimulatedPath repeated = once;
  repeated.ackCopies = 100;
  constexpr uint32_t kPackets = 400;
  int64_t onceDoneUs = 0, repeatedDoneUs = 0;
  const auto sends = SendOverPath(once, kPackets, onceDoneUs);
  const auto repeatedSends = SendOverPath(repeated, kPackets, repeatedDoneUs);
  ASSERT_GE(onceDoneUs, 0);
  ASSERT_GE(repeatedDoneUs, 0);
  for (const auto& [offset, times] : sends) {
    if (lost.count(offset) == 0) {
      EXPECT_EQ(times.size(), 1u) << offset;
      continue;
    }
    ASSERT_EQ(times.size(), 3u) << offset;
    for (size_t copy = 1; copy < times.size(); ++copy) {
      // A round trip (10 ms) at the soonest, well before a timeout (200 ms).
      EXPECT_GE(times[copy] - times[copy - 1], 10000) << offset << " copy " << copy;
      EXPECT_LT(times[copy] - times[copy - 1], 60000) << offset << " copy " << copy;
    }
  }
  size_t total = 0, repeatedTotal = 0;
  for (const auto& [offset, times] : sends) total += times.size();
  for (const auto& [offset, times] : repeatedSends) repeatedTotal += times.size();
  EXPECT_EQ(repeatedTotal, total);
  EXPECT_EQ(total, kPackets + 2 * lost.size());
}

// A packet the receive queue had no room for stays missing and comes again;
// counted in its period's report all the same, the sender's rate controller
// read a full receiver as a lossless path and sent on into it. With the
// window at its least (two blocks), three blocks' packets of one period
// report two blocks received.
TEST(SocketTest, APacketTheQueueDroppedIsNotReportedAsReceived) {
  Utp3::ContextConfig config;
  config.minSocketQueueBytes = config.maxSocketQueueBytes = 1;
  EngineFixture engine(config);
  std::shared_ptr<RecordingOwner> owner;
  auto socket = engine.SocketIn(SocketState::kConnected, owner);
  constexpr uint32_t kFirst = 5000;
  std::vector<std::vector<uint8_t>> packets{EngineFixture::Packet(PktType::SynAck, 1, kFirst)};
  for (uint32_t i = 1; i <= 3 * 64; ++i)
    packets.push_back(EngineFixture::Packet(PktType::Data, 1, kFirst + i));
  SocketDeliver(*socket, packets, engine.peer);
  EXPECT_EQ(socket->Bitmap().BuildReports()[0].count, 2u * 64);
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

// A connection whose peer never answers. Its dispatch passes, at every
// millisecond or only when the socket asks for one (after its deadline, or
// when something woke the dispatch thread); the service pass runs every
// millisecond in both. Returns the milliseconds at which a handshake packet
// went out; passes counts the dispatch passes.
std::vector<int64_t> SocketUnansweredSynTimes(bool onlyWhenAsked, size_t& passes) {
  Utp3::ContextConfig config;
  config.maxExpectedRtt = 4000000;
  EngineFixture engine(config);
  auto owner = engine.NewOwner();
  auto socket = engine.context->CreateOutgoingSocket(owner, engine.peer, Utp3::SocketConfig{});
  owner->socket = socket;
  Utp3::ActiveSendThreads threads(nullptr, engine.context->SendThreadCount());
  Utp3::WakeSignal& wake = engine.context->DispatchThreadSignal();
  engine.handler.SetNow(0);
  EXPECT_TRUE(socket->Connect(engine.peer));
  std::vector<int64_t> sent;
  passes = 0;
  bool again = true;
  for (int64_t nowUs = 0; nowUs <= 12000000; nowUs += 1000) {
    engine.handler.SetNow(nowUs);
    engine.context->CheckTimeoutsAt(nowUs);
    const bool woken = wake.semaphore.TryWait();
    if (woken) wake.posted.store(0);
    if (onlyWhenAsked && !again && !woken && nowUs < socket->DispatchDeadline()) continue;
    ++passes;
    again = socket->Dispatch(nowUs, threads);
    if (!again) {
      EXPECT_GT(socket->DispatchDeadline(), nowUs);
    }
    for (size_t i = 0; i < socket->BatchCount(); ++i) {
      Utp3::SendThreadBatch* batch = socket->MadeBatch(i);
      size_t count = 0;
      while (batch != nullptr && batch->PendingRun(count) != nullptr) {
        sent.insert(sent.end(), count, nowUs / 1000);
        batch->Consumed(count);
      }
    }
  }
  EXPECT_EQ(owner->errors, std::vector<int>{Utp3::kErrorTimeout});
  return sent;
}

// A SYN that nobody answers asks for a dispatch pass only when a pass can
// change something: its resend is due, or the rate controller releases a
// packet or ends a period (a pass takes a release it does not use, which
// decides when a later resend may go). The SYNs leave at the same
// milliseconds as when the thread passed every millisecond: the resend clock,
// the timeouts' resends, the failure after the fifth timeout and the
// disconnected socket's resends after it. Passing every millisecond, an agent
// whose known peer was offline woke its dispatch thread about 750 times a
// second.
TEST(SocketTest, AnUnansweredSynAsksForADispatchPassOnlyWhenOneCanChangeSomething) {
  size_t polledPasses = 0, askedPasses = 0;
  const std::vector<int64_t> polled = SocketUnansweredSynTimes(false, polledPasses);
  const std::vector<int64_t> asked = SocketUnansweredSynTimes(true, askedPasses);
  ASSERT_GE(polled.size(), 20u);
  EXPECT_EQ(asked, polled);
  EXPECT_EQ(polledPasses, 12001u);
  EXPECT_LT(askedPasses * 20, polledPasses) << askedPasses;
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

// The peer holds every byte this end acknowledged as delivered: a close that
// leaves some of them untaken, or drops what arrives after it, must reset
// the connection, since a FIN would tell the peer they were all taken.
TEST(SocketTest, ACloseThatLeavesThePeersBytesUntakenResetsTheConnection) {
  struct Case {
    const char* name;
    bool takenBeforeClose;
    bool dataAfterClose;
    const char* stateAtClose;
    const char* stateAtEnd;
    size_t resets;
  };
  const Case cases[] = {
      {"everything taken", true, false, "disconnecting", "disconnecting", 0},
      {"untaken at the close", false, false, "disconnected", "disconnected", 1},
      {"arriving after the close", true, true, "disconnecting", "disconnected", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineFixture engine;
    std::shared_ptr<RecordingOwner> owner;
    auto socket = engine.SocketIn(SocketState::kConnected, owner);
    owner->takeAll = c.takenBeforeClose;
    constexpr uint32_t kFirst = 700;
    std::vector<std::vector<uint8_t>> packets{EngineFixture::Packet(PktType::SynAck, 1, kFirst)};
    for (uint32_t i = 1; i <= 3; ++i)
      packets.push_back(EngineFixture::Packet(PktType::Data, 1, kFirst + i));
    SocketDeliver(*socket, packets, engine.peer);
    socket->Receives().MoveReady();
    socket->DeliverData();
    ASSERT_GT(owner->received, 0u);
    engine.Sent();
    socket->Close();
    EXPECT_EQ(socket->State()->name, c.stateAtClose);
    if (c.dataAfterClose) {
      SocketDeliver(*socket, {EngineFixture::Packet(PktType::Data, 1, kFirst + 4)}, engine.peer);
      socket->Receives().MoveReady();
      socket->DeliverData();
    }
    EXPECT_EQ(socket->State()->name, c.stateAtEnd);
    size_t resets = 0;
    for (const auto& datagram : engine.Sent())
      if (datagram.bytes.size() == 16 && datagram.bytes[0] == 0xC1) ++resets;
    EXPECT_EQ(resets, c.resets);
    EXPECT_EQ(owner->errors, std::vector<int>{});
  }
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
