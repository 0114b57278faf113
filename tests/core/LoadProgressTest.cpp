#include "core/LoadProgress.h"

#include <gtest/gtest.h>

namespace {

uint64_t fakeMicroseconds = 0;

uint64_t ReadFakeMicroseconds() {
  return fakeMicroseconds;
}

TEST(LoadProgress, CountsTransfersAndEntriesWithTheirAverageSpeed) {
  fakeMicroseconds = 5000000;
  LoadProgress progress(&ReadFakeMicroseconds);
  progress.start = progress.Now();
  fakeMicroseconds += 1000000;
  progress.entriesCurrent = 70;
  progress.AddLoadedTransfer(100);
  EXPECT_EQ(progress.entriesCurrent.load(), 0);
  progress.AddLoadedTransfer(50);
  EXPECT_EQ(progress.transfersLoaded.load(), 2);
  EXPECT_EQ(progress.entriesLoaded.load(), 150);
  EXPECT_EQ(progress.averageSpeed.load(), 150);

  fakeMicroseconds += 2000000;
  progress.AddLoadedTransfer(0);
  EXPECT_EQ(progress.averageSpeed.load(), 50) << "150 entries in 3 seconds";
}

TEST(LoadProgress, ALoadAtTheStartingMicrosecondDoesNotDivideByZero) {
  fakeMicroseconds = 7;
  LoadProgress progress(&ReadFakeMicroseconds);
  progress.start = progress.Now();
  progress.AddLoadedTransfer(3);
  EXPECT_EQ(progress.averageSpeed.load(), 3000000);
}

}  // namespace
