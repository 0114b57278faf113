#pragma once

#include <cstddef>
#include <cstdint>
#include <random>

// The bytes of a seeded file: the words of a 64-bit Mersenne generator
// seeded by seed, in memory order. Compiled optimised on its own: test code
// is built unoptimised, where drawing the words of the tests' large files
// took a fifth of the CPU time of a test that moves 256 MiB.
class SeededWords {
 public:
  explicit SeededWords(uint32_t seed);

  // The next size bytes of the stream. A size that is not a multiple of 8
  // takes the first bytes of its last word and ends the stream.
  void Fill(char* out, size_t size);

 private:
  std::mt19937_64 random_;
};
