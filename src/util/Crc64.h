#pragma once

#include <cstddef>
#include <cstdint>

// CRC-64/XZ: the ECMA-182 polynomial in reflected form, initial value and
// final XOR all ones. A running value is continued by passing it back, so a
// CRC over several buffers equals the CRC over their concatenation. Any
// thread: the table is constant.
class Crc64 {
 public:
  static constexpr uint64_t kInitial = 0;

  // The CRC of crc's bytes followed by length bytes of data; start from
  // kInitial.
  static uint64_t Update(uint64_t crc, const void* data, size_t length);
};
