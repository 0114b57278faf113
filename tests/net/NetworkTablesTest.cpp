/*
 * Pins the fixed SOCKS5 messages to their exact bytes, each copied into a standard vector for
 * comparison.
 */
#include "net/NetworkTables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>


namespace {

std::vector<uint8_t> Bytes(const ByteVector& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(NetworkTables, Socks5MessagesByteForByte) {
  EXPECT_EQ(Bytes(Socks5::Greeting()), (std::vector<uint8_t>{0x05, 0x01, 0x00}));
  EXPECT_EQ(Bytes(Socks5::MethodReply()), (std::vector<uint8_t>{0x05, 0x00}));
  // Both replies are ten bytes: four of header, then an all-zero IPv4 address and port.
  EXPECT_EQ(Bytes(Socks5::ConnectionRefusedReply()),
            (std::vector<uint8_t>{0x05, 0x02, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Bytes(Socks5::SuccessReply()),
            (std::vector<uint8_t>{0x05, 0x00, 0x00, 0x01, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
