/*
 * Checks how a pipe's write queue packs appended bytes into arena blocks and hands them out again
 * in order. Append copies into the open region of a block. Commit, or an append that finds the
 * block full, turns the region into an entry, which goes to a ring of fixed size or, behind it, to
 * an overflow. Front and Consume take the bytes out from the oldest on, and drained blocks can go.
 * The tests watch the counts, the region's address and the arena's blocks between these calls.
 */
#include "net/PipeWriteQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kSmallBlock = 100;

// A queue whose arena starts with one block of 100 bytes.
PipeWriteQueue SmallQueue() {
  // The result is built directly in the caller's variable, so the queue needs no move for this.
  return PipeWriteQueue("pipeWriteQueueTest", nullptr, 1, kSmallBlock);
}

std::vector<uint8_t> Bytes(size_t count, uint8_t value) {
  return std::vector<uint8_t>(count, value);
}

// Everything the queue holds, in order, consumed.
std::string Drain(PipeWriteQueue& queue) {
  std::string out;
  // Front also yields bytes that were appended but not committed, so a test can drain without a
  // last Commit. The bytes are copied out before Consume, after which their block may be let go.
  while (PacketSpan* front = queue.Front()) {
    out.append(reinterpret_cast<const char*>(front->data), front->length);
    queue.Consume(front->length);
  }
  return out;
}

TEST(PipeWriteQueueTest, BlocksAndEntriesFollowTheQueuesRules) {
  struct Case {
    const char* name;
    void (*run)();
  };
  // Each case builds its own queue; a failed ASSERT leaves that case's lambda only, and the loop
  // goes on with the next.
  const Case cases[] = {
      {"an append of exactly the room fills the block; the next append queues it and moves on",
       [] {
         // The vector behind the pointer is gone after this statement, so the later drain also
         // proves that Append copied the bytes.
         PipeWriteQueue queue = SmallQueue();
         ASSERT_TRUE(queue.Append(Bytes(100, 'a').data(), 100));
         EXPECT_EQ(queue.Room(), 0u);
         EXPECT_EQ(queue.RingCount(), 0u);  // small writes make no entry
         const uint8_t* first = queue.OpenRegionStart();
         ASSERT_TRUE(queue.Append(Bytes(1, 'b').data(), 1));
         EXPECT_EQ(queue.RingCount(), 1u);
         EXPECT_EQ(queue.Front()->length, 100u);
         EXPECT_NE(queue.OpenRegionStart(), first);
         EXPECT_EQ(Drain(queue), std::string(100, 'a') + "b");
       }},
      {"committing a full block leaves no open region", [] {
         PipeWriteQueue queue = SmallQueue();
         ASSERT_TRUE(queue.Append(Bytes(100, 'a').data(), 100));
         EXPECT_TRUE(queue.Commit());
         EXPECT_FALSE(queue.HasOpenRegion());
         // Nothing has been written since the last commit and no region is open, so there is
         // nothing to queue.
         EXPECT_FALSE(queue.Commit());
         ASSERT_TRUE(queue.Append(Bytes(1, 'b').data(), 1));
         EXPECT_TRUE(queue.HasOpenRegion());
         EXPECT_EQ(Drain(queue), std::string(100, 'a') + "b");
       }},
      {"committing a block with room keeps appending right after the committed bytes", [] {
         PipeWriteQueue queue = SmallQueue();
         ASSERT_TRUE(queue.Append(Bytes(30, 'a').data(), 30));
         const uint8_t* start = queue.OpenRegionStart();
         EXPECT_TRUE(queue.Commit());
         EXPECT_EQ(queue.OpenRegionStart(), start + 30);
         EXPECT_EQ(queue.Room(), 70u);
         ASSERT_TRUE(queue.Append(Bytes(20, 'b').data(), 20));
         // The 20 bytes fit into the 70 left over, so committing does not cost a new block.
         EXPECT_EQ(queue.GetArena().Blocks().size(), 1u);
         EXPECT_EQ(Drain(queue), std::string(30, 'a') + std::string(20, 'b'));
         EXPECT_TRUE(queue.IsEmpty());
       }},
      {"the 331st entry and every later one go to the overflow until it empties", [] {
         PipeWriteQueue queue = SmallQueue();
         // One byte per entry: 330 fill the ring, and the last one is the first to overflow.
         for (int i = 0; i < 331; ++i) {
           ASSERT_TRUE(queue.Append(Bytes(1, 'x').data(), 1));
           ASSERT_TRUE(queue.Commit());
         }
         EXPECT_EQ(queue.RingCount(), 330u);
         EXPECT_EQ(queue.OverflowCount(), 1u);
         // Empty the ring: later entries still follow the overflow.
         for (int i = 0; i < 330; ++i) queue.Consume(1);
         EXPECT_EQ(queue.RingCount(), 0u);
         ASSERT_TRUE(queue.Append(Bytes(1, 'y').data(), 1));
         ASSERT_TRUE(queue.Commit());
         // The ring is empty, yet y joins x in the overflow. Put into the ring it would be read
         // before x.
         EXPECT_EQ(queue.OverflowCount(), 2u);
         EXPECT_EQ(queue.OverflowTotal(), 2u);
         EXPECT_EQ(Drain(queue), "xy");
         ASSERT_TRUE(queue.Append(Bytes(1, 'z').data(), 1));
         ASSERT_TRUE(queue.Commit());
         EXPECT_EQ(queue.RingCount(), 1u);
       }},
      {"a write larger than a mebibyte gets a block of its own size", [] {
         PipeWriteQueue queue = SmallQueue();
         const std::vector<uint8_t> big = Bytes(PipeWriteQueue::kBlockSize + 1, 'q');
         ASSERT_TRUE(queue.Append(big.data(), big.size()));
         // The block is exactly as large as the write, so no room remains.
         EXPECT_EQ(queue.Room(), 0u);
         EXPECT_EQ(Drain(queue).size(), big.size());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.run();
  }
}

// Blocks past the preallocated ones are sized to what is queued, and an
// emptied queue lets go of them: thousands of connections that each queue
// bursts of small packets would otherwise each hold a mebibyte.
TEST(PipeWriteQueueTest, BlocksFollowTheBacklogAndABurstsBlockGoesOnceDrained) {
  constexpr uint64_t kPreallocated = 32768;
  PipeWriteQueue queue("pipeWriteQueueTest", nullptr, 2, kPreallocated);
  const std::vector<uint8_t> packet = Bytes(30, 'c');
  // Asks the arena anew at each call, so it shows the blocks held at that moment.
  const auto largest = [&] {
    uint64_t most = 0;
    for (const Memory::ArenaBlock* block : queue.GetArena().Blocks())
      most = std::max(most, block->capacity());
    return most;
  };
  // A burst of 3,000 packets (90 KB), none taken yet.
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(queue.Append(packet.data(), packet.size()));
  EXPECT_LE(largest(), uint64_t{262144});
  EXPECT_EQ(Drain(queue).size(), 3000u * packet.size());
  ASSERT_TRUE(queue.Append(packet.data(), packet.size()));
  EXPECT_FALSE(queue.GetArena().FreeUnreferenced());
  EXPECT_EQ(largest(), kPreallocated) << "a burst's block is still held";
  EXPECT_EQ(Drain(queue), std::string(30, 'c'));
  // A write larger than what is queued still gets a block that holds it.
  const std::vector<uint8_t> big = Bytes(200000, 'b');
  ASSERT_TRUE(queue.Append(big.data(), big.size()));
  EXPECT_EQ(Drain(queue).size(), big.size());
}

TEST(PipeWriteQueueTest, AQueueDestroyedWithEntriesReleasesEveryReference) {
  // The arena's destructor ends the process when a block is still referenced.
  auto queue = std::make_unique<PipeWriteQueue>("pipeWriteQueueTest", nullptr, 2, 32768);
  for (int i = 0; i < 400; ++i) {
    ASSERT_TRUE(queue->Append(Bytes(5000, 'a').data(), 5000));
    // Commits after each third write mix committed entries with those queued because a block was
    // full.
    if (i % 3 == 0) queue->Commit();
  }
  // An empty span, which owns no block, is handed in among the real ones.
  queue->Push(PacketSpan{});
  // Without entries left, the destruction below would prove nothing.
  EXPECT_GT(queue->OverflowCount() + queue->RingCount(), 0u);
  queue.reset();
}

}  // namespace
