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
// A bitfield names the version of the file it was stored for: the entry
// keeps its count of present pieces in the files database, committed apart
// from this row, so after a kill only the row itself can say whether it
// describes the version the entry now names. The row's value is the
// bitfield, then that name (kVersionLength bytes) and kRowFormat; a row of
// the bitfield alone (written before rows named their version) names none.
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
  // The version's name in a row, and the row's last byte. A bitfield is whole
  // words, so a row with a name (4n + 21 bytes) is never one without.
  static constexpr size_t kVersionLength = 20;
  static constexpr uint8_t kRowFormat = 1;
  // The name a bitfield of the entry's version carries: a digest of the
  // size, the piece count and the content hash; without a hash, of the
  // version's owner, its otime and the content's mtime. Two versions of one
  // content share it: their pieces are the same bytes.
  static ByteVector VersionOf(const SyncFileEntry& entry);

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
  // What a start of the entry's download may take: the bitfield (empty when
  // none fits the entry, as GetPieces), and whether its row names the
  // version the entry names now, so that the pieces hold whatever the
  // entry's count says. A row of another version is dropped with its row and
  // reported: its pieces are not this version's. A row that names no version
  // comes with ofVersion false.
  ByteVector GetPiecesOfVersion(const SyncFileEntry& entry, bool& ofVersion);
  // Whether the entry's bitfield was stored for the version the entry names
  // now.
  bool IsOfVersion(const SyncFileEntry& entry);
  // The entry's bitfield now names the entry's version (a newer version of
  // the same content, taken over by a download that goes on); its row is
  // queued again. Nothing without a bitfield.
  void RenameVersion(const SyncFileEntry& entry);
  // Stores a copy as the entry's bitfield, for the entry's version, and
  // queues its row; length 0 removes it. Handing back the stored bytes
  // themselves changes nothing, the version they name included.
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
  struct Stored {
    ByteVector bits;
    ByteVector version;  // empty: a row that names none
  };

  const ByteVector& LogTag() const;
  // The entry's bitfield when it fits the entry's piece count; one that does
  // not is dropped with its row. Under mutex_.
  Stored* FindFitting(const SyncFileEntry& entry);
  void QueueRow(uint64_t key, const Stored& stored);
  // A row's value: the bitfield and the version it names, or the value as a
  // bitfield naming none.
  static Stored ReadRow(const ByteVector& value);

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  std::unordered_map<uint64_t, Stored> bitfields_;
  std::mutex mutex_;
};
