#include "util/FixedBlockPool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <vector>

namespace {

TEST(FixedBlockPool, BlocksAreDistinctAlignedAndUsable) {
  FixedBlockPool pool(24, 4);
  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) {  // three chunks
    void* block = pool.Allocate();
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u);
    memset(block, i, 24);
    blocks.push_back(block);
  }
  EXPECT_EQ(std::set<void*>(blocks.begin(), blocks.end()).size(), blocks.size());
  for (int i = 0; i < 10; ++i) {
    const unsigned char* bytes = static_cast<const unsigned char*>(blocks[i]);
    for (int j = 0; j < 24; ++j) ASSERT_EQ(bytes[j], i);
  }
  for (void* block : blocks) pool.Free(block);
}

TEST(FixedBlockPool, FreedBlocksComeBackFirst) {
  FixedBlockPool pool(8, 2);
  void* first = pool.Allocate();
  void* second = pool.Allocate();
  pool.Free(first);
  EXPECT_EQ(pool.Allocate(), first);
  pool.Free(second);
  pool.Free(first);
  EXPECT_EQ(pool.Allocate(), first);
  EXPECT_EQ(pool.Allocate(), second);
  pool.Free(nullptr);
}

TEST(FixedBlockPool, TinyBlocksAndEmptyChunksStillWork) {
  FixedBlockPool pool(0, 0);
  void* a = pool.Allocate();
  void* b = pool.Allocate();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  memset(a, 0xFF, sizeof(void*));
  pool.Free(a);
  pool.Free(b);
}

}  // namespace
