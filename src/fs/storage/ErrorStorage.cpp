/*
 * Numbers distinct errors and finds repeated ones by the SHA-1 of their serialized form. AddError
 * returns the entry already indexed under that digest, or appends a new one and queues the same
 * bytes as its database row. Load reads the rows back through Parse and places them by id, so an
 * entry's id equals its index in entries_. Entries live behind shared pointers, which keeps the
 * addresses handed out stable when the vector grows.
 */
#include "fs/storage/ErrorStorage.h"

#include <cstring>
#include <map>

#include "core/FolderKey.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/Sha1Digest.h"

namespace {

const ByteVector& LogTagOf(const std::shared_ptr<FolderKey>& key) {
  return key != nullptr ? key->GetLogTag() : FolderKey::NoKeyTag();
}

// Older agents stored only the low 32 bits of the code, read back with their
// sign. Such a value is the low half of a named code when adding it to the
// base's high half gives a code with a name; anything else is taken as it
// stands.
SYNC_ERROR WidenStoredCode(int64_t stored) {
  // A value outside the signed 32-bit range cannot be a stored low half, and one that already has
  // a name is complete, so both pass unchanged.
  if (stored < INT32_MIN || stored > INT32_MAX || *SyncErrorToName(stored) != '\0') return stored;
  // The conversion undoes the sign: a stored -1 becomes 0xFFFFFFFF.
  const uint32_t low = static_cast<uint32_t>(stored);
  const uint32_t baseLow = static_cast<uint32_t>(kSyncErrorBase);
  // Below the base's low half the unsigned subtraction that follows would wrap and give a code far
  // away from the base.
  if (low < baseLow) return stored;
  const SYNC_ERROR candidate = kSyncErrorBase + (low - baseLow);
  return *SyncErrorToName(candidate) != '\0' ? candidate : stored;
}

}  // namespace

size_t ErrorStorage::DigestHash::operator()(const ByteVector& digest) const {
  // SHA-1 output is evenly spread, so its first eight bytes serve as the bucket hash; a shorter
  // digest hashes to 0. The map still compares whole digests for equality.
  uint64_t head = 0;
  if (digest.size() >= sizeof(head)) std::memcpy(&head, digest.data(), sizeof(head));
  return static_cast<size_t>(head);
}

ErrorStorage::ErrorStorage(std::shared_ptr<FolderKey> key, SyncDb* db)
    : key_(std::move(key)), db_(db) {}

void ErrorStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

ByteVector ErrorStorage::Serialize(const ErrorInfo& error) {
  // These bytes decide whether two errors are equal, so errors differing in just one of the four
  // values get separate ids. Changing the keys or the format would alter both the digests and the
  // stored rows.
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("http_code", error.http_code);
  dict.AsDict().InsertString("message", error.message);
  dict.AsDict().InsertInt64("sync_error", error.sync_error);
  dict.AsDict().InsertInt("system_error", error.system_error);
  return Bencoding::Serialize(dict);
}

bool ErrorStorage::Parse(const ByteVector& value, ErrorInfo& error) {
  BencEntity parsed;
  if (!Bencoding::ParseAll(reinterpret_cast<const char*>(value.data()), value.size(), parsed) ||
      !parsed.IsDict()) {
    return false;
  }
  const BencodedDict& dict = parsed.AsDict();
  error.message = dict.GetString("message");
  // A missing code reads as 0, as do the two other numbers, so a dictionary lacking some keys is
  // still accepted.
  error.sync_error = WidenStoredCode(dict.GetInt64("sync_error", 0));
  error.system_error = dict.GetInt("system_error", 0);
  error.http_code = dict.GetInt("http_code", 0);
  return true;
}

std::pair<int32_t, const ErrorInfo*> ErrorStorage::AddError(const ErrorInfo& error) {
  static const ErrorInfo* const kNoError = new ErrorInfo();
  if (!error.IsError()) return {-1, kNoError};
  std::lock_guard<std::mutex> lock(mutex_);
  ByteVector value = Serialize(error);
  ByteVector digest = Sha1Digest(value);
  if (auto found = byDigest_.find(digest); found != byDigest_.end()) {
    return {static_cast<int32_t>(found->second->id), &found->second->error};
  }
  auto entry = std::make_shared<Entry>();
  // Taken before the push, the current size is the new entry's index: the first error gets 0, the
  // next 1.
  entry->id = static_cast<uint32_t>(entries_.size());
  entry->error = error;
  entries_.push_back(entry);
  byDigest_.emplace(std::move(digest), entry);
  if (db_ != nullptr) {
    // Queuing under mutex_ keeps rows in the order their ids were given out. The value can be
    // moved because the digest has already been computed from it.
    db_->QueueKeyValueChange(SyncDb::kFSError, IdStorageRows::MakeKey(entry->id), std::move(value));
  }
  return {static_cast<int32_t>(entry->id), &entry->error};
}

const ErrorInfo* ErrorStorage::GetError(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id < entries_.size() ? &entries_[id]->error : nullptr;
}

uint32_t ErrorStorage::GetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(entries_.size());
}

bool ErrorStorage::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  std::map<uint32_t, ErrorInfo> rows = IdStorageRows::ReadById<ErrorInfo>(
      *db_, SyncDb::kFSError, [](const ByteVector& value, ErrorInfo& error) {
        return Parse(value, error) ? IdStorageRows::RowCheck::kTaken
                                   : IdStorageRows::RowCheck::kSkipped;
      });
  const std::optional<uint32_t> gap =
      IdStorageRows::FindFirstGap(rows, static_cast<uint32_t>(entries_.size()));
  for (auto& [id, error] : rows) {
    // The map runs in ascending id order, so stopping here drops everything from the gap on: for
    // an empty storage and rows 0, 1 and 3, ids 0 and 1 are taken and 3 is not.
    if (gap.has_value() && id >= *gap) break;
    if (id >= entries_.size()) entries_.resize(id + 1);
    // A replaced entry leaves the digest index: its id now holds another
    // value. Loaded entries are not indexed, so an equal error added later
    // gets a new id.
    if (entries_[id] != nullptr) byDigest_.erase(Sha1Digest(Serialize(entries_[id]->error)));
    entries_[id] = std::make_shared<Entry>(Entry{id, std::move(error)});
  }
  // A gap is logged and asserted but does not by itself make the result false; that depends on the
  // database's error state alone.
  if (gap.has_value()) {
    LogDebug(LogCategory::kDatabases,
             "DB[%R][fs_error]: id %z is missing from db, will erase greater values",
             &LogTagOf(key_), static_cast<uint64_t>(*gap));
    ASSERT_FAILED();
  }
  return db_->HasError() == 0;
}
