#include "util/MurmurHash.h"

namespace {

constexpr uint64_t kMultiplier = 0xc6a4a7935bd1e995ULL;
constexpr int kMixShift = 47;

uint64_t ShiftMix(uint64_t value) {
  return value ^ (value >> kMixShift);
}

}  // namespace

uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed) {
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  const size_t wholeWords = length & ~static_cast<size_t>(7);
  uint64_t hash = seed ^ (length * kMultiplier);
  for (size_t offset = 0; offset < wholeWords; offset += 8) {
    uint64_t word = 0;
    for (int i = 7; i >= 0; --i) word = (word << 8) | bytes[offset + i];
    hash ^= ShiftMix(word * kMultiplier) * kMultiplier;
    hash *= kMultiplier;
  }
  if ((length & 7) != 0) {
    uint64_t tail = 0;
    for (size_t i = length; i > wholeWords; --i) tail = (tail << 8) | bytes[i - 1];
    hash ^= tail;
    hash *= kMultiplier;
  }
  hash = ShiftMix(hash) * kMultiplier;
  return ShiftMix(hash);
}
