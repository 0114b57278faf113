#include "util/linux/FreeHeapRelease.h"

#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "util/linux/MemoryAdvice.h"

// The C library's own allocator, which the sanitizers' malloc stands in front
// of: the heap that MemoryAdvice measures and trims.
extern "C" void* __libc_malloc(size_t size);
extern "C" void __libc_free(void* pointer);

namespace {

// Resident pages of [start, end), rounded inwards to whole pages.
size_t ResidentPages(uintptr_t start, uintptr_t end) {
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  start = (start + page - 1) & ~(page - 1);
  end &= ~(page - 1);
  if (end <= start) return 0;
  std::vector<unsigned char> resident((end - start) / page);
  if (mincore(reinterpret_cast<void*>(start), end - start, resident.data()) != 0) return 0;
  size_t count = 0;
  for (unsigned char bit : resident) count += bit & 1;
  return count;
}

// Blocks below the C library's mapping threshold come from its arenas; the
// small block made after them keeps their memory from being the arena's top,
// which the C library would give back by itself.
TEST(FreeHeapReleaseTest, TheFreedMemoryOfABurstLeavesTheProcessOnlyWhenReleased) {
  constexpr size_t kBlock = 64 << 10;
  constexpr size_t kBlocks = 256;
  const size_t freeBefore = MemoryAdvice::FreeHeapBytes();
  std::vector<uint8_t*> blocks;
  for (size_t i = 0; i < kBlocks; ++i) {
    auto* block = static_cast<uint8_t*>(__libc_malloc(kBlock));
    ASSERT_NE(block, nullptr);
    memset(block, 0x5A, kBlock);
    blocks.push_back(block);
  }
  void* pin = __libc_malloc(64);
  ASSERT_NE(pin, nullptr);
  // Consecutive blocks of one arena: the range between the first and the
  // last holds them and nothing else.
  uintptr_t low = UINTPTR_MAX;
  uintptr_t high = 0;
  for (uint8_t* block : blocks) {
    low = std::min(low, reinterpret_cast<uintptr_t>(block));
    high = std::max(high, reinterpret_cast<uintptr_t>(block) + kBlock);
  }
  ASSERT_LT(high - low, 2 * kBlock * kBlocks) << "the blocks are not one run of an arena";
  const size_t pages = ResidentPages(low, high);
  EXPECT_GT(pages, (kBlock * kBlocks) / static_cast<size_t>(sysconf(_SC_PAGESIZE)) * 9 / 10);

  for (uint8_t* block : blocks) __libc_free(block);
  EXPECT_GE(MemoryAdvice::FreeHeapBytes(), freeBefore + kBlock * kBlocks * 9 / 10);
  EXPECT_EQ(ResidentPages(low, high), pages) << "freed memory stays resident until released";

  EXPECT_TRUE(MemoryAdvice::ReleaseFreeHeap());
  EXPECT_LT(ResidentPages(low, high), pages / 10);
  __libc_free(pin);
}

// The figures a fake C library reports, one per tick.
size_t gFreeBytes = 0;
int gReleases = 0;

size_t FakeFreeBytes() { return gFreeBytes; }
bool FakeRelease() {
  ++gReleases;
  return true;
}

constexpr size_t kMiB = size_t{1} << 20;

TEST(FreeHeapReleaseTest, ReleasesWhenTheFreeBytesGrewByTheThresholdAtMostEveryFewSeconds) {
  struct Tick {
    size_t freeMiB;
    bool released;
  };
  struct Case {
    const char* name;
    std::vector<Tick> ticks;
  };
  static_assert(FreeHeapRelease::kThreshold == 2 * kMiB && FreeHeapRelease::kMinSeconds == 5);
  const std::vector<Case> cases = {
      {"below the threshold from the start", {{1, false}, {1, false}, {1, false}}},
      {"a burst's end, once", {{1, false}, {40, true}, {40, false}, {41, false}, {41, false}}},
      {"what lies free after a release counts from there",
       {{40, true}, {40, false}, {40, false}, {40, false}, {40, false}, {41, false}, {42, true}}},
      {"freed memory taken again lowers the mark",
       {{40, true}, {10, false}, {10, false}, {10, false}, {10, false}, {10, false}, {13, true}}},
      {"a growth within the pause waits for its end",
       {{40, true}, {50, false}, {60, false}, {70, false}, {80, false}, {90, true}, {90, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FreeHeapRelease release(&FakeFreeBytes, &FakeRelease);
    for (size_t i = 0; i < c.ticks.size(); ++i) {
      gFreeBytes = c.ticks[i].freeMiB * kMiB;
      gReleases = 0;
      EXPECT_EQ(release.Tick(), c.ticks[i].released) << "tick " << i;
      EXPECT_EQ(gReleases, c.ticks[i].released ? 1 : 0) << "tick " << i;
    }
  }
}

}  // namespace
