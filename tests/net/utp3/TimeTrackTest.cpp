#include "net/utp3/TimeTrack.h"

#include <gtest/gtest.h>

namespace {

using Utp3::TimeTrack;

constexpr int64_t kTimeTrackStartMs = 1000000;

TEST(TimeTrackTest, NothingMeasuredKeepsTheInitialValue) {
  TimeTrack track(10, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  const TimeTrack::Value value = track.Update(kTimeTrackStartMs + 100);
  EXPECT_EQ(value, (TimeTrack::Value{400, 400, TimeTrack::kNoMeasurement}));
  EXPECT_EQ(track.HistorySize(), 0u);
  // Periods without samples push copies of the unmeasured value, which the
  // answer skips until a measurement comes.
  EXPECT_EQ(track.Update(kTimeTrackStartMs + 1600).kind, TimeTrack::kNoMeasurement);
  EXPECT_EQ(track.HistorySize(), 3u);
  EXPECT_EQ(track.Current(), (TimeTrack::Value{400, 400, TimeTrack::kNoMeasurement}));
}

TEST(TimeTrackTest, PrimarySamplesWinOverFallbackOnes) {
  TimeTrack track(10, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  track.AddSample(3, 900);
  EXPECT_EQ(track.Current(), (TimeTrack::Value{900, 900, TimeTrack::kFallback}));
  track.AddSample(0, 40);
  track.AddSample(0, 61);
  EXPECT_EQ(track.Current(), (TimeTrack::Value{50, 61, TimeTrack::kPrimary}));
  // Within the period the present summary is the answer and becomes the last value.
  EXPECT_EQ(track.Update(kTimeTrackStartMs + 10), (TimeTrack::Value{50, 61, TimeTrack::kPrimary}));
  EXPECT_EQ(TimeTrack::Pack({50, 61, 0}), 50u | (61ull << 32));
}

TEST(TimeTrackTest, SamplesOfZeroCountAsOne) {
  TimeTrack track(10, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  track.AddSample(0, 0);
  track.AddSample(0, 0);
  EXPECT_EQ(track.Update(kTimeTrackStartMs + 1), (TimeTrack::Value{1, 1, TimeTrack::kPrimary}));
}

TEST(TimeTrackTest, GapsFillTheHistoryWithTheLastValue) {
  TimeTrack track(10, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  track.AddSample(0, 100);
  // The last value takes the measured figures; its kind stays the owner's.
  EXPECT_EQ(track.Update(kTimeTrackStartMs + 10).average, 100u);
  track.AddSample(0, 200);
  // Three periods on: two fillers copying the last value and the period's
  // own summary (both samples), newest first.
  const TimeTrack::Value value = track.Update(kTimeTrackStartMs + 1500);
  ASSERT_EQ(track.HistorySize(), 3u);
  EXPECT_EQ(track.History(0), (TimeTrack::Value{150, 200, TimeTrack::kPrimary}));
  EXPECT_EQ(track.History(1), (TimeTrack::Value{100, 100, TimeTrack::kNoMeasurement}));
  EXPECT_EQ(track.History(2), (TimeTrack::Value{100, 100, TimeTrack::kNoMeasurement}));
  // The unmeasured start gives way to the first measured entry; the fillers
  // are of a worse kind and left out.
  EXPECT_EQ(value, (TimeTrack::Value{150, 200, TimeTrack::kPrimary}));
}

TEST(TimeTrackTest, LongSilenceEmptiesTheHistoryButForThePeriodJustEnded) {
  TimeTrack track(4, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  for (int i = 1; i <= 6; ++i) {
    track.AddSample(0, 100);
    track.Update(kTimeTrackStartMs + i * 500);
  }
  EXPECT_EQ(track.HistorySize(), 4u);
  track.AddSample(0, 300);
  // 5 periods later: 4 fillers would fill the whole history.
  track.Update(kTimeTrackStartMs + 6 * 500 + 5 * 500);
  ASSERT_EQ(track.HistorySize(), 1u);
  EXPECT_EQ(track.History(0), (TimeTrack::Value{300, 300, TimeTrack::kPrimary}));
}

TEST(TimeTrackTest, FallbackEntriesDoNotDiluteAPrimaryAnswer) {
  TimeTrack track(10, 500, {400, 400, TimeTrack::kNoMeasurement}, kTimeTrackStartMs);
  track.AddSample(5, 1000);
  track.Update(kTimeTrackStartMs + 500);
  track.AddSample(0, 80);
  track.Update(kTimeTrackStartMs + 1000);
  // Newest entry primary (80), the older fallback one (1000) is worse and skipped.
  EXPECT_EQ(track.Update(kTimeTrackStartMs + 1010),
            (TimeTrack::Value{80, 80, TimeTrack::kPrimary}));
}

}  // namespace
