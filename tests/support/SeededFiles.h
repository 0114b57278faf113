#pragma once

// Files of bytes from a generator seeded by the caller, so that a test can
// make the same content again (or tell two contents apart) without keeping
// it: a new file with its folders, and an overwrite in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/optimised/SeededWords.h"

// size bytes from a generator seeded by seed (support/optimised/SeededWords.h).
inline std::string SeededContent(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  SeededWords(seed).Fill(bytes.data(), size);
  return bytes;
}

// size bytes from a generator seeded by seed, written at path (folders made
// here: tests write thousands of files, and a mkdir process each cost more
// than the bytes).
inline void WriteSeededFile(const std::string& path, uint64_t size, uint32_t seed) {
  std::error_code ignored;
  std::filesystem::create_directories(path.substr(0, path.rfind('/')), ignored);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  SeededWords words(seed);
  std::vector<char> block(64 * 1024);
  for (uint64_t written = 0; written < size;) {
    const uint64_t n = std::min<uint64_t>(size - written, block.size());
    words.Fill(block.data(), static_cast<size_t>(n));
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
  ASSERT_TRUE(static_cast<bool>(out)) << path;
}

// Overwrites size bytes at offset in place (the file keeps its size).
inline void OverwriteSeeded(const std::string& path, uint64_t offset, uint64_t size,
                            uint32_t seed) {
  std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
  file.seekp(static_cast<std::streamoff>(offset));
  const std::string bytes = SeededContent(static_cast<size_t>(size), seed);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(static_cast<bool>(file)) << path;
}
