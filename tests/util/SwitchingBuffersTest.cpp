#include "util/SwitchingBuffers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

struct SwitchingBuffersValue {
  int generation = 0;
};

TEST(SwitchingBuffersTest, NewestPublishedSupersedesAnUntakenOne) {
  SwitchingBuffers<SwitchingBuffersValue> buffers;
  EXPECT_EQ(buffers.TakeReady(), nullptr);
  auto* first = buffers.TakeFree();
  first->generation = 1;
  ASSERT_TRUE(buffers.Publish(first));
  auto* second = buffers.TakeFree();
  second->generation = 2;
  ASSERT_TRUE(buffers.Publish(second));
  auto* taken = buffers.TakeReady();
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->generation, 2);
  EXPECT_EQ(buffers.TakeReady(), nullptr);
  // The superseded one is free again: with the taken one out, two are.
  EXPECT_NE(buffers.TakeFree(), nullptr);
  EXPECT_NE(buffers.TakeFree(), nullptr);
  EXPECT_EQ(buffers.TakeFree(), nullptr);
}

TEST(SwitchingBuffersTest, RestGoesBackUnlessANewerSetCame) {
  SwitchingBuffers<SwitchingBuffersValue> buffers;
  auto* set = buffers.TakeFree();
  ASSERT_TRUE(buffers.Publish(set));
  auto* taken = buffers.TakeReady();
  ASSERT_TRUE(buffers.PutBackReady(taken));
  EXPECT_EQ(buffers.TakeReady(), taken);
  auto* newer = buffers.TakeFree();
  ASSERT_TRUE(buffers.Publish(newer));
  // The rest of the older set is dropped for the newer one.
  ASSERT_TRUE(buffers.PutBackReady(taken));
  EXPECT_EQ(buffers.TakeReady(), newer);
}

// One producer and one consumer at full speed: every taken buffer is one
// the producer published, newest generations only move forward.
TEST(SwitchingBuffersTest, ProducerAndConsumerThreadsNeverShareABuffer) {
  SwitchingBuffers<SwitchingBuffersValue> buffers;
  std::atomic<bool> failed{false};
  std::atomic<bool> stop{false};
  std::thread producer([&] {
    for (int generation = 1; generation <= 200000 && !failed; ++generation) {
      auto* buffer = buffers.TakeFree();
      if (buffer == nullptr) {
        failed = true;
        break;
      }
      buffer->generation = generation;
      if (!buffers.Publish(buffer)) failed = true;
    }
    stop = true;
  });
  int last = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while ((!stop || last < 200000) && !failed && std::chrono::steady_clock::now() < deadline) {
    const bool stopped = stop;
    auto* buffer = buffers.TakeReady();
    if (buffer == nullptr) {
      // Only a take after the producer stopped finds all it published: it
      // may publish its last between an empty take and a look at stop.
      if (stopped) break;
      continue;
    }
    if (buffer->generation <= last) failed = true;
    last = buffer->generation;
    if (!buffers.ReturnFree(buffer)) failed = true;
  }
  producer.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(last, 200000);
}

}  // namespace
