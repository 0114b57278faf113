#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "util/LargeBlockAlloc.h"
#include "util/Memory.h"

namespace {

// A missed or doubled free shows up as a sanitizer report.
TEST(Memory, FreeIgnoresNullAndReturnsAllocatedBlocks) {
  Memory::Free(nullptr);
  void* block = Memory::Alloc(100);
  ASSERT_NE(block, nullptr);
  memset(block, 0xAB, 100);
  Memory::Free(block);
}

TEST(Memory, AWorkerWithTheEmptyPoolFreesThroughTheHeap) {
  std::thread worker([] {
    LargeBlockAlloc::Pool& pool = LargeBlockAlloc::AcquirePool(true);
    EXPECT_EQ(&pool, &LargeBlockAlloc::EmptyPool());
    void* block = Memory::Alloc(64);
    EXPECT_FALSE(LargeBlockAlloc::InCallingThreadPool(block));
    Memory::Free(block);
    pool.Release();
  });
  worker.join();
}

}  // namespace
