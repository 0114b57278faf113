#include "util/MersenneTwister.h"

#include <algorithm>
#include <array>

namespace {

constexpr size_t kN = MersenneTwister::kStateWords;
constexpr size_t kShift = 397;
constexpr uint32_t kMatrix = 0x9908B0DFu;
constexpr uint32_t kUpperBit = 0x80000000u;
constexpr uint32_t kLowerBits = 0x7FFFFFFFu;

uint32_t MixSeedWord(uint32_t x) {
  return x ^ (x >> 27);
}

}  // namespace

void MersenneTwister::SeedByValue(uint32_t seed) {
  std::lock_guard<std::mutex> lock(mutex_);
  SeedByValueLocked(seed);
}

void MersenneTwister::SeedByValueLocked(uint32_t seed) {
  words_[0] = seed;
  for (size_t i = 1; i < kN; ++i) {
    const uint32_t previous = words_[i - 1];
    words_[i] = 1812433253u * (previous ^ (previous >> 30)) + static_cast<uint32_t>(i);
  }
  index_ = kN;
}

void MersenneTwister::SeedByArray(const uint32_t* key, size_t length) {
  static constexpr uint32_t kZeroKey = 0;
  if (length == 0) {
    key = &kZeroKey;
    length = 1;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  SeedByValueLocked(19650218u);
  size_t i = 1;
  size_t j = 0;
  for (size_t k = std::max(kN, length); k > 0; --k) {
    const uint32_t previous = words_[i - 1];
    words_[i] = (words_[i] ^ ((previous ^ (previous >> 30)) * 1664525u)) + key[j] +
                static_cast<uint32_t>(j);
    if (++i >= kN) {
      words_[0] = words_[kN - 1];
      i = 1;
    }
    if (++j >= length) j = 0;
  }
  for (size_t k = kN - 1; k > 0; --k) {
    const uint32_t previous = words_[i - 1];
    words_[i] =
        (words_[i] ^ ((previous ^ (previous >> 30)) * 1566083941u)) - static_cast<uint32_t>(i);
    if (++i >= kN) {
      words_[0] = words_[kN - 1];
      i = 1;
    }
  }
  words_[0] = kUpperBit;
  index_ = kN;
}

void MersenneTwister::SeedBySequence(const uint32_t* words, size_t count) {
  // The mix of std::seed_seq::generate for an output of kN words.
  constexpr size_t kT = 11;
  constexpr size_t kP = (kN - kT) / 2;
  constexpr size_t kQ = kP + kT;
  std::array<uint32_t, kN> b;
  b.fill(0x8B8B8B8Bu);
  const size_t m = std::max(count + 1, kN);
  for (size_t k = 0; k < m; ++k) {
    const uint32_t r1 = 1664525u * MixSeedWord(b[k % kN] ^ b[(k + kP) % kN] ^ b[(k + kN - 1) % kN]);
    uint32_t r2 = r1;
    if (k == 0) {
      r2 += static_cast<uint32_t>(count);
    } else if (k <= count) {
      r2 += static_cast<uint32_t>(k % kN) + words[k - 1];
    } else {
      r2 += static_cast<uint32_t>(k % kN);
    }
    b[(k + kP) % kN] += r1;
    b[(k + kQ) % kN] += r2;
    b[k % kN] = r2;
  }
  for (size_t k = m; k < m + kN; ++k) {
    const uint32_t r3 =
        1566083941u * MixSeedWord(b[k % kN] + b[(k + kP) % kN] + b[(k + kN - 1) % kN]);
    const uint32_t r4 = r3 - static_cast<uint32_t>(k % kN);
    b[(k + kP) % kN] ^= r3;
    b[(k + kQ) % kN] ^= r4;
    b[k % kN] = r4;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  std::copy(b.begin(), b.end(), words_);
  // An all-zero state would only ever give zeros.
  const bool restZero = std::all_of(words_ + 1, words_ + kN, [](uint32_t w) { return w == 0; });
  if ((words_[0] & kUpperBit) == 0 && restZero) words_[0] = kUpperBit;
  index_ = kN;
}

void MersenneTwister::Regenerate() {
  for (size_t k = 0; k < kN; ++k) {
    const uint32_t y = (words_[k] & kUpperBit) | (words_[(k + 1) % kN] & kLowerBits);
    words_[k] = words_[(k + kShift) % kN] ^ (y >> 1) ^ ((y & 1) != 0 ? kMatrix : 0);
  }
  index_ = 0;
}

uint32_t MersenneTwister::NextLocked() {
  if (index_ >= kN) Regenerate();
  uint32_t y = words_[index_++];
  y ^= y >> 11;
  y ^= (y << 7) & 0x9D2C5680u;
  y ^= (y << 15) & 0xEFC60000u;
  y ^= y >> 18;
  return y;
}

uint32_t MersenneTwister::Next() {
  std::lock_guard<std::mutex> lock(mutex_);
  return NextLocked();
}

void MersenneTwister::Fill(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  while (length > 0) {
    uint32_t word = NextLocked();
    const size_t take = std::min<size_t>(length, 4);
    for (size_t i = 0; i < take; ++i, word >>= 8) *out++ = static_cast<unsigned char>(word);
    length -= take;
  }
}

void MersenneTwister::FillTopBytes(void* buffer, size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<unsigned char>(NextLocked() >> 24);
}

uint32_t MersenneTwister::NextInRange(uint32_t low, uint32_t high) {
  const uint32_t range = high - low + 1;
  std::lock_guard<std::mutex> lock(mutex_);
  if (range == 0) return low + NextLocked();
  uint64_t product = static_cast<uint64_t>(NextLocked()) * range;
  if (static_cast<uint32_t>(product) < range) {
    const uint32_t threshold = (0u - range) % range;
    while (static_cast<uint32_t>(product) < threshold) {
      product = static_cast<uint64_t>(NextLocked()) * range;
    }
  }
  return low + static_cast<uint32_t>(product >> 32);
}
