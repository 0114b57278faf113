#include "net/utp3/SendThreadBatch.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "net/utp3/threads/SendThreadSignal.h"

namespace {

using Utp3::SendThreadBatch;

TEST(SendThreadBatchTest, SlotsFollowThePerThreadRate) {
  Utp3::ContextConfig context;
  struct {
    uint32_t speedLimitPackets;
    size_t slots;
  } const cases[] = {{866, 1299}, {0, 1500},  {1002, 1500}, {2, 150},
                     {98, 150},   {100, 150}, {1000, 1500}};
  for (const auto& c : cases) {
    Utp3::SocketConfig socket;
    socket.speedLimitPackets = c.speedLimitPackets;
    EXPECT_EQ(SendThreadBatch::SlotCount(socket, context), c.slots) << c.speedLimitPackets;
  }
}

TEST(SendThreadBatchTest, PerCallLimitFollowsTheWorkerSpeed) {
  struct {
    uint16_t speedPerWorker;
    uint64_t limit;
  } const cases[] = {{200, 66}, {49, 16}, {501, 166}, {0, 166}, {50, 16}, {1, 16}};
  for (const auto& c : cases) {
    Utp3::ContextConfig context;
    context.speedPerWorker = c.speedPerWorker;
    EXPECT_EQ(SendThreadBatch::PerCallLimit(context), c.limit) << c.speedPerWorker;
  }
  Utp3::ContextConfig slow;
  slow.expectedSendDuration = 1;
  EXPECT_EQ(SendThreadBatch::PerCallLimit(slow), 1u);
}

struct SendThreadBatchFixture : ::testing::Test {
  Utp3::SocketConfig socket;
  Utp3::ContextConfig context;
  Utp3::SendThreadSignal signal{0};
  Utp3::SockAddr peer = Utp3::SockAddr::FromIpv4(0x7F000001, 5555);

  void SetUp() override { socket.speedLimitPackets = 866; }
};

TEST_F(SendThreadBatchFixture, HoldsOneLessThanItsSlotsAndNamesThePeer) {
  SendThreadBatch batch(socket, context, peer, &signal, nullptr);
  EXPECT_EQ(batch.Capacity(), 1300u);
  uint8_t packet[20] = {};
  size_t appended = 0;
  while (batch.Append(packet, sizeof(packet), nullptr)) ++appended;
  EXPECT_EQ(appended, 1299u);
  batch.Publish();
  size_t count = 0;
  mmsghdr* run = batch.PendingRun(count);
  ASSERT_NE(run, nullptr);
  EXPECT_EQ(count, batch.PerCallLimit());
  EXPECT_EQ(run[0].msg_hdr.msg_namelen, 16u);
  const auto* name = static_cast<const sockaddr_in*>(run[0].msg_hdr.msg_name);
  EXPECT_EQ(ntohs(name->sin_port), 5555);
  batch.SetPeerPort(6000);
  EXPECT_EQ(ntohs(name->sin_port), 6000);
  EXPECT_EQ(run[0].msg_hdr.msg_iov->iov_len, sizeof(packet));
  EXPECT_EQ(sizeof(mmsghdr), 64u);
}

TEST_F(SendThreadBatchFixture, AcknowledgementFillStopsAtTheByteBudgetAndWakesOnce) {
  Utp3::SendAckQueue queue(1, 1392, nullptr, nullptr);
  const Utp3::ReportRecords reports{};
  for (uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(queue.AddPacket(Utp3::PktType::Ack, &reports, {}, i, 0));
  queue.Publish();
  SendThreadBatch batch(socket, context, peer, &signal, nullptr);
  SendThreadBatch::AckCursor cursor{queue.TakeReady(), 0};
  ASSERT_NE(cursor.buffer, nullptr);
  // 64 bytes a packet: room for three.
  uint64_t budget = 3 * 64 + 10;
  EXPECT_TRUE(batch.FillFromAckQueue(cursor, budget));
  EXPECT_EQ(cursor.index, 3u);
  EXPECT_EQ(budget, 10u);
  EXPECT_EQ(batch.Queued(), 3u);
  EXPECT_EQ(signal.posts.load(), 1u);
  EXPECT_EQ(signal.posted.load(), 1);
  // Nothing fits: no wake.
  EXPECT_TRUE(batch.FillFromAckQueue(cursor, budget));
  EXPECT_EQ(signal.posts.load(), 1u);
  // The packets' block is referenced by the batch until they are sent.
  const Memory::ArenaBlock* block = cursor.buffer->entries[0].span.block();
  EXPECT_EQ(batch.BlockRecords(), 1u);
  const int64_t before = block->References();
  batch.Discard();
  EXPECT_EQ(block->References(), before - 3);
  EXPECT_EQ(batch.BlockRecords(), 0u);
  queue.Release(cursor.buffer, cursor.buffer->count);
  cursor.index = 5;
  EXPECT_FALSE(batch.FillFromAckQueue(cursor, budget));
}

TEST_F(SendThreadBatchFixture, ReleaseGivesBackReferencesRunByRun) {
  Memory::ArenaBlock* first = Memory::AllocArenaBlock("first", nullptr, 4096);
  Memory::ArenaBlock* second = Memory::AllocArenaBlock("second", nullptr, 4096);
  {
    SendThreadBatch batch(socket, context, peer, &signal, nullptr);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(batch.Append(first->data(), 10, first));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(batch.Append(second->data(), 10, second));
    batch.Publish();
    EXPECT_EQ(first->References(), 3);
    EXPECT_EQ(second->References(), 4);
    size_t count = 0;
    batch.PendingRun(count);
    batch.Consumed(5);
    batch.ReleaseSent();
    EXPECT_EQ(first->References(), 0);
    EXPECT_EQ(second->References(), 2);
    EXPECT_EQ(batch.BlockRecords(), 1u);
  }
  // The rest goes back with the batch.
  EXPECT_EQ(second->References(), 0);
  Memory::FreeArenaBlock(first);
  Memory::FreeArenaBlock(second);
}

// The dispatch thread fills while the send thread takes: every packet is
// taken once, in order, and every block reference comes back.
TEST_F(SendThreadBatchFixture, DispatchAndSendThreadsShareTheRing) {
  Memory::ArenaBlock* block =
      Memory::AllocArenaBlock("packets", nullptr, 100000 * sizeof(uint32_t));
  auto* numbers = reinterpret_cast<uint32_t*>(block->data());
  for (uint32_t i = 0; i < 100000; ++i) numbers[i] = i;
  {
    SendThreadBatch batch(socket, context, peer, &signal, nullptr);
    std::atomic<bool> order{true};
    std::thread sender([&] {
      uint32_t expected = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (expected < 100000 && std::chrono::steady_clock::now() < deadline) {
        size_t count = 0;
        mmsghdr* run = batch.PendingRun(count);
        if (run == nullptr) {
          signal.semaphore.WaitMs(10);
          signal.Woken();
          continue;
        }
        for (size_t i = 0; i < count; ++i)
          if (*static_cast<const uint32_t*>(run[i].msg_hdr.msg_iov->iov_base) != expected++)
            order = false;
        batch.Consumed(count);
      }
    });
    uint32_t next = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (next < 100000 && std::chrono::steady_clock::now() < deadline) {
      batch.ReleaseSent();
      for (int i = 0; i < 100 && next < 100000; ++i) {
        if (!batch.Append(reinterpret_cast<const uint8_t*>(&numbers[next]), 4, block)) break;
        ++next;
      }
      batch.Publish();
    }
    sender.join();
    EXPECT_TRUE(order);
    batch.ReleaseSent();
    EXPECT_EQ(block->References(), 0);
  }
  Memory::FreeArenaBlock(block);
}

}  // namespace
