#include "util/MersenneTwister.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

std::vector<uint32_t> Draw(MersenneTwister& generator, size_t count) {
  std::vector<uint32_t> outputs(count);
  for (uint32_t& output : outputs) output = generator.Next();
  return outputs;
}

std::vector<uint32_t> SomeWords(size_t count, uint32_t seed) {
  std::mt19937 source(seed);
  std::vector<uint32_t> words(count);
  for (uint32_t& word : words) word = static_cast<uint32_t>(source());
  return words;
}

TEST(MersenneTwister, ArraySeedingGivesThePublishedReferenceOutputs) {
  const uint32_t key[] = {0x123, 0x234, 0x345, 0x456};
  MersenneTwister generator;
  generator.SeedByArray(key, 4);
  const std::vector<uint32_t> outputs = Draw(generator, 1000);
  const std::vector<uint32_t> first(outputs.begin(), outputs.begin() + 10);
  EXPECT_EQ(first,
            (std::vector<uint32_t>{1067595299u, 955945823u, 477289528u, 4107218783u, 4228976476u,
                                   3344332714u, 3355579695u, 227628506u, 810200273u, 2591290167u}));
  // Across the first regeneration of the state, and the reference's last line.
  const std::vector<uint32_t> aroundRegeneration(outputs.begin() + 620, outputs.begin() + 630);
  EXPECT_EQ(aroundRegeneration,
            (std::vector<uint32_t>{318974657u, 3146202484u, 853571438u, 144400272u, 3768408841u,
                                   782634401u, 2161109003u, 570039522u, 1886241521u, 14249488u}));
  EXPECT_EQ(outputs[999], 3460025646u);
}

TEST(MersenneTwister, ArraySeedingWithLongAndEmptyKeys) {
  std::vector<uint32_t> longKey(700);
  for (size_t i = 0; i < longKey.size(); ++i) {
    longKey[i] = static_cast<uint32_t>(i * 2654435761u + 1);
  }
  MersenneTwister generator;
  generator.SeedByArray(longKey.data(), longKey.size());
  EXPECT_EQ(Draw(generator, 5), (std::vector<uint32_t>{285450211u, 2611730637u, 1291409470u,
                                                       1315183912u, 3969078854u}));

  // An empty key reads as the key {0}.
  generator.SeedByArray(nullptr, 0);
  const std::vector<uint32_t> fromEmpty = Draw(generator, 5);
  EXPECT_EQ(fromEmpty, (std::vector<uint32_t>{3626764237u, 1654615998u, 3255389356u, 3823568514u,
                                              1806341205u}));
}

TEST(MersenneTwister, ValueSeedingMatchesTheStandardEngine) {
  for (const uint32_t seed : {5489u, 0u, 1u, 0xFFFFFFFFu, 19650218u}) {
    MersenneTwister generator;
    generator.SeedByValue(seed);
    std::mt19937 reference(seed);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(generator.Next(), reference()) << "seed " << seed << " output " << i;
    }
  }
  // The standard's own check: the 10000th output of the default seed.
  MersenneTwister generator;
  generator.SeedByValue(5489);
  uint32_t output = 0;
  for (int i = 0; i < 10000; ++i) output = generator.Next();
  EXPECT_EQ(output, 4123659995u);
}

TEST(MersenneTwister, SequenceSeedingMatchesTheStandardEngineThroughSeedSeq) {
  for (const size_t count : {size_t{624}, size_t{0}, size_t{4}, size_t{700}}) {
    const std::vector<uint32_t> words = SomeWords(count, static_cast<uint32_t>(count));
    MersenneTwister generator;
    generator.SeedBySequence(words.data(), words.size());
    std::seed_seq sequence(words.begin(), words.end());
    std::mt19937 reference(sequence);
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(generator.Next(), reference()) << count << " words, output " << i;
    }
  }
}

TEST(MersenneTwister, UnseededStateGivesZeros) {
  MersenneTwister generator;
  EXPECT_EQ(Draw(generator, 3), (std::vector<uint32_t>{0, 0, 0}));
}

class MersenneTwisterDraws : public testing::Test {
 protected:
  void SetUp() override {
    words_ = SomeWords(MersenneTwister::kStateWords, 77);
    generator_.SeedBySequence(words_.data(), words_.size());
    std::seed_seq sequence(words_.begin(), words_.end());
    reference_.seed(sequence);
  }

  std::vector<uint32_t> words_;
  MersenneTwister generator_;
  std::mt19937 reference_;
};

TEST_F(MersenneTwisterDraws, TopBytesEqualTheStandardByteDistribution) {
  std::uniform_int_distribution<uint32_t> byteDistribution(0, 255);
  std::vector<unsigned char> bytes(5000);
  generator_.FillTopBytes(bytes.data(), bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    ASSERT_EQ(bytes[i], byteDistribution(reference_)) << "byte " << i;
  }
  // Nothing drawn for no bytes.
  generator_.FillTopBytes(nullptr, 0);
  EXPECT_EQ(generator_.Next(), reference_());
}

TEST_F(MersenneTwisterDraws, RangesEqualTheStandardUniformDistribution) {
  struct Range {
    uint32_t low;
    uint32_t high;
  };
  // Small and large ranges; 0xC0000000 values reject a quarter of the draws.
  const Range ranges[] = {{0, 1},          {5, 5},          {10, 20},         {0, 255},
                          {1, 0xBFFFFFFF}, {0, 0xC0000000}, {7, 0x80000007u}, {0, 0xFFFFFFFE}};
  for (const Range& range : ranges) {
    std::uniform_int_distribution<uint32_t> distribution(range.low, range.high);
    for (int i = 0; i < 3000; ++i) {
      const uint32_t value = generator_.NextInRange(range.low, range.high);
      ASSERT_EQ(value, distribution(reference_)) << range.low << ".." << range.high << " #" << i;
      ASSERT_GE(value, range.low);
      ASSERT_LE(value, range.high);
    }
  }
}

TEST_F(MersenneTwisterDraws, FullRangeGivesRawOutputsAndReversedBoundsWrap) {
  EXPECT_EQ(generator_.NextInRange(0, 0xFFFFFFFF), reference_());
  EXPECT_EQ(generator_.NextInRange(100, 99), static_cast<uint32_t>(100 + reference_()));
  // low > high: the range runs from low through 2^32 - 1 and on from 0.
  const uint32_t wrapped = generator_.NextInRange(0xFFFFFFF0u, 0x0F);
  EXPECT_TRUE(wrapped >= 0xFFFFFFF0u || wrapped <= 0x0F) << wrapped;
}

TEST_F(MersenneTwisterDraws, FillTakesFourBytesPerOutputLeastSignificantFirst) {
  unsigned char bytes[6];
  generator_.Fill(bytes, 6);
  const uint32_t first = static_cast<uint32_t>(reference_());
  const uint32_t second = static_cast<uint32_t>(reference_());
  const unsigned char expected[] = {
      static_cast<unsigned char>(first),       static_cast<unsigned char>(first >> 8),
      static_cast<unsigned char>(first >> 16), static_cast<unsigned char>(first >> 24),
      static_cast<unsigned char>(second),      static_cast<unsigned char>(second >> 8)};
  EXPECT_EQ(0, memcmp(bytes, expected, 6));
  // The two unused bytes of the second output are gone.
  EXPECT_EQ(generator_.Next(), reference_());
}

}  // namespace
