#pragma once

#include <memory>
#include <string>

#include "fs/SyncFileId.h"
#include "util/ByteVector.h"

class SyncDb;
class TransferSettings;

// A folder's map from a file's file-system identity to the path of the entry
// that owns it, kept in the folder database's file_id table through its
// queued key/value changes: a change is seen by Get at once and reaches the
// disk with the database's next commit. An id with both halves 0 is a
// programming error (fatal).
//
// Any thread but the one holding the core lock for Get, which may read the
// database; the database's queue lock guards the changes.
class FileIDStorage {
 public:
  struct Found {
    std::string path;
    // The database is in error: the id's path could not be read.
    bool failed = false;
  };

  // The folder's settings (kept for the folder's life) and its database
  // (not owned).
  void Init(std::shared_ptr<TransferSettings> settings, SyncDb* db);

  // Assigns the path to the id; an empty path erases the id.
  void Set(const SyncFileId& id, const std::string& path);
  // The id's path; empty when the id has none.
  Found Get(const SyncFileId& id) const;

  // The row key: id_high, then id_low, each 8 bytes little-endian.
  static ByteVector KeyOf(const SyncFileId& id);

 private:
  std::shared_ptr<TransferSettings> settings_;
  SyncDb* db_ = nullptr;
};
