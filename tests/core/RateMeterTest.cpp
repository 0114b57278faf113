#include "core/RateMeter.h"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace {

constexpr int64_t kSecond = 1000000000;
// Far from 0, as the monotonic clock is.
int64_t fakeNow = 0;
int64_t FakeClock() {
  return fakeNow;
}

class RateMeterTest : public testing::Test {
 protected:
  void SetUp() override { fakeNow = 1000 * kSecond; }
  void Advance(int64_t nanoseconds) { fakeNow += nanoseconds; }

  RateMeter meter_{FakeClock};
};

TEST_F(RateMeterTest, AFirstUpdateTakesWhatWasCountedAsCountedOverEightTenthsOfASecond) {
  meter_.Add(800, 80);
  EXPECT_EQ(meter_.Update(), std::make_pair(uint64_t{800}, uint64_t{80}));
  EXPECT_EQ(meter_.GetRateA(), 1000u);
  EXPECT_EQ(meter_.GetRateB(), 100u);
}

TEST_F(RateMeterTest, AnUpdateWithinEightTenthsOfASecondChangesNothing) {
  meter_.Add(800, 0);
  meter_.Update();
  meter_.Add(5000, 5000);
  Advance(kSecond / 2);
  EXPECT_EQ(meter_.Update(), std::make_pair(uint64_t{0}, uint64_t{0}));
  EXPECT_EQ(meter_.GetRateA(), 1000u);
  EXPECT_EQ(meter_.GetRateB(), 0u);
  // 799,999,999 ns is still too soon; 0.8 s exactly takes effect, and its
  // growth includes what the refused update saw.
  Advance(kSecond * 8 / 10 - kSecond / 2 - 1);
  EXPECT_EQ(meter_.Update().first, 0u);
  Advance(1);
  EXPECT_EQ(meter_.Update(), std::make_pair(uint64_t{5000}, uint64_t{5000}));
}

// 1000 bytes before each update, one second apart: the window grows to five
// intervals and then slides, and the growths add up to the total counted.
TEST_F(RateMeterTest, SteadyTrafficGivesItsRateOverAWindowOfUpToFiveUpdates) {
  uint64_t total = 0;
  for (int update = 1; update <= 8; ++update) {
    meter_.Add(1000, 0);
    total += meter_.Update().first;
    if (update >= 2) {
      EXPECT_EQ(meter_.GetRateA(), 1000u) << "update " << update;
    }
    Advance(kSecond);
  }
  EXPECT_EQ(total, 8000u);

  // A burst of 5000, then silence: each later update divides what was
  // counted since its oldest sample by five seconds, until the sample taken
  // at the burst is the oldest and the rate falls to 0.
  meter_.Add(5000, 0);
  meter_.Update();
  std::vector<uint64_t> rates;
  for (int update = 0; update < 6; ++update) {
    Advance(kSecond);
    meter_.Update();
    rates.push_back(meter_.GetRateA());
  }
  EXPECT_EQ(rates, (std::vector<uint64_t>{1600, 1400, 1200, 1000, 0, 0}));
}

// The recent window: steady traffic gives its rate over the last two
// updates, a burst shows for as long as it is among them, and a counter
// that did not grow since the last update reads 0 at once, the other
// keeping its rate.
TEST_F(RateMeterTest, ARecentWindowIsTheLastTwoUpdatesAndZeroOnceNothingGrew) {
  RateMeter recent(FakeClock, RateMeter::Window::kRecent);
  for (int update = 1; update <= 4; ++update) {
    recent.Add(1000, 500);
    recent.Update();
    if (update >= 2) {
      EXPECT_EQ(recent.GetRateA(), 1000u) << "update " << update;
    }
    Advance(kSecond);
  }
  std::vector<std::pair<uint64_t, uint64_t>> rates;
  recent.Add(5000, 500);
  recent.Update();
  rates.emplace_back(recent.GetRateA(), recent.GetRateB());
  for (int update = 0; update < 3; ++update) {
    Advance(kSecond);
    recent.Add(0, 500);
    recent.Update();
    rates.emplace_back(recent.GetRateA(), recent.GetRateB());
  }
  EXPECT_EQ(rates, (std::vector<std::pair<uint64_t, uint64_t>>{
                       {3000, 500}, {0, 500}, {0, 500}, {0, 500}}));
  // Nothing either way: both fall to 0 with the first update that saw it.
  Advance(kSecond);
  recent.Update();
  EXPECT_EQ(std::make_pair(recent.GetRateA(), recent.GetRateB()),
            std::make_pair(uint64_t{0}, uint64_t{0}));
}

TEST_F(RateMeterTest, AdditionsFromManyThreadsAreAllCounted) {
  std::vector<std::thread> threads;
  for (int thread = 0; thread < 4; ++thread) {
    threads.emplace_back([this] {
      for (int add = 0; add < 10000; ++add) meter_.Add(1, 2);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(meter_.Update(), std::make_pair(uint64_t{40000}, uint64_t{80000}));
}

// Set and Reset against a fake clock, one second between updates unless a
// case says otherwise.
TEST(RateMeterCases, SetAndReset) {
  struct Case {
    const char* name;
    std::function<void(RateMeter& meter)> run;
  };
  const Case cases[] = {
      {"Set with growing totals gives the rates and growths of Add",
       [](RateMeter&) {
         RateMeter added(FakeClock);
         RateMeter set(FakeClock);
         uint64_t totalA = 0;
         uint64_t totalB = 0;
         for (int update = 0; update < 8; ++update) {
           const uint64_t a = 1000 * static_cast<uint64_t>(update + 1);
           const uint64_t b = 7 * static_cast<uint64_t>(update);
           added.Add(a, b);
           totalA += a;
           totalB += b;
           set.Set(totalA, totalB);
           EXPECT_EQ(added.Update(), set.Update()) << update;
           EXPECT_EQ(added.GetRateA(), set.GetRateA()) << update;
           EXPECT_EQ(added.GetRateB(), set.GetRateB()) << update;
           fakeNow += kSecond;
         }
       }},
      {"Reset zeroes everything, and an update within 0.8 s of it changes nothing",
       [](RateMeter& meter) {
         meter.Add(800, 80);
         meter.Update();
         fakeNow += kSecond;
         meter.Add(4000, 400);
         meter.Update();
         fakeNow += kSecond;
         EXPECT_EQ(meter.Reset(), std::make_pair(uint64_t{0}, uint64_t{0}));
         EXPECT_EQ(meter.GetRateA(), 0u);
         EXPECT_EQ(meter.GetRateB(), 0u);
         meter.Add(500, 50);
         fakeNow += kSecond / 2;
         EXPECT_EQ(meter.Update(), std::make_pair(uint64_t{0}, uint64_t{0}));
         EXPECT_EQ(meter.GetRateA(), 0u);
         // The reset's update was the last to take effect: 0.8 s after it
         // the addition counts, over the window from the reset.
         fakeNow += kSecond / 2;
         EXPECT_EQ(meter.Update(), std::make_pair(uint64_t{500}, uint64_t{50}));
         EXPECT_EQ(meter.GetRateA(), 500u);
         EXPECT_EQ(meter.GetRateB(), 50u);
       }},
      {"Reset of a fresh meter takes effect at once",
       [](RateMeter& meter) {
         EXPECT_EQ(meter.Reset(), std::make_pair(uint64_t{0}, uint64_t{0}));
         meter.Add(800, 0);
         fakeNow += kSecond * 8 / 10;
         EXPECT_EQ(meter.Update(), std::make_pair(uint64_t{800}, uint64_t{0}));
         EXPECT_EQ(meter.GetRateA(), 1000u);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakeNow = 1000 * kSecond;
    RateMeter meter(FakeClock);
    c.run(meter);
  }
}

}  // namespace
