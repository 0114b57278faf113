#pragma once

// Files of bytes from a generator seeded by the caller, so that a test can
// make the same content again (or tell two contents apart) without keeping
// it: a new file with its folders, and an overwrite in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/RunTool.h"

// size bytes from a generator seeded by seed, eight to a draw: test code runs
// unoptimised under the sanitizers, where a draw and a store per byte made
// the content of a 100 MiB tree cost minutes of CPU.
inline std::string SeededContent(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  std::mt19937_64 random(seed);
  for (size_t at = 0; at < size; at += 8) {
    const uint64_t word = random();
    std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, size - at));
  }
  return bytes;
}

// size bytes from a generator seeded by seed, written at path (folders made).
inline void WriteSeededFile(const std::string& path, uint64_t size, uint32_t seed) {
  RunTool({"mkdir", "-p", path.substr(0, path.rfind('/'))});
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(8192);
  for (uint64_t written = 0; written < size;) {
    for (uint64_t& word : block) word = random();
    const uint64_t n = std::min<uint64_t>(size - written, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    written += n;
  }
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

// Overwrites size bytes at offset in place (the file keeps its size).
inline void OverwriteSeeded(const std::string& path, uint64_t offset, uint64_t size,
                            uint32_t seed) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  std::mt19937_64 random(seed);
  for (uint64_t i = 0; i < size; i += 8) {
    const uint64_t word = random();
    file.write(reinterpret_cast<const char*>(&word),
               static_cast<std::streamsize>(std::min<uint64_t>(8, size - i)));
  }
  ASSERT_TRUE(static_cast<bool>(file)) << path;
}
