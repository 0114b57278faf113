#include <gtest/gtest.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "logging/LogThrottle.h"

TEST(LogThrottle, AFloodGivesOneLineAnIntervalWithTheCountSinceTheLast) {
  LogThrottle throttle(1000);
  EXPECT_EQ(throttle.Count(5000), 1u);  // the first event of a quiet spell is written at once
  uint64_t written = 0;
  uint64_t lines = 0;
  // 10,000 events over 2.5 s: lines at 6000 and 7000 only.
  for (uint64_t i = 0; i < 10000; ++i) {
    const uint64_t count = throttle.Count(5001 + i / 4);
    if (count != 0) {
      ++lines;
      written += count;
    }
  }
  EXPECT_EQ(lines, 2u);
  // The next line after the flood carries every event not yet written.
  EXPECT_EQ(1u + written + throttle.Count(9000), 10002u);
}

TEST(LogThrottle, EventsFromManyThreadsAreAllCounted) {
  LogThrottle throttle(1000);
  std::vector<std::thread> threads;
  std::vector<uint64_t> sums(8, 0);
  for (size_t t = 0; t < sums.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) sums[t] += throttle.Count(100);
    });
  }
  for (auto& thread : threads) thread.join();
  uint64_t total = 0;
  for (uint64_t sum : sums) total += sum;
  EXPECT_EQ(total, 1u);                                    // one line within the interval
  EXPECT_EQ(throttle.Count(1100), 8u * 10000u - 1u + 1u);  // the rest, at the next
}

// A throttle of a few lines an interval writes the first ones at once, each
// counting itself, and then one line an interval again only past them: no
// event is lost from the counts.
TEST(LogThrottle, AFewLinesAnIntervalComeAtOnceAndTheRestAreCounted) {
  LogThrottle throttle(1000, 4);
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(throttle.Count(5000 + i), 1u) << i;
  uint64_t lines = 0;
  uint64_t written = 4;
  // 5,000 more over 3 s.
  for (uint64_t i = 0; i < 5000; ++i) {
    const uint64_t count = throttle.Count(5004 + i * 2999 / 5000);
    if (count != 0) {
      ++lines;
      written += count;
    }
  }
  // Four at each of 6000, 7000 and 8000; the first of each carries what
  // waited.
  EXPECT_EQ(lines, 12u);
  EXPECT_EQ(written + throttle.Count(9000), 5005u);
}
