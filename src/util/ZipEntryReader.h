#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/posix/PosixUtil.h"

// Reads single entries of a zip archive that lies in a file, possibly from an
// offset inside it (an archive appended to another file). It walks the local
// file headers rather than the central directory, keeps the directory of the
// last walk and walks again whenever the file's modification time changes.
// Entries are stored or raw-deflate compressed; archives that use data
// descriptors or encryption cannot be read. No lock: the owner serialises
// calls.
class ZipEntryReader {
 public:
  static ZipEntryReader* Create(const char* path, uint64_t baseOffset);
  // Null is allowed.
  static void Destroy(ZipEntryReader* reader);

  // Walks the archive again; false when the file cannot be opened or the walk
  // meets a header it cannot accept.
  bool Rescan();
  // The entry named exactly name (bytes compared) as a new malloc block with
  // a NUL after the contents, which the caller frees with free(); *length
  // receives the contents' length. Null when the entry is missing, too large,
  // damaged, or fails its stated size or CRC-32.
  char* ReadEntry(const char* name, size_t* length);

 private:
  struct Entry {
    std::string name;
    uint64_t dataPosition;
    uint32_t compressedSize;
    uint32_t uncompressedSize;
    uint32_t crc32;
    uint16_t method;
  };

  ZipEntryReader(const char* path, uint64_t baseOffset) : path_(path), baseOffset_(baseOffset) {}

  bool Scan(int descriptor);
  bool Walk(int descriptor);
  const Entry* Find(const char* name) const;

  std::string path_;
  uint64_t baseOffset_;
  std::vector<Entry> entries_;
  FileModTime modTime_;
};
