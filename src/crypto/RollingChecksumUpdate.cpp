#include "util/RollingChecksum.h"

namespace {

// Bytes summed per step: the scan of a piece runs at memory speed only when
// the chain of dependent additions is broken up.
constexpr size_t kStep = 16;
// How often each byte of a step reaches s2, summed over the step: 16 + 15 + ... + 1.
constexpr uint32_t kStepWeights = kStep * (kStep + 1) / 2;

}  // namespace

void RollingChecksum::Update(const void* bytes, size_t length) {
  const auto* byte = static_cast<const unsigned char*>(bytes);
  uint32_t s1 = s1_;
  uint32_t s2 = s2_;
  count_ += length;
  // Over one step of bytes b0 ... b15, s1 grows by the sum of (bi + 31) and
  // s2 by 16 times the old s1 plus the sum of (16 - i)(bi + 31).
  for (; length >= kStep; length -= kStep, byte += kStep) {
    uint32_t sum = 0;
    uint32_t weighted = 0;
    for (size_t i = 0; i < kStep; ++i) {
      sum += byte[i];
      weighted += static_cast<uint32_t>(kStep - i) * byte[i];
    }
    s2 += kStep * s1 + weighted + kStepWeights * kByteOffset;
    s1 += sum + kStep * kByteOffset;
  }
  for (; length > 0; --length, ++byte) {
    s1 += *byte + kByteOffset;
    s2 += s1;
  }
  s1_ = s1;
  s2_ = s2;
}
