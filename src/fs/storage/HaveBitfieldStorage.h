#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "util/ByteVector.h"

class SyncFileEntry;

// PiecesStorage (the file is named for what it holds): a folder's have-piece bitfields of files
// that are partly on disk, keyed by the entry's inode. Held in memory; the folder database keeps
// them across runs. Any thread: every operation takes mutex_.
class PiecesStorage {
 public:
  // The bitfield length of a file of totalPieces pieces: whole 32-bit words.
  static size_t BitfieldLength(uint32_t totalPieces) {
    return ((uint64_t{totalPieces} + 31) / 32) * 4;
  }

  // A copy of the entry's bitfield (empty when none), cut or zero-extended to
  // the entry's length when the stored one differs (reported). An entry
  // without inode is fatal.
  ByteVector GetPieces(const SyncFileEntry& entry) const;
  // Replaces the entry's bitfield.
  void SetPieces(const SyncFileEntry& entry, const ByteVector& bitfield);
  void RemovePieces(const SyncFileEntry& entry);
  bool HasPieces(const SyncFileEntry& entry) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, ByteVector> bitfields_;
};
