/*
 * Follows packets from QueueWrite or AddStagedWrite to the Write of their pipe. Queued entries
 * wait in a ring with an overflow behind it; staged ones wait per pipe, and a pass serves the
 * scheduled pipes in turn. Most tests drive the pool by hand with RunWrites and
 * RunPostedFunctions, so all happens on the test's thread. The last two start the network thread
 * and therefore read a pipe's plain fields only inside a pool task, polling atomics until then.
 * Closing a pipe drops what waits for it, and span ownership is checked through block reference
 * counts.
 */
#include "net/PoolWriteQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/WaitFor.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/DataPipe.h"
#include "util/Memory.h"

namespace {

constexpr uint32_t kWriteQueueLogMask = LogCategory::kNetwork | LogCategory::kDetail29;
constexpr const char* kSlowLine = "]: pool writes are slow";

// A heap packet whose first byte is its number.
PacketSpan Packet(size_t length, uint8_t number = 0) {
  // The length must be at least 1, as the first byte is written; the rest stays uninitialised.
  auto* data = static_cast<uint8_t*>(Memory::Alloc(length));
  data[0] = number;
  return PacketSpan{data, length, Memory::ArenaSpan::FromHeap(data, length)};
}

// A pipe at the bottom of no chain that takes what it is written.
class Sink : public TerminalDataPipe {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  // A false answer holds the pipe back: a pass then leaves its items staged.
  bool Flush() override { return flushes; }
  bool Write(PacketSpan&& span) override {
    numbers.push_back(span.data[0]);
    bytes += span.length;
    // Last, because the number and the length are read from the span and the release may free the
    // bytes.
    span.owner.Release();
    return true;
  }
  bool flushes = true;
  std::vector<uint8_t> numbers;
  // Atomic because a thread test polls it from outside the network thread; numbers has no such
  // protection and is read on the pool's thread.
  std::atomic<uint64_t> bytes{0};
};

// Empties the queue as it looks: the entries are gone afterwards, and the next push starts from an
// empty ring.
std::vector<DataPipe*> Targets(PoolWriteQueue& queue) {
  std::vector<DataPipe*> targets;
  queue.TakeAll([&](WriteEntry& entry) { targets.push_back(entry.target); });
  return targets;
}

class PoolWriteQueueTest : public ::testing::Test {
 protected:
  PoolWriteQueueTest() : pool_("InProcPool", 0, false, 100) {}
  // Closes the pipes registered through NewSink or added to sinks_. A test that closes a pipe
  // itself leaves it out of the list, or it would be closed twice.
  ~PoolWriteQueueTest() override {
    for (Sink* sink : sinks_) sink->Close();
    pool_.RunPostedFunctions();
  }
  Sink* NewSink() {
    sinks_.push_back(new Sink(&pool_));
    return sinks_.back();
  }

  ConnectionPool pool_;
  std::vector<Sink*> sinks_;
};

TEST_F(PoolWriteQueueTest, TheFirstSpillIsReportedOnceInTheNextPass) {
  LogCapture capture(kWriteQueueLogMask);
  Sink* sink = NewSink();
  for (uint32_t i = 0; i < 4096; ++i) pool_.QueueWrite(sink, Packet(8, static_cast<uint8_t>(i)));
  PoolWriteQueue& queue = pool_.GetWriteQueue();
  EXPECT_EQ(queue.RingCount(), 4096u);
  EXPECT_EQ(queue.OverflowCount(), 0);
  pool_.QueueWrite(sink, Packet(8, 0));
  EXPECT_EQ(queue.OverflowCount(), 1);

  pool_.RunWrites();
  // The second pass has no new spill behind it, so the count of one line shows that the report is
  // not repeated.
  pool_.RunWrites();
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(capture.Contains(kSlowLine));
  EXPECT_EQ(sink->numbers.size(), 4097u);
  EXPECT_EQ(queue.RingCount(), 0u);
  EXPECT_EQ(queue.OverflowCount(), 0);
}

TEST_F(PoolWriteQueueTest, AfterASpillEntriesFollowIntoTheOverflowUntilItIsEmpty) {
  PoolWriteQueue& queue = pool_.GetWriteQueue();
  Sink* first = NewSink();
  Sink* second = NewSink();
  // Fills all 4,096 places of the ring with entries for one pipe, so the next push must spill.
  for (int i = 0; i < 4096; ++i) queue.Push(WriteEntry{first, Packet(4)});
  queue.Push(WriteEntry{second, Packet(4)});
  queue.DropFor(first);  // the ring is empty again
  EXPECT_EQ(queue.RingCount(), 0u);
  queue.Push(WriteEntry{first, Packet(4)});
  EXPECT_EQ(queue.RingCount(), 0u);
  EXPECT_EQ(queue.OverflowCount(), 2);
  // Oldest first: the entry that spilled before the drop still comes ahead of the one pushed after
  // it.
  EXPECT_EQ(Targets(queue), (std::vector<DataPipe*>{second, first}));
  queue.Push(WriteEntry{second, Packet(4)});
  EXPECT_EQ(queue.RingCount(), 1u);
  EXPECT_EQ(Targets(queue), std::vector<DataPipe*>{second});
}

TEST_F(PoolWriteQueueTest, DroppingOnePipesEntriesKeepsTheOthersInOrder) {
  PoolWriteQueue& queue = pool_.GetWriteQueue();
  Sink* p = NewSink();
  Sink* q = NewSink();
  queue.Push(WriteEntry{p, Packet(4, 1)});
  queue.Push(WriteEntry{q, Packet(4, 2)});
  queue.Push(WriteEntry{p, Packet(4, 3)});
  queue.Push(WriteEntry{q, Packet(4, 4)});
  queue.DropFor(p);
  EXPECT_EQ(queue.RingCount(), 2u);
  // Scan tells whether an entry for the pipe is still queued.
  EXPECT_FALSE(queue.Scan(p));
  EXPECT_TRUE(queue.Scan(q));
  queue.Push(WriteEntry{p, Packet(4, 5)});  // pushed after the drop: stays
  std::vector<int> numbers;
  queue.TakeAll([&](WriteEntry& entry) { numbers.push_back(entry.data.data[0]); });
  EXPECT_EQ(numbers, (std::vector<int>{2, 4, 5}));
}

TEST_F(PoolWriteQueueTest, EverySpanIsReleasedOnceWhenThePoolGoesWithEntriesQueued) {
  // The arena lives outside the pool's scope, so the block can still be asked for its count after
  // the pool has gone.
  Memory::Arena arena("test", nullptr, 0, 0);
  Memory::ArenaBlock* block = arena.AddBlock(1 << 20);
  ASSERT_NE(block, nullptr);
  {
    auto pool = std::make_unique<ConnectionPool>("InProcPool", 0, false, 100);
    Memory::ArenaAllocator allocator;
    allocator.Adopt(block, 1 << 20);
    auto span = [&] {
      Memory::ArenaSpan owner = allocator.Allocate(64);
      // Read before the span is moved into the packet, which takes over the ownership.
      uint8_t* data = owner.data();
      return PacketSpan{data, 64, std::move(owner)};
    };
    // What a closing pipe leaves (dropped at its closing) and what is
    // queued for a target that is never reached (released with the pool).
    auto* sink = new Sink(pool.get());
    int ghost = 0;
    // The address serves as an identity only and there is no pipe behind it, so no pass may run
    // while these entries wait.
    auto* unreached = reinterpret_cast<DataPipe*>(&ghost);
    // 5,000 queued writes exceed the ring's 4,096 places, so spans wait in the overflow too. The
    // staged ones add 1,667, and the 6,667 spans of 64 bytes, about 427 KB, fit the block.
    for (int i = 0; i < 5000; ++i) {
      pool->QueueWrite(i % 2 == 0 ? sink : unreached, span());
      if (i % 3 == 0) pool->AddStagedWrite(i % 2 == 0 ? sink : unreached, span());
    }
    // Gives up the allocator's own hold, so that the count can reach 0 once the spans are
    // released.
    allocator.Reset();
    EXPECT_GT(block->References(), 5000);
    sink->Close();
    pool->RunPostedFunctions();
  }
  // Exactly 0: a span left out would keep the count above it, and one released twice would push it
  // below.
  EXPECT_EQ(block->References(), 0);
}

TEST_F(PoolWriteQueueTest, APoolGoesWithEntriesQueuedFromItsOwnSendArena) {
  auto pool = std::make_unique<ConnectionPool>("InProcPool", 0, false, 100);
  // Unlike the test above, the block belongs to the pool, so the queued entries must be released
  // before the arena they point into.
  Memory::ArenaBlock* block = pool->SendArena().Blocks().front();
  Memory::ArenaAllocator& allocator = pool->SendAllocator();
  allocator.Adopt(block, block->capacity());
  int ghost = 0;
  auto* unreached = reinterpret_cast<DataPipe*>(&ghost);
  for (int i = 0; i < 10; ++i) {
    Memory::ArenaSpan owner = allocator.Allocate(100);
    uint8_t* data = owner.data();
    pool->QueueWrite(unreached, PacketSpan{data, 100, std::move(owner)});
  }
  allocator.FlushPending();
  // Ten spans and one more for the allocator, which still has the block adopted.
  EXPECT_EQ(block->References(), 11);
  pool.reset();  // no block of its arenas is still referenced when they go
}

TEST_F(PoolWriteQueueTest, WithoutARingBlockEveryPushSpillsAndEveryPassReportsIt) {
  class RefusingAlloc : public Memory::ArenaMemAlloc {
   public:
    void Free(void*, size_t) override {}
    void* Alloc(size_t) override { return nullptr; }
  };
  // Static so that it outlives the pool created while it is installed, should the pool's arenas go
  // on using it.
  static RefusingAlloc refusing;
  Memory::ArenaMemAlloc& previous = Memory::CurrentArenaMemAlloc();
  Memory::SetArenaMemAlloc(refusing);
  auto pool = std::make_unique<ConnectionPool>("InProcPool", 0, false, 100);
  // Put back right after the construction, so that the refusal hits the pool's own blocks and
  // nothing later.
  Memory::SetArenaMemAlloc(previous);
  EXPECT_EQ(pool->GetWriteQueue().Capacity(), 0u);

  LogCapture capture(kWriteQueueLogMask);
  auto* sink = new Sink(pool.get());
  for (int pass = 0; pass < 3; ++pass) {
    pool->QueueWrite(sink, Packet(16, static_cast<uint8_t>(pass)));
    EXPECT_EQ(pool->GetWriteQueue().OverflowCount(), 1);
    pool->RunWrites();
  }
  // With no ring each pass has a fresh spill behind it, hence one line per pass.
  EXPECT_EQ(capture.Count(), 3u);
  EXPECT_EQ(sink->numbers, (std::vector<uint8_t>{0, 1, 2}));
  sink->Close();
  pool->RunPostedFunctions();
}

TEST_F(PoolWriteQueueTest, APassDeliversAboutOneMebibyteInTurnsAcrossPipes) {
  Sink* first = NewSink();
  Sink* second = NewSink();
  Sink* third = NewSink();
  for (Sink* sink : {first, second, third}) {
    for (int i = 0; i < 60; ++i) pool_.AddStagedWrite(sink, Packet(10000));
  }
  PoolWriteStaging& staging = pool_.GetStaging();
  // 60 items fit under 64, so nothing here depends on a further doubling.
  EXPECT_EQ(staging.Find(first)->limit, 64u);  // the 33rd item doubled it
  EXPECT_EQ(staging.ScheduledCount(), 3u);     // one place per pipe

  pool_.RunWrites();
  EXPECT_EQ(first->numbers.size(), 60u);
  // Each pipe has 600,000 bytes waiting. After the first pipe, 44 packets of the second bring the
  // pass to 1,040,000, still under 1,048,576; the 45th takes it to 1,050,000 and ends it.
  EXPECT_EQ(second->numbers.size(), 45u);
  EXPECT_EQ(third->numbers.size(), 0u);
  ASSERT_EQ(staging.ScheduledCount(), 2u);
  EXPECT_EQ(staging.ScheduledAt(0)->pipe, third);
  // Cut off with 15 packets left, the second pipe goes behind the third, which has had no turn
  // yet.
  EXPECT_EQ(staging.ScheduledAt(1)->pipe, second);
  EXPECT_FALSE(staging.Find(first)->scheduled);

  // 600,000 bytes for the third pipe and 150,000 for the second stay below a mebibyte, so one pass
  // finishes both.
  pool_.RunWrites();
  EXPECT_EQ(third->numbers.size(), 60u);
  EXPECT_EQ(second->numbers.size(), 60u);
  EXPECT_EQ(staging.ScheduledCount(), 0u);
}

TEST_F(PoolWriteQueueTest, APipeThatCannotFlushKeepsItsItemsAndItsPlace) {
  Sink* stuck = NewSink();
  Sink* open = NewSink();
  stuck->flushes = false;
  for (uint8_t i = 0; i < 3; ++i) pool_.AddStagedWrite(stuck, Packet(10, i));
  pool_.AddStagedWrite(open, Packet(10, 9));
  pool_.RunWrites();
  EXPECT_TRUE(stuck->numbers.empty());
  // A pipe that is held back does not stop the pass from serving the one behind it.
  EXPECT_EQ(open->numbers, std::vector<uint8_t>{9});
  ASSERT_EQ(pool_.GetStaging().ScheduledCount(), 1u);
  EXPECT_EQ(pool_.GetStaging().ScheduledAt(0)->pipe, stuck);
  stuck->flushes = true;
  pool_.RunWrites();
  EXPECT_EQ(stuck->numbers, (std::vector<uint8_t>{0, 1, 2}));
}

TEST_F(PoolWriteQueueTest, APipeThatClosesWhileItIsWrittenLosesTheRestOfItsItems) {
  class ClosingSink : public Sink {
   public:
    using Sink::Sink;
    bool Write(PacketSpan&& span) override {
      Sink::Write(std::move(span));
      // Closes from inside the pass that is writing to this pipe, so its staging record goes away
      // while Write is still running.
      if (numbers.size() == 2) Close();  // drops what is still staged for it
      return true;
    }
  };
  // Not registered with the fixture, as it closes itself.
  auto* closing = new ClosingSink(&pool_);
  Sink* after = NewSink();
  for (uint8_t i = 0; i < 5; ++i) pool_.AddStagedWrite(closing, Packet(10, i));
  pool_.AddStagedWrite(after, Packet(10, 7));
  pool_.RunWrites();
  EXPECT_EQ(closing->numbers, (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(after->numbers, std::vector<uint8_t>{7});
  EXPECT_EQ(pool_.GetStaging().Find(closing), nullptr);
  EXPECT_EQ(pool_.GetStaging().ScheduledCount(), 0u);
  pool_.RunPostedFunctions();  // its closed report
}

TEST_F(PoolWriteQueueTest, APipeThatClosesAnotherWhileItIsWrittenEndsThePassWhenNoneIsLeft) {
  // Closing from a Write drops the other pipe's place in the schedule: the
  // pass has a turn fewer to run than it counted at its start.
  class ClosingOtherSink : public Sink {
   public:
    using Sink::Sink;
    bool Write(PacketSpan&& span) override {
      Sink::Write(std::move(span));
      // The pointer is cleared before the call, so the other pipe is closed once, however many
      // writes follow.
      if (other != nullptr) std::exchange(other, nullptr)->Close();
      return true;
    }
    Sink* other = nullptr;
  };
  auto* closing = new ClosingOtherSink(&pool_);
  sinks_.push_back(closing);
  auto* closed = new Sink(&pool_);
  closing->other = closed;
  // Staged first so that it has its turn first; the other way round the second pipe would already
  // have its packet.
  pool_.AddStagedWrite(closing, Packet(10, 1));
  pool_.AddStagedWrite(closed, Packet(10, 2));
  pool_.RunWrites();
  EXPECT_EQ(closing->numbers, std::vector<uint8_t>{1});
  EXPECT_TRUE(closed->numbers.empty());
  EXPECT_EQ(pool_.GetStaging().Find(closed), nullptr);
  EXPECT_EQ(pool_.GetStaging().ScheduledCount(), 0u);
  pool_.RunPostedFunctions();  // the closed report
}

TEST(PoolWriteQueueThreadTest, WritesFromTheCoreThreadReachTheirPipeInOrder) {
  ConnectionPool pool("InProcPool", 0, false, 100);
  pool.StartNetworkThread();
  auto* sink = new Sink(&pool);
  // Far more writes than the ring has places, so order must hold even when the network thread
  // falls behind and entries spill.
  constexpr int kWrites = 20000;
  std::thread core([&] {
    // The number wraps after 255; the check below applies the same cast to its index.
    for (int i = 0; i < kWrites; ++i) pool.QueueWrite(sink, Packet(100, static_cast<uint8_t>(i)));
  });
  core.join();
  // 20,000 packets of 100 bytes make 2,000,000 bytes.
  EXPECT_TRUE(WaitFor([&] { return sink->bytes.load() == uint64_t{kWrites} * 100; }));
  pool.WaitThreadTask([&] {
    ASSERT_EQ(sink->numbers.size(), size_t{kWrites});
    for (int i = 0; i < kWrites; ++i) ASSERT_EQ(sink->numbers[i], static_cast<uint8_t>(i));
    sink->Close();
  });
  // Closing is finished by work on the network thread, so the pool is stopped only once it holds
  // no pipe.
  EXPECT_TRUE(WaitFor([&] { return pool.IsEmpty(); }));
  EXPECT_TRUE(pool.Stop());
}

// A pipe that checks the packets it is written carry 0, 1, 2, ... and that
// each one's bytes are the block its span owns. Network thread.
class NumberedSink : public TerminalDataPipe {
 public:
  using TerminalDataPipe::TerminalDataPipe;
  bool Flush() override { return true; }
  bool Write(PacketSpan&& span) override {
    uint32_t number = 0;
    // Copied rather than read through a cast pointer, since the packet's address need not suit a
    // uint32_t.
    std::memcpy(&number, span.data, sizeof(number));
    if (number != next || span.data != span.owner.data()) ++faults;
    // Resumes from the number received, so one gap counts once: for 0, 1, 3, 4 the 3 is a fault
    // and the 4 is not.
    next = number + 1;
    span.owner.Release();
    received.fetch_add(1);
    return true;
  }
  // Plain fields, changed in Write and read in a pool task, both on the network thread.
  uint32_t next = 0;
  uint32_t faults = 0;
  std::atomic<uint32_t> received{0};
};

PacketSpan NumberedPacket(uint32_t number) {
  PacketSpan packet = Packet(64);
  // Overwrites the first four bytes, including the one Packet has set, in the byte order the sink
  // reads back.
  std::memcpy(packet.data, &number, sizeof(number));
  return packet;
}

// The network thread writes to its own pool too (a compressor hands its
// frames down from there) while another thread writes: both must arrive
// whole, once, each in its writer's order.
TEST(PoolWriteQueueThreadTest, WritesFromTheNetworkThreadAndAnotherAtOnceEachArriveOnceInOrder) {
  ConnectionPool pool("InProcPool", 0, false, 100);
  pool.StartNetworkThread();
  auto* fromCore = new NumberedSink(&pool);
  auto* fromNetwork = new NumberedSink(&pool);
  constexpr uint32_t kWrites = 200000;
  constexpr uint32_t kPerTurn = 16;
  // Network thread: a few writes a turn, so that its pool's passes take the
  // queue in between, as they do for a compressor's results.
  uint32_t written = 0;
  // Posts itself again until all are written: 200,000 at 16 a turn are 12,500 turns. It captures
  // itself and the counter by reference, so both must live until the last turn; the wait below
  // sees to that.
  std::function<void()> turn = [&] {
    for (uint32_t i = 0; i < kPerTurn && written < kWrites; ++i) {
      pool.QueueWrite(fromNetwork, NumberedPacket(written++));
    }
    if (written < kWrites) pool.RunInNetworkThread(turn);
  };
  // Started before the other thread so that the two writers overlap.
  pool.RunInNetworkThread(turn);
  std::thread core([&] {
    for (uint32_t i = 0; i < kWrites; ++i) pool.QueueWrite(fromCore, NumberedPacket(i));
  });
  core.join();
  EXPECT_TRUE(WaitFor([&] {
    // At least, not exactly: a packet delivered twice would lift a count past the target, and the
    // exact comparison in the task below then catches it.
    return fromCore->received.load() >= kWrites && fromNetwork->received.load() >= kWrites;
  }));
  pool.WaitThreadTask([&] {
    for (NumberedSink* sink : {fromCore, fromNetwork}) {
      EXPECT_EQ(sink->faults, 0u);
      // Together with zero faults this shows that the last packet taken was number 199,999.
      EXPECT_EQ(sink->next, kWrites);
      EXPECT_EQ(sink->received.load(), kWrites);
      sink->Close();
    }
  });
  EXPECT_TRUE(WaitFor([&] { return pool.IsEmpty(); }));
  EXPECT_TRUE(pool.Stop());
}

}  // namespace
