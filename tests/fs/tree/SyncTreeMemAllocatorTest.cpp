#include "fs/tree/SyncTreeMemAllocator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "util/MemArena.h"
#include "util/linux/MemoryPopulator.h"

namespace {

using Pool = MemAllocator<1024u, 8u>;

constexpr uint64_t kMiB = 1048576;

TEST(SyncTreeMemAllocatorTest, InterfaceFigures) {
  Pool pool(kMiB);
  EXPECT_EQ(pool.GetMaxSmallSize(), 1016u);
  EXPECT_EQ(pool.GetGranule(), 8u);
  EXPECT_EQ(pool.GetHeaderSize(), 8u);
  EXPECT_TRUE(pool.IsEmpty());
  EXPECT_EQ(pool.GetSize(nullptr), 0u);
}

TEST(SyncTreeMemAllocatorTest, ZeroByteRequestIsAnAlignedEightByteBlock) {
  Pool pool(kMiB);
  auto* first = static_cast<uint8_t*>(pool.Alloc(0));
  auto* second = static_cast<uint8_t*>(pool.Alloc(0));
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first) % 8, 0u);
  EXPECT_EQ(pool.GetSize(first), 0u);
  // Nothing but the header: the next block starts 8 bytes on.
  EXPECT_EQ(second - first, 8);
  EXPECT_EQ(pool.GetChunkCount(), 1u);
}

TEST(SyncTreeMemAllocatorTest, HeaderHoldsMagicAndRequestPlusHeader) {
  Pool pool(kMiB);
  auto* payload = static_cast<uint8_t*>(pool.Alloc(13));
  const uint8_t header[8] = {0xDE, 0xAD, 0xBE, 0xEF, 21, 0, 0, 0};
  EXPECT_EQ(memcmp(payload - 8, header, sizeof(header)), 0);
  EXPECT_EQ(pool.GetSize(payload), 13u);
}

TEST(SyncTreeMemAllocatorTest, FreedBlockServesRequestOfTheSameClass) {
  Pool pool(kMiB);
  void* one = pool.Alloc(1);
  pool.Free(one);
  EXPECT_EQ(pool.SmallListCount(1), 1u);
  EXPECT_EQ(pool.GetFreeBytes(), 16u);
  EXPECT_EQ(pool.Alloc(8), one);
  EXPECT_EQ(pool.SmallListCount(1), 0u);
  EXPECT_EQ(pool.GetFreeBytes(), 0u);
}

TEST(SyncTreeMemAllocatorTest, LargerSmallBlockServesRequestAndKeepsItsTail) {
  Pool pool(kMiB);
  void* block = pool.Alloc(100);  // a 112-byte block
  pool.Free(block);
  // A 24-byte block finds no list of its own and takes the 112-byte one.
  EXPECT_EQ(pool.Alloc(16), block);
  EXPECT_EQ(pool.SmallListCount(112 / 8 - 1), 0u);
  EXPECT_EQ(pool.SmallListCount((112 - 24) / 8 - 1), 1u);
  EXPECT_EQ(pool.Alloc(80), static_cast<uint8_t*>(block) + 24);
}

TEST(SyncTreeMemAllocatorTest, ReallocWithinTheGranuleKeepsTheBlock) {
  Pool pool(kMiB);
  auto* block = static_cast<uint8_t*>(pool.Alloc(10));
  memcpy(block, "0123456789", 10);
  EXPECT_EQ(pool.Realloc(block, 14), block);
  EXPECT_EQ(pool.GetSize(block), 14u);
  EXPECT_EQ(pool.Realloc(block, 10), block);
  EXPECT_EQ(pool.GetSize(block), 10u);

  auto* moved = static_cast<uint8_t*>(pool.Realloc(block, 20));
  EXPECT_NE(moved, block);
  EXPECT_EQ(pool.GetSize(moved), 20u);
  EXPECT_EQ(memcmp(moved, "0123456789", 10), 0);
  // The old 24-byte block went back to its list.
  EXPECT_EQ(pool.SmallListCount(2), 1u);
}

TEST(SyncTreeMemAllocatorTest, ReallocOfNullAllocatesAndToZeroFrees) {
  Pool pool(kMiB);
  void* block = pool.Realloc(nullptr, 30);
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(pool.GetSize(block), 30u);
  EXPECT_EQ(pool.Realloc(block, 0), nullptr);
  EXPECT_EQ(pool.SmallListCount(4), 1u);
}

TEST(SyncTreeMemAllocatorTest, ChunkSizeDoublesOnceTenChunksOfItExist) {
  Pool pool(1024);
  for (int i = 0; i < 10; ++i) pool.Alloc(1000);
  EXPECT_EQ(pool.GetChunkCount(), 10u);
  EXPECT_EQ(pool.GetChunkSize(), 1024u);
  // Each chunk left a 16-byte tail when the next one started.
  EXPECT_EQ(pool.SmallListCount(1), 9u);

  pool.Alloc(1000);
  EXPECT_EQ(pool.GetChunkCount(), 11u);
  EXPECT_EQ(pool.GetChunkSize(), 2048u);
  EXPECT_EQ(pool.GetAllocatedBytes(), 10u * 1024 + 2048);
  EXPECT_EQ(pool.SmallListCount(1), 10u);
}

TEST(SyncTreeMemAllocatorTest, RequestAboveTheChunkSizeGetsAChunkOfItsOwn) {
  Pool pool(1024);
  void* block = pool.Alloc(5000);
  EXPECT_EQ(pool.GetChunkCount(), 1u);
  EXPECT_EQ(pool.GetAllocatedBytes(), 5008u);
  EXPECT_EQ(pool.GetChunkSize(), 1024u);
  pool.Free(block);
  EXPECT_EQ(pool.LargeListSizes(12), std::vector<uint64_t>{5008});
}

TEST(SyncTreeMemAllocatorTest, LargeBlockSplitLeavesItsTailOnTheListOfTheTail) {
  Pool pool(kMiB);
  void* big = pool.Alloc(3000);
  pool.Free(big);
  EXPECT_EQ(pool.LargeListSizes(11), std::vector<uint64_t>{3008});

  EXPECT_EQ(pool.Alloc(1500), big);
  EXPECT_EQ(pool.LargeListCount(11), 0u);
  EXPECT_EQ(pool.LargeListSizes(10), std::vector<uint64_t>{1496});
  EXPECT_EQ(pool.GetFreeBytes(), 1496u);
}

TEST(SyncTreeMemAllocatorTest, LargeListWalkSkipsBlocksTooSmallAndUnlinksTheMatch) {
  Pool pool(kMiB);
  void* a = pool.Alloc(1100);
  void* b = pool.Alloc(1900);
  void* c = pool.Alloc(1200);
  pool.Free(a);
  pool.Free(b);
  pool.Free(c);
  // Most recent first; freed neighbours are never joined.
  EXPECT_EQ(pool.LargeListSizes(10), (std::vector<uint64_t>{1208, 1912, 1112}));
  // 1512 bytes: the 1208-byte head is too small, the 1912-byte block fits.
  EXPECT_EQ(pool.Alloc(1500), b);
  EXPECT_EQ(pool.LargeListSizes(10), (std::vector<uint64_t>{1208, 1112}));
  EXPECT_EQ(pool.SmallListCount(400 / 8 - 1), 1u);
}

TEST(SyncTreeMemAllocatorTest, DisabledFreeingKeepsEveryBlockWhereItIs) {
  Pool pool(kMiB);
  void* kept = pool.Alloc(40);
  void* freed = pool.Alloc(2000);
  pool.Free(freed);
  const uint64_t freeBytes = pool.GetFreeBytes();
  pool.DisableFreeing();
  pool.Free(kept);
  pool.Free(kept);  // not even checked any more: the pool is going away
  EXPECT_EQ(pool.GetFreeBytes(), freeBytes);
  EXPECT_EQ(pool.GetSize(kept), 40u);
}

using SyncTreeMemAllocatorDeathTest = ::testing::Test;

TEST_F(SyncTreeMemAllocatorDeathTest, BlockWithoutItsMagicIsFatal) {
  EXPECT_DEATH(
      {
        Pool pool(kMiB);
        void* block = pool.Alloc(24);
        pool.Free(block);
        pool.Free(block);
      },
      "");
  EXPECT_DEATH(
      {
        Pool pool(kMiB);
        void* block = pool.Alloc(24);
        pool.Free(block);
        pool.Realloc(block, 100);
      },
      "");
  EXPECT_DEATH(
      {
        Pool pool(kMiB);
        auto* block = static_cast<uint8_t*>(pool.Alloc(24));
        pool.GetSize(block + 8);
      },
      "");
}

// Records what the pool takes from and gives back to the arena.
class CountingArena : public Memory::ArenaMemAlloc {
 public:
  void* Alloc(size_t size) override {
    void* data = malloc(size);
    live_[data] = size;
    return data;
  }
  void Free(void* pointer, size_t size) override {
    auto it = live_.find(pointer);
    ASSERT_NE(it, live_.end());
    EXPECT_EQ(it->second, size);
    live_.erase(it);
    free(pointer);
  }
  size_t Live() const { return live_.size(); }

 private:
  std::map<void*, size_t> live_;
};

// New pools take their chunks from arena while it lives; the arena before
// comes back even when an assertion ends the test early.
class ArenaInUse {
 public:
  explicit ArenaInUse(Memory::ArenaMemAlloc& arena) : previous_(Memory::CurrentArenaMemAlloc()) {
    Memory::SetArenaMemAlloc(arena);
  }
  ~ArenaInUse() { Memory::SetArenaMemAlloc(previous_); }
  ArenaInUse(const ArenaInUse&) = delete;
  ArenaInUse& operator=(const ArenaInUse&) = delete;

 private:
  Memory::ArenaMemAlloc& previous_;
};

TEST(SyncTreeMemAllocatorTest, ChunksComeFromTheArenaAndGoBackWithTheirSizes) {
  CountingArena arena;
  {
    const ArenaInUse inUse(arena);
    auto pool = std::make_shared<Pool>(4096);
    for (int i = 0; i < 40; ++i) pool->Alloc(900);
    pool->Alloc(10000);
    EXPECT_EQ(arena.Live(), pool->GetChunkCount());
  }
  EXPECT_EQ(arena.Live(), 0u);
}

TEST(SyncTreeMemAllocatorTest, ChunkSizeComesFromTheSetting) {
  auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  struct Case {
    const char* value;
    uint64_t chunkSize;
  };
  const Case cases[] = {{nullptr, 1048576}, {"65536", 65536}, {"0", 1048576}, {"-5", 1048576}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "default");
    if (c.value != nullptr) {
      ASSERT_TRUE(settings->SetValueFromText(TransferSettings::kFsTreePageSize, c.value));
    }
    EXPECT_EQ(SyncTreeChunkSize(*settings), c.chunkSize);
  }
}

// Chunks straight from the kernel, so that what is in memory shows what the
// pool had faulted in.
class MappedArena : public Memory::ArenaMemAlloc {
 public:
  void* Alloc(size_t size) override {
    void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return nullptr;
    live_.push_back(static_cast<uint8_t*>(data));
    return data;
  }
  void Free(void* pointer, size_t size) override {
    live_.erase(std::find(live_.begin(), live_.end(), static_cast<uint8_t*>(pointer)));
    freedSizes_.push_back(size);
    munmap(pointer, size);
  }
  // The chunks given out and not back, oldest first.
  const std::vector<uint8_t*>& Live() const { return live_; }
  // The sizes of the chunks given back, in order (addresses come again).
  const std::vector<size_t>& FreedSizes() const { return freedSizes_; }

 private:
  std::vector<uint8_t*> live_;
  std::vector<size_t> freedSizes_;
};

bool KernelPopulates() {
  void* probe = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  const bool populates = madvise(probe, 4096, MADV_POPULATE_WRITE) == 0;
  munmap(probe, 4096);
  return populates;
}

size_t ResidentBytes(const uint8_t* start, size_t length) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> pages((length + page - 1) / page);
  if (mincore(const_cast<uint8_t*>(start), length, pages.data()) != 0) return SIZE_MAX;
  size_t resident = 0;
  for (unsigned char p : pages) resident += (p & 1) * page;
  return resident;
}

// The first chunk is filled as it is used; every later one is faulted in
// ahead of the cut, a window at a time, never to its end at once.
TEST(SyncTreeMemAllocatorTest, ChunksAfterTheFirstAreFaultedInAheadOfTheCut) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  MappedArena arena;
  {
    const ArenaInUse inUse(arena);
    Pool pool(kMiB);
    auto* first = static_cast<uint8_t*>(pool.Alloc(100)) - Pool::kHeaderSize;
    MemoryPopulator::WaitIdleForTesting();
    EXPECT_LT(ResidentBytes(first, kMiB), kMiB / 2);

    const uint64_t chunk = 64 * kMiB;
    pool.SetChunkSize(chunk);
    // No longer fits the first chunk: the block opens the second.
    auto* second = static_cast<uint8_t*>(pool.Alloc(kMiB)) - Pool::kHeaderSize;
    ASSERT_EQ(pool.GetChunkCount(), 2u);
    MemoryPopulator::WaitIdleForTesting();
    const uint64_t window = Pool::kPopulateWindow;
    EXPECT_EQ(ResidentBytes(second, window), window);
    EXPECT_EQ(ResidentBytes(second + window, chunk - window), 0u);

    // Past half the window the next half window is queued (the first
    // chunk's tail, about 1 MiB, serves some of these first).
    for (uint64_t bytes = 0; bytes < window / 2 + 2 * kMiB; bytes += 1000) {
      pool.Alloc(1000 - Pool::kHeaderSize);
    }
    MemoryPopulator::WaitIdleForTesting();
    EXPECT_EQ(ResidentBytes(second, window + window / 2), window + window / 2);
    EXPECT_EQ(ResidentBytes(second + window + window / 2, chunk - window - window / 2), 0u);
  }
}

// Once a faulted-in chunk is queued to its end, the chunk after it is made
// with its start faulted in, and the pool moves on into it; one made for a
// size the next chunk does not have goes back.
TEST(SyncTreeMemAllocatorTest, TheNextChunkIsMadeAheadWithItsStartFaultedIn) {
  if (!KernelPopulates()) GTEST_SKIP() << "the kernel has no MADV_POPULATE_WRITE";
  MappedArena arena;
  {
    const ArenaInUse inUse(arena);
    Pool pool(kMiB);
    const size_t nearlyAChunk = kMiB - 64;
    pool.Alloc(nearlyAChunk);
    pool.Alloc(nearlyAChunk);  // the second chunk, faulted in whole at once
    ASSERT_EQ(pool.GetChunkCount(), 2u);
    ASSERT_EQ(arena.Live().size(), 3u);
    EXPECT_EQ(pool.GetAllocatedBytes(), 3 * kMiB);
    uint8_t* ahead = arena.Live().back();
    MemoryPopulator::WaitIdleForTesting();
    EXPECT_EQ(ResidentBytes(ahead, kMiB), kMiB);

    auto* third = static_cast<uint8_t*>(pool.Alloc(nearlyAChunk)) - Pool::kHeaderSize;
    EXPECT_EQ(third, ahead);
    EXPECT_EQ(pool.GetChunkCount(), 3u);
    ASSERT_EQ(arena.Live().size(), 4u);

    // A block of its own size: the chunk made ahead goes back, and another
    // is made after the block's.
    ASSERT_TRUE(arena.FreedSizes().empty());
    pool.Alloc(3 * kMiB);
    EXPECT_EQ(pool.GetChunkCount(), 4u);
    ASSERT_EQ(arena.Live().size(), 5u);
    EXPECT_EQ(arena.FreedSizes(), std::vector<size_t>{kMiB});
    EXPECT_EQ(pool.GetAllocatedBytes(), 3 * kMiB + (3 * kMiB + Pool::kHeaderSize) + kMiB);
  }
  EXPECT_TRUE(arena.Live().empty());
}

}  // namespace
