#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/RollingChecksum.h"
#include "util/RollingChecksumDigest.h"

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

// The weak sums of an rdiff signature made with the rollsum weak sum. The
// signature is librsync's: the magic 0x72730136 (MD4 strong sums), the block
// length, the strong sum length, then per block the 4-byte weak sum and the
// strong sum, all numbers big-endian.
bool ReadRdiffWeakSums(const std::string& signature, uint32_t blockLength,
                       std::vector<RollingChecksumDigest>& weakSums) {
  constexpr uint32_t kMd4SignatureMagic = 0x72730136;
  constexpr size_t kHeaderSize = 12;
  if (signature.size() < kHeaderSize) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(signature.data());
  if (RollingChecksumDigest(bytes).Value() != kMd4SignatureMagic) return false;
  if (RollingChecksumDigest(bytes + 4).Value() != blockLength) return false;
  const uint32_t strongLength = RollingChecksumDigest(bytes + 8).Value();
  const size_t recordSize = 4 + strongLength;
  if ((signature.size() - kHeaderSize) % recordSize != 0) return false;
  for (size_t at = kHeaderSize; at < signature.size(); at += recordSize) {
    weakSums.emplace_back(bytes + at);
  }
  return true;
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
  const std::string signaturePath = folder / "data.sig";
  const ToolResult run =
      RunTool({"rdiff", "-f", "-H", "md4", "-R", "rollsum", "-b", std::to_string(param.blockLength),
               "-S", "8", "signature", input, signaturePath});
  ASSERT_EQ(run.exitCode, 0) << "rdiff signature failed";

  std::vector<RollingChecksumDigest> weakSums;
  ASSERT_TRUE(ReadRdiffWeakSums(ReadFileText(signaturePath), param.blockLength, weakSums));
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

INSTANTIATE_TEST_SUITE_P(Files, RollingChecksumAgainstRdiff,
                         testing::Values(RdiffCase{300000, 2048}, RdiffCase{100000, 777},
                                         RdiffCase{200000, 65536}, RdiffCase{10, 16},
                                         RdiffCase{1, 1}));

}  // namespace
