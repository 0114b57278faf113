#include "util/Random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "util/MersenneTwister.h"

namespace {

const uint32_t kKey[] = {0x123, 0x234, 0x345, 0x456};

TEST(WordGenerator, GivesTheReferenceSequenceOfItsSeed) {
  SeedRandomByArray(kKey, 4);
  EXPECT_EQ(RandomUInt32(), 1067595299u);
  EXPECT_EQ(RandomUInt32(), 955945823u);
  unsigned char bytes[6];
  RandomFill(bytes, sizeof(bytes));
  // 477289528 = 0x1C72DC38, then the two low bytes of 4107218783 = 0xF4CF2F5F.
  const unsigned char expected[] = {0x38, 0xDC, 0x72, 0x1C, 0x5F, 0x2F};
  EXPECT_EQ(0, memcmp(bytes, expected, sizeof(bytes)));
  EXPECT_EQ(RandomUInt32(), 4228976476u);

  SeedRandomByValue(5489);
  std::mt19937 reference;
  for (int i = 0; i < 100; ++i) ASSERT_EQ(RandomUInt32(), reference());
}

// Every draw from any thread is one step of the one sequence: together the
// threads get exactly the outputs a single thread would have got.
TEST(WordGenerator, ThreadsShareOneSequenceWithoutLosingOrRepeatingOutputs) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  SeedRandomByArray(kKey, 4);
  std::vector<std::vector<uint32_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int round = 0; round < kRounds; ++round) {
        if (round % 2 == 0) {
          drawn[t].push_back(RandomUInt32());
        } else {
          uint32_t pair[2];
          RandomFill(pair, sizeof(pair));
          drawn[t].insert(drawn[t].end(), pair, pair + 2);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<uint32_t> all;
  for (const std::vector<uint32_t>& outputs : drawn)
    all.insert(all.end(), outputs.begin(), outputs.end());
  MersenneTwister reference;
  reference.SeedByArray(kKey, 4);
  std::vector<uint32_t> expected(all.size());
  for (uint32_t& output : expected) output = reference.Next();
  std::sort(all.begin(), all.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(all, expected);
}

TEST(ByteGenerator, IsSeededBeforeMainAndDrawsInRange) {
  std::vector<unsigned char> bytes(256);
  RandomBytes(bytes.data(), static_cast<uint32_t>(bytes.size()));
  // An unseeded generator would give only zeros.
  EXPECT_GT(std::count_if(bytes.begin(), bytes.end(), [](unsigned char b) { return b != 0; }), 200);

  unsigned char untouched[4] = {1, 2, 3, 4};
  RandomBytes(untouched, 0);
  EXPECT_EQ(untouched[0], 1);
  EXPECT_EQ(untouched[3], 4);

  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(RandomInRange(5, 5), 5u);
    const uint32_t value = RandomInRange(1000, 1009);
    ASSERT_GE(value, 1000u);
    ASSERT_LE(value, 1009u);
  }
}

TEST(ByteGenerator, ReseedingFromTheSystemChangesTheSequence) {
  SeedRandomEngineFromSystem();
  std::vector<unsigned char> first(64);
  RandomBytes(first.data(), 64);
  SeedRandomEngineFromSystem();
  std::vector<unsigned char> second(64);
  RandomBytes(second.data(), 64);
  EXPECT_NE(first, second);
}

}  // namespace
