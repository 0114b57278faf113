#include "fs/FullFileIndexer.h"

uint64_t FullFileIndexer::CalcPieceSize(uint64_t size, uint32_t count) {
  const uint64_t pieces = count == 0 ? 1 : count;
  const uint64_t least = size / pieces + (size % pieces != 0 ? 1 : 0);
  // Stops at 2^63: doubling further would wrap to 0.
  uint64_t pieceSize = 1024;
  while (pieceSize < least && pieceSize < (uint64_t{1} << 63)) pieceSize <<= 1;
  return pieceSize;
}

bool FullFileIndexer::IsValidPieceCount(uint64_t size, uint32_t count, uint64_t maxPieceSize) {
  if (count == 0) return false;
  const uint64_t pieceSize = CalcPieceSize(size, count);
  if (pieceSize > maxPieceSize) return false;
  return count == size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}
