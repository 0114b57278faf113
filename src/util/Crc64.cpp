#include "util/Crc64.h"

#include <array>

#include "util/LittleEndian.h"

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

// Slice-by-8: table k gives the CRC contribution of a byte followed by k
// zero bytes, so eight bytes fold in with eight independent look-ups instead
// of a chain of eight. The load of every stored row checksums its record.
constexpr std::array<std::array<uint64_t, 256>, 8> MakeTables() {
  std::array<std::array<uint64_t, 256>, 8> tables{};
  tables[0] = MakeTable();
  for (size_t k = 1; k < 8; ++k) {
    for (size_t byte = 0; byte < 256; ++byte) {
      const uint64_t previous = tables[k - 1][byte];
      tables[k][byte] = (previous >> 8) ^ tables[0][previous & 0xFF];
    }
  }
  return tables;
}

constexpr std::array<std::array<uint64_t, 256>, 8> kTables = MakeTables();

}  // namespace

uint64_t Crc64::Update(uint64_t crc, const void* data, size_t length) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  uint64_t value = ~crc;
  for (; length >= 8; bytes += 8, length -= 8) {
    const uint64_t folded = value ^ LoadLittleEndian64(bytes);
    value = kTables[7][folded & 0xFF] ^ kTables[6][(folded >> 8) & 0xFF] ^
            kTables[5][(folded >> 16) & 0xFF] ^ kTables[4][(folded >> 24) & 0xFF] ^
            kTables[3][(folded >> 32) & 0xFF] ^ kTables[2][(folded >> 40) & 0xFF] ^
            kTables[1][(folded >> 48) & 0xFF] ^ kTables[0][folded >> 56];
  }
  for (; length > 0; ++bytes, --length) {
    value = kTables[0][(value ^ *bytes) & 0xFF] ^ (value >> 8);
  }
  return ~value;
}
