#pragma once

#include <cstdint>

#include "util/ByteVector.h"

class SyncFileEntry;
struct ShareContext;

// The key an archived version is filed under: the hash of its content, or,
// for content without a hash, the 8-byte event id (an entry's otime, host
// byte order) of the version it was; empty for a file archived without a
// key, which gets neither metadata nor an index entry. A value.
class SyncTrashFolderKey {
 public:
  SyncTrashFolderKey() = default;
  explicit SyncTrashFolderKey(ByteVector bytes) : bytes_(std::move(bytes)) {}
  // The key of what entry stands for: its hash when on disk, else the rename
  // record's or the entry's own event id for a file this agent renamed; the
  // last version seen on disk (hash, else event id) when not on disk.
  SyncTrashFolderKey(const SyncFileEntry& entry, const ShareContext& share);
  // The key of an event id.
  static SyncTrashFolderKey FromOtime(uint64_t otime);

  bool IsEmpty() const { return bytes_.empty(); }
  bool IsOtime() const { return bytes_.size() == 8; }
  const ByteVector& GetBytes() const { return bytes_; }
  // The key's hash, or empty when the stored bytes are empty or exactly 8
  // bytes long.
  ByteVector GetHash() const { return bytes_.size() == 8 ? ByteVector() : bytes_; }
  // The event id of an 8-byte key, else 0.
  uint64_t GetOtime() const;

 private:
  ByteVector bytes_;
};
