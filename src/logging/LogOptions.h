#pragma once

#include <cstdint>
#include <string>

// Where the log writes: what start-up hands to LogOpen.
struct LogOptions {
  static constexpr int32_t kNoOutput = 0;
  static constexpr int32_t kStandardError = 1;
  static constexpr int32_t kFile = 2;

  // kNoOutput, kStandardError or kFile (any other value counts as kFile).
  int32_t mode = kNoOutput;
  // For kFile: the folder of the log file; empty keeps the log's folder.
  std::string folder;
  // For kFile: the name of the log file in that folder.
  std::string fileName;
};
