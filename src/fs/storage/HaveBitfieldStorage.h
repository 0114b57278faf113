#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "util/ByteVector.h"

class FolderKey;
class SyncDb;
class SyncFileEntry;

// PiecesStorage (the file is named for what it holds): a folder's have-piece
// bitfields of files that are partly on disk, keyed by the entry's inode
// number (0: the entry has none, refused as a programming error). Bit i of
// byte i / 8, least significant first, is piece i. Each change is queued as a
// row of the folder database's pieces table (when a database is attached).
//
// Any thread: every operation but Load holds mutex_, the queuing of a row
// included (lock order: mutex_, then the database's queue mutex). Load runs
// at the folder's start, before any other use.
class PiecesStorage {
 public:
  // The bitfield length of a file of totalPieces pieces: whole 32-bit words.
  static size_t BitfieldLength(uint32_t totalPieces) {
    return ((uint64_t{totalPieces} + 31) / 32) * 4;
  }

  // The key gives the log tag; the database may be attached later.
  explicit PiecesStorage(std::shared_ptr<FolderKey> key = nullptr, SyncDb* db = nullptr);
  PiecesStorage(const PiecesStorage&) = delete;
  PiecesStorage& operator=(const PiecesStorage&) = delete;

  // The folder's database from now on (not owned; null detaches).
  void SetDb(SyncDb* db);

  // The entry's bitfield (bytes, length), or (null, 0). A stored bitfield
  // whose length does not fit the entry's piece count is dropped, with its
  // row, and reported. The bytes stay valid until the entry's bitfield is
  // next set or removed.
  std::pair<const uint8_t*, size_t> GetPieces(const SyncFileEntry& entry);
  // Stores a copy as the entry's bitfield and queues its row; length 0
  // removes it. Handing back the stored bytes themselves changes nothing.
  void SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length);
  void SetPieces(const SyncFileEntry& entry, const ByteVector& bitfield) {
    SetPieces(entry, bitfield.data(), bitfield.size());
  }
  // Drops the entry's bitfield and queues the removal of its row.
  void RemovePieces(const SyncFileEntry& entry);

  // Reads the pieces table (the folder's start); lengths are checked when a
  // bitfield is asked for. True when the database reports no error
  // afterwards.
  bool Load();

 private:
  const ByteVector& LogTag() const;

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  std::unordered_map<uint64_t, ByteVector> bitfields_;
  std::mutex mutex_;
};
