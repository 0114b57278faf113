#pragma once

#include <cstddef>
#include <cstdint>

// The 64-bit MurmurHash64A of length bytes at data (little-endian loads),
// the same function as the C++ library's own byte hash on 64-bit targets.
// Stable across builds and machines: stored forms keep values made by it.
// Reentrant; any thread.
uint64_t MurmurHash64A(const void* data, size_t length, uint64_t seed);
