#include "util/Crc64.h"

#include <array>

namespace {

constexpr uint64_t kReflectedPolynomial = 0xC96C5795D7870F42ull;

constexpr std::array<uint64_t, 256> MakeTable() {
  std::array<uint64_t, 256> table{};
  for (uint64_t byte = 0; byte < 256; ++byte) {
    uint64_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) != 0 ? (value >> 1) ^ kReflectedPolynomial : value >> 1;
    }
    table[byte] = value;
  }
  return table;
}

constexpr std::array<uint64_t, 256> kTable = MakeTable();

}  // namespace

uint64_t Crc64::Update(uint64_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t value = ~crc;
  for (size_t i = 0; i < length; ++i) {
    value = kTable[(value ^ bytes[i]) & 0xFF] ^ (value >> 8);
  }
  return ~value;
}
