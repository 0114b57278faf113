#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

// MT19937 on 32-bit words, with the three seedings and the draws the agent
// makes from it. Each draw operation is one uninterrupted run of the sequence,
// so a seed gives the same outputs from one thread whatever other threads do.
// Not for values that must not be guessed: 624 outputs reveal the state.
//
// Any thread, under mutex_.
class MersenneTwister {
 public:
  static constexpr size_t kStateWords = 624;

  // All-zero state: every output is 0 until a seeding.
  constexpr MersenneTwister() = default;
  MersenneTwister(const MersenneTwister&) = delete;
  MersenneTwister& operator=(const MersenneTwister&) = delete;

  // The reference single-number seeding.
  void SeedByValue(uint32_t seed);
  // The reference init_by_array seeding; a key of length 0 is read as {0}.
  void SeedByArray(const uint32_t* key, size_t length);
  // The seed-sequence mix of std::seed_seq over count words, as
  // std::mt19937::seed(std::seed_seq&) takes it.
  void SeedBySequence(const uint32_t* words, size_t count);

  uint32_t Next();
  // length bytes, 4 per output, least significant byte first; a tail of 1 to
  // 3 bytes takes the low bytes of one further output.
  void Fill(void* buffer, size_t length);
  // One output per byte, of which the byte keeps the top 8 bits.
  void FillTopBytes(void* buffer, size_t length);
  // Uniform in [low, high] without bias (multiply and reject); low > high
  // wraps around 2^32.
  uint32_t NextInRange(uint32_t low, uint32_t high);

 private:
  void SeedByValueLocked(uint32_t seed);
  uint32_t NextLocked();
  void Regenerate();

  std::mutex mutex_;
  uint32_t words_[kStateWords] = {};
  size_t index_ = kStateWords;
};
