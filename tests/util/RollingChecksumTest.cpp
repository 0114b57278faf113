#include "util/RollingChecksum.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "util/ByteVector.h"
#include "util/RollingChecksumDigest.h"

namespace {

struct KnownWindow {
  const char* label;
  std::vector<unsigned char> bytes;
  uint32_t s1;
  uint32_t s2;
  uint32_t digest;
};

const KnownWindow kKnownWindows[] = {
    {"empty", {}, 0, 0, 0},
    {"one zero byte", {0x00}, 31, 31, 0x001F001F},
    {"abc", {0x61, 0x62, 0x63}, 387, 772, 0x03040183},
    // Only the low 16 bits of s2 (0x1609CC) reach the digest.
    {"100 bytes 0xFF", std::vector<unsigned char>(100, 0xFF), 28600, 1444300, 0x09CC6FB8},
};

void ExpectState(const RollingChecksum& sum, const KnownWindow& known, const char* form) {
  SCOPED_TRACE(std::string(known.label) + ", " + form);
  EXPECT_EQ(sum.GetCount(), known.bytes.size());
  EXPECT_EQ(sum.GetS1(), known.s1);
  EXPECT_EQ(sum.GetS2(), known.s2);
  EXPECT_EQ(sum.Digest().Value(), known.digest);
  EXPECT_EQ(sum.Digest().IsZero(), known.digest == 0);
}

TEST(RollingChecksum, KnownWindowsThroughEveryConstruction) {
  for (const KnownWindow& known : kKnownWindows) {
    const unsigned char* data = known.bytes.empty() ? nullptr : known.bytes.data();
    ExpectState(RollingChecksum(data, known.bytes.size()), known, "pointer");
    ExpectState(RollingChecksum(ByteVector(data, known.bytes.size())), known, "byte vector");
    RollingChecksum updated;
    updated.Update(data, known.bytes.size());
    ExpectState(updated, known, "update");
  }
  ExpectState(RollingChecksum(), kKnownWindows[0], "default");
}

TEST(RollingChecksum, RotatingAbcOutAInDGivesBcd) {
  const unsigned char abc[] = {0x61, 0x62, 0x63};
  const unsigned char bcd[] = {0x62, 0x63, 0x64};
  RollingChecksum rolled(abc, sizeof(abc));
  rolled.Rotate(0x61, 0x64);
  EXPECT_EQ(rolled.GetCount(), 3u);
  EXPECT_EQ(rolled.GetS1(), 390u);
  EXPECT_EQ(rolled.GetS2(), 778u);
  EXPECT_EQ(rolled.Digest().Value(), 0x030A0186u);
  EXPECT_EQ(rolled.Digest(), RollingChecksum(bcd, sizeof(bcd)).Digest());
}

// The rescan moves one window through a whole block; at every offset the state
// must be the one a fresh sum over the window gives, including windows long
// enough for s2 to wrap past 2^32.
TEST(RollingChecksum, RollingMatchesAFreshSumAtEveryOffset) {
  std::mt19937 random(7);
  std::vector<unsigned char> data(20000);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  for (size_t window : {size_t{1}, size_t{15}, size_t{16}, size_t{257}, size_t{9000}}) {
    SCOPED_TRACE("window " + std::to_string(window));
    RollingChecksum rolled(data.data(), window);
    const size_t checkEvery = window > 1000 ? 97 : 1;
    for (size_t start = 1; start + window <= data.size(); ++start) {
      rolled.Rotate(data[start - 1], data[start + window - 1]);
      if (start % checkEvery != 0) continue;
      const RollingChecksum fresh(data.data() + start, window);
      ASSERT_EQ(rolled.GetS1(), fresh.GetS1()) << "offset " << start;
      ASSERT_EQ(rolled.GetS2(), fresh.GetS2()) << "offset " << start;
      ASSERT_EQ(rolled.GetCount(), window);
    }
  }
}

// Sums past 16 bits: the digest holds the low half of each and nothing of
// their high halves, before and after a rotation.
TEST(RollingChecksum, DigestKeepsOnlyTheLowHalvesOfWideSums) {
  std::vector<unsigned char> window(300, 0xFF);
  RollingChecksum sum(window.data(), window.size());
  EXPECT_EQ(sum.GetS1(), 0x14F28u);
  EXPECT_EQ(sum.GetS2(), 0xC50904u);
  EXPECT_EQ(sum.Digest().Value(), 0x09044F28u);
  sum.Rotate(0xFF, 0x00);
  window.erase(window.begin());
  window.push_back(0x00);
  const RollingChecksum fresh(window.data(), window.size());
  EXPECT_EQ(sum.Digest().Value(), (fresh.GetS2() << 16) | (fresh.GetS1() & 0xFFFF));
  EXPECT_EQ(sum.Digest().Value() & 0xFFFF, 0x4E29u);
}

TEST(RollingChecksumDigest, StoresAndLoadsBigEndianAtAnyAddress) {
  unsigned char buffer[16] = {};
  for (size_t offset = 0; offset < 4; ++offset) {
    SCOPED_TRACE("offset " + std::to_string(offset));
    const RollingChecksumDigest digest(0x03040183u);
    digest.StoreBigEndian(buffer + 1 + offset);
    EXPECT_EQ(buffer[1 + offset], 0x03);
    EXPECT_EQ(buffer[2 + offset], 0x04);
    EXPECT_EQ(buffer[3 + offset], 0x01);
    EXPECT_EQ(buffer[4 + offset], 0x83);
    EXPECT_EQ(buffer[0], 0) << "wrote before the destination";
    EXPECT_EQ(buffer[5 + offset], 0) << "wrote past the destination";
    EXPECT_EQ(RollingChecksumDigest(buffer + 1 + offset).Value(), 0x03040183u);
    buffer[1 + offset] = buffer[2 + offset] = buffer[3 + offset] = buffer[4 + offset] = 0;
  }
}

TEST(RollingChecksumDigest, RoundTripsBothWays) {
  for (uint32_t value : {0u, 1u, 0x80000000u, 0xFFFFFFFFu, 0x12345678u}) {
    unsigned char stored[4];
    RollingChecksumDigest(value).StoreBigEndian(stored);
    EXPECT_EQ(RollingChecksumDigest(stored).Value(), value);
    EXPECT_EQ(RollingChecksumDigest(stored).IsZero(), value == 0);
  }
  const unsigned char bytes[] = {0xDE, 0xAD, 0xBE, 0xEF};
  unsigned char again[4];
  RollingChecksumDigest(bytes).StoreBigEndian(again);
  EXPECT_EQ(std::vector<unsigned char>(again, again + 4),
            std::vector<unsigned char>(bytes, bytes + 4));

  RollingChecksumDigest digest(5u);
  digest = 0u;
  EXPECT_TRUE(digest.IsZero());
  digest = RollingChecksumDigest(bytes);
  EXPECT_EQ(digest, RollingChecksumDigest(0xDEADBEEFu));
}

}  // namespace
