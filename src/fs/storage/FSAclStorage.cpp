/*
 * Keeps ACLs in a table indexed by id and finds duplicates through a second index keyed by the
 * SHA-1 of the serialized bytes. Both indexes share the same entry objects, so an entry must enter
 * or leave them together. Additions meet in AddLocked, which updates both indexes, marks the list
 * hash stale and queues the database row. Load fills the same structures from stored rows and then
 * recomputes the hash. Methods ending in Locked expect mutex_ to be held already, and the mutex is
 * not recursive, so they must not call the public ones.
 */
#include "fs/storage/FSAclStorage.h"

#include <cstring>
#include <map>
#include <optional>

#include "core/FolderKey.h"
#include "core/HashProvider.h"
#include "fs/acl/FSAcl.h"
#include "fs/storage/IdStorageRows.h"
#include "fs/storage/SyncDb.h"
#include "logging/Log.h"
#include "util/Sha1Digest.h"

namespace {

// An ACL read from the table and the SHA-1 of its bytes as stored.
struct StoredAcl {
  std::unique_ptr<FSAclBase> acl;
  // Taken over the row's bytes as read, not over a fresh Serialize() of the parsed ACL.
  ByteVector digest;
};

}  // namespace

size_t FSAclStorage::DigestHash::operator()(const ByteVector& digest) const {
  uint64_t head = 0;
  // SHA-1 output is evenly spread, so its first 8 bytes serve as the bucket hash without further
  // mixing. A shorter value hashes to 0, which costs only speed because the map still compares
  // whole digests.
  if (digest.size() >= sizeof(head)) std::memcpy(&head, digest.data(), sizeof(head));
  return static_cast<size_t>(head);
}

FSAclStorage::FSAclStorage(std::shared_ptr<FolderKey> key, SyncDb* db)
    : key_(std::move(key)), db_(db) {
  // No lock is needed, since no other thread can know the object yet. With no entries this is the
  // digest of empty input, not an empty value.
  listHash_ = DigestLocked(nullptr);
}

void FSAclStorage::SetDb(SyncDb* db) {
  std::lock_guard<std::mutex> lock(mutex_);
  db_ = db;
}

const ByteVector& FSAclStorage::LogTag() const {
  return key_ != nullptr ? key_->GetLogTag() : FolderKey::NoKeyTag();
}

std::shared_ptr<FSAclStorage::Entry> FSAclStorage::MakeEntry(uint32_t id,
                                                             std::unique_ptr<FSAclBase> acl,
                                                             ByteVector digest) const {
  auto entry = std::make_shared<Entry>();
  entry->id = id;
  // The text and the dictionary are built while acl still owns the object; after the move below it
  // is null.
  entry->json = FSAcl::ToJson(*acl);
  acl->ToDict(entry->dict);
  entry->acl = std::move(acl);
  entry->digest = std::move(digest);
  return entry;
}

std::pair<uint32_t, const FSAclBase*> FSAclStorage::AddLocked(std::unique_ptr<FSAclBase>& acl) {
  // Serialized before acl can be moved away. The same bytes give the digest and later become the
  // row, so the index and the table describe one form.
  ByteVector value = acl->Serialize();
  ByteVector digest = Sha1Digest(value);
  if (auto found = byDigest_.find(digest); found != byDigest_.end()) {
    // acl is left untouched on this path, which is how the caller keeps its object when the
    // content is already stored.
    return {found->second->id, found->second->acl.get()};
  }
  // The id is the size before the push: with entries 0, 1 and 2 stored, the new one gets 3 and
  // lands at index 3. The digest is copied here because the index takes the original below.
  auto entry = MakeEntry(static_cast<uint32_t>(entries_.size()), std::move(acl), digest);
  entries_.push_back(entry);
  byDigest_.emplace(std::move(digest), entry);
  // Marking the hash stale keeps a run of additions cheap: GetTableInfo rehashes the list once,
  // not once per ACL.
  listHashStale_ = true;
  if (db_ != nullptr) {
    db_->QueueKeyValueChange(SyncDb::kFSAcl, IdStorageRows::MakeKey(entry->id), std::move(value));
  }
  return {entry->id, entry->acl.get()};
}

std::pair<uint32_t, const FSAclBase*> FSAclStorage::AddAcl(std::unique_ptr<FSAclBase>& acl,
                                                           const ShareContext& share) {
  if (acl == nullptr || !acl->IsValid(share)) ASSERT_FATAL();
  std::lock_guard<std::mutex> lock(mutex_);
  return AddLocked(acl);
}

uint32_t FSAclStorage::AddAcl(const FSAclBase& acl) {
  // Cloned before the lock is taken. Being declared ahead of the lock, a copy that turns out to be
  // a duplicate is also destroyed after the mutex is released.
  std::unique_ptr<FSAclBase> copy = acl.Clone();
  std::lock_guard<std::mutex> lock(mutex_);
  return AddLocked(copy).first;
}

const FSAclStorage::Entry* FSAclStorage::FindLocked(uint32_t id) const {
  return id < entries_.size() ? entries_[id].get() : nullptr;
}

const FSAclBase* FSAclStorage::GetAcl(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* entry = FindLocked(id);
  return entry != nullptr ? entry->acl.get() : nullptr;
}

const BencEntity& FSAclStorage::GetAclDict(uint32_t id) const {
  // Allocated once and never freed, so a reference handed out for an unknown id stays valid even
  // while statics are destroyed at exit.
  static const BencEntity* const kEmpty = new BencEntity(BENC_DICT);
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* entry = FindLocked(id);
  return entry != nullptr ? entry->dict : *kEmpty;
}

const ByteVector& FSAclStorage::GetAclDigest(uint32_t id) const {
  static const ByteVector* const kEmpty = new ByteVector();
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* entry = FindLocked(id);
  return entry != nullptr ? entry->digest : *kEmpty;
}

ByteVector FSAclStorage::GetAclBytes(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* entry = FindLocked(id);
  return entry != nullptr ? entry->acl->Serialize() : ByteVector();
}

const std::string& FSAclStorage::GetAclText(uint32_t id) const {
  static const std::string* const kEmpty = new std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  const Entry* entry = FindLocked(id);
  return entry != nullptr ? entry->json : *kEmpty;
}

std::vector<const BencEntity*> FSAclStorage::GetAclsFrom(uint32_t first) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<const BencEntity*> dicts;
  // The pointers survive later growth of entries_, because the vector holds shared pointers and
  // the entries themselves do not move.
  for (size_t id = first; id < entries_.size(); ++id) dicts.push_back(&entries_[id]->dict);
  return dicts;
}

uint32_t FSAclStorage::GetCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<uint32_t>(entries_.size());
}

// Over the listed ids, or every id in order when ids is null. An id outside
// the table gives the empty value: a caller comparing it with a peer's hash
// sees a mismatch instead of reading past the table.
ByteVector FSAclStorage::DigestLocked(const std::vector<uint32_t>* ids) const {
  const HashProvider& provider =
      key_ != nullptr ? key_->GetHashProvider() : HashProvider::ForAlgorithm(2);
  std::unique_ptr<BaseHash> hash = provider.CreateTreeHash();
  const size_t count = ids != nullptr ? ids->size() : entries_.size();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t id = ids != nullptr ? (*ids)[i] : static_cast<uint32_t>(i);
    if (id >= entries_.size()) return ByteVector();
    // Feeds the stored SHA-1s, not the ACLs, so nothing is serialized again. Order matters: ids
    // {0, 1} and {1, 0} hash different input.
    hash->Update(entries_[id]->digest);
  }
  ByteVector digest;
  digest.resize(provider.GetDigestSize());
  if (!hash->Final(digest.data(), digest.size())) return ByteVector();
  return digest;
}

std::pair<int32_t, ByteVector> FSAclStorage::GetTableInfo() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listHashStale_) {
    listHash_ = DigestLocked(nullptr);
    listHashStale_ = false;
  }
  // The cast comes before the subtraction so that an empty table gives 0 - 1 = -1 in signed
  // arithmetic; three entries give 2.
  return {static_cast<int32_t>(entries_.size()) - 1, listHash_};
}

ByteVector FSAclStorage::HashOfIds(const std::vector<uint32_t>& ids) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return DigestLocked(&ids);
}

bool FSAclStorage::Load() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (db_ == nullptr) return false;
  std::map<uint32_t, StoredAcl> rows = IdStorageRows::ReadById<StoredAcl>(
      *db_, SyncDb::kFSAcl, [](const ByteVector& value, StoredAcl& stored) {
        stored.acl = FSAcl::CreateFromBytes(value);
        if (stored.acl == nullptr) return IdStorageRows::RowCheck::kSkipped;
        stored.digest = Sha1Digest(value);
        return IdStorageRows::RowCheck::kTaken;
      });
  const std::optional<uint32_t> gap =
      IdStorageRows::FindFirstGap(rows, static_cast<uint32_t>(entries_.size()));
  auto row = rows.begin();
  // The map iterates in ascending id order, so the loop can stop at the gap. With an empty table
  // and rows 0, 1 and 3, the gap is 2: rows 0 and 1 are taken and row stops at 3.
  for (; row != rows.end() && !(gap.has_value() && row->first >= *gap); ++row) {
    const uint32_t id = row->first;
    if (id >= entries_.size()) entries_.resize(id + 1);
    if (const std::shared_ptr<Entry>& replaced = entries_[id]; replaced != nullptr) {
      auto indexed = byDigest_.find(replaced->digest);
      // Equal bytes under two ids share one index slot, so the slot is erased only if it points at
      // the entry being replaced.
      if (indexed != byDigest_.end() && indexed->second == replaced) byDigest_.erase(indexed);
    }
    entries_[id] = MakeEntry(id, std::move(row->second.acl), row->second.digest);
    // Assignment, not emplace: if two rows hold the same bytes, the higher id takes the index
    // slot, and later additions of that content return it.
    byDigest_[row->second.digest] = entries_[id];
  }
  if (gap.has_value()) {
    LogDebug(LogCategory::kDatabases,
             "DB[%O][fs_acl]: id %z is missing from db, will erase greater values",
             static_cast<const StringSerializable*>(&LogTag()), static_cast<uint64_t>(*gap));
    ASSERT_FAILED();
    for (; row != rows.end(); ++row) {
      LogDebug(LogCategory::kDatabases, "DB[%O][fs_acl]: removing acl %z: \"%s\"",
               static_cast<const StringSerializable*>(&LogTag()), static_cast<uint64_t>(row->first),
               FSAcl::ToJson(*row->second.acl).c_str());
    }
  }
  listHash_ = DigestLocked(nullptr);
  listHashStale_ = false;
  return db_->HasError() == 0;
}
