#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "util/ByteVector.h"

namespace {

TEST(ByteVector, HexFormIsUpperCaseWithoutSeparators) {
  const unsigned char bytes[] = {0x00, 0x1F, 0xA0};
  ByteVector v(bytes, sizeof(bytes));
  EXPECT_EQ(v.ToString(), "001FA0");
  EXPECT_EQ(v.ToDebugString(), "001FA0");
  EXPECT_EQ(ByteVector().ToString(), "");

  std::vector<unsigned char> twenty(20);
  for (int i = 0; i < 20; ++i) twenty[i] = static_cast<unsigned char>(0xF0 + (i % 16));
  const std::string hex = ByteVector(twenty.data(), twenty.size()).ToString();
  EXPECT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
}

TEST(ByteVector, NullOrEmptySourceAllocatesNothing) {
  ByteVector fromNull(nullptr, 5);
  EXPECT_TRUE(fromNull.empty());
  EXPECT_EQ(fromNull.capacity(), 0u);
  const char byte = 'x';
  ByteVector fromZero(&byte, 0);
  EXPECT_EQ(fromZero.capacity(), 0u);
}

TEST(ByteVector, MoveTakesTheBufferAndLeavesTheSourceEmpty) {
  ByteVector source("abcdef", 6);
  const unsigned char* buffer = source.data();
  ByteVector moved(std::move(source));
  EXPECT_EQ(moved.data(), buffer);
  EXPECT_EQ(source.size(), 0u);      // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(source.capacity(), 0u);  // NOLINT(bugprone-use-after-move)

  ByteVector copy(moved);
  EXPECT_NE(copy.data(), moved.data());
  EXPECT_EQ(copy, moved);
}

// The bytes before the old end stay; the vector grows in one allocation of
// exactly the size asked for, and a smaller size shrinks it as resize does.
TEST(ByteVector, ResizeForOverwriteKeepsThePrefixAndAllocatesOnce) {
  ByteVector bytes("abc", 3);
  bytes.shrink_to_fit();
  bytes.ResizeForOverwrite(4099);
  ASSERT_EQ(bytes.size(), 4099u);
  EXPECT_EQ(bytes.capacity(), 4099u);
  EXPECT_EQ(ByteVector(bytes.data(), 3), ByteVector("abc", 3));
  memset(bytes.data() + 3, 'z', 4096);
  EXPECT_EQ(bytes.back(), 'z');

  const unsigned char* buffer = bytes.data();
  bytes.ResizeForOverwrite(2);
  EXPECT_EQ(bytes, ByteVector("ab", 2));
  bytes.ResizeForOverwrite(4000);
  EXPECT_EQ(bytes.data(), buffer);
  EXPECT_EQ(bytes.size(), 4000u);

  // resize still zeroes what it adds, over bytes written before.
  bytes.resize(2);
  bytes.resize(10);
  EXPECT_EQ(bytes, ByteVector(std::string("ab\0\0\0\0\0\0\0\0", 10).data(), 10));

  ByteVector empty;
  empty.ResizeForOverwrite(0);
  EXPECT_EQ(empty.capacity(), 0u);
}

// Ordering keys maps of peers and shares: unsigned bytes, then length.
TEST(ByteVector, OrdersByUnsignedBytesThenLength) {
  auto bv = [](std::initializer_list<unsigned char> b) { return ByteVector(b.begin(), b.size()); };
  struct Case {
    ByteVector a, b;
    std::strong_ordering want;
  } cases[] = {
      {bv({}), bv({}), std::strong_ordering::equal},
      {bv({}), bv({0x00}), std::strong_ordering::less},
      {bv({0x01, 0x02}), bv({0x01}), std::strong_ordering::greater},
      {bv({0x7f}), bv({0x80}), std::strong_ordering::less},
      {bv({0xff, 0x00}), bv({0x00, 0xff}), std::strong_ordering::greater},
      {bv({0x10, 0x20, 0x30}), bv({0x10, 0x20, 0x30}), std::strong_ordering::equal},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a <=> c.b, c.want) << c.a.ToDebugString() << " vs " << c.b.ToDebugString();
    EXPECT_EQ(c.a < c.b, c.want == std::strong_ordering::less);
  }
}

}  // namespace
