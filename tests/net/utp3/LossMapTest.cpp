#include "net/utp3/LossMap.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <iterator>
#include <set>

#include "support/PythonStruct.h"
#include "util/ByteVector.h"

namespace {

using Utp3::LossMap;
using Utp3::PktType;

ByteVector LossMapBytes(std::initializer_list<uint8_t> bytes) {
  return ByteVector(std::data(bytes), bytes.size());
}

std::set<uint32_t> LossMapMissing(const LossMap& map, uint32_t offsets) {
  std::set<uint32_t> missing;
  for (uint32_t k = 0; k < offsets; ++k)
    if (map.IsMissing(k)) missing.insert(k);
  return missing;
}

TEST(LossMapTest, RunLengthPairsExpandToBytesReadLowBitFirst) {
  // High 1000: (3, 0x00) (1, 0x05) says 976 and 974 are missing, the rest of
  // 1000 down to 969 received.
  const uint8_t pairs[] = {3, 0x00, 1, 0x05};
  const LossMap map(PktType::SackRleLast, pairs);
  std::set<uint32_t> missingSequences;
  for (uint32_t k : LossMapMissing(map, 1000)) missingSequences.insert(1000 - k);
  EXPECT_EQ(missingSequences, (std::set<uint32_t>{976, 974}));

  struct {
    const char* name;
    ByteVector pairs;
    std::set<uint32_t> missing;
  } const cases[] = {
      {"pairs never folded", LossMapBytes({1, 0x02, 1, 0x02}), {1, 9}},
      {"a zero run then a full run",
       LossMapBytes({1, 0x00, 2, 0xFF}),
       {8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23}},
      {"long gaps", LossMapBytes({255, 0, 45, 0, 1, 0x80}), {300 * 8 + 7}},
      {"a count of 0 expands to nothing", LossMapBytes({0, 0xFF, 1, 0x01}), {0}},
      {"a trailing odd byte is no pair", LossMapBytes({1, 0x01, 9}), {0}},
      {"empty", LossMapBytes({}), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LossMapMissing(LossMap(PktType::SackRle, c.pairs), 4000), c.missing) << c.name;
  }
}

TEST(LossMapTest, BitmapIsLittleEndianWords) {
  const ByteVector words = PythonBytes("struct.pack('<QQ', (1 << 0) | (1 << 63), 1 << 4)");
  EXPECT_EQ(LossMapMissing(LossMap(PktType::SackBitmap, words), 1000),
            (std::set<uint32_t>{0, 63, 68}));
  // A map that is no whole number of words is read byte by byte.
  const uint8_t odd[] = {0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(LossMapMissing(LossMap(PktType::SackBitmap, odd), 1000), (std::set<uint32_t>{31}));
}

TEST(LossMapTest, BloomFilterMatchesAnIndependentBuilder) {
  const std::string setup = R"(
def step(x):
    x ^= (x << 13) & 0xFFFFFFFF
    x ^= x >> 17
    x ^= (x << 5) & 0xFFFFFFFF
    return x
def probes(k, bits):
    h = k
    for _ in range(4):
        h = step(h)
        yield h % bits
def bloom(offsets, size):
    words = [0] * (size // 8)
    for k in offsets:
        for b in probes(k, size * 8):
            words[b // 64] |= 1 << (b % 64)
    return struct.pack('<%dQ' % len(words), *words)
def marked(filt, n):
    bits = len(filt) * 8
    return bytes(all(filt[b // 8] >> (b % 8) & 1 for b in probes(k, bits)) for k in range(n))
)";
  const ByteVector filter = PythonBytes("bloom([0, 17, 4093], 32)", setup);
  const ByteVector expected = PythonBytes("marked(bloom([0, 17, 4093], 32), 5000)", setup);
  ASSERT_EQ(filter.size(), 32u);
  ASSERT_EQ(expected.size(), 5000u);
  const LossMap map(PktType::SackBloom, filter);
  for (uint32_t k = 0; k < expected.size(); ++k) EXPECT_EQ(map.IsMissing(k), expected[k] != 0) << k;
  EXPECT_TRUE(map.IsMissing(0));
  EXPECT_TRUE(map.IsMissing(17));
  EXPECT_TRUE(map.IsMissing(4093));
  // An empty filter marks nothing (and divides by nothing).
  EXPECT_FALSE(LossMap(PktType::SackBloom, {}).IsMissing(0));
}

}  // namespace
