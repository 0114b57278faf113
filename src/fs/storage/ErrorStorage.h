#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "util/ByteVector.h"

class FolderKey;
class SyncDb;

// A folder's stored error values by id, as the entries' file-system error
// records name them. Ids run 0, 1, 2 ... without gaps; an error equal to one
// added in this run gets the same id. Each new value is queued as a row of the
// folder database's fs_error table (when a database is attached); the folder
// database writes it with its next commit.
//
// Any thread: every operation holds mutex_ from start to end, the queuing of
// a row included (so the lock order is mutex_, then the database's queue
// mutex).
class ErrorStorage {
 public:
  struct Entry {
    uint32_t id = 0;
    ErrorInfo error;
  };

  // The key gives the log tag; the database may be attached later.
  explicit ErrorStorage(std::shared_ptr<FolderKey> key, SyncDb* db = nullptr);
  ErrorStorage(const ErrorStorage&) = delete;
  ErrorStorage& operator=(const ErrorStorage&) = delete;

  // The folder's database from now on (not owned; null detaches).
  void SetDb(SyncDb* db);

  // (id, stored error) for a value that is an error; (-1, one shared empty
  // value that lives until exit) for one that is not, stored nowhere. The
  // pointer stays valid while the storage lives.
  std::pair<int32_t, const ErrorInfo*> AddError(const ErrorInfo& error);
  // The error stored under id; null when id is not below the count (so -1
  // reads null).
  const ErrorInfo* GetError(uint32_t id) const;
  uint32_t GetCount() const;

  // Reads the fs_error table into the storage (the folder's start). Rows up
  // to the first missing id are taken, the rest dropped. True when the
  // database reports no error afterwards.
  bool Load();

  // The stored form of an error: a bencoded dictionary of "http_code",
  // "message", "sync_error" (the whole 64-bit code) and "system_error".
  static ByteVector Serialize(const ErrorInfo& error);
  // The error of a stored form; false for a value that is not a dictionary.
  static bool Parse(const ByteVector& value, ErrorInfo& error);

 private:
  struct DigestHash {
    size_t operator()(const ByteVector& digest) const;
  };

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::unordered_map<ByteVector, std::shared_ptr<Entry>, DigestHash> byDigest_;
  mutable std::mutex mutex_;
};
