#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "util/ByteVector.h"

// The metadata a storage keeps with an object where it has no file system of
// its own to hold it (mode, times, piece count, hash, ACL ids). Empty when
// the storage keeps none, as local storage does. A value; any thread.
class FSMeta {
 public:
  static constexpr uint32_t kNoTime = 0xFFFFFFFF;

  struct Record {
    uint32_t mode = 0;
    uint32_t pieces = 0;
    uint32_t ctime = kNoTime;
    uint32_t mtime = kNoTime;
    ByteVector hash;
    std::vector<uint32_t> aclIds;
    bool operator==(const Record& other) const = default;
  };

  FSMeta() = default;
  explicit FSMeta(Record record) : present_(true), record_(std::move(record)) {}

  bool IsEmpty() const { return !present_; }
  const Record& Get() const { return record_; }

  // Version byte 1, then mode, pieces, ctime and mtime (32-bit little-endian),
  // the hash behind a length byte and the ACL ids behind a count byte. Empty
  // for an empty value.
  ByteVector Serialize() const;
  // The value of Serialize's bytes; empty when they are not such bytes.
  static FSMeta Parse(const uint8_t* data, size_t length);

  bool operator==(const FSMeta& other) const = default;
  std::string ToString() const;

  // 1 file, 2 folder, 3 symlink, else 0.
  static uint32_t EntryTypeFromMode(uint32_t mode);
  bool IsExecutable() const { return present_ && (record_.mode & 0100) != 0; }

 private:
  bool present_ = false;
  Record record_;
};

// What an entry hands its storage to keep beside a file: the fields of the
// metadata record.
using FSMetaFields = FSMeta::Record;
