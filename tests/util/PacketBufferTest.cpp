#include "util/PacketBuffer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

TEST(PacketBuffer, GrowsToTwiceItsCapacityUntilAWriteFits) {
  std::vector<size_t> requests;
  const PacketBuffer::AllocateFunction heap = PacketBuffer::HeapAllocator(8);
  PacketBuffer buffer(4, [&](size_t capacity) {
    requests.push_back(capacity);
    return heap(capacity);
  });
  buffer.Append("abc", 3);
  buffer.Append("de", 2);
  buffer.Append(std::string(20, 'f').data(), 20);
  buffer.Append("g", 1);
  EXPECT_EQ(requests, (std::vector<size_t>{4, 8, 32}));
  EXPECT_EQ(buffer.Capacity(), 32u);
  EXPECT_EQ(buffer.Room(), 6u);

  const PacketSpan span = buffer.Finish();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.data), span.length),
            "abcde" + std::string(20, 'f') + "g");
  EXPECT_EQ(span.data - span.owner.data(), 8);
  EXPECT_EQ(span.owner.low(), 8u + 32u);
}

TEST(PacketBuffer, DirectWritesUseTheRoomLeft) {
  PacketBuffer buffer(0, PacketBuffer::HeapAllocator(0));
  EXPECT_EQ(buffer.Room(), 1u);
  buffer.EnsureRoom(10);
  ASSERT_GE(buffer.Room(), 10u);
  memcpy(buffer.WritePosition(), "0123456789", 10);
  buffer.Advance(10);
  EXPECT_EQ(buffer.Size(), 10u);
  const PacketSpan span = buffer.Finish();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.data), span.length), "0123456789");
}

TEST(PacketBuffer, SerializeToSpanWritesWhatSerializeWrites) {
  BencEntity value(BENC_DICT);
  value.InsertString("name", std::string(300, 'n'));
  value.InsertList("list")->AppendInt64(-12345678901234);
  value.InsertBool("yes", true);
  PacketBuffer buffer(8, PacketBuffer::HeapAllocator(0));
  BencodedDict::SerializeToSpan(buffer, value);
  const ByteVector expected = Bencoding::Serialize(value);
  EXPECT_EQ(buffer.Size(), expected.size());
  const PacketSpan span = buffer.Finish();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(span.data), span.length),
            std::string(expected.begin(), expected.end()));
}

}  // namespace
