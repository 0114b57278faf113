#include "fs/storage/HaveBitfieldStorage.h"

#include <cstring>

#include "core/FolderKey.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"

namespace {

uint64_t KeyOf(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) ASSERT_FATAL();
  return entry.GetInode();
}

}  // namespace

PiecesStorage::PiecesStorage(std::shared_ptr<FolderKey> key, SyncDb* db)
    : key_(std::move(key)), db_(db) {}

void PiecesStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

const ByteVector& PiecesStorage::LogTag() const {
  return key_ != nullptr ? key_->GetLogTag() : FolderKey::NoKeyTag();
}

std::pair<const uint8_t*, size_t> PiecesStorage::GetPieces(const SyncFileEntry& entry) {
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(key);
  if (found == bitfields_.end()) return {nullptr, 0};
  const size_t expected = BitfieldLength(entry.GetTotalPieces());
  if (found->second.size() == expected) return {found->second.data(), found->second.size()};
  // The piece count changed, or the row is an old one: the bitfield says
  // nothing about the file as it is now.
  ASSERT_FAILED();
  const SyncFileEntry::PathFmt path = entry.GetPathFmt();
  LogDebug(LogCategory::kDatabases, "DB[%O][pieces]: unexpected pieces for entry %O, %z != %z",
           static_cast<const StringSerializable*>(&LogTag()),
           static_cast<const StringSerializable*>(&path),
           static_cast<uint64_t>(found->second.size()), static_cast<uint64_t>(expected));
  if (db_ != nullptr) db_->QueueDelete(SyncDb::kPieces, IdStorageRows::MakeKey64(key));
  bitfields_.erase(found);
  return {nullptr, 0};
}

void PiecesStorage::SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length) {
  if (length == 0) {
    RemovePieces(entry);
    return;
  }
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  ByteVector& stored = bitfields_[key];
  if (bytes == stored.data()) {
    if (length != stored.size()) ASSERT_FATAL();
    return;
  }
  stored = ByteVector(bytes, length);
  if (db_ != nullptr) {
    db_->QueueKeyValueChange(SyncDb::kPieces, IdStorageRows::MakeKey64(key), ByteVector(stored));
  }
}

void PiecesStorage::RemovePieces(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(entry.GetInode());
  if (found == bitfields_.end()) return;
  bitfields_.erase(found);
  if (db_ != nullptr) {
    db_->QueueDelete(SyncDb::kPieces, IdStorageRows::MakeKey64(entry.GetInode()));
  }
}

bool PiecesStorage::Load() {
  if (db_ == nullptr) return false;
  bool damaged = false;
  IdStorageRows::ForEachRow(*db_, SyncDb::kPieces,
                            [&](const ByteVector& key, const ByteVector& value) {
                              uint64_t inode = 0;
                              if (!IdStorageRows::ReadKey64(key, inode)) {
                                ASSERT_FAILED();
                                damaged = true;
                                return;
                              }
                              bitfields_[inode] = value;
                            });
  if (damaged) IdStorageRows::ReportDamagedTable(*db_);
  return db_->HasError() == 0;
}
