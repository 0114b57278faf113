#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"
#include "util/MemArena.h"
#include "util/Memory.h"

namespace {

using Memory::Arena;
using Memory::ArenaAllocator;
using Memory::ArenaBlock;
using Memory::ArenaSpan;
using Memory::MemoryLimit;

constexpr uint64_t kOverhead = ArenaBlock::kOverhead;

// Counts what passes through it; can be told to refuse.
class CountingMemAlloc final : public Memory::ArenaMemAlloc {
 public:
  void Free(void* pointer, size_t size) override {
    ++frees;
    freedBytes += size;
    free(pointer);
  }
  void* Alloc(size_t size) override {
    if (refuse) return nullptr;
    ++allocs;
    return malloc(size);
  }

  bool refuse = false;
  int allocs = 0;
  int frees = 0;
  uint64_t freedBytes = 0;
};

// Installs a counting block allocator for the test and puts the default back.
class BlockAllocatorTest : public ::testing::Test {
 protected:
  void SetUp() override { Memory::SetArenaMemAlloc(counting_); }
  void TearDown() override { Memory::SetArenaMemAlloc(Memory::DefaultArenaMemAlloc()); }

  CountingMemAlloc counting_;
};

// ---- Spans ----

TEST(ArenaSpan, EmptySpanReleasesToNothingAndStaysEmpty) {
  ArenaSpan span;
  EXPECT_EQ(span.data(), nullptr);
  EXPECT_EQ(span.word(), 0x8000000000000000u);
  EXPECT_EQ(span.kind(), ArenaSpan::kBorrowed);
  span.Release();
  span.Release();
  EXPECT_TRUE(span.empty());

  ArenaSpan heap = ArenaSpan::FromHeap(Memory::Alloc(10), 10);
  EXPECT_EQ(heap.word(), 10u);
  heap.Release();
  EXPECT_TRUE(heap.empty());
  heap.Release();  // a second release must not free again
}

TEST(ArenaSpan, MovesLeaveTheSourceEmptyAndAssignmentReleasesTheOldMemory) {
  ArenaSpan first = ArenaSpan::FromHeap(Memory::Alloc(8), 8);
  uint8_t* const data = first.data();
  ArenaSpan second(std::move(first));
  EXPECT_TRUE(first.empty());
  EXPECT_EQ(second.data(), data);

  // The heap block held by third is freed by the assignment (else a leak report).
  ArenaSpan third = ArenaSpan::FromHeap(Memory::Alloc(16), 16);
  third = std::move(second);
  EXPECT_EQ(third.data(), data);
  EXPECT_TRUE(second.empty());
}

TEST(ArenaSpan, CopyOfAHeapOrBorrowedSpanIsANewHeapBlock) {
  static const char kText[] = "borrowed bytes";
  const ArenaSpan borrowed = ArenaSpan::Borrow(kText);
  ArenaSpan heap = ArenaSpan::FromHeap(Memory::Alloc(5), 5);
  memcpy(heap.data(), "heap!", 5);
  struct Case {
    const ArenaSpan* source;
    size_t length;
  };
  for (const Case& c : {Case{&borrowed, sizeof(kText)}, Case{&heap, 5}}) {
    ArenaSpan copy = c.source->Copy(c.length);
    EXPECT_EQ(copy.kind(), ArenaSpan::kHeap);
    EXPECT_EQ(copy.low(), c.length);
    EXPECT_NE(copy.data(), c.source->data());
    EXPECT_EQ(memcmp(copy.data(), c.source->data(), c.length), 0);
  }
  EXPECT_TRUE(ArenaSpan().Copy(10).empty());
}

TEST(ArenaSpan, CopyOfAnArenaSliceSharesTheBlock) {
  Arena arena("copy", nullptr, 1, 64);
  ArenaAllocator allocator;
  allocator.Adopt(arena.Blocks()[0], 64);
  ArenaSpan span = allocator.Allocate(10);
  allocator.Reset();
  ArenaBlock* block = arena.Blocks()[0];
  EXPECT_EQ(block->References(), 1);
  {
    ArenaSpan copy = span.Copy(10);
    EXPECT_EQ(copy.data(), span.data());
    EXPECT_EQ(copy.word(), span.word());
    EXPECT_EQ(block->References(), 2);
  }
  EXPECT_EQ(block->References(), 1);
  span.Release();
  EXPECT_TRUE(block->IsFree());
}

struct ReleasedSlice {
  void* header = nullptr;
  uint32_t index = 0;
  int calls = 0;
};
ReleasedSlice gReleasedSlice;

class BufferSliceTest : public ::testing::Test {
 protected:
  void TearDown() override { Memory::SetBufferSliceReleaser(nullptr); }
};

TEST_F(BufferSliceTest, ReleaseFindsTheBufferHeaderAndSliceIndex) {
  Memory::SetBufferSliceReleaser([](void* header, uint32_t index) {
    gReleasedSlice = {header, index, gReleasedSlice.calls + 1};
  });
  alignas(16) static unsigned char buffer[ArenaSpan::kBufferHeaderSize + 4096];
  uint8_t* bufferData = buffer + ArenaSpan::kBufferHeaderSize;
  ArenaSpan span = ArenaSpan::FromBufferSlice(bufferData + 1000, 1000, 7);
  EXPECT_EQ(span.kind(), ArenaSpan::kBufferSlice);
  EXPECT_EQ(span.low(), (uint64_t{1000} << 32) | 7);
  span.Release();
  EXPECT_TRUE(span.empty());
  EXPECT_EQ(gReleasedSlice.header, buffer);
  EXPECT_EQ(gReleasedSlice.index, 7u);
  span.Release();
  EXPECT_EQ(gReleasedSlice.calls, 1);
}

TEST_F(BufferSliceTest, ReleaseWithoutAReleaserIsReportedAndForgetsTheSlice) {
  LogCapture capture;
  static unsigned char buffer[ArenaSpan::kBufferHeaderSize + 16];
  ArenaSpan span = ArenaSpan::FromBufferSlice(buffer + ArenaSpan::kBufferHeaderSize, 0, 1);
  span.Release();
  EXPECT_TRUE(span.empty());
  EXPECT_EQ(capture.Count(), 1u);  // the assertion line
}

TEST(ArenaSpan, ReleasingARunSettlesEachBlockOnce) {
  Arena arena("run", nullptr, 2, 64);
  ArenaAllocator allocator;
  std::vector<ArenaSpan> spans;
  for (ArenaBlock* block : arena.Blocks()) {
    allocator.Adopt(block, 64);
    for (int i = 0; i < 3; ++i) spans.push_back(allocator.Allocate(8));
  }
  allocator.Reset();
  spans.push_back(ArenaSpan::Borrow("static"));
  EXPECT_EQ(arena.CountUsedBlocks(), 2u);
  Memory::ReleaseArenaRun(spans.data(), spans.size());
  EXPECT_EQ(arena.CountUsedBlocks(), 0u);
  for (const ArenaSpan& span : spans) EXPECT_TRUE(span.empty());
}

TEST(ArenaSpanDeathTest, AHeapSpanInAnArenaRunIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fatal assertion raises SIGINT; a sanitizer report would abort instead.
  EXPECT_EXIT(
      {
        std::vector<ArenaSpan> spans;
        spans.push_back(ArenaSpan::Borrow("x"));
        spans.push_back(ArenaSpan::FromHeap(Memory::Alloc(4), 4));
        Memory::ReleaseArenaRun(spans.data(), spans.size());
      },
      ::testing::KilledBySignal(SIGINT), "");
}

// ---- Blocks ----

TEST(ArenaBlock, LayoutOfAllocatedBlocks) {
  MemoryLimit limit(1 << 20);
  for (uint64_t capacity : {0, 1, 15, 100, 4096}) {
    ArenaBlock* block = Memory::AllocArenaBlock("layout", &limit, capacity);
    ASSERT_NE(block, nullptr);
    auto* base = static_cast<uint8_t*>(block->base());
    EXPECT_EQ(base, reinterpret_cast<uint8_t*>(block));
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block->data()) % 16, 0u);
    EXPECT_GE(block->data(), base + 64);
    EXPECT_LE(block->data() + capacity, base + capacity + kOverhead);
    EXPECT_EQ(block->capacity(), capacity);
    EXPECT_TRUE(block->owned());
    EXPECT_TRUE(block->onDemand());
    EXPECT_EQ(block->References(), 0);
    EXPECT_STREQ(block->name(), "layout");
    EXPECT_EQ(limit.Used(), static_cast<int64_t>(capacity + kOverhead));
    memset(block->data(), 0x5A, capacity);
    Memory::FreeArenaBlock(block);
    EXPECT_EQ(limit.Used(), 0);
  }
}

TEST(ArenaBlock, ACapacityThatCannotBeSizedIsRefusedUncharged) {
  MemoryLimit limit(UINT64_MAX);
  EXPECT_EQ(Memory::AllocArenaBlock("huge", &limit, UINT64_MAX - 10), nullptr);
  EXPECT_EQ(limit.Used(), 0);
}

TEST(ArenaBlock, MoveLeavesAnUnownedEmptyHeaderAndSwapKeepsCounts) {
  alignas(16) static unsigned char memory[2][256];
  ArenaBlock first(memory[0], memory[0] + 64, 128, nullptr, nullptr, "first", true);
  first.SetOnDemand(false);
  first.AddReferences(2);
  ArenaBlock moved(std::move(first));
  EXPECT_EQ(moved.base(), memory[0]);
  EXPECT_EQ(moved.capacity(), 128u);
  EXPECT_TRUE(moved.owned());
  EXPECT_FALSE(moved.onDemand());
  EXPECT_EQ(moved.References(), 0);
  EXPECT_EQ(first.References(), 2);
  EXPECT_FALSE(first.owned());
  EXPECT_TRUE(first.onDemand());
  EXPECT_EQ(first.base(), nullptr);
  EXPECT_EQ(first.data(), nullptr);
  EXPECT_EQ(first.capacity(), 0u);
  EXPECT_EQ(first.name(), nullptr);

  ArenaBlock other(memory[1], memory[1] + 64, 64, nullptr, nullptr, "other", false);
  other.AddReferences(5);
  moved.Swap(other);
  EXPECT_EQ(moved.base(), memory[1]);
  EXPECT_STREQ(moved.name(), "other");
  EXPECT_FALSE(moved.owned());
  EXPECT_EQ(other.capacity(), 128u);
  EXPECT_EQ(moved.References(), 0);
  EXPECT_EQ(other.References(), 5);
  EXPECT_EQ(ArenaBlock::TotalSize(1000), 1096u);
}

TEST_F(BlockAllocatorTest, BlocksGoBackToTheAllocatorThatMadeThem) {
  ArenaBlock* block = Memory::AllocArenaBlock("switch", nullptr, 200);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->allocator(), &counting_);
  Memory::SetArenaMemAlloc(Memory::DefaultArenaMemAlloc());
  Memory::FreeArenaBlock(block);
  EXPECT_EQ(counting_.frees, 1);
  EXPECT_EQ(counting_.freedBytes, 200 + kOverhead);
}

TEST_F(BlockAllocatorTest, AFailedAllocationLeavesTheChainAsItWas) {
  MemoryLimit root(10000);
  MemoryLimit child(10000, &root);
  ASSERT_TRUE(child.Charge(300));
  counting_.refuse = true;
  EXPECT_EQ(Memory::AllocArenaBlock("refused", &child, 1000), nullptr);
  EXPECT_EQ(child.Used(), 300);
  EXPECT_EQ(root.Used(), 300);
  child.Release(300);
}

TEST(ArenaBlockDeathTest, FreeingAReferencedBlockIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogStartEarly();
        DebugOptions::Create();
        ArenaBlock* block = Memory::AllocArenaBlock("leak", nullptr, 16);
        block->AddReferences(1);
        Memory::FreeArenaBlock(block);
      },
      "MEM: arena reference leak found\\?");
}

// ---- Limits ----

TEST(MemoryLimit, ChargesEveryNodeAndReleasesThemAll) {
  MemoryLimit root(1000);
  MemoryLimit child(600, &root);
  EXPECT_TRUE(child.Charge(600));
  EXPECT_EQ(child.Used(), 600);
  EXPECT_EQ(root.Used(), 600);
  child.Release(600);
  EXPECT_EQ(child.Used(), 0);
  EXPECT_EQ(root.Used(), 0);
}

// A three-node chain root <- middle <- leaf, each already holding 100 bytes.
struct ChainCase {
  const char* what;
  uint64_t rootMax, middleMax, leafMax, leafMaxRequest;
  uint64_t request;
};

class LimitChainRefusal : public ::testing::TestWithParam<ChainCase> {};

TEST_P(LimitChainRefusal, RestoresEveryNode) {
  const ChainCase& c = GetParam();
  MemoryLimit root(c.rootMax);
  MemoryLimit middle(c.middleMax, &root);
  MemoryLimit leaf(c.leafMax, &middle, c.leafMaxRequest);
  ASSERT_TRUE(leaf.Charge(100));
  EXPECT_FALSE(leaf.Charge(c.request));
  EXPECT_EQ(root.Used(), 100);
  EXPECT_EQ(middle.Used(), 100);
  EXPECT_EQ(leaf.Used(), 100);
  leaf.Release(100);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, LimitChainRefusal,
    ::testing::Values(ChainCase{"root full", 150, 1000, 1000, UINT64_MAX, 100},
                      ChainCase{"middle full", 1000, 150, 1000, UINT64_MAX, 100},
                      ChainCase{"leaf full", 1000, 1000, 150, UINT64_MAX, 100},
                      ChainCase{"over the leaf's request cap", 1000, 1000, 1000, 100, 101},
                      ChainCase{"beyond any signed total", UINT64_MAX, UINT64_MAX, UINT64_MAX,
                                UINT64_MAX, UINT64_MAX}),
    [](const ::testing::TestParamInfo<ChainCase>& info) {
      std::string name = info.param.what;
      for (char& ch : name) {
        if (ch == ' ' || ch == '\'') ch = '_';
      }
      return name;
    });

// Drives the cached monotonic clock; each test starts well past any report
// an earlier test in the same process made.
class RefusalReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static int64_t nextBase = 2000000000;
    base_ = nextBase;
    nextBase += 1000;
    Memory::SetLowMemoryCallback([this] { ++callbacks_; });
    // Settles whatever earlier refusals left behind.
    SetClock(0);
    Refuse();
    callbacks_ = 0;
  }
  void TearDown() override { Memory::SetLowMemoryCallback(nullptr); }

  void SetClock(int64_t offset) { CoreClock::seconds.store(base_ + offset); }
  void Refuse() { EXPECT_FALSE(full_.Charge(1)); }

  int64_t base_ = 0;
  int callbacks_ = 0;
  MemoryLimit full_{0};
};

TEST_F(RefusalReportTest, ReportsAtOnceThenCountsForFiveSeconds) {
  LogCapture capture;
  SetClock(6);
  Refuse();
  EXPECT_EQ(capture.Lines(),
            std::vector<std::string>{"MEM: Low memory, alloc returns null, count=1"});
  EXPECT_EQ(callbacks_, 1);

  SetClock(7);
  Refuse();
  SetClock(11);  // 6 + 5 is not older than 5 seconds
  Refuse();
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(callbacks_, 1);

  SetClock(12);
  Refuse();
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"MEM: Low memory, alloc returns null, count=1",
                                      "MEM: Low memory, alloc returns null, count=3"}));
  EXPECT_EQ(callbacks_, 2);
}

TEST_F(RefusalReportTest, AFailedBlockAllocationIsReported) {
  LogCapture capture;
  SetClock(100);
  EXPECT_EQ(Memory::AllocArenaBlock("limited", &full_, 10), nullptr);
  EXPECT_TRUE(capture.Contains("MEM: Low memory, alloc returns null, count=1"));
  EXPECT_EQ(full_.Used(), 0);
}

// ---- Arenas ----

uint64_t CapacityAt(const Arena& arena, size_t i) {
  return arena.Blocks()[i]->capacity();
}

TEST(Arena, ConstructionPreallocatesWhatTheLimitAllows) {
  Arena plain("plain", nullptr, 20, 128);
  EXPECT_EQ(plain.Blocks().size(), 20u);
  for (ArenaBlock* block : plain.Blocks()) EXPECT_FALSE(block->onDemand());

  MemoryLimit limit(2 * (128 + kOverhead));
  Arena limited("limited", &limit, 3, 128);
  EXPECT_EQ(limited.Blocks().size(), 2u);

  Arena none("none", nullptr, 0, 128);
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.UsedRatio(), 0.0);
  EXPECT_EQ(none.CountUsedBlocks(), 0u);
  EXPECT_EQ(none.FindFreeBlock(0), nullptr);
}

TEST(Arena, AddBlockKeepsCapacityOrder) {
  Arena arena("order", nullptr, 2, 100);
  ArenaBlock* large = arena.AddBlock(200);
  EXPECT_EQ(arena.Blocks().back(), large);
  ArenaBlock* equal = arena.AddBlock(100);
  EXPECT_EQ(arena.Blocks()[0], equal);  // before the blocks of equal capacity
  ArenaBlock* small = arena.AddBlock(50);
  EXPECT_EQ(arena.Blocks()[0], small);
  ArenaBlock* sameAsLast = arena.AddBlock(200);
  EXPECT_EQ(arena.Blocks().back(), sameAsLast);
  EXPECT_TRUE(sameAsLast->onDemand());
  const uint64_t expected[] = {50, 100, 100, 100, 200, 200};
  ASSERT_EQ(arena.Blocks().size(), std::size(expected));
  for (size_t i = 0; i < std::size(expected); ++i) EXPECT_EQ(CapacityAt(arena, i), expected[i]);
}

// Blocks of 100, 200 and 300 bytes; a test references some of them.
class ArenaSearchTest : public ::testing::Test {
 protected:
  ArenaSearchTest() {
    for (uint64_t capacity : {100, 200, 300}) blocks_.push_back(arena_.AddBlock(capacity));
  }
  ~ArenaSearchTest() override {
    for (ArenaBlock* block : blocks_) block->DropReferences(block->References());
  }
  void Use(size_t i) { blocks_[i]->AddReferences(1); }

  Arena arena_{"search", nullptr, 0, 0};
  std::vector<ArenaBlock*> blocks_;
};

TEST_F(ArenaSearchTest, FindFreeBlockTakesTheLargestFreeBlockIfItIsLargeEnough) {
  EXPECT_EQ(arena_.FindFreeBlock(150), blocks_[2]);
  Use(2);
  EXPECT_EQ(arena_.FindFreeBlock(150), blocks_[1]);
  // A larger block exists but is in use.
  EXPECT_EQ(arena_.FindFreeBlock(250), nullptr);
  Use(0);
  Use(1);
  EXPECT_EQ(arena_.FindFreeBlock(0), nullptr);
}

TEST_F(ArenaSearchTest, FindBestFreeBlockTakesTheSmallestThatFits) {
  EXPECT_EQ(arena_.FindBestFreeBlock(150), blocks_[1]);
  EXPECT_EQ(arena_.FindBestFreeBlock(200), blocks_[1]);
  Use(1);
  EXPECT_EQ(arena_.FindBestFreeBlock(150), blocks_[2]);
  EXPECT_EQ(arena_.FindBestFreeBlock(301), nullptr);
}

TEST_F(ArenaSearchTest, GetBlockAddsABlockOfTheMinimumWhenNoneIsFree) {
  Use(2);
  auto [found, added] = arena_.GetBlock(150);
  EXPECT_EQ(found, blocks_[1]);
  EXPECT_FALSE(added);
  auto [made, wasAdded] = arena_.GetBlock(250);
  ASSERT_NE(made, nullptr);
  EXPECT_TRUE(wasAdded);
  EXPECT_EQ(made->capacity(), 250u);
  EXPECT_EQ(arena_.Blocks().size(), 4u);
}

TEST_F(ArenaSearchTest, UsageFiguresCountReferencedBlocks) {
  Use(2);
  EXPECT_EQ(arena_.CountUsedBlocks(), 1u);
  EXPECT_DOUBLE_EQ(arena_.UsedRatio(), 0.5);
  Use(0);
  EXPECT_EQ(arena_.CountUsedBlocks(), 2u);
  EXPECT_DOUBLE_EQ(arena_.UsedRatio(), 400.0 / 600.0);
}

TEST(Arena, GetBlockGivesNullWhenTheLimitRefuses) {
  MemoryLimit limit(0);
  Arena arena("refused", &limit, 0, 0);
  auto [block, added] = arena.GetBlock(10);
  EXPECT_EQ(block, nullptr);
  EXPECT_FALSE(added);
}

TEST(Arena, ClearWithAReferencedBlockKeepsItAndThrows) {
  MemoryLimit limit(1 << 20);
  Arena arena("leaky", &limit, 3, 64);
  ArenaBlock* kept = arena.Blocks()[1];
  ArenaAllocator allocator;
  allocator.Adopt(kept, 64);
  ArenaSpan span = allocator.Allocate(16);
  allocator.Reset();

  try {
    arena.Clear();
    FAIL() << "Clear did not throw";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "assert: data leak in arena");
  }
  ASSERT_EQ(arena.Blocks().size(), 1u);
  EXPECT_EQ(arena.Blocks()[0], kept);
  EXPECT_EQ(limit.Used(), static_cast<int64_t>(64 + kOverhead));

  EXPECT_THROW(arena.Clear(), std::runtime_error);
  span.Release();
  arena.Clear();
  EXPECT_TRUE(arena.IsEmpty());
  EXPECT_EQ(limit.Used(), 0);
}

TEST(ArenaDeathTest, DestroyingAnArenaWithAReferencedBlockEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ArenaSpan outlives;
        Arena arena("doomed", nullptr, 1, 32);
        ArenaAllocator allocator;
        allocator.Adopt(arena.Blocks()[0], 32);
        outlives = allocator.Allocate(8);
      },
      "assert: data leak in arena");
}

TEST(Arena, MovesTakeTheBlocksAndTheLimit) {
  MemoryLimit limit(1 << 20);
  Arena source("source", &limit, 2, 64);
  const std::vector<ArenaBlock*> blocks = source.Blocks();
  Arena moved(std::move(source));
  EXPECT_EQ(moved.Blocks(), blocks);
  EXPECT_TRUE(source.IsEmpty());

  Arena target("target", nullptr, 1, 32);
  target = std::move(moved);
  EXPECT_EQ(target.Blocks(), blocks);
  EXPECT_STREQ(target.name(), "source");
  EXPECT_TRUE(moved.IsEmpty());
  // Blocks added later are charged where the taken ones are.
  ASSERT_NE(target.AddBlock(64), nullptr);
  EXPECT_EQ(limit.Used(), static_cast<int64_t>(3 * (64 + kOverhead)));
}

TEST(Arena, ForgetAbandonsTheBlocksUnfreed) {
  Arena arena("forget", nullptr, 2, 64);
  const std::vector<ArenaBlock*> blocks = arena.Blocks();
  blocks[0]->AddReferences(1);
  arena.Forget();
  EXPECT_TRUE(arena.IsEmpty());
  // Still valid memory; freed here only to keep the leak checker quiet.
  blocks[0]->DropReferences(1);
  for (ArenaBlock* block : blocks) Memory::FreeArenaBlock(block);
}

TEST(Arena, WaitAndClearWaitsForSpansReleasedElsewhere) {
  Arena arena("wait", nullptr, 2, 64);
  ArenaAllocator allocator;
  allocator.Adopt(arena.Blocks()[0], 64);
  ArenaSpan span = allocator.Allocate(32);
  allocator.Reset();
  std::thread releaser([span = std::move(span)]() mutable { span.Release(); });
  arena.WaitAndClear();
  EXPECT_TRUE(arena.IsEmpty());
  releaser.join();
}

// ---- Bump allocation ----

TEST(ArenaAllocator, WithoutABlockEverySpanIsEmpty) {
  ArenaAllocator allocator;
  EXPECT_TRUE(allocator.Allocate(0).empty());
  EXPECT_TRUE(allocator.Allocate(10).empty());
}

TEST(ArenaAllocator, AnExactFitFillsTheBlockAndTheNextByteGivesItUp) {
  Arena arena("fit", nullptr, 1, 64);
  ArenaBlock* block = arena.Blocks()[0];
  ArenaAllocator allocator;
  allocator.Adopt(block, 64);
  EXPECT_EQ(allocator.RequestSize(), 64u);
  ArenaSpan first = allocator.Allocate(40);
  ArenaSpan second = allocator.Allocate(24);
  EXPECT_EQ(first.data(), block->data());
  EXPECT_EQ(second.data(), block->data() + 40);
  EXPECT_EQ(second.kind(), ArenaSpan::kArenaSlice);
  EXPECT_EQ(second.block(), block);

  EXPECT_TRUE(allocator.Allocate(1).empty());
  EXPECT_EQ(allocator.CurrentBlock(), nullptr);
  EXPECT_EQ(block->References(), 2);
  first.Release();
  second.Release();
  EXPECT_TRUE(block->IsFree());
}

TEST(ArenaAllocator, CountsAreSettledWhenTheAllocatorLetsGo) {
  Arena arena("batch", nullptr, 2, 256);
  ArenaBlock* block = arena.Blocks()[0];
  ArenaAllocator allocator;
  allocator.Adopt(block, 256);
  std::vector<ArenaSpan> spans;
  for (int i = 0; i < 3; ++i) spans.push_back(allocator.Allocate(10));
  EXPECT_EQ(block->References(), 1);  // only the allocator's own hold so far
  spans[0].Release();
  allocator.Reset();
  EXPECT_EQ(block->References(), 2);

  // Spans all released while their block is current: nothing left after Reset.
  ArenaBlock* next = arena.Blocks()[1];
  allocator.Adopt(next, 256);
  for (int i = 0; i < 3; ++i) allocator.Allocate(10).Release();
  EXPECT_FALSE(next->IsFree());
  allocator.Reset();
  EXPECT_TRUE(next->IsFree());
  spans.clear();
  EXPECT_TRUE(block->IsFree());
}

// Spans cut from the current block stay its own while one of them is
// released: the next block the cursor needs is never that one again.
TEST(ArenaAllocator, ABlockStillCutIsNotTakenForFreeWhenTheCursorMovesOn) {
  Arena arena("cursor", nullptr, 1, 64);
  ArenaAllocator allocator;
  ArenaSpan first = allocator.AllocateFromArena(arena, 32, 64);
  ArenaSpan second = allocator.AllocateFromArena(arena, 16, 64);
  ASSERT_EQ(first.block(), second.block());
  first.Release();
  ArenaSpan third = allocator.AllocateFromArena(arena, 32, 64);
  ASSERT_FALSE(third.empty());
  EXPECT_NE(third.block(), second.block());
}

TEST(ArenaAllocator, AdoptingAnotherBlockSettlesThePreviousOne) {
  Arena arena("adopt", nullptr, 2, 128);
  ArenaAllocator allocator;
  allocator.Adopt(arena.Blocks()[0], 128);
  ArenaSpan a = allocator.Allocate(8);
  ArenaSpan b = allocator.Allocate(8);
  allocator.Adopt(arena.Blocks()[1], 128);
  EXPECT_EQ(arena.Blocks()[0]->References(), 2);
  ArenaSpan c = allocator.Allocate(8);
  EXPECT_EQ(c.block(), arena.Blocks()[1]);
}

// The owner fills blocks while consumer threads check and release the spans
// (singly, as runs and through copies), as log lines and packets go.
TEST(ArenaAcrossThreads, SpansReleasedOnOtherThreadsWhileTheOwnerAllocates) {
  constexpr int kSpans = 20000;
  constexpr uint64_t kSpanSize = 64;
  constexpr uint64_t kBlockSize = 4096;
  constexpr size_t kMaxQueued = 256;
  constexpr int kConsumers = 3;

  MemoryLimit limit(64 * (kBlockSize + kOverhead));
  Arena arena("crossThreads", &limit, 2, kBlockSize);
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<ArenaSpan> queue;
  bool done = false;
  std::atomic<int> checked{0};
  std::atomic<int> corrupted{0};

  auto consume = [&] {
    ArenaSpan held;
    for (;;) {
      std::vector<ArenaSpan> batch;
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) break;
        while (!queue.empty() && batch.size() < 32) {
          batch.push_back(std::move(queue.front()));
          queue.pop_front();
        }
      }
      changed.notify_all();
      for (const ArenaSpan& span : batch) {
        int sequence;
        memcpy(&sequence, span.data(), sizeof(sequence));
        for (uint64_t i = sizeof(sequence); i < kSpanSize; ++i) {
          if (span.data()[i] != static_cast<uint8_t>(sequence)) {
            ++corrupted;
            break;
          }
        }
      }
      checked += static_cast<int>(batch.size());
      held = batch.front().Copy(kSpanSize);  // the previous copy goes here
      if (batch.size() % 2 == 0) {
        Memory::ReleaseArenaRun(batch.data(), batch.size());
      }  // else each span is released on its own as the batch goes
    }
  };
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) consumers.emplace_back(consume);

  ArenaAllocator allocator;
  for (int sequence = 0; sequence < kSpans; ++sequence) {
    ArenaSpan span = allocator.Allocate(kSpanSize);
    if (span.empty()) {
      ArenaBlock* block = arena.FindFreeBlock(kBlockSize);
      if (block == nullptr) block = arena.AddBlock(kBlockSize);
      ASSERT_NE(block, nullptr);
      allocator.Adopt(block, kBlockSize);
      span = allocator.Allocate(kSpanSize);
    }
    memcpy(span.data(), &sequence, sizeof(sequence));
    memset(span.data() + sizeof(sequence), static_cast<uint8_t>(sequence),
           kSpanSize - sizeof(sequence));
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return queue.size() < kMaxQueued; });
    queue.push_back(std::move(span));
    changed.notify_all();
  }
  allocator.Reset();
  {
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (std::thread& consumer : consumers) consumer.join();

  EXPECT_EQ(checked.load(), kSpans);
  EXPECT_EQ(corrupted.load(), 0);
  EXPECT_EQ(arena.CountUsedBlocks(), 0u);
  // Free blocks are reused: a few hundred queued spans never need many blocks.
  EXPECT_LE(arena.Blocks().size(), 16u);
  arena.Clear();
}

}  // namespace
