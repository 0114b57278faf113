#pragma once

#include <cstdint>
#include <filesystem>

// The parameters of one disk write test. The test's holder fills one from the
// console's request; every test folder and writer step keeps its own copy.
// A plain value.
struct DiskWriteTestParams {
  int32_t threadCount = 1;
  // As requested; 0 means one write of the whole file.
  uint64_t blockSize = 4096;
  // Bytes per write: blockSize, or fileSize when blockSize is 0.
  uint64_t writeSize = 4096;
  uint64_t fileSize = 2097152;
  int32_t fileCount = 1;
  // The resolved base path under which the test folder is made.
  std::filesystem::path path;
  bool unbuffered = true;
  // Each writer varies its data block before every write, so no layer below
  // can make the writes cheaper by recognising repeated blocks.
  bool varyData = true;
  // Lowered when the free space will not hold the whole test.
  uint64_t maxTestBytes = 10737418240ULL;
  uint64_t maxTestTimeSeconds = 180;
};
