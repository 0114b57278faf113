#pragma once

#include "util/ByteVector.h"

// The key an archived file is filed under: the hash bytes of its content
// (empty, or 8 bytes of a short key, for a file without one). A value.
class SyncTrashFolderKey {
 public:
  SyncTrashFolderKey() = default;
  explicit SyncTrashFolderKey(ByteVector bytes) : bytes_(std::move(bytes)) {}

  // The key's hash, or empty when the stored bytes are empty or exactly 8
  // bytes long.
  ByteVector GetHash() const { return bytes_.size() == 8 ? ByteVector() : bytes_; }

 private:
  ByteVector bytes_;
};
