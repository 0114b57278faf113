/*
 * Serves bitfields from a map in memory and queues later changes to it as row writes or deletes,
 * so lookups never read the database. SetPieces and RenameVersion stamp a bitfield with the digest
 * VersionOf makes and pass it to QueueRow; ReadRow splits that value again when Load fills the
 * map. Two tests guard what is handed out: FindFitting compares lengths, and GetPiecesOfVersion
 * compares digests before that. A bitfield that fails either one is dropped on the spot, so a
 * plain lookup can change the map and the table.
 */
#include "fs/storage/HaveBitfieldStorage.h"

#include <cstring>

#include "core/FolderKey.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/LittleEndian.h"
#include "util/Sha1Digest.h"

namespace {

uint64_t KeyOf(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) ASSERT_FATAL();
  return entry.GetInode();
}

}  // namespace

ByteVector PiecesStorage::VersionOf(const SyncFileEntry& entry) {
  // Fixed layout: 8 bytes of size, 4 of piece count, 1 tag. The tag keeps a name built from a hash
  // apart from one built from owner and times. Any change to this layout makes every stored name
  // mismatch, and the bitfields under them are dropped at the next GetPiecesOfVersion.
  uint8_t head[13];
  StoreLittleEndian64(head, entry.GetSize());
  StoreLittleEndian32(head + 8, entry.GetTotalPieces());
  const auto [hash, hashLength] = entry.GetHash();
  head[12] = hashLength != 0 ? 'h' : 'v';
  ByteVector identity(head, sizeof(head));
  if (hashLength != 0) {
    identity.insert(identity.end(), hash, hash + hashLength);
  } else {
    // 4 bytes of owner, 8 of otime and the low 4 of mtime, so 29 bytes are digested with the head.
    uint8_t version[16];
    StoreLittleEndian32(version, entry.GetOwner());
    StoreLittleEndian64(version + 4, entry.GetOTime());
    StoreLittleEndian32(version + 12, static_cast<uint32_t>(entry.GetMTime()));
    identity.insert(identity.end(), version, version + sizeof(version));
  }
  ByteVector digest = Sha1Digest(identity);
  // A name of any other length would break the row layout that ReadRow relies on; an empty one is
  // stored as a bitfield that names no version.
  if (digest.size() != kVersionLength) digest.clear();
  return digest;
}

PiecesStorage::PiecesStorage(std::shared_ptr<FolderKey> key, SyncDb* db)
    : key_(std::move(key)), db_(db) {}

void PiecesStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

const ByteVector& PiecesStorage::LogTag() const {
  return key_ != nullptr ? key_->GetLogTag() : FolderKey::NoKeyTag();
}

PiecesStorage::Stored* PiecesStorage::FindFitting(const SyncFileEntry& entry) {
  const uint64_t key = KeyOf(entry);
  auto found = bitfields_.find(key);
  if (found == bitfields_.end()) return nullptr;
  // Lengths are whole words, so this catches only some count changes: 33 pieces need 8 bytes and a
  // 4-byte bitfield of 32 pieces is dropped, but one of 40 pieces also has 8 bytes and passes.
  const size_t expected = BitfieldLength(entry.GetTotalPieces());
  if (found->second.bits.size() == expected) return &found->second;
  // The piece count changed, or the row is an old one: the bitfield says
  // nothing about the file as it is now.
  ASSERT_FAILED();
  const SyncFileEntry::PathFmt path = entry.GetPathFmt();
  LogDebug(LogCategory::kDatabases, "DB[%O][pieces]: unexpected pieces for entry %O, %z != %z",
           static_cast<const StringSerializable*>(&LogTag()),
           static_cast<const StringSerializable*>(&path),
           static_cast<uint64_t>(found->second.bits.size()), static_cast<uint64_t>(expected));
  if (db_ != nullptr) db_->QueueDelete(SyncDb::kPieces, IdStorageRows::MakeKey64(key));
  bitfields_.erase(found);
  return nullptr;
}

// The caller holds mutex_. A file of 40 pieces gives 8 bytes of bitfield, 20 of version and the
// format byte, 29 in all; without a version just the 8 bytes are written.
void PiecesStorage::QueueRow(uint64_t key, const Stored& stored) {
  if (db_ == nullptr) return;
  ByteVector value(stored.bits);
  if (!stored.version.empty()) {
    value.insert(value.end(), stored.version.begin(), stored.version.end());
    value.push_back(kRowFormat);
  }
  db_->QueueKeyValueChange(SyncDb::kPieces, IdStorageRows::MakeKey64(key), std::move(value));
}

// Checks the length only, not the version. The pointer outlives the lock because unordered_map
// does not move its elements when others are added or erased.
std::pair<const uint8_t*, size_t> PiecesStorage::GetPieces(const SyncFileEntry& entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Stored* stored = FindFitting(entry);
  if (stored == nullptr) return {nullptr, 0};
  return {stored->bits.data(), stored->bits.size()};
}

ByteVector PiecesStorage::GetPiecesOfVersion(const SyncFileEntry& entry, bool& ofVersion) {
  ofVersion = false;
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(key);
  if (found == bitfields_.end()) return ByteVector();
  const ByteVector& named = found->second.version;
  // Tested before the length, so that a leftover of another version is dropped here without the
  // assertion in FindFitting. A row naming no version skips this test and is judged by its length
  // alone.
  if (!named.empty() && named != VersionOf(entry)) {
    // Left by a version the entry no longer names (its count was already 0
    // when the new one came, or a kill kept the row past its removal).
    const SyncFileEntry::PathFmt path = entry.GetPathFmt();
    LogDebug(LogCategory::kDatabases, "DB[%O][pieces]: pieces of another version for entry %O",
             static_cast<const StringSerializable*>(&LogTag()),
             static_cast<const StringSerializable*>(&path));
    if (db_ != nullptr) db_->QueueDelete(SyncDb::kPieces, IdStorageRows::MakeKey64(key));
    bitfields_.erase(found);
    return ByteVector();
  }
  const Stored* stored = FindFitting(entry);
  if (stored == nullptr) return ByteVector();
  // A name that got this far equals the entry's, so having one is enough.
  ofVersion = !stored->version.empty();
  return stored->bits;
}

// A pure query: unlike the getters it drops nothing, and an entry without an inode gets false
// instead of a fatal assertion.
bool PiecesStorage::IsOfVersion(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(entry.GetInode());
  // The emptiness test keeps a bitfield without a name from matching when VersionOf itself returns
  // an empty name.
  return found != bitfields_.end() && !found->second.version.empty() &&
         found->second.version == VersionOf(entry);
}

void PiecesStorage::RenameVersion(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(entry.GetInode());
  if (found == bitfields_.end()) return;
  ByteVector version = VersionOf(entry);
  // An unchanged name queues no write. A bitfield that had no name differs here and gains one.
  if (version == found->second.version) return;
  found->second.version = std::move(version);
  QueueRow(found->first, found->second);
}

void PiecesStorage::SetPieces(const SyncFileEntry& entry, const uint8_t* bytes, size_t length) {
  // Must come before the lock: RemovePieces takes mutex_ itself, and a std::mutex cannot be locked
  // twice by one thread. It also lets an entry without an inode through, which KeyOf would refuse.
  if (length == 0) {
    RemovePieces(entry);
    return;
  }
  const uint64_t key = KeyOf(entry);
  std::lock_guard<std::mutex> lock(mutex_);
  Stored& stored = bitfields_[key];
  // The caller passed back the pointer it got from GetPieces. The length must then be the stored
  // one; a part of the stored buffer is a fatal error.
  if (bytes == stored.bits.data()) {
    if (length != stored.bits.size()) ASSERT_FATAL();
    return;
  }
  stored.bits = ByteVector(bytes, length);
  stored.version = VersionOf(entry);
  QueueRow(key, stored);
}

void PiecesStorage::RemovePieces(const SyncFileEntry& entry) {
  if (entry.GetInode() == 0) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = bitfields_.find(entry.GetInode());
  if (found == bitfields_.end()) return;
  // The iterator is dead after this, so the row's key is taken from the entry below.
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
                              // A key that is not 8 bytes long marks the table as damaged, but the
                              // remaining rows are still loaded.
                              if (!IdStorageRows::ReadKey64(key, inode)) {
                                ASSERT_FAILED();
                                damaged = true;
                                return;
                              }
                              bitfields_[inode] = ReadRow(value);
                            });
  if (damaged) IdStorageRows::ReportDamagedTable(*db_);
  return db_->HasError() == 0;
}

PiecesStorage::Stored PiecesStorage::ReadRow(const ByteVector& value) {
  constexpr size_t kTrailer = kVersionLength + 1;
  // A 29-byte row leaves 8 after the 21-byte trailer and is split; a bare bitfield of 24 bytes
  // leaves 3, not a multiple of 4, and is taken whole.
  if (value.size() < kTrailer || (value.size() - kTrailer) % 4 != 0 || value.back() != kRowFormat) {
    return Stored{value, ByteVector()};
  }
  const size_t bits = value.size() - kTrailer;
  return Stored{ByteVector(value.data(), bits), ByteVector(value.data() + bits, kVersionLength)};
}
