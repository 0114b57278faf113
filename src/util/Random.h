#pragma once

#include <cstddef>
#include <cstdint>

// The agent's two pseudo-random generators, both MT19937 and bit-exact for
// their callers, both safe from any thread. Neither may give values that must
// not be guessed (session ids, tokens, nonces, challenges, keys, salts): those
// come from SecureRandomBytes (util/posix/RandomSource.h).

// The word generator. It gives zeros until SeedRandomFromSystem seeds it at
// start-up.
void SeedRandomByArray(const uint32_t* key, size_t length);
void SeedRandomByValue(uint32_t seed);
uint32_t RandomUInt32();
// 4 bytes per output, least significant byte first; a tail of 1 to 3 bytes
// takes the low bytes of one further output.
void RandomFill(void* buffer, size_t length);

// The byte generator, seeded from the system random source before main runs.
// A process that cannot read 2496 random bytes there stops (fatal assertion).
void SeedRandomEngineFromSystem();
// One output per byte, of which the byte keeps the top 8 bits.
void RandomBytes(void* buffer, uint32_t length);
// Uniform in [low, high] without bias; callers pass low <= high.
uint32_t RandomInRange(uint32_t low, uint32_t high);
