#pragma once

#include <cstdint>

// How a file is cut into pieces for hashing and transfer. So far the rules
// that readers of stored piece counts use; pure functions, any thread.
class FullFileIndexer {
 public:
  // The piece size of a file of size bytes in count pieces (0 counts as 1):
  // the smallest power of two of at least 1024 that is not below size / count
  // rounded up.
  static uint64_t CalcPieceSize(uint64_t size, uint32_t count);
  // Whether count is the number of pieces a file of size bytes has: count
  // pieces of CalcPieceSize cover it exactly that many times, and that piece
  // size is not above maxPieceSize.
  static bool IsValidPieceCount(uint64_t size, uint32_t count, uint64_t maxPieceSize);
};
