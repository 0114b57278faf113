#include "net/PeerFrameBudget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "../support/FakeMonotonicSeconds.h"
#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "logging/LogCategory.h"

namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;

// One budget per remote peer, shared by all its sockets and kept while one
// holds it; each hold is one frame, replaced by the next and given back when
// it ends or goes.
TEST(PeerFrameBudget, EachPeerHasOneBudgetThatItsFramesBegunShare) {
  const std::shared_ptr<PeerFrameBudget> first =
      PeerFrameBudget::ForPeer(TunnelTestPeer(71), 4 * kMiB);
  const std::shared_ptr<PeerFrameBudget> again =
      PeerFrameBudget::ForPeer(TunnelTestPeer(71), 3 * kMiB);
  const std::shared_ptr<PeerFrameBudget> other =
      PeerFrameBudget::ForPeer(TunnelTestPeer(72), 3 * kMiB);
  EXPECT_EQ(first, again);
  EXPECT_NE(first, other);
  EXPECT_EQ(first->Limit(), 3 * kMiB) << "the newest setting holds";

  PeerFrameHold a;
  PeerFrameHold b;
  PeerFrameHold c;
  EXPECT_TRUE(a.Begin(first, 2 * kMiB));
  EXPECT_TRUE(b.Begin(first, kMiB)) << "exactly the budget";
  EXPECT_EQ(first->Held(), 3 * kMiB);
  EXPECT_FALSE(c.Begin(first, 1)) << "one byte past it";
  EXPECT_EQ(c.Bytes(), 0u);
  EXPECT_TRUE(c.Begin(other, kMiB)) << "another peer's budget is its own";
  // The next frame of a socket replaces its last.
  EXPECT_TRUE(a.Begin(first, kMiB));
  EXPECT_EQ(first->Held(), 2 * kMiB);
  EXPECT_FALSE(b.Begin(first, 3 * kMiB)) << "a refused frame holds nothing";
  EXPECT_EQ(first->Held(), kMiB);
  a.End();
  EXPECT_EQ(first->Held(), 0u);
  {
    PeerFrameHold gone;
    EXPECT_TRUE(gone.Begin(first, 3 * kMiB));
  }
  EXPECT_EQ(first->Held(), 0u) << "a reader that goes gives its frame back";
  EXPECT_FALSE(a.Begin(first, 4 * kMiB)) << "one frame larger than the budget";
  // Without a budget (outside tunnels) every frame is taken.
  EXPECT_TRUE(a.Begin(nullptr, 64 * kMiB));
  EXPECT_EQ(first->Held(), 0u);
}

// Refusals cost one line a second per peer, which counts the others.
TEST(PeerFrameBudget, RefusalsWriteOneLineASecondWithTheCountOfTheRest) {
  FakeMonotonicSeconds clock;
  LogCapture log(LogCategory::kNetwork);
  const std::shared_ptr<PeerFrameBudget> budget =
      PeerFrameBudget::ForPeer(TunnelTestPeer(73), kMiB);
  for (int second = 0; second < 2; ++second) {
    for (int i = 0; i < 50; ++i) EXPECT_FALSE(budget->TryTake(kMiB + 1));
    clock.Advance(1);
  }
  ASSERT_EQ(log.CountContaining("would pass the 1048576 bytes its sockets may hold"), 2u);
  EXPECT_TRUE(log.Contains("a frame of 1048577 bytes would pass"));
  EXPECT_TRUE(log.Contains("socket closed (0 more since the last line)"));
  EXPECT_TRUE(log.Contains("socket closed (49 more since the last line)"));
  EXPECT_EQ(budget->Held(), 0u);
}

}  // namespace
