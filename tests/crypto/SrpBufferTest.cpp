#include "crypto/SrpBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// An allocator that can be told to fail, and that keeps what each block held
// when it went back.
struct TestHeap {
  int allocationsLeft = 1000;
  std::map<void*, size_t> sizes;
  std::vector<Bytes> released;

  static void* Allocate(size_t size, void* heap) {
    auto* self = static_cast<TestHeap*>(heap);
    if (self->allocationsLeft-- <= 0) return nullptr;
    void* block = malloc(size);
    self->sizes[block] = size;
    return block;
  }
  static void Release(void* pointer, void* heap) {
    auto* self = static_cast<TestHeap*>(heap);
    auto* bytes = static_cast<unsigned char*>(pointer);
    self->released.emplace_back(bytes, bytes + self->sizes[pointer]);
    self->sizes.erase(pointer);
    free(pointer);
  }
};

class SrpBufferTest : public testing::Test {
 protected:
  SrpBuffer* NewTestBuffer() { return SrpEngine::NewBuffer(allocator_); }
  // Every block released with exactly this many bytes.
  std::vector<Bytes> ReleasedOfSize(size_t size) const {
    std::vector<Bytes> found;
    for (const Bytes& block : heap_.released) {
      if (block.size() == size) found.push_back(block);
    }
    return found;
  }

  TestHeap heap_;
  SrpAllocator allocator_ = {TestHeap::Allocate, TestHeap::Release, &heap_};
};

Bytes BufferContent(const SrpBuffer& buffer) {
  return Bytes(buffer.data, buffer.data + buffer.length);
}

TEST_F(SrpBufferTest, LengthGrowsWithZeroBytesAndShrinksInPlace) {
  SrpBufferPtr buffer(NewTestBuffer());
  ASSERT_NE(buffer, nullptr);
  EXPECT_EQ(buffer->length, 0);
  EXPECT_EQ(buffer->capacity, 0);
  EXPECT_EQ(buffer->data[0], 0);
  EXPECT_EQ(SrpEngine::SetBufferLength(buffer.get(), 0), 0);

  ASSERT_EQ(SrpEngine::SetBufferLength(buffer.get(), 5), 1);
  EXPECT_EQ(Bytes(buffer->data, buffer->data + 6), Bytes(6, 0)) << "content and terminator";
  EXPECT_EQ(buffer->capacity, 6);

  buffer->data[0] = 'a';
  buffer->data[1] = 'b';
  buffer->data[2] = 'c';
  ASSERT_EQ(SrpEngine::SetBufferLength(buffer.get(), 2), 1);
  EXPECT_EQ(buffer->capacity, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->data)), "ab");
  EXPECT_EQ(SrpEngine::SetBufferLength(buffer.get(), 2), 0);

  // Growth doubles the capacity when that is the most, keeping the content.
  ASSERT_EQ(SrpEngine::SetBufferLength(buffer.get(), 7), 1);
  EXPECT_EQ(buffer->capacity, 12);
  EXPECT_EQ(BufferContent(*buffer), (Bytes{'a', 'b', 0, 0, 0, 0, 0}));
  EXPECT_EQ(buffer->data[7], 0);

  EXPECT_EQ(SrpEngine::SetBufferLength(buffer.get(), -1), -1);
  EXPECT_EQ(buffer->length, 7);
}

TEST_F(SrpBufferTest, BytesReplaceTheContent) {
  SrpBufferPtr buffer(NewTestBuffer());
  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer.get(), "xy", 2), 1);
  EXPECT_EQ(buffer->capacity, 4) << "the smallest storage";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->data)), "xy");

  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer.get(), "0123456789", 10), 1);
  EXPECT_EQ(buffer->capacity, 11) << "the needed length beats twice the old capacity";
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->data)), "0123456789");

  // A source inside the buffer itself.
  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer.get(), buffer->data + 4, 3), 1);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer->data)), "456");

  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer.get(), nullptr, 0), 1);
  EXPECT_EQ(buffer->length, 0);
  EXPECT_EQ(buffer->data[0], 0);
  EXPECT_EQ(SrpEngine::SetBufferBytes(buffer.get(), nullptr, 3), -1);
}

TEST_F(SrpBufferTest, OutOfMemoryLeavesTheContent) {
  heap_.allocationsLeft = 0;
  EXPECT_EQ(NewTestBuffer(), nullptr);

  heap_.allocationsLeft = 2;
  SrpBufferPtr buffer(NewTestBuffer());
  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer.get(), "abc", 3), 1);
  EXPECT_EQ(SrpEngine::SetBufferLength(buffer.get(), 100), -1);
  EXPECT_EQ(SrpEngine::SetBufferBytes(buffer.get(), "0123456789", 10), -1);
  EXPECT_EQ(BufferContent(*buffer), (Bytes{'a', 'b', 'c'}));
  EXPECT_EQ(buffer->capacity, 4);
}

// Storage that held a secret goes back overwritten: on a wiping release, and
// whenever growth replaces it.
TEST_F(SrpBufferTest, StorageIsWipedBeforeItGoesBack) {
  SrpBuffer* buffer = NewTestBuffer();
  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer, "secret", 6), 1);
  ASSERT_EQ(buffer->capacity, 7);
  ASSERT_EQ(SrpEngine::SetBufferLength(buffer, 20), 1);
  EXPECT_EQ(ReleasedOfSize(7), std::vector<Bytes>{Bytes(7, 0xAA)});

  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer, "password-ish", 12), 1);
  const auto capacity = static_cast<size_t>(buffer->capacity);
  SrpEngine::WipeAndFreeBuffer(buffer);
  EXPECT_EQ(ReleasedOfSize(capacity), std::vector<Bytes>{Bytes(capacity, 0xAA)});
  EXPECT_TRUE(heap_.sizes.empty()) << "the buffer itself went back too";

  // A plain release leaves the bytes alone.
  heap_.released.clear();
  buffer = NewTestBuffer();
  ASSERT_EQ(SrpEngine::SetBufferBytes(buffer, "pub", 3), 1);
  SrpEngine::FreeBuffer(buffer);
  EXPECT_EQ(ReleasedOfSize(4), std::vector<Bytes>{(Bytes{'p', 'u', 'b', 0})});
  SrpEngine::FreeBuffer(nullptr);
  SrpEngine::WipeAndFreeBuffer(nullptr);
}

}  // namespace
