#include "net/NetPoll.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "util/posix/PollCalls.h"

namespace {

// A target over a descriptor of its own; it records every entry it is
// handed, and the order of all targets' SetPollEntry calls goes to a log.
class FakeTarget final : public PollTarget {
 public:
  FakeTarget(int descriptor, std::vector<FakeTarget*>* order = nullptr)
      : descriptor_(descriptor), order_(order) {}

  void OnPollEvents() override { ++events; }
  void SetPollEntry(pollfd* newEntry) override {
    entry = newEntry;
    entry->fd = descriptor_;
    entry->events = POLLIN;
    if (order_ != nullptr) order_->push_back(this);
  }
  void ClearPollEntry() override {
    *entry = pollfd{-1, 0, 0};
    entry = nullptr;
  }

  pollfd* entry = nullptr;
  int events = 0;

 private:
  int descriptor_;
  std::vector<FakeTarget*>* order_;
};

struct PollPipe {
  PollPipe() { EXPECT_TRUE(OpenNonBlockingPipe(ends)); }
  ~PollPipe() {
    close(ends[0]);
    close(ends[1]);
  }
  int ends[2];
};

int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               start)
      .count();
}

TEST(NetPollTest, WakePipeIsNonBlockingAndCloseOnExec) {
  NetPoll poll;
  poll.Init(false);
  ASSERT_EQ(poll.EntryCount(), 1u);
  const int readEnd = poll.WakePipeReadEnd();
  EXPECT_EQ(poll.EntryAt(0).fd, readEnd);
  EXPECT_EQ(poll.EntryAt(0).events, POLLIN);
  EXPECT_NE(fcntl(readEnd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(readEnd, F_GETFD) & FD_CLOEXEC, 0);
}

TEST(NetPollTest, ManyWakesWriteOneByteAndTheWaitAfterTheResetSleeps) {
  NetPoll poll;
  poll.Init(false);
  for (int i = 0; i < 1000; ++i) poll.Wake();
  EXPECT_EQ(CountWaitingBytes(poll.WakePipeReadEnd()), 1);

  EXPECT_TRUE(poll.Wait(60000));  // returns at once: a byte is waiting
  poll.Dispatch();
  poll.ResetPendingWakes();
  EXPECT_EQ(CountWaitingBytes(poll.WakePipeReadEnd()), 0);

  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(poll.Wait(100));
  EXPECT_GE(MillisecondsSince(start), 100);
}

TEST(NetPollTest, AWakeBeforeTheResetWritesNoByteAndOneAfterItDoes) {
  NetPoll poll;
  poll.Init(false);
  poll.Wake();
  poll.Wait(0);
  poll.Dispatch();
  // Announced work after the drain but before the reset: the loop tests its
  // flags after the reset, so no byte is needed.
  poll.Wake();
  EXPECT_EQ(CountWaitingBytes(poll.WakePipeReadEnd()), 0);
  poll.ResetPendingWakes();
  poll.Wake();
  EXPECT_EQ(CountWaitingBytes(poll.WakePipeReadEnd()), 1);
}

TEST(NetPollTest, DispatchHandsReadyEntriesToTheirTargetsWithEventsCleared) {
  NetPoll poll;
  poll.Init(false);
  PollPipe ready;
  PollPipe idle;
  FakeTarget readyTarget(ready.ends[0]);
  FakeTarget idleTarget(idle.ends[0]);
  poll.Add(&readyTarget);
  poll.Add(&idleTarget);
  ASSERT_EQ(write(ready.ends[1], "x", 1), 1);

  EXPECT_TRUE(poll.Wait(60000));
  poll.Dispatch();
  EXPECT_EQ(readyTarget.events, 1);
  EXPECT_EQ(idleTarget.events, 0);
  EXPECT_EQ(readyTarget.entry->revents, 0);
  poll.Remove(&readyTarget);
  poll.Remove(&idleTarget);
}

TEST(NetPollTest, CompactionMovesTheLastTargetIntoTheRemovedPlace) {
  NetPoll poll;
  poll.Init(false);
  std::vector<std::unique_ptr<PollPipe>> pipes;
  std::vector<std::unique_ptr<FakeTarget>> targets;
  for (int i = 1; i <= 4; ++i) {
    pipes.push_back(std::make_unique<PollPipe>());
    targets.push_back(std::make_unique<FakeTarget>(pipes.back()->ends[0]));
    poll.Add(targets.back().get());
  }
  ASSERT_EQ(poll.EntryCount(), 5u);

  FakeTarget never(-5);
  poll.Remove(&never);
  EXPECT_FALSE(poll.IsDirty());

  FakeTarget* atTwo = targets[1].get();
  FakeTarget* atThree = targets[2].get();
  FakeTarget* atFour = targets[3].get();
  poll.Remove(atTwo);
  EXPECT_TRUE(poll.IsDirty());
  EXPECT_EQ(poll.EntryCount(), 5u);  // nothing moves before the compaction
  poll.Compact();
  EXPECT_FALSE(poll.IsDirty());

  ASSERT_EQ(poll.EntryCount(), 4u);
  EXPECT_EQ(poll.TargetAt(0), nullptr);
  EXPECT_EQ(poll.TargetAt(1), targets[0].get());
  EXPECT_EQ(poll.TargetAt(2), atFour);
  EXPECT_EQ(poll.TargetAt(3), atThree);
  EXPECT_EQ(atFour->entry, &poll.EntryAt(2));
  EXPECT_EQ(atThree->entry, &poll.EntryAt(3));
  for (auto& target : targets) poll.Remove(target.get());
}

TEST(NetPollTest, GrowthHandsEveryEarlierTargetItsNewEntryFirst) {
  NetPoll poll;
  poll.Init(false);
  std::vector<FakeTarget*> order;
  std::vector<std::unique_ptr<FakeTarget>> targets;
  bool grew = false;
  for (int i = 0; i < 40; ++i) {
    const pollfd* before = &poll.EntryAt(0);
    order.clear();
    targets.push_back(std::make_unique<FakeTarget>(100 + i, &order));
    poll.Add(targets.back().get());
    if (&poll.EntryAt(0) != before) {
      grew = true;
      // Every earlier target first, the new one last.
      ASSERT_EQ(order.size(), targets.size());
      EXPECT_EQ(order.back(), targets.back().get());
    } else {
      ASSERT_EQ(order.size(), 1u);
    }
    for (size_t k = 0; k < targets.size(); ++k) {
      ASSERT_EQ(targets[k]->entry, &poll.EntryAt(k + 1)) << "target " << k << " after add " << i;
    }
  }
  EXPECT_TRUE(grew);
  for (auto& target : targets) poll.Remove(target.get());
}

TEST(NetPollTest, SemaphoreModeHasNoDescriptorsAndPostsOnceForTwoWakes) {
  auto poll = std::make_unique<NetPoll>();
  poll->Init(true);
  EXPECT_EQ(poll->EntryCount(), 0u);
  poll->Wake();
  poll->Wake();
  EXPECT_TRUE(poll->Wait(0));
  EXPECT_FALSE(poll->Wait(0));
  // Registered targets do not stop its destruction.
  FakeTarget target(-7);
  poll->Add(&target);
  poll.reset();
}

TEST(NetPollTest, DestructionClosesBothEndsOfTheWakePipe) {
  auto poll = std::make_unique<NetPoll>();
  poll->Init(false);
  const int readEnd = poll->WakePipeReadEnd();
  const int writeEnd = poll->WakePipeWriteEnd();
  ASSERT_GE(fcntl(readEnd, F_GETFD), 0);
  ASSERT_GE(fcntl(writeEnd, F_GETFD), 0);
  poll.reset();
  EXPECT_EQ(fcntl(readEnd, F_GETFD), -1);
  EXPECT_EQ(fcntl(writeEnd, F_GETFD), -1);
}

}  // namespace
