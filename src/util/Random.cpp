#include "util/Random.h"

#include "logging/Log.h"
#include "util/MersenneTwister.h"
#include "util/posix/RandomSource.h"

namespace {

constinit MersenneTwister wordGenerator;

void SeedFromSystem(MersenneTwister& generator) {
  uint32_t words[MersenneTwister::kStateWords];
  if (ReadRandomBytes(words, sizeof(words)) != sizeof(words)) ASSERT_FATAL();
  generator.SeedBySequence(words, MersenneTwister::kStateWords);
}

struct SeededGenerator {
  SeededGenerator() { SeedFromSystem(generator); }
  MersenneTwister generator;
};

// Seeded on first use, so that callers from other files' static
// initialisation never draw from an unseeded state.
MersenneTwister& ByteGenerator() {
  static SeededGenerator instance;
  return instance.generator;
}

// A process without a readable system random source stops here, before main.
[[maybe_unused]] const MersenneTwister& byteGeneratorAtStart = ByteGenerator();

}  // namespace

void SeedRandomByArray(const uint32_t* key, size_t length) {
  wordGenerator.SeedByArray(key, length);
}

void SeedRandomByValue(uint32_t seed) {
  wordGenerator.SeedByValue(seed);
}

uint32_t RandomUInt32() {
  return wordGenerator.Next();
}

void RandomFill(void* buffer, size_t length) {
  wordGenerator.Fill(buffer, length);
}

void SeedRandomEngineFromSystem() {
  SeedFromSystem(ByteGenerator());
}

void RandomBytes(void* buffer, uint32_t length) {
  ByteGenerator().FillTopBytes(buffer, length);
}

uint32_t RandomInRange(uint32_t low, uint32_t high) {
  return ByteGenerator().NextInRange(low, high);
}
