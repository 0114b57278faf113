#pragma once

#include <cstdint>

// One file-system error of an entry: its kind and the ErrorStorage id of the
// stored error value (-1 when none is stored). {0, -1} means no error. Kept
// as 8 bytes per record in the entry's extra part 17.
struct FileEntryFSError {
  // Kinds with this bit set are soft: they do not count as errors that block.
  static constexpr uint32_t kSoftBit = 0x80000000u;
  // A file could not be moved into the folder's archive.
  static constexpr uint32_t kMoveFileToArchive = 16;

  uint32_t kind = 0;
  int32_t id = -1;

  bool operator==(const FileEntryFSError& other) const = default;
  bool IsError() const { return kind != 0; }
};
