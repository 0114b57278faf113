/*
 * Checks acknowledgements in both directions: IncomingPacketBitmap turns recorded sequence numbers
 * and periods into acknowledgements and reports, SendAckQueue holds those to be sent, and
 * IncomingControlQueue sorts out those received. The three are tested apart, each fed by hand. The
 * bitmap gets its times as arguments in microseconds, so these tests neither wait nor depend on a
 * clock.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <tuple>
#include <vector>

#include "net/utp3/IncomingControlQueue.h"
#include "net/utp3/IncomingPacketBitmap.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/SendAckQueue.h"
#include "util/Memory.h"

namespace {

using Utp3::BitmapWriter;
using Utp3::IncomingPacketBitmap;
using Utp3::PktType;

// Nonzero, because GenerateAcks returns 0 when nothing is pending, and too large for 32 bits, so
// that a time cut short would show.
constexpr int64_t kAcksStartUs = 9000000000;

struct AcksWritten {
  PktType type;
  uint32_t high;
  uint32_t low;
  bool reports;
};

struct AcknowledgementsFixture : ::testing::Test {
  Utp3::SocketConfig config;
  std::vector<AcksWritten> written;
  Utp3::ReportRecords lastReports{};

  // Acknowledgements the bitmap puts out land in written through this function. It captures the
  // fixture by pointer, so it must not be called once the fixture is gone.
  IncomingPacketBitmap::Output Writer() {
    return [this](PktType type, const Utp3::ReportRecords* reports, std::span<const uint8_t>,
                  uint32_t high, uint32_t low) {
      written.push_back({type, high, low, reports != nullptr});
      if (reports != nullptr) lastReports = *reports;
    };
  }
};

TEST_F(AcknowledgementsFixture, ABurstIsAcknowledgedAtOnceThenRepeatedOnce) {
  IncomingPacketBitmap bitmap(config, 1392, nullptr);
  const int64_t interval = 400000;  // a tenth of the largest expected round trip
  EXPECT_EQ(bitmap.GenerateAcks(kAcksStartUs, interval, Writer()), 0);
  {
    BitmapWriter writer(bitmap, kAcksStartUs);
    writer.SetBase(1000);
    for (uint32_t s = 1000; s < 1050; ++s) writer.Record(s);
  }
  int64_t now = kAcksStartUs + 10;
  // The return value is the time at which the next call has work: 400,000 us later, when the one
  // repeat falls due.
  EXPECT_EQ(bitmap.GenerateAcks(now, interval, Writer()), now + interval);
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, PktType::Ack);
  EXPECT_EQ(written[0].high, 1049u);
  EXPECT_TRUE(written[0].reports);
  // Not yet due: the time of the repeat.
  EXPECT_EQ(bitmap.GenerateAcks(now + interval - 1, interval, Writer()), now + interval);
  EXPECT_EQ(written.size(), 1u);
  EXPECT_EQ(bitmap.GenerateAcks(now + interval, interval, Writer()), now + 2 * interval);
  EXPECT_EQ(written.size(), 2u);
  // The repeat used up, nothing is pending any more.
  EXPECT_EQ(bitmap.GenerateAcks(now + 5 * interval, interval, Writer()), 0);
  EXPECT_EQ(written.size(), 2u);
}

TEST_F(AcknowledgementsFixture, AGapIsAcknowledgedSelectively) {
  IncomingPacketBitmap bitmap(config, 1392, nullptr);
  {
    BitmapWriter writer(bitmap, kAcksStartUs);
    writer.SetBase(0);
    for (uint32_t s = 0; s < 30; ++s)
      if (s != 7) writer.Record(s);
  }
  bitmap.GenerateAcks(kAcksStartUs, 1000, Writer());
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, PktType::SackRleLast);
  // The high is the newest packet recorded, beyond the gap at 7, not the last one before it.
  EXPECT_EQ(written[0].high, 29u);
}

TEST_F(AcknowledgementsFixture, PeriodsReportTheirCountsAndRates) {
  IncomingPacketBitmap bitmap(config, 1392, nullptr);
  // One writer per batch gives all its packets the same arrival time; the rates below come from
  // the time between batches.
  auto batch = [&](int64_t at, std::vector<uint32_t> ids) {
    BitmapWriter writer(bitmap, at);
    for (uint32_t id : ids) writer.CountPeriod(id);
  };
  batch(kAcksStartUs, {5, 5, 5});
  batch(kAcksStartUs + 500000, {5, 6});
  batch(kAcksStartUs + 600000, {7});
  batch(kAcksStartUs + 700000, {6, 8, 8});
  const Utp3::ReportRecords reports = bitmap.BuildReports();
  // Records come newest first and hold period, packets per second and count. The newest period
  // reports rate 0, although its packets came at one instant just as those of period 7 did.
  EXPECT_EQ(reports[0], (Utp3::ReportRecord{8, 0, 2}));
  // Period 7 arrived in one batch: all at one instant.
  EXPECT_EQ(reports[1], (Utp3::ReportRecord{7, 0xFFFFFFFF, 1}));
  // Period 6: 2 packets over 0.2 s.
  EXPECT_EQ(reports[2], (Utp3::ReportRecord{6, 10, 2}));
  // Period 5: 4 packets over 0.5 s.
  EXPECT_EQ(reports[3], (Utp3::ReportRecord{5, 8, 4}));
}

TEST_F(AcknowledgementsFixture, PeriodsTwentyOrMoreBehindAreIgnored) {
  IncomingPacketBitmap bitmap(config, 1392, nullptr);
  auto batch = [&](int64_t at, std::vector<uint32_t> ids) {
    BitmapWriter writer(bitmap, at);
    for (uint32_t id : ids) writer.CountPeriod(id);
  };
  batch(kAcksStartUs, {100});
  batch(kAcksStartUs + 1000, {117});
  batch(kAcksStartUs + 2000, {120});
  // 20 behind would land in period 100's slot, now period 120's own.
  batch(kAcksStartUs + 3000, {100, 100, 100});
  // 3 behind lands where it belongs.
  batch(kAcksStartUs + 4000, {117});
  const Utp3::ReportRecords reports = bitmap.BuildReports();
  EXPECT_EQ(reports[0], (Utp3::ReportRecord{120, 0, 1}));
  // Two packets 3,000 us apart give 2 / 0.003 = 666.67, cut to 666; the index 3 is 120 - 117.
  EXPECT_EQ(reports[3], (Utp3::ReportRecord{117, 666, 2}));
  // A far jump ahead costs no more than the ring.
  batch(kAcksStartUs + 5000, {0x7FFFFFF0});
  EXPECT_EQ(bitmap.BuildReports()[0], (Utp3::ReportRecord{0x7FFFFFF0, 0, 1}));
  EXPECT_EQ(bitmap.BuildReports()[1].count, 0u);
}

TEST_F(AcknowledgementsFixture, AGenerationKeepsTheFirstAndTheNineNewest) {
  int wakes = 0;
  Utp3::SendAckQueue queue(7, 1392, nullptr, [&] { ++wakes; });
  const Utp3::ReportRecords reports{};
  // Only the first packet carries report records. Ten of the fourteen are held, 1 and then 14 down
  // to 6; packets 2 to 5 are the 4 counted as lost in the statistics below.
  for (uint32_t i = 1; i <= 14; ++i)
    ASSERT_TRUE(queue.AddPacket(PktType::SackRle, i == 1 ? &reports : nullptr, {}, i, 0));
  queue.Publish();
  EXPECT_EQ(wakes, 1);
  auto* buffer = queue.TakeReady();
  ASSERT_NE(buffer, nullptr);
  std::vector<uint32_t> highs;
  for (size_t i = 0; i < buffer->count; ++i)
    highs.push_back(Utp3::PacketHeader::Read(buffer->entries[i].data).HighSequence());
  EXPECT_EQ(highs, (std::vector<uint32_t>{1, 14, 13, 12, 11, 10, 9, 8, 7, 6}));
  EXPECT_EQ(buffer->entries[0].length, Utp3::kHeaderSize + Utp3::kReportSize);
  // Three sent: the rest stays ready for the next send step.
  queue.Release(buffer, 3);
  buffer = queue.TakeReady();
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->count, 7);
  // Sent were 1, 14 and 13, so 12 leads the seven left.
  EXPECT_EQ(Utp3::PacketHeader::Read(buffer->entries[0].data).HighSequence(), 12u);
  queue.Release(buffer, 7);
  EXPECT_EQ(queue.TakeReady(), nullptr);
  std::ostringstream stats;
  EXPECT_TRUE(queue.WriteStats(stats));
  EXPECT_EQ(stats.str(), "oackLost=4 ");
}

// A packet copied the way the receive thread queues it.
Utp3::AckIncomingPacket AcksIncoming(PktType type, uint32_t low, uint32_t high) {
  void* bytes = Memory::Alloc(Utp3::kHeaderSize);
  Utp3::WriteAck(static_cast<uint8_t*>(bytes), type, 7, low, high, nullptr, {});
  Utp3::AckIncomingPacket packet;
  packet.data = static_cast<const uint8_t*>(bytes);
  packet.length = Utp3::kHeaderSize;
  // The span carries the heap block on with the packet; nothing here frees it.
  packet.span = Memory::ArenaSpan::FromHeap(bytes, Utp3::kHeaderSize);
  return packet;
}

TEST_F(AcknowledgementsFixture, ObsoleteAcknowledgementsAreDroppedNewestFirst) {
  struct Case {
    const char* name;
    std::vector<std::tuple<PktType, uint32_t, uint32_t>> queued;  // oldest first
    std::vector<uint32_t> passedHighs;
  };
  // Entries are judged from the newest back. In the first case 110 passes, 120 passes because it
  // reaches higher, and 100 is dropped. A partial one is held by its low end against a newer
  // cumulative high: 90 is below 100, so 90 to 130 goes, while 140 to 160 passes. Among partial
  // ones, 10 to 20 passes after 30 to 40 because it starts lower, and 32 to 38 goes because it
  // lies inside.
  const std::vector<Case> cases = {
      {"cumulative ones",
       {{PktType::Ack, 0, 100}, {PktType::Ack, 0, 120}, {PktType::Ack, 0, 110}},
       {110, 120}},
      {"a partial one below a later cumulative high",
       {{PktType::SackRle, 90, 130}, {PktType::Ack, 0, 100}},
       {100}},
      {"a partial one above it",
       {{PktType::SackRle, 140, 160}, {PktType::Ack, 0, 100}},
       {100, 160}},
      {"partial ones reaching lower pass",
       {{PktType::SackRle, 10, 20}, {PktType::SackRle, 30, 40}},
       {40, 20}},
      {"a partial one inside a newer range",
       {{PktType::SackRle, 32, 38}, {PktType::SackRle, 30, 40}},
       {40}},
      {"resets always", {{PktType::Reset, 0, 0}, {PktType::Ack, 0, 100}}, {100, 0}},
      {"other types never", {{PktType::Data, 0, 5}, {PktType::Ack, 0, 100}}, {100}},
  };
  for (const Case& c : cases) {
    Utp3::IncomingControlQueue queue(config, nullptr);
    for (const auto& [type, low, high] : c.queued)
      ASSERT_TRUE(queue.Push(AcksIncoming(type, low, high)));
    std::vector<uint32_t> highs;
    const size_t passed = queue.ProcessAcks([&](const uint8_t* packet, size_t) {
      highs.push_back(Utp3::PacketHeader::Read(packet).HighSequence());
    });
    EXPECT_EQ(highs, c.passedHighs) << c.name;
    EXPECT_EQ(passed, c.passedHighs.size()) << c.name;
    // Dropped entries leave the queue too, not only those passed on.
    EXPECT_EQ(queue.Count(), 0u) << c.name;
  }
}

TEST_F(AcknowledgementsFixture, ControlQueueGrowsAndReportsItsLargestBatch) {
  config.initialRecvBufPkts = 2;
  Utp3::IncomingControlQueue queue(config, nullptr);
  for (uint32_t i = 0; i < 50; ++i) ASSERT_TRUE(queue.Push(AcksIncoming(PktType::Ack, 0, i)));
  EXPECT_EQ(queue.Count(), 50u);
  // The highs run from 0 to 49, and the newest makes the 49 before it obsolete, so one of fifty
  // passes. That one, not the fifty queued, is what iackGrp shows.
  EXPECT_EQ(queue.ProcessAcks([](const uint8_t*, size_t) {}), 1u);
  std::ostringstream stats;
  EXPECT_TRUE(queue.WriteStats(stats));
  EXPECT_EQ(stats.str(), " iackGrp=1");
  config.maxRecvBufPkts = 3;
  Utp3::IncomingControlQueue small(config, nullptr);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(small.Push(AcksIncoming(PktType::Ack, 0, i)));
  // The queue fills to its limit of 3, past the initial 2, before a push is refused.
  EXPECT_FALSE(small.Push(AcksIncoming(PktType::Ack, 0, 9)));
}

}  // namespace
