#include "util/RollingChecksum.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// Whole steps, 16 bytes at a time in vector lanes: s1's growth from the byte
// sums (psadbw), the weighted sums of each step (pmaddwd), and the sum of the
// s1 values before each step, from which s2 follows. Every sum wraps modulo
// 2^32 as the scalar loop's do (the 64-bit lanes are cut to 32 bits at the
// end), so the result is the same to the bit; the scalar loop ran at about
// half the speed of the piece's SHA-1, this at several times it.
QM_RANGE_CHECKED_BY_CALLER size_t AddRollingSumsInSteps(const unsigned char* byte, size_t length,
                                                        uint32_t& s1Out, uint32_t& s2Out) {
  const size_t steps = length / kStep;
  if (steps == 0) return 0;
  const __m128i zero = _mm_setzero_si128();
  const __m128i weightsLow = _mm_setr_epi16(16, 15, 14, 13, 12, 11, 10, 9);
  const __m128i weightsHigh = _mm_setr_epi16(8, 7, 6, 5, 4, 3, 2, 1);
  // Byte sums so far (two 64-bit lanes), their sums before each step, and
  // the weighted sums (four 32-bit lanes).
  __m128i sums = zero;
  __m128i sumsBefore = zero;
  __m128i weighted = zero;
  for (size_t step = 0; step < steps; ++step, byte += kStep) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(byte));
    sumsBefore = _mm_add_epi64(sumsBefore, sums);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(bytes, zero));
    weighted = _mm_add_epi32(weighted,
                             _mm_madd_epi16(_mm_unpacklo_epi8(bytes, zero), weightsLow));
    weighted = _mm_add_epi32(weighted,
                             _mm_madd_epi16(_mm_unpackhi_epi8(bytes, zero), weightsHigh));
  }
  alignas(16) uint64_t wide[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(wide), sums);
  const auto byteSum = static_cast<uint32_t>(wide[0] + wide[1]);
  _mm_store_si128(reinterpret_cast<__m128i*>(wide), sumsBefore);
  const auto byteSumsBefore = static_cast<uint32_t>(wide[0] + wide[1]);
  alignas(16) uint32_t lanes[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), weighted);
  const uint32_t weightedSum = lanes[0] + lanes[1] + lanes[2] + lanes[3];

  // Step k (from 0) adds kStep * s1 before it, with s1 before it being the
  // first s1 plus the byte sums of the earlier steps plus k * kStep * 31.
  const auto n = static_cast<uint32_t>(steps);
  // steps * (steps - 1) / 2 modulo 2^32, halving the even factor first.
  const uint64_t count = steps;
  const auto pairs = static_cast<uint32_t>(count % 2 == 0 ? count / 2 * (count - 1)
                                                          : (count - 1) / 2 * count);
  constexpr uint32_t kStepOffset = kStep * RollingChecksum::kByteOffset;
  const uint32_t s1 = s1Out;
  s2Out += kStep * (n * s1 + byteSumsBefore + pairs * kStepOffset) + weightedSum +
           n * kStepWeights * RollingChecksum::kByteOffset;
  s1Out = s1 + byteSum + n * kStepOffset;
  return steps * kStep;
}
#endif

QM_RANGE_CHECKED_BY_CALLER void AddRollingSums(const unsigned char* byte, size_t length,
                                               uint32_t& s1Out, uint32_t& s2Out) {
#if defined(__SSE2__)
  const size_t summed = AddRollingSumsInSteps(byte, length, s1Out, s2Out);
  byte += summed;
  length -= summed;
#endif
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
