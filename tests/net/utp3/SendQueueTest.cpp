#include "net/utp3/SendQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "net/utp3/RttValues.h"
#include "util/ByteVector.h"
#include "util/LittleEndian.h"

namespace {

using Utp3::PktType;
using Utp3::SendQueue;

constexpr int64_t kSendQueueStartUs = 5000000000;

ByteVector SendQueuePattern(size_t length) {
  ByteVector bytes;
  bytes.resize(length);
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
  return bytes;
}

// A send queue with its controller, on a fake clock; Transmit stands in for
// the socket's transmit step.
struct SendQueueFixture : ::testing::Test {
  Utp3::SocketConfig socketConfig;
  Utp3::ContextConfig contextConfig;
  Utp3::RttValues rtt{100, 100};
  std::unique_ptr<Utp3::RateController> controller;
  std::unique_ptr<SendQueue> queue;
  int64_t now = kSendQueueStartUs;

  void SetUp() override { socketConfig.packetSize = 1392; }

  SendQueue& Make() {
    controller = std::make_unique<Utp3::RateController>(rtt, socketConfig, contextConfig);
    queue = std::make_unique<SendQueue>(socketConfig, contextConfig, 0x4242, rtt, *controller, now,
                                        nullptr, 100);
    return *queue;
  }

  size_t Payload() const { return socketConfig.packetSize - Utp3::kHeaderSize; }

  // Ten full packets queued, the first sent of them transmitted.
  void QueueTenAndSend(uint32_t sent) {
    const ByteVector data = SendQueuePattern(10 * 1376);
    ASSERT_EQ(queue->Write(data.data(), data.size(), now), data.size());
    ASSERT_EQ(Transmit(sent), sent);
  }

  // Sends up to count never-sent records as first transmissions.
  uint32_t Transmit(uint32_t count) {
    uint32_t sent = 0;
    {
      Utp3::SendPlan plan;
      queue->PlanSend(now, plan);
      uint32_t last = 0;
      for (size_t i = queue->TailIndex(), j = plan.headIndex; j != i && sent < count;
           j = queue->NextIndex(j)) {
        Utp3::SendRecord& record = queue->RecordAt(j);
        if (record.transmissions != 0) continue;
        record.transmissions = 1;
        record.time = now / 1000;
        last = record.sequence;
        ++sent;
      }
      if (sent > 0) queue->ScheduleResend(last, now / 1000 + queue->Rto());
      queue->CountPass(sent, 0, 0);
      queue->OnSent(plan.output, false, now);
    }
    return sent;
  }

  // Resends a record as the transmit step does: due a timeout later.
  void Resend(uint32_t sequence) {
    Utp3::SendRecord& record = queue->RecordAt(queue->IndexOf(sequence));
    ++record.transmissions;
    record.MarkResent(now / 1000, now / 1000 + queue->Rto());
    record.flags &= static_cast<uint8_t>(~Utp3::SendRecord::kDeclaredLost);
  }

  std::vector<uint32_t> Sequences() {
    std::vector<uint32_t> sequences;
    Utp3::SendPlan plan;
    queue->PlanSend(now, plan);
    for (size_t i = plan.headIndex; i != queue->TailIndex(); i = queue->NextIndex(i))
      sequences.push_back(queue->RecordAt(i).sequence);
    return sequences;
  }

  // The payload bytes of the queued packets.
  size_t QueuedBytes() {
    size_t bytes = 0;
    Utp3::SendPlan plan;
    queue->PlanSend(now, plan);
    for (size_t i = plan.headIndex; i != queue->TailIndex(); i = queue->NextIndex(i))
      bytes += Utp3::PacketHeader::Read(queue->RecordAt(i).buffer.data()).PayloadLength();
    return bytes;
  }

  void Apply(const ByteVector& packet) {
    queue->OnControlPacket(now, packet.data(), packet.size());
  }

  static ByteVector Ack(PktType type, uint32_t low, uint32_t high, std::vector<uint8_t> map = {}) {
    ByteVector packet;
    packet.resize(Utp3::kHeaderSize + map.size());
    Utp3::WriteAck(packet.data(), type, 0x4242, low, high, nullptr, map);
    return packet;
  }

  // The run-length loss map of a selective acknowledgement topped at high
  // with the given sequences missing (one pair a byte).
  static std::vector<uint8_t> MissingMap(uint32_t high, const std::vector<uint32_t>& missing) {
    std::vector<uint8_t> bits;
    for (uint32_t sequence : missing) {
      const uint32_t offset = high - sequence;
      if (bits.size() <= offset / 8) bits.resize(offset / 8 + 1, 0);
      bits[offset / 8] |= static_cast<uint8_t>(1u << (offset % 8));
    }
    std::vector<uint8_t> map;
    for (uint8_t byte : bits) map.insert(map.end(), {1, byte});
    return map;
  }
};

TEST_F(SendQueueFixture, WritesBecomeFullPacketsAndAShortTailWithoutNagle) {
  socketConfig.nagleDelayMax = 0;
  struct {
    size_t length;
    size_t packets;
  } const cases[] = {{1, 1}, {1376, 1}, {3 * 1376, 3}, {3 * 1376 + 5, 4}};
  for (const auto& c : cases) {
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(c.length);
    EXPECT_EQ(q.Write(data.data(), data.size(), now), c.length);
    EXPECT_EQ(q.Count(), c.packets) << c.length;
    // The packets hold the bytes in order, each with its header.
    ByteVector joined;
    Utp3::SendPlan plan;
    q.PlanSend(now, plan);
    uint32_t sequence = socketConfig.initialSequence;
    for (size_t i = plan.headIndex; i != q.TailIndex(); i = q.NextIndex(i)) {
      const uint8_t* packet = q.RecordAt(i).buffer.data();
      const Utp3::PacketHeader header = Utp3::PacketHeader::Read(packet);
      EXPECT_EQ(header.Type(), PktType::Data);
      EXPECT_EQ(header.connectionId, 0x4242);
      EXPECT_EQ(header.sequence, sequence++);
      joined.insert(joined.end(), packet + 16, packet + 16 + header.PayloadLength());
    }
    EXPECT_EQ(joined, data) << c.length;
  }
}

// A small write goes at once while nothing waits for the peer; behind an
// unacknowledged packet it waits in the buffer until the delay ends, a later
// write fills a payload, the close, or the peer has acknowledged everything.
TEST_F(SendQueueFixture, NagleHoldsASmallWriteOnlyBehindUnacknowledgedPackets) {
  socketConfig.nagleDelayMax = 3000;
  SendQueue& q = Make();
  const ByteVector data = SendQueuePattern(3000);
  EXPECT_EQ(q.Write(data.data(), 100, now), 100u);
  EXPECT_EQ(q.Count(), 1u) << "idle: sent at once";
  EXPECT_EQ(q.NagleBytes(), 0u);

  EXPECT_EQ(q.Write(data.data(), 100, now), 100u);
  EXPECT_EQ(q.Count(), 1u);
  EXPECT_EQ(q.NagleBytes(), 100u);
  EXPECT_FALSE(q.FlushNagle(now + 3000, false));
  EXPECT_TRUE(q.FlushNagle(now + 3001, false));
  EXPECT_EQ(q.Count(), 2u);

  // A write that needs the space tops the buffer up to a whole payload and
  // sends it; the short rest waits in the buffer.
  EXPECT_EQ(q.Write(data.data(), 100, now), 100u);
  EXPECT_EQ(q.Write(data.data() + 100, 2000, now), 2000u);
  EXPECT_EQ(q.Count(), 3u);
  EXPECT_EQ(q.NagleBytes(), 2100 - 1376u);
  EXPECT_TRUE(q.FlushNagle(now, true));
  EXPECT_EQ(q.Count(), 4u);
  EXPECT_FALSE(q.FlushNagle(now, true));

  // Once the peer has every packet, a buffered tail goes at the next pass,
  // before its delay.
  EXPECT_EQ(q.Write(data.data(), 100, now), 100u);
  EXPECT_EQ(q.NagleBytes(), 100u);
  ASSERT_EQ(Transmit(4), 4u);
  Apply(Ack(PktType::Ack, 0, socketConfig.initialSequence + 3));
  ASSERT_EQ(q.Count(), 0u);
  EXPECT_TRUE(q.FlushNagle(now, false));
  EXPECT_EQ(q.Count(), 1u);
  EXPECT_EQ(q.NagleBytes(), 0u);
}

// A write takes whole packets up to the queue's capacity, the smaller of
// its packet count and the connection's share of queue bytes; a full queue
// takes nothing, and the writer waits for room.
TEST_F(SendQueueFixture, AWriteTakesPacketsUpToTheCapacityAndAFullQueueNothing) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSendBufPkts = 4;
  struct {
    const char* name;
    uint64_t boundBytes;  // 0: none set
    size_t taken;         // packets
  } const cases[] = {{"packets", 0, 4}, {"bytes", 3 * 1392 + 100, 3}, {"least", 10, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue& q = Make();
    std::atomic<uint64_t> bound{c.boundBytes};
    if (c.boundBytes != 0) q.SetByteBound(&bound);
    const ByteVector data = SendQueuePattern(6 * 1376);
    EXPECT_EQ(q.Write(data.data(), data.size(), now), c.taken * 1376);
    EXPECT_EQ(q.Write(data.data(), 10, now), 0u);
    EXPECT_EQ(q.Count(), c.taken);
    EXPECT_EQ(q.FillRatio(), 1.0);
    q.SetByteBound(nullptr);
  }
}

// With Nagle on (the default), writes of less than a packet go through the
// small-write buffer: a writer that only ever writes small pieces is held to
// the same capacity, with at most the one buffered payload above it, also
// when the buffer's delay ends.
TEST_F(SendQueueFixture, SmallWritesThroughNagleStopAtTheCapacity) {
  socketConfig.nagleDelayMax = 100000;
  socketConfig.initialSendBufPkts = 4;
  struct {
    const char* name;
    size_t piece;
  } const cases[] = {
      {"tiny", 1}, {"small", 500}, {"packet less one", 1375}, {"packet and a bit", 1400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SendQueue& q = Make();
    std::atomic<uint64_t> bound{3 * 1392 + 100};
    q.SetByteBound(&bound);
    const ByteVector data = SendQueuePattern(c.piece);
    size_t accepted = 0;
    for (size_t offered = 0; offered < 20 * 1376; offered += c.piece) {
      accepted += q.Write(data.data(), data.size(), now);
    }
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_LE(q.NagleBytes(), Payload());
    EXPECT_EQ(accepted, QueuedBytes() + q.NagleBytes());
    // The buffer's delay ending adds nothing to a full queue, however often
    // a small write refills the buffer; only the close sends it past.
    for (int turn = 1; turn <= 20; ++turn) {
      EXPECT_FALSE(q.FlushNagle(now + turn * 100001, false));
      q.Write(data.data(), std::min<size_t>(c.piece, 10), now + turn * 100001);
    }
    EXPECT_EQ(q.Count(), 3u);
    EXPECT_LE(q.NagleBytes(), Payload());
    // Room again once the peer has the packets: the writer is taken again.
    ASSERT_EQ(Transmit(3), 3u);
    Apply(Ack(PktType::Ack, 0, socketConfig.initialSequence + 2));
    EXPECT_GT(q.Write(data.data(), data.size(), now), 0u);
    q.SetByteBound(nullptr);
  }
}

TEST_F(SendQueueFixture, RingGrowsAndKeepsOrderAcrossTheWrap) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSendBufPkts = 8;
  socketConfig.maxSendBufPkts = 1000;
  socketConfig.initialSequence = 0xFFFFFFF0;
  SendQueue& q = Make();
  const ByteVector data = SendQueuePattern(1376);
  for (int i = 0; i < 6; ++i) ASSERT_EQ(q.Write(data.data(), 1376, now), 1376u);
  EXPECT_EQ(Transmit(6), 6u);
  // Release some so the ring's head moves, then grow it past its size.
  Apply(Ack(PktType::Ack, 0, 0xFFFFFFF3));
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(q.Enqueue([](Utp3::SendRecord& r, uint32_t& next, uint8_t*, size_t) {
      r.sequence = next++;
    }),
              true);
  EXPECT_GE(q.RingCapacity(), 42u);
  const std::vector<uint32_t> sequences = Sequences();
  ASSERT_EQ(sequences.size(), 42u);
  for (size_t i = 0; i < sequences.size(); ++i)
    EXPECT_EQ(sequences[i], static_cast<uint32_t>(0xFFFFFFF4 + i));
}

// A cumulative number is the highest packet the peer holds with nothing
// missing before it: it is released with everything before it.
TEST_F(SendQueueFixture, CumulativeAcknowledgementsReleaseOnlyWhatWasSent) {
  socketConfig.nagleDelayMax = 0;
  struct {
    const char* name;
    uint32_t initial;
    uint32_t ackOffset;  // from the initial sequence
    size_t left;
  } const cases[] = {
      {"at the head releases the head", 100, 0, 9},
      {"before the head releases nothing", 100, static_cast<uint32_t>(-5), 10},
      {"inside releases it and what is before it", 100, 4, 5},
      {"across the wrap", 0xFFFFFFFD, 6, 3},
      // 7 of 10 were sent: a number beyond them stops at the first unsent.
      {"beyond what was sent stops there", 100, 9, 3},
      {"far beyond stops there too", 100, 5000, 3},
  };
  for (const auto& c : cases) {
    socketConfig.initialSequence = c.initial;
    SendQueue& q = Make();
    QueueTenAndSend(7);
    Apply(Ack(PktType::Ack, 0, c.initial + c.ackOffset));
    EXPECT_EQ(q.Count(), c.left) << c.name;
  }
}

TEST_F(SendQueueFixture, SelectiveAcknowledgementMarksDeliveredAndKeepsMissing) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 1000;
  SendQueue& q = Make();
  QueueTenAndSend(10);
  // High 1009: offsets 8 and 9 (1001 and 1000) missing.
  Apply(Ack(PktType::SackRleLast, 0, 1009, {1, 0x00, 1, 0x03}));
  q.ReleaseSelectiveAckedPrefix();
  // Below the mark, the delivered ones leave; the missing ones stay queued,
  // unchanged, at the head, with the top itself.
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{1000, 1001, 1009}));
  // A later report of their delivery releases them once they are at the head.
  Apply(Ack(PktType::SackRle, 1000, 1001, {}));
  q.ReleaseSelectiveAckedPrefix();
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{1001, 1009}));
  Apply(Ack(PktType::Ack, 0, 1009));
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{}));
}

TEST_F(SendQueueFixture, SelectiveAcknowledgementBeyondWhatWasSentReleasesNothingUnsent) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 0;
  SendQueue& q = Make();
  QueueTenAndSend(4);
  // Claims 0..20 all arrived: only the four sent can be.
  Apply(Ack(PktType::SackRleLast, 0, 20, {}));
  q.ReleaseSelectiveAckedPrefix();
  EXPECT_EQ(Sequences(), (std::vector<uint32_t>{3, 4, 5, 6, 7, 8, 9}));
  for (uint32_t s = 4; s < 10; ++s) EXPECT_EQ(q.RecordAt(s).transmissions, 0) << s;
}

TEST_F(SendQueueFixture, ResetReleasesEverything) {
  socketConfig.nagleDelayMax = 0;
  SendQueue& q = Make();
  QueueTenAndSend(4);
  const auto reset = Utp3::MakeReset(0x4242);
  q.OnControlPacket(now, reset.data(), reset.size());
  EXPECT_TRUE(q.IsEmpty());
  // Every sent record counted as the track period's cap.
  EXPECT_EQ(q.Tracker().Current().largest, socketConfig.rttTrackPeriod);
}

TEST_F(SendQueueFixture, TimeoutMakesEverySentRecordDue) {
  socketConfig.nagleDelayMax = 0;
  SendQueue& q = Make();
  QueueTenAndSend(6);
  EXPECT_EQ(q.InFlight(), 6u);
  EXPECT_EQ(q.ScheduleSize(), 1u);
  now += 50000;
  q.SetTimeoutPending();
  Utp3::SendPlan plan;
  q.PlanSend(now, plan);
  EXPECT_EQ(q.InFlight(), 0u);
  EXPECT_EQ(q.ResendBoundary(), q.FirstUnsent());
  EXPECT_EQ(q.FirstUnsent(), socketConfig.initialSequence + 6);
  EXPECT_EQ(q.ScheduleSize(), 0u);
  EXPECT_TRUE(plan.scan);
  EXPECT_EQ(plan.scanFirst, plan.headIndex);
  for (size_t i = 0; i < 6; ++i) {
    const Utp3::SendRecord& record = q.RecordAt((plan.headIndex + i) % (q.RingCapacity() + 1));
    EXPECT_EQ(record.transmissions, 2);
    EXPECT_EQ(record.time, now / 1000);
  }
  EXPECT_EQ(q.RecordAt((plan.headIndex + 6) % (q.RingCapacity() + 1)).transmissions, 0);
  EXPECT_EQ(controller->CurrentState(), Utp3::RateController::SlowStart);
}

TEST_F(SendQueueFixture, InFlightRecountWaitsForTwoRoundTripsAtLeast100Ms) {
  socketConfig.nagleDelayMax = 0;
  for (uint32_t average : {40u, 80u}) {
    rtt.average = average;
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(4 * 1376);
    ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
    const int64_t start = now;
    ASSERT_EQ(Transmit(3), 3u);
    // Past the RTO the sent records no longer count, but only once the
    // recount runs.
    const int64_t interval = std::max<int64_t>(100000, 2 * average * 1000);
    Utp3::SendPlan plan;
    now = start + interval - 1000;
    q.PlanSend(now, plan);
    EXPECT_EQ(q.InFlight(), 3u) << average;
    now = start + interval;
    q.PlanSend(now, plan);
    EXPECT_EQ(q.InFlight(), 0u) << average;
    now = start;
  }
}

// The timeout is 1.2 average round trips and the margin, never below the
// largest, or the largest and twice the margin when that is more than twice
// the average, and 200 ms at the least: a queue building at the bottleneck raises the samples only
// a round trip late, and a timeout of milliseconds sent again what was waiting in it.
TEST_F(SendQueueFixture, RetransmissionTimeoutFollowsTheTrackedRoundTrip) {
  struct {
    uint32_t average, largest, rto;
    std::vector<uint32_t> samples;
  } const cases[] = {// 1.2 times the average, the largest below it.
                     {200, 230, 243, {230, 170}},
                     // The largest round trip when it is longer: a timeout
                     // before it resent what was still on its way.
                     {200, 250, 253, {250, 150}},
                     // Twice the average or more: the largest, with twice the margin.
                     {100, 250, 256, {250, 25, 25}},
                     // Never below the least timeout, in either form.
                     {100, 150, 200, {150, 50}},
                     {5, 8, 200, {8, 2}},
                     {14, 30, 200, {30, 6, 6}}};
  for (const auto& c : cases) {
    SendQueue& q = Make();
    // The first acknowledgement also samples the time since the queue was
    // made, which the packets' samples outweigh.
    now += 100000;
    for (uint32_t sample : c.samples) q.Tracker().AddSample(0, sample);
    Apply(Ack(PktType::Ack, 0, 0));
    now -= 100000;
    EXPECT_EQ(rtt.average.load(), c.average);
    EXPECT_EQ(rtt.maximum.load(), c.largest);
    EXPECT_EQ(q.Rto(), c.rto);
  }
}

// A round trip the path no longer shows leaves the timeout once the tracked
// history has passed it: while it is held, no record is resent before the
// longest round trip came back, and after it the timeout is what a path that
// always had the new round trip gives, not a stall remembered for good.
TEST_F(SendQueueFixture, RetransmissionTimeoutForgetsALongerRoundTripAfterTheTrackedHistory) {
  struct {
    const char* name;
    uint32_t before, during, after;
    int64_t duringMs;
  } const cases[] = {{"falls from 200 to 50 ms", 200, 200, 50, 0},
                     {"one stall of 4 s on 50 ms", 50, 4000, 50, 10},
                     {"a rise to 80 ms for 300 ms", 50, 80, 50, 300}};
  const auto feed = [&](SendQueue& q, int64_t fromMs, int64_t toMs, uint32_t sample) {
    for (int64_t t = fromMs; t < toMs; t += 10) {
      now = kSendQueueStartUs + t * 1000;
      q.Tracker().AddSample(0, sample);
      Apply(Ack(PktType::Ack, 0, 0));
    }
  };
  const auto history = static_cast<int64_t>(socketConfig.rttTrackPeriod);
  const auto period = static_cast<int64_t>(socketConfig.rttSamplePeriod);
  for (const auto& c : cases) {
    feed(Make(), 0, 2 * history, c.after);
    const uint32_t settled = queue->Rto();
    SendQueue& q = Make();
    feed(q, 0, 2 * history, c.before);
    const int64_t event = 2 * history;
    feed(q, event, event + c.duringMs, c.during);
    feed(q, event + c.duringMs, event + c.duringMs + history - period, c.after);
    EXPECT_GE(q.Rto(), c.during) << c.name;
    feed(q, event + c.duringMs + history - period, event + c.duringMs + history + 2 * period,
         c.after);
    EXPECT_EQ(q.Rto(), settled) << c.name;
    now = kSendQueueStartUs;
  }
}

// The first acknowledgement comes long after the queue was made when the
// peer took its time to accept or the owner to write: that wait answers only
// while no packet has given a sample of its own. Counted as one, it held the
// timeout near a second on a path of 5 ms for the track period, and each
// lost packet waited so long.
TEST_F(SendQueueFixture, TheWaitBeforeTheFirstAcknowledgementGivesWayToThePacketsSamples) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 100;
  struct {
    const char* name;
    uint32_t packetsSent;
    uint32_t average, largest, rto;
  } const cases[] = {{"packets acknowledged after 5 ms", 10, 5, 5, 200},
                     {"nothing sent yet", 0, 900, 900, 1083}};
  for (const auto& c : cases) {
    SendQueue& q = Make();
    now += 900000;
    QueueTenAndSend(c.packetsSent);
    now += c.packetsSent == 0 ? 0 : 5000;
    Apply(Ack(PktType::Ack, 0, 100 + c.packetsSent - 1));
    EXPECT_EQ(rtt.average.load(), c.average) << c.name;
    EXPECT_EQ(rtt.maximum.load(), c.largest) << c.name;
    EXPECT_EQ(q.Rto(), c.rto) << c.name;
    now = kSendQueueStartUs;
  }
}

// A resent record's acknowledgement may answer either transmission. One that
// comes a round trip after the resend samples from the resend: counted from
// the first send, the 700 ms the lost packet waited would raise the timeout,
// and with it the next wait. One that comes too soon to answer the resend
// answers the first send, after a wait the path played no part in, and
// gives no sample.
TEST_F(SendQueueFixture, AResentRecordSamplesOnlyFromAResendItsAcknowledgementAnswers) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 100;
  struct {
    const char* name;
    int64_t ackAfterResendMs;
    bool sampled;
  } const cases[] = {{"a round trip after the resend", 80, true},
                     {"too soon for the resend", 5, false}};
  for (const auto& c : cases) {
    SendQueue& q = Make();
    QueueTenAndSend(2);
    now += 50000;
    Apply(Ack(PktType::Ack, 0, 100));
    // The resend 700 ms after the first send, stamped as the transmit step
    // does: due a timeout later.
    now += 650000;
    const Utp3::TimeTrack::Value before = q.Tracker().Update(now / 1000);
    Utp3::SendRecord& record = q.RecordAt(q.IndexOf(101));
    ASSERT_EQ(record.transmissions, 1) << c.name;
    record.transmissions = 2;
    record.time = now / 1000 + q.Rto();
    now += c.ackAfterResendMs * 1000;
    Apply(Ack(PktType::Ack, 0, 101));
    EXPECT_EQ(q.Count(), 8u) << c.name;
    const Utp3::TimeTrack::Value value = q.Tracker().Current();
    if (c.sampled) {
      EXPECT_EQ(value.kind, Utp3::TimeTrack::kFallback) << c.name;
      EXPECT_EQ(value.average, c.ackAfterResendMs) << c.name;
    } else {
      EXPECT_NE(value.kind, Utp3::TimeTrack::kFallback) << c.name;
      EXPECT_EQ(value.average, before.average) << c.name;
    }
    now = kSendQueueStartUs;
  }
}

// A packet the peer's selective acknowledgements show missing is lost, and
// goes again at once, only behind three packets sent after it that arrived,
// one of them sent the reorder window (3 ms at the least) after it: packets
// of one pass overtake each other over the send threads, and a few
// milliseconds of scheduling let a later pass overtake an earlier one. A
// packet declared once, or resent since, is not declared again.
TEST_F(SendQueueFixture, AMissingPacketIsDeclaredLostBehindThreeLaterOnesAReorderWindowLater) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 1000;
  struct {
    const char* name;
    int64_t gapMs;  // between the sends of 1000-1009 and 1010-1019
    uint32_t high;  // the newest that arrived
    std::vector<uint32_t> missing;
    std::vector<uint32_t> declared;
  } const cases[] = {
      {"overtaken within one pass", 30, 1009, {1000}, {}},
      {"three sent a window later arrived", 30, 1012, {1000}, {1000}},
      {"only two sent later arrived",
       30,
       1011,
       {1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009},
       {}},
      {"three sent later, within the window", 2, 1012, {1000}, {}},
      {"a burst and what was sent with the later ones",
       30,
       1019,
       {1000, 1001, 1002, 1003, 1004, 1010, 1011, 1012},
       {1000, 1001, 1002, 1003, 1004}},
  };
  for (const auto& c : cases) {
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(20 * 1376);
    ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
    ASSERT_EQ(Transmit(10), 10u);
    now += c.gapMs * 1000;
    ASSERT_EQ(Transmit(10), 10u);
    now += 10000;
    const ByteVector sack = Ack(PktType::SackRleLast, 0, c.high, MissingMap(c.high, c.missing));
    Apply(sack);
    q.ReleaseSelectiveAckedPrefix();
    EXPECT_EQ(q.DeclaredLost(), c.declared) << c.name;
    // The same news again, and again once the transmit step resent them.
    Apply(sack);
    q.ReleaseSelectiveAckedPrefix();
    EXPECT_EQ(q.DeclaredLost(), c.declared) << c.name;
    for (uint32_t sequence : q.DeclaredLost()) Resend(sequence);
    q.DeclaredLost().clear();
    Apply(sack);
    q.ReleaseSelectiveAckedPrefix();
    EXPECT_TRUE(q.DeclaredLost().empty()) << c.name;
    now = kSendQueueStartUs;
  }
}

// A resend the peer's selective acknowledgements still show missing behind
// three packets sent after it, one of them the reorder window later, was
// lost too: it goes again a round trip later rather than a retransmission
// timeout (200 ms at the least) later, once per copy. Packets sent before
// the resend, or overtaking it within the window, say nothing of it.
TEST_F(SendQueueFixture, AResendStillMissingBehindThreeSentAWindowAfterItGoesAgainOnce) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 1000;
  struct {
    const char* name;
    int64_t afterResendMs;  // from the resend of 1000 to the sends of 1020-1029
    uint32_t high;          // the newest that arrived
    bool declared;
  } const cases[] = {
      {"three sent a window after the resend arrived", 30, 1022, true},
      {"only packets sent before the resend arrived", 30, 1019, false},
      {"two sent after the resend arrived", 30, 1021, false},
      {"three sent after the resend, within the window", 2, 1022, false},
  };
  for (const auto& c : cases) {
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(30 * 1376);
    ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
    ASSERT_EQ(Transmit(10), 10u);
    now += 30000;
    ASSERT_EQ(Transmit(10), 10u);
    now += 5000;
    Apply(Ack(PktType::SackRleLast, 0, 1012, MissingMap(1012, {1000})));
    q.ReleaseSelectiveAckedPrefix();
    ASSERT_EQ(q.DeclaredLost(), std::vector<uint32_t>{1000}) << c.name;
    Resend(1000);
    q.DeclaredLost().clear();
    now += c.afterResendMs * 1000;
    ASSERT_EQ(Transmit(10), 10u);
    now += 5000;
    const ByteVector sack = Ack(PktType::SackRleLast, 0, c.high, MissingMap(c.high, {1000}));
    Apply(sack);
    q.ReleaseSelectiveAckedPrefix();
    EXPECT_EQ(q.DeclaredLost(), c.declared ? std::vector<uint32_t>{1000} : std::vector<uint32_t>{})
        << c.name;
    // The same news again declares nothing more, before the resend and after.
    Apply(sack);
    q.ReleaseSelectiveAckedPrefix();
    EXPECT_EQ(q.DeclaredLost().size(), c.declared ? 1u : 0u) << c.name;
    if (c.declared) {
      Resend(1000);
      q.DeclaredLost().clear();
      Apply(sack);
      q.ReleaseSelectiveAckedPrefix();
      EXPECT_TRUE(q.DeclaredLost().empty()) << c.name;
    }
    now = kSendQueueStartUs;
  }
}

// A hostile peer's selective acknowledgements (a top far past what was sent,
// a map that flips from one to the next, holes below the cumulative
// acknowledgement) declare each packet lost at most once and only a packet
// still held: the resends they can draw are bounded by what was sent.
TEST_F(SendQueueFixture, ForgedSelectiveAcknowledgementsDeclareEachHeldPacketLostAtMostOnce) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 1000;
  SendQueue& q = Make();
  const ByteVector data = SendQueuePattern(40 * 1376);
  ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(Transmit(1), 1u);
    now += 5000;
  }
  std::set<uint32_t> declared;
  for (uint32_t round = 0; round < 40; ++round) {
    const uint32_t high = round % 3 == 0 ? 1000 + 5000 : 1010 + round % 30;
    std::vector<uint32_t> missing;
    for (uint32_t sequence = 1000; sequence < high && sequence < 1040; ++sequence)
      if ((sequence * 7 + round) % 5 < 3) missing.push_back(sequence);
    Apply(Ack(PktType::SackRleLast, 0, high, MissingMap(high, missing)));
    if (round % 10 == 9) Apply(Ack(PktType::Ack, 0, 1000 + round / 2));
    q.ReleaseSelectiveAckedPrefix();
    for (uint32_t sequence : q.DeclaredLost()) {
      EXPECT_TRUE(declared.insert(sequence).second) << sequence << " declared twice";
      EXPECT_TRUE(Utp3::SequenceNumber::IsBefore(sequence, q.FirstUnsent())) << sequence;
    }
    q.DeclaredLost().clear();
    now += 5000;
  }
  EXPECT_GT(declared.size(), 0u);
  EXPECT_LE(declared.size(), 40u);
}

// A round trip is sampled only from the packet an acknowledgement names, and
// only when it is that packet's first news. A cumulative acknowledgement
// that follows a resent hole releases packets that arrived long before:
// sampled, each counted the hole's timeout as a round trip, and the timeout
// grew with every loss. A selective acknowledgement's older packets may
// have been told of by one that was lost.
TEST_F(SendQueueFixture, ARoundTripIsSampledOnlyFromThePacketAnAcknowledgementFirstNames) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 1000;
  struct {
    const char* name;
    bool resendHole;      // 1001 resent 700 ms after it went, before the acknowledgement
    int64_t laterSendMs;  // 1006-1009 sent this long after 1001-1005
    PktType type;
    uint32_t largest;
    uint32_t rto;
  } const cases[] = {
      {"a run acknowledged as it arrived", false, 0, PktType::Ack, 10, 200},
      {"the run behind a resent hole", true, 0, PktType::Ack, 10, 200},
      {"a selective acknowledgement after a lost one", false, 60, PktType::SackRleLast, 10, 200},
  };
  for (const auto& c : cases) {
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(10 * 1376);
    ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
    // A first round trip of 10 ms.
    ASSERT_EQ(Transmit(1), 1u);
    now += 10000;
    Apply(Ack(PktType::Ack, 0, 1000));
    ASSERT_EQ(Transmit(5), 5u);
    now += c.laterSendMs * 1000;
    ASSERT_EQ(Transmit(4), 4u);
    if (c.resendHole) {
      now += 700000;
      Utp3::SendRecord& record = q.RecordAt(q.IndexOf(1001));
      record.transmissions = 2;
      record.time = now / 1000 + q.Rto();
    }
    now += 10000;
    Apply(Ack(c.type, 0, 1009));
    EXPECT_EQ(rtt.maximum.load(), c.largest) << c.name;
    EXPECT_EQ(q.Rto(), c.rto) << c.name;
    now = kSendQueueStartUs;
  }
}

// The queue grows to three times the window the rate controller allows in
// flight (1.36 round trips of 102 ms at the rate), at least its initial 100
// packets and at most 200,000; what it takes is also held to the built-in
// 16 MiB of a connection.
TEST_F(SendQueueFixture, SendBufferGrowsWithRateAndRoundTrip) {
  socketConfig.nagleDelayMax = 0;
  struct {
    uint32_t rate;
    uint64_t capacity;
    uint64_t taken;
  } const cases[] = {{2000, 831, 831}, {20, 100, 100}, {1000000, 200000, (16u << 20) / 1392}};
  for (const auto& c : cases) {
    socketConfig.initialRate = c.rate;
    SendQueue& q = Make();
    const ByteVector data = SendQueuePattern(100);
    ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
    Utp3::SendPlan plan;
    q.PlanSend(now, plan);
    EXPECT_EQ(q.SendBufferCapacity(), c.capacity) << c.rate;
    EXPECT_EQ(q.Capacity(), c.taken) << c.rate;
  }
}

TEST_F(SendQueueFixture, ResendScheduleGrowsAndAdvances) {
  SendQueue& q = Make();
  for (uint32_t s = 0; s < 50; ++s) q.ScheduleResend(s, 1000 + s);
  EXPECT_EQ(q.ScheduleSize(), 50u);
  EXPECT_EQ(q.FirstUnsent(), 50u);
  EXPECT_EQ(q.DueSequence(999), std::make_pair(0u, 0u));
  EXPECT_EQ(q.DueSequence(1020), std::make_pair(20u, 0u));
  q.AdvanceResendBoundary(20);
  EXPECT_EQ(q.ScheduleSize(), 29u);
  EXPECT_EQ(q.DueSequence(1020), std::make_pair(21u, 21u));
  EXPECT_EQ(q.DueSequence(1021), std::make_pair(21u, 21u));
  EXPECT_EQ(q.DueSequence(2000), std::make_pair(49u, 21u));
}

TEST_F(SendQueueFixture, MemoryLimitStopsQueuing) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSendBufPkts = 4;
  Memory::MemoryLimit limit(64 * 1024);
  controller = std::make_unique<Utp3::RateController>(rtt, socketConfig, contextConfig);
  SendQueue q(socketConfig, contextConfig, 1, rtt, *controller, now, &limit, 100);
  const ByteVector data = SendQueuePattern(1376 * 200);
  const size_t taken = q.Write(data.data(), data.size(), now);
  EXPECT_GT(taken, 0u);
  EXPECT_LT(taken, data.size());
  EXPECT_EQ(taken % 1376, 0u);
}

TEST_F(SendQueueFixture, StatisticsShowWhatMovedAndTrimGivesMemoryBack) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSendBufPkts = 5;
  SendQueue& q = Make();
  std::ostringstream idle;
  EXPECT_FALSE(q.WriteStats(idle));
  EXPECT_EQ(idle.str(), "");
  const ByteVector data = SendQueuePattern(20 * 1376);
  ASSERT_EQ(q.Write(data.data(), 5 * 1376, now), 5 * 1376u);
  ASSERT_EQ(q.Write(data.data(), 15 * 1376, now), 0u);
  ASSERT_EQ(Transmit(5), 5u);
  Apply(Ack(PktType::Ack, 0, socketConfig.initialSequence + 2));
  std::ostringstream stats;
  EXPECT_TRUE(q.WriteStats(stats));
  EXPECT_EQ(stats.str().rfind(" odata={  new=5 ack=3 infl=2 cnt=2 cap=5 rtt={max=", 0), 0u)
      << stats.str();
  EXPECT_NE(stats.str().find("} ctrl={SlowStart i="), std::string::npos) << stats.str();
  EXPECT_EQ(stats.str().substr(stats.str().size() - 3), "} }");
  std::ostringstream again;
  EXPECT_FALSE(q.WriteStats(again));

  // Once empty, trims over several calls give the blocks and the ring back.
  Apply(Ack(PktType::Ack, 0, socketConfig.initialSequence + 5));
  ASSERT_TRUE(q.IsEmpty());
  for (int i = 0; i < 10; ++i) q.Trim();
  EXPECT_EQ(q.RingCapacity(), 5u);
  // And the queue works on after it.
  EXPECT_EQ(q.Write(data.data(), 1376, now), 1376u);
}

// The owner writes on its thread while the dispatch side plans, sends and
// releases on another, the ring growing meanwhile: every byte comes out
// once, in order.
TEST_F(SendQueueFixture, OwnerAndDispatchThreadsShareTheRing) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSendBufPkts = 8;
  socketConfig.maxSendBufPkts = 2000;
  socketConfig.initialRate = 1000000;
  SendQueue& q = Make();
  const ByteVector data = SendQueuePattern(4 * 1024 * 1024);
  std::atomic<bool> writerDone{false};
  std::thread writer([&] {
    size_t offset = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (offset < data.size() && std::chrono::steady_clock::now() < deadline) {
      const size_t chunk = std::min<size_t>(data.size() - offset, 50000);
      const size_t taken = q.Write(data.data() + offset, chunk, kSendQueueStartUs);
      offset += taken;
      if (taken == 0) std::this_thread::yield();
    }
    writerDone = true;
  });
  ByteVector received;
  int64_t clock = kSendQueueStartUs;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (received.size() < data.size() && std::chrono::steady_clock::now() < deadline) {
    clock += 1000;
    uint32_t last = 0;
    uint32_t sent = 0;
    {
      Utp3::SendPlan plan;
      q.PlanSend(clock, plan);
      for (size_t i = plan.headIndex, tail = q.TailIndex();
           i != tail && sent < plan.pacingAllowance; i = q.NextIndex(i)) {
        Utp3::SendRecord& record = q.RecordAt(i);
        if (record.transmissions != 0) continue;
        const uint8_t* packet = record.buffer.data();
        received.insert(received.end(), packet + 16,
                        packet + 16 + Utp3::PacketHeader::Read(packet).PayloadLength());
        record.transmissions = 1;
        record.time = clock / 1000;
        last = record.sequence;
        ++sent;
      }
      if (sent > 0) q.ScheduleResend(last, clock / 1000 + q.Rto());
      q.CountPass(sent, 0, 0);
      q.OnSent(plan.output, false, clock);
    }
    if (sent > 0) {
      const ByteVector ack = Ack(PktType::Ack, 0, last);
      q.OnControlPacket(clock, ack.data(), ack.size());
    } else {
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_TRUE(writerDone);
  EXPECT_TRUE(received == data) << received.size();
  EXPECT_GT(q.RingCapacity(), 8u);
}

}  // namespace

// A peer that shows every packet but the newest three missing, through the
// wrap of the sequence numbers, each acknowledgement a thousand times: every
// copy is declared lost at most once, the next copy no sooner than the
// reorder window (3 ms) after it, and a repeat declares nothing.
TEST_F(SendQueueFixture, APeerShowingEverythingMissingDrawsEachCopyAtMostOncePerWindow) {
  socketConfig.nagleDelayMax = 0;
  socketConfig.initialSequence = 0xFFFFFFC0u;
  SendQueue& q = Make();
  const ByteVector data = SendQueuePattern(100 * 1376);
  ASSERT_EQ(q.Write(data.data(), data.size(), now), data.size());
  std::map<uint32_t, std::vector<int64_t>> declared;  // the ms of each declaration
  for (int ms = 0; ms < 20; ++ms) {
    ASSERT_EQ(Transmit(5), 5u);
    const uint32_t high = q.FirstUnsent() - 1;
    std::vector<uint32_t> missing;
    for (uint32_t sequence = socketConfig.initialSequence; sequence != high - 2; ++sequence)
      missing.push_back(sequence);
    const ByteVector sack = Ack(PktType::SackRleLast, 0, high, MissingMap(high, missing));
    for (int repeat = 0; repeat < 1000; ++repeat) {
      Apply(sack);
      q.ReleaseSelectiveAckedPrefix();
      if (repeat > 0) {
        EXPECT_TRUE(q.DeclaredLost().empty()) << ms;
      }
      for (uint32_t sequence : q.DeclaredLost()) {
        declared[sequence].push_back(now / 1000);
        Resend(sequence);
      }
      q.DeclaredLost().clear();
    }
    now += 1000;
  }
  // Only the first two of each five are held, on both sides of the wrap.
  EXPECT_EQ(declared.count(0xFFFFFFFCu), 1u);
  EXPECT_EQ(declared.count(1u), 1u);
  for (const auto& [sequence, times] : declared) {
    EXPECT_LT((sequence - socketConfig.initialSequence) % 5, 2u) << sequence;
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 3) << sequence;
  }
}
