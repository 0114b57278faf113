#include "util/ReverseBits.h"

namespace {

unsigned char Reverse(unsigned char byte) {
  byte = static_cast<unsigned char>((byte & 0xF0) >> 4 | (byte & 0x0F) << 4);
  byte = static_cast<unsigned char>((byte & 0xCC) >> 2 | (byte & 0x33) << 2);
  return static_cast<unsigned char>((byte & 0xAA) >> 1 | (byte & 0x55) << 1);
}

}  // namespace

void ReverseBits(void* destination, const void* source, int32_t count) {
  auto* out = static_cast<unsigned char*>(destination);
  const auto* in = static_cast<const unsigned char*>(source);
  for (int32_t i = 0; i < count; ++i) out[i] = Reverse(in[i]);
}
