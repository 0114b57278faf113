#pragma once

#include <cstddef>
#include <cstdint>

// The kernel's random source: getrandom, else /dev/urandom, else /dev/random
// without blocking. Safe from any thread.

// Fills buffer with exactly size bytes and returns size; returns 0 when that
// many could not be read (the buffer may then hold some of them).
uint32_t ReadRandomBytes(void* buffer, uint32_t size);

// The only source for values that must not be guessed: session ids, tokens,
// nonces, challenges, keys, salts. Fills buffer with count bytes of the
// kernel's secure generator; when it cannot, it logs the failure and returns
// false, and the caller must not use the buffer.
bool SecureRandomBytes(void* buffer, size_t count);

// Seeds the word generator (SeedRandomByArray) once at start-up with the SHA-1
// of 20 random bytes, or of the process id and the time when those cannot be
// read. Always true.
bool SeedRandomFromSystem();
