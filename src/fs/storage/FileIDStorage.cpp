/*
 * Translates file identities into database keys and passes reads and writes of their paths to the
 * folder's SyncDb, holding no paths itself. Init must supply the database first: without one, Set
 * does nothing and Get reports failure.
 */
#include "fs/storage/FileIDStorage.h"

#include "core/CoreLock.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

void FileIDStorage::Init(std::shared_ptr<TransferSettings> settings, SyncDb* db) {
  settings_ = std::move(settings);
  db_ = db;
}

ByteVector FileIDStorage::KeyOf(const SyncFileId& id) {
  // With id_high 1 and id_low 2 the key is 01, seven zero bytes, 02, seven zero bytes.
  ByteVector key = IdStorageRows::MakeKey64(id.id_high);
  const ByteVector low = IdStorageRows::MakeKey64(id.id_low);
  key.insert(key.end(), low.begin(), low.end());
  return key;
}

void FileIDStorage::Set(const SyncFileId& id, const std::string& path) {
  if (!id.IsValid()) ASSERT_FATAL();
  if (db_ == nullptr) return;
  db_->QueueKeyValueChange(SyncDb::kFileId, KeyOf(id), ByteVector(path.data(), path.size()));
}

FileIDStorage::Found FileIDStorage::Get(const SyncFileId& id) const {
  if (!id.IsValid()) ASSERT_FATAL();
  // A database read on the core thread would stall every folder.
  if (CoreLock::IsHeld()) ASSERT_FAILED();
  if (db_ == nullptr) return {std::string(), true};
  const ByteVector value = db_->ReadKeyValue(SyncDb::kFileId, KeyOf(id));
  if (!value.empty()) return {std::string(value.begin(), value.end()), false};
  // An empty value alone is ambiguous, so the database's error state tells an unknown id from a
  // failed read.
  return {std::string(), db_->HasError() != 0};
}
