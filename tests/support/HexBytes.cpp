#include "support/HexBytes.h"

#include <gtest/gtest.h>

#include <cctype>

#include "util/string/HexText.h"

ByteVector HexBytes(std::string_view hex) {
  ByteVector bytes;
  EXPECT_EQ(hex.size() % 2, 0u) << hex;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const std::string pair(hex.substr(i, 2));
    EXPECT_TRUE(isxdigit(static_cast<unsigned char>(pair[0])) &&
                isxdigit(static_cast<unsigned char>(pair[1])))
        << hex;
    bytes.push_back(static_cast<unsigned char>(std::stoul(pair, nullptr, 16)));
  }
  return bytes;
}

std::string LowerHex(const ByteVector& bytes) { return LowerHex(bytes.data(), bytes.size()); }

ByteVector RandomBytes(std::mt19937_64& random, size_t count) {
  ByteVector bytes;
  bytes.resize(count);
  for (unsigned char& byte : bytes) byte = static_cast<unsigned char>(random());
  return bytes;
}
