#include "net/utp3/IncomingPacketBitmap.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "net/utp3/LossMap.h"

namespace {

using Utp3::BitmapWriter;
using Utp3::IncomingPacketBitmap;
using Utp3::PktType;

struct BitmapSackPacket {
  PktType type;
  bool reports;
  std::vector<uint8_t> map;
  uint32_t high;
  uint32_t low;
};

struct IncomingPacketBitmapFixture : ::testing::Test {
  Utp3::SocketConfig config;
  int wakes = 0;

  std::unique_ptr<IncomingPacketBitmap> Make(uint16_t packetSize = 1392) {
    return std::make_unique<IncomingPacketBitmap>(config, packetSize, [this] { ++wakes; });
  }

  static void Record(IncomingPacketBitmap& bitmap, uint32_t base,
                     const std::vector<uint32_t>& offsets) {
    BitmapWriter writer(bitmap);
    writer.SetBase(base);
    for (uint32_t offset : offsets) writer.Record(base + offset);
  }

  static std::vector<BitmapSackPacket> Sacks(IncomingPacketBitmap& bitmap, size_t budget,
                                             bool* any = nullptr) {
    std::vector<BitmapSackPacket> packets;
    const auto choice = bitmap.Slide();
    EXPECT_EQ(choice.kind, IncomingPacketBitmap::Choice::kSelective);
    const bool written = bitmap.CopyBitsetToSack(
        budget, choice.top, choice.firstWord, choice.newestWord, Utp3::ReportRecords{},
        [&](PktType type, const Utp3::ReportRecords* reports, std::span<const uint8_t> map,
            uint32_t high, uint32_t low) {
          packets.push_back({type, reports != nullptr, {map.begin(), map.end()}, high, low});
        });
    if (any != nullptr) *any = written;
    return packets;
  }
};

std::vector<uint32_t> BitmapRange(uint32_t from, uint32_t to) {
  std::vector<uint32_t> offsets;
  for (uint32_t i = from; i < to; ++i) offsets.push_back(i);
  return offsets;
}

TEST_F(IncomingPacketBitmapFixture, EverythingArrivedGivesACumulativeAcknowledgement) {
  auto bitmap = Make();
  EXPECT_EQ(bitmap->Slide().kind, IncomingPacketBitmap::Choice::kNothing);
  Record(*bitmap, 5000, BitmapRange(0, 150));
  EXPECT_EQ(wakes, 1);
  EXPECT_TRUE(bitmap->AckDue());
  const auto choice = bitmap->Slide();
  EXPECT_EQ(choice.kind, IncomingPacketBitmap::Choice::kCumulative);
  // Two full words slid over; 22 more lead the third.
  EXPECT_EQ(choice.base, 5128u);
  EXPECT_EQ(choice.leading, 22u);
}

TEST_F(IncomingPacketBitmapFixture, RunLengthMapsMatchTheirExamples) {
  struct {
    const char* name;
    std::vector<uint32_t> received;  // offsets from the base
    std::vector<uint8_t> map;
    uint32_t high;
  } const cases[] = {
      // 0..9 and 12: 11 and 10 missing.
      {"two missing below the top",
       [] {
         auto r = BitmapRange(0, 10);
         r.push_back(12);
         return r;
       }(),
       {1, 0x06},
       12},
      // Top 100: 92 down to 77 missing, bytes 00 FF FF.
      {"a zero byte then two full ones",
       [] {
         auto r = BitmapRange(0, 77);
         auto t = BitmapRange(93, 101);
         r.insert(r.end(), t.begin(), t.end());
         return r;
       }(),
       {1, 0x00, 2, 0xFF},
       100},
      // Top 100: 99 and 91 missing, bytes 02 02, never folded.
      {"pairs folded only by a further bit",
       [] {
         auto r = BitmapRange(0, 101);
         r.erase(r.begin() + 99);
         r.erase(r.begin() + 91);
         return r;
       }(),
       {1, 0x02, 1, 0x02},
       100},
      // Base missing under 2400 received: 300 zero bytes before it.
      {"long gaps", BitmapRange(1, 2401), {255, 0, 45, 0, 1, 0x01}, 2400},
  };
  for (const auto& c : cases) {
    auto bitmap = Make();
    Record(*bitmap, 70000, c.received);
    const auto packets = Sacks(*bitmap, bitmap->SackBudget());
    ASSERT_EQ(packets.size(), 1u) << c.name;
    EXPECT_EQ(packets[0].type, PktType::SackRleLast) << c.name;
    EXPECT_TRUE(packets[0].reports) << c.name;
    EXPECT_EQ(packets[0].map, c.map) << c.name;
    EXPECT_EQ(packets[0].high, 70000 + c.high) << c.name;
    EXPECT_EQ(packets[0].low, 0u) << c.name;
  }
}

TEST_F(IncomingPacketBitmapFixture, SmallBudgetSplitsTheSetIntoChainedPackets) {
  // Packet size 72: an 8-byte map holds three pairs.
  auto bitmap = Make(72);
  EXPECT_EQ(bitmap->SackBudget(), 8u);
  std::vector<uint32_t> received;
  for (uint32_t i = 0; i < 400; ++i) {
    if (i % 9 != 3) received.push_back(i);
  }
  const uint32_t base = 0xFFFFFF00;  // the set crosses the sequence wrap
  Record(*bitmap, base, received);
  const auto packets = Sacks(*bitmap, bitmap->SackBudget());
  ASSERT_GT(packets.size(), 3u);
  std::set<uint32_t> missing;
  for (size_t i = 0; i < packets.size(); ++i) {
    const auto& p = packets[i];
    EXPECT_LE(p.map.size(), 8u);
    EXPECT_EQ(p.reports, i == 0);
    EXPECT_EQ(p.type, i + 1 == packets.size() ? PktType::SackRleLast : PktType::SackRle);
    if (i > 0) {
      EXPECT_EQ(p.high, packets[i - 1].low - 1) << i;
    }
    const Utp3::LossMap map(p.type, p.map);
    for (uint32_t k = 0; k < 4000; ++k) {
      if (map.IsMissing(k)) missing.insert(p.high - k - base);
    }
  }
  std::set<uint32_t> expected;
  for (uint32_t i = 0; i < 399; ++i) {
    if (i % 9 == 3) expected.insert(i);
  }
  EXPECT_EQ(missing, expected);
}

TEST_F(IncomingPacketBitmapFixture, RandomLossRoundTripsThroughTheLossMap) {
  std::mt19937 random(69);
  for (int round = 0; round < 20; ++round) {
    auto bitmap = Make();
    std::vector<uint32_t> received;
    std::set<uint32_t> expected;
    const uint32_t count = 100 + random() % 5000;
    for (uint32_t i = 0; i < count; ++i) {
      if (random() % 100 < static_cast<uint32_t>(3 + round * 3))
        expected.insert(i);
      else
        received.push_back(i);
    }
    received.push_back(count);
    Record(*bitmap, 12345, received);
    const auto choice = bitmap->Slide();
    if (choice.kind != IncomingPacketBitmap::Choice::kSelective) continue;
    std::set<uint32_t> missing;
    bitmap->CopyBitsetToSack(bitmap->SackBudget(), choice.top, choice.firstWord, choice.newestWord,
                             Utp3::ReportRecords{},
                             [&](PktType type, const Utp3::ReportRecords*,
                                 std::span<const uint8_t> map, uint32_t high, uint32_t) {
                               const Utp3::LossMap loss(type, map);
                               for (uint32_t k = 0; k <= high - choice.base; ++k)
                                 if (loss.IsMissing(k)) missing.insert(high - k - 12345);
                             });
    // Whatever the slide passed over was complete.
    std::set<uint32_t> expectedAfterSlide;
    for (uint32_t m : expected) {
      if (m >= choice.base - 12345) expectedAfterSlide.insert(m);
    }
    EXPECT_EQ(missing, expectedAfterSlide) << round;
    std::ostringstream stats;
    EXPECT_TRUE(bitmap->WriteStats(stats));
    EXPECT_EQ(stats.str(), " ipb={ hl=" + std::to_string(expectedAfterSlide.size()) + " }");
  }
}

TEST_F(IncomingPacketBitmapFixture, WindowSlidesOnAcrossTheRingAndTheSequenceWrap) {
  config.maxRecvBufPkts = 100;  // 3 words
  auto bitmap = Make();
  ASSERT_EQ(bitmap->WordCount(), 3u);
  const uint32_t base = 0xFFFFF000;
  {
    BitmapWriter writer(*bitmap);
    writer.SetBase(base);
  }
  uint32_t next = 0;
  for (int round = 0; round < 200; ++round) {
    {
      BitmapWriter writer(*bitmap);
      // Only two words are usable ahead of the reader.
      for (int i = 0; i < 100; ++i) {
        if (!writer.Record(base + next)) break;
        ++next;
      }
    }
    const auto choice = bitmap->Slide();
    ASSERT_EQ(choice.kind, IncomingPacketBitmap::Choice::kCumulative) << round;
    EXPECT_EQ(choice.base + choice.leading, base + next) << round;
  }
  EXPECT_GT(next, 10000u);
  // Before the base: ignored; far ahead: not recorded.
  BitmapWriter writer(*bitmap);
  EXPECT_FALSE(writer.Record(base + next - 200));
  EXPECT_FALSE(writer.Record(base + next + 500));
}

TEST_F(IncomingPacketBitmapFixture, DefaultWindowEndsTwoHundredTwentyThousandAhead) {
  auto bitmap = Make();
  EXPECT_EQ(bitmap->WordCount(), 3439u);
  BitmapWriter writer(*bitmap);
  writer.SetBase(7);
  EXPECT_TRUE(writer.Record(7 + 220031));
  EXPECT_FALSE(writer.Record(7 + 220032));
  EXPECT_FALSE(writer.Record(6));
}

}  // namespace
