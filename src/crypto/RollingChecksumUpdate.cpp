#include "util/RollingChecksum.h"

#include "util/Sanitizers.h"

#if defined(QM_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Bytes summed per step: the scan of a piece runs at memory speed only when
// the chain of dependent additions is broken up.
constexpr size_t kStep = 16;
// How often each byte of a step reaches s2, summed over the step: 16 + 15 + ... + 1.
constexpr uint32_t kStepWeights = kStep * (kStep + 1) / 2;

#if defined(QM_ADDRESS_SANITIZER)
// Every byte the agent hashes passes through the loop below, and with each
// load and each step of its pointer checked it ran at a third of its speed
// unchecked, slower than the SHA-1 of the same bytes: its caller checks the
// whole range at once instead. Its sums are unsigned, their wrapping defined.
#define QM_RANGE_CHECKED_BY_CALLER __attribute__((no_sanitize("address", "undefined")))
#else
#define QM_RANGE_CHECKED_BY_CALLER
#endif

QM_RANGE_CHECKED_BY_CALLER void AddRollingSums(const unsigned char* byte, size_t length,
                                               uint32_t& s1Out, uint32_t& s2Out) {
  uint32_t s1 = s1Out;
  uint32_t s2 = s2Out;
  // Over one step of bytes b0 ... b15, s1 grows by the sum of (bi + 31) and
  // s2 by 16 times the old s1 plus the sum of (16 - i)(bi + 31).
  for (; length >= kStep; length -= kStep, byte += kStep) {
    uint32_t sum = 0;
    uint32_t weighted = 0;
    for (size_t i = 0; i < kStep; ++i) {
      sum += byte[i];
      weighted += static_cast<uint32_t>(kStep - i) * byte[i];
    }
    s2 += kStep * s1 + weighted + kStepWeights * RollingChecksum::kByteOffset;
    s1 += sum + kStep * RollingChecksum::kByteOffset;
  }
  for (; length > 0; --length, ++byte) {
    s1 += *byte + RollingChecksum::kByteOffset;
    s2 += s1;
  }
  s1Out = s1;
  s2Out = s2;
}

#undef QM_RANGE_CHECKED_BY_CALLER

}  // namespace

void RollingChecksum::Update(const void* bytes, size_t length) {
  const auto* byte = static_cast<const unsigned char*>(bytes);
#if defined(QM_ADDRESS_SANITIZER)
  // The first byte of the range the process may not read, read here with a
  // checked load: the sanitizer reports it as the loop's own load would have.
  if (length != 0) {
    if (const void* bad = __asan_region_is_poisoned(const_cast<unsigned char*>(byte), length)) {
      (void)*static_cast<const volatile unsigned char*>(bad);
    }
  }
#endif
  count_ += length;
  AddRollingSums(byte, length, s1_, s2_);
}
