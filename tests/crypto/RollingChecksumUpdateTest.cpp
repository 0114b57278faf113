#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "support/RdiffSignature.h"
#include "support/TempFolder.h"
#include "util/RollingChecksum.h"
#include "util/RollingChecksumDigest.h"
#include "util/Sanitizers.h"

namespace {

std::vector<unsigned char> RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<unsigned char> data(size);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  return data;
}

bool SameState(const RollingChecksum& a, const RollingChecksum& b) {
  return a.GetCount() == b.GetCount() && a.GetS1() == b.GetS1() && a.GetS2() == b.GetS2();
}

TEST(RollingChecksumUpdate, PiecesInAnySplitEqualOneUpdate) {
  const std::vector<unsigned char> data = RandomBytes(5000, 1);
  const RollingChecksum whole(data.data(), data.size());
  std::mt19937 random(2);
  for (int round = 0; round < 20; ++round) {
    RollingChecksum pieces;
    for (size_t offset = 0; offset < data.size();) {
      const size_t length = std::min<size_t>(data.size() - offset, random() % 70);
      pieces.Update(data.data() + offset, length);
      offset += length;
    }
    ASSERT_TRUE(SameState(pieces, whole)) << "round " << round;
  }

  const unsigned char abc[] = {0x61, 0x62, 0x63};
  RollingChecksum split(abc, 2);
  split.Update(abc + 2, 1);
  EXPECT_TRUE(SameState(split, RollingChecksum(abc, 3)));
}

TEST(RollingChecksumUpdate, ZeroLengthChangesNothing) {
  const unsigned char bytes[] = {1, 2, 3, 4, 5};
  RollingChecksum sum(bytes, sizeof(bytes));
  const RollingChecksum before = sum;
  sum.Update(nullptr, 0);
  sum.Update(bytes, 0);
  EXPECT_TRUE(SameState(sum, before));
}

// Bytes at every alignment and in every position of a 16-byte step sum alike.
TEST(RollingChecksumUpdate, OffsetsInsideTheBufferDoNotMatter) {
  const std::vector<unsigned char> data = RandomBytes(200, 3);
  for (size_t shift = 1; shift < 17; ++shift) {
    std::vector<unsigned char> shifted(shift, 0xAA);
    shifted.insert(shifted.end(), data.begin(), data.end());
    for (size_t length : {size_t{15}, size_t{16}, size_t{17}, size_t{33}, data.size()}) {
      ASSERT_TRUE(SameState(RollingChecksum(shifted.data() + shift, length),
                            RollingChecksum(data.data(), length)))
          << "shift " << shift << ", length " << length;
    }
  }
}

// The sums of the definition, one byte at a time.
void BytewiseSums(const unsigned char* bytes, size_t length, uint32_t& s1, uint32_t& s2) {
  s1 = 0;
  s2 = 0;
  for (size_t i = 0; i < length; ++i) {
    s1 += bytes[i] + RollingChecksum::kByteOffset;
    s2 += s1;
  }
}

// Every length around the 16-byte steps, piece sizes with a tail, and runs
// long enough that every sum wraps many times (all bytes 0xFF: the largest
// sums) equal the definition's byte-by-byte sums exactly.
TEST(RollingChecksumUpdate, EqualsTheBytewiseSumsAtEveryLengthAndPastEveryWrap) {
  const std::vector<unsigned char> random = RandomBytes(131072 * 3 + 1000, 4);
  const std::vector<unsigned char> full(size_t{24} << 20, 0xFF);
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
  for (size_t length : {size_t{4095}, size_t{32768}, size_t{131072} + 1, size_t{131072} * 3 + 999}) {
    lengths.push_back(length);
  }
  for (const std::vector<unsigned char>* data : {&random, &full}) {
    std::vector<size_t> cases = lengths;
    cases.push_back(data->size());
    for (size_t length : cases) {
      if (length > data->size()) continue;
      uint32_t s1 = 0;
      uint32_t s2 = 0;
      BytewiseSums(data->data(), length, s1, s2);
      const RollingChecksum sum(data->data(), length);
      ASSERT_EQ(sum.GetS1(), s1) << "length " << length << ", bytes " << int{data->front()};
      ASSERT_EQ(sum.GetS2(), s2) << "length " << length << ", bytes " << int{data->front()};
    }
  }
}

struct RdiffCase {
  size_t fileSize;
  uint32_t blockLength;
};

class RollingChecksumAgainstRdiff : public testing::TestWithParam<RdiffCase> {};

TEST_P(RollingChecksumAgainstRdiff, EveryBlockMatchesTheSignature) {
  const RdiffCase& param = GetParam();
  TempFolder folder;
  const std::vector<unsigned char> data = RandomBytes(param.fileSize, param.blockLength);
  const std::string input = folder.Write("data", std::string(data.begin(), data.end()));
  std::vector<RollingChecksumDigest> weakSums;
  ASSERT_TRUE(RdiffWeakSums(input, param.blockLength, weakSums));
  const size_t blocks = (data.size() + param.blockLength - 1) / param.blockLength;
  ASSERT_EQ(weakSums.size(), blocks);
  for (size_t block = 0; block < blocks; ++block) {
    const size_t offset = block * param.blockLength;
    const size_t length = std::min<size_t>(param.blockLength, data.size() - offset);
    ASSERT_EQ(RollingChecksum(data.data() + offset, length).Digest(), weakSums[block])
        << "block " << block;
  }

  // A window rolled from the first block reaches every later full block with
  // rdiff's sum for it.
  if (data.size() < param.blockLength) return;
  RollingChecksum rolled(data.data(), param.blockLength);
  for (size_t start = 1; start + param.blockLength <= data.size(); ++start) {
    rolled.Rotate(data[start - 1], data[start + param.blockLength - 1]);
    if (start % param.blockLength == 0) {
      ASSERT_EQ(rolled.Digest(), weakSums[start / param.blockLength]) << "offset " << start;
    }
  }
}

// The sums' loads go unchecked under AddressSanitizer (the range is checked at
// once): a range running past its buffer is still reported, at its first byte
// outside, and one that stays inside is summed.
TEST(RollingChecksumUpdate, ARangePastItsBufferIsReportedUnderAddressSanitizer) {
#if defined(QM_ADDRESS_SANITIZER)
  for (size_t size : {1, 15, 16, 17, 4096}) {
    SCOPED_TRACE(size);
    const auto buffer = std::make_unique<unsigned char[]>(size);
    std::fill_n(buffer.get(), size, 7);
    EXPECT_EQ(RollingChecksum(buffer.get(), size).GetS1(),
              size * (7 + RollingChecksum::kByteOffset));
    EXPECT_DEATH(RollingChecksum(buffer.get(), size + 1), "heap-buffer-overflow");
    EXPECT_DEATH(RollingChecksum(buffer.get() + 1, size), "heap-buffer-overflow");
  }
#else
  GTEST_SKIP() << "a build without AddressSanitizer checks no loads";
#endif
}

INSTANTIATE_TEST_SUITE_P(Files, RollingChecksumAgainstRdiff,
                         testing::Values(RdiffCase{300000, 2048}, RdiffCase{100000, 777},
                                         RdiffCase{200000, 65536}, RdiffCase{10, 16},
                                         RdiffCase{1, 1}));

}  // namespace
