/*
 * Draws one word per eight bytes from random_, whose state carries over from one Fill to the next.
 */
#include "support/optimised/SeededWords.h"

#include <algorithm>
#include <cstring>

SeededWords::SeededWords(uint32_t seed) : random_(seed) {}

void SeededWords::Fill(char* out, size_t size) {
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = random_();
    std::memcpy(out + at, &word, std::min<size_t>(8, size - at));
  }
}
