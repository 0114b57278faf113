#include "fs/EntryRetryBackoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Paths = std::vector<std::string>;

// Each failure of a path doubles its wait, up to five minutes; the path is
// handed out once when due, and waits until then.
TEST(EntryRetryBackoffTest, EachFailureDoublesTheWaitUpToItsBound) {
  EntryRetryBackoff backoff;
  const int64_t expected[] = {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  int64_t now = 1000;
  for (const int64_t delay : expected) {
    SCOPED_TRACE(delay);
    EXPECT_EQ(backoff.Fail("/f/a", now), delay);
    EXPECT_TRUE(backoff.IsWaiting("/f/a", now + delay - 1));
    EXPECT_EQ(backoff.TakeDue(now + delay - 1), Paths{});
    now += delay;
    EXPECT_FALSE(backoff.IsWaiting("/f/a", now));
    EXPECT_EQ(backoff.TakeDue(now), Paths{"/f/a"});
    EXPECT_EQ(backoff.TakeDue(now + 1000), Paths{}) << "handed out once a failure";
  }
  // A success starts the doubling again.
  backoff.Clear("/f/a");
  EXPECT_EQ(backoff.Size(), 0u);
  EXPECT_EQ(backoff.Fail("/f/a", now), 1);
}

// A first failure the caller retries at once leaves the doubling where one
// waited would: the next waits 2 s.
TEST(EntryRetryBackoffTest, AFirstFailureRetriedAtOnceCountsAsOne) {
  EntryRetryBackoff backoff;
  EXPECT_EQ(backoff.FailFirstAtOnce("/f/a", 0), -1);
  EXPECT_FALSE(backoff.IsWaiting("/f/a", 0));
  EXPECT_EQ(backoff.TakeDue(100), Paths{});
  EXPECT_EQ(backoff.FailFirstAtOnce("/f/a", 0), 2);
  EXPECT_EQ(backoff.TakeDue(2), Paths{"/f/a"});
  backoff.Clear("/f/a");
  EXPECT_EQ(backoff.FailFirstAtOnce("/f/a", 0), -1);
}

// Paths wait each on their own: one failing often holds back no other.
TEST(EntryRetryBackoffTest, PathsWaitEachOnTheirOwn) {
  EntryRetryBackoff backoff;
  for (int i = 0; i < 5; ++i) backoff.Fail("/f/often", 0);
  EXPECT_EQ(backoff.Fail("/f/once", 0), 1);
  EXPECT_EQ(backoff.TakeDue(1), Paths{"/f/once"});
  EXPECT_FALSE(backoff.IsWaiting("/f/never", 0));
  EXPECT_TRUE(backoff.IsWaiting("/f/often", 1));
  EXPECT_EQ(backoff.TakeDue(16), Paths{"/f/often"});
}

// Past its bound of waiting paths a new failed path is left to the next
// scan (delay 0), while the paths already held go on.
TEST(EntryRetryBackoffTest, NewPathsPastTheBoundAreLeftToTheScan) {
  EntryRetryBackoff backoff;
  for (size_t i = 0; i < EntryRetryBackoff::kMaxPaths; ++i) {
    ASSERT_EQ(backoff.Fail("/f/" + std::to_string(i), 0), 1);
  }
  EXPECT_EQ(backoff.Fail("/f/beyond", 0), 0);
  EXPECT_FALSE(backoff.IsWaiting("/f/beyond", 0));
  EXPECT_EQ(backoff.Size(), EntryRetryBackoff::kMaxPaths);
  EXPECT_EQ(backoff.Fail("/f/0", 0), 2);
}

}  // namespace
