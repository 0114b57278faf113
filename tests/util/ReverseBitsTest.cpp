#include "util/ReverseBits.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

TEST(ReverseBits, MirrorsTheBitsOfEachByte) {
  const unsigned char source[] = {0x01, 0x0F, 0x80, 0x00, 0xFF, 0xA5, 0x12, 0xC3};
  const unsigned char expected[] = {0x80, 0xF0, 0x01, 0x00, 0xFF, 0xA5, 0x48, 0xC3};
  unsigned char destination[sizeof(source)] = {};
  ReverseBits(destination, source, sizeof(source));
  EXPECT_EQ(0, memcmp(destination, expected, sizeof(expected)));

  // In place, and twice gives the bytes back.
  ReverseBits(destination, destination, sizeof(destination));
  EXPECT_EQ(0, memcmp(destination, source, sizeof(source)));

  for (int value = 0; value < 256; ++value) {
    const unsigned char byte = static_cast<unsigned char>(value);
    unsigned char reversed = 0;
    ReverseBits(&reversed, &byte, 1);
    for (int bit = 0; bit < 8; ++bit) {
      ASSERT_EQ((byte >> bit) & 1, (reversed >> (7 - bit)) & 1) << value;
    }
  }
}

TEST(ReverseBits, CountOfZeroOrLessWritesNothing) {
  const unsigned char source[] = {0x01};
  unsigned char destination[] = {0x55};
  ReverseBits(destination, source, 0);
  ReverseBits(destination, source, -5);
  EXPECT_EQ(destination[0], 0x55);
}

}  // namespace
