#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fs/acl/FSAclBase.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

class FolderKey;
class SyncDb;
struct ShareContext;

// A folder's ACLs by 32-bit id, each kept once: an ACL whose bencoded form
// equals a stored one's gets the stored id, also across restarts (the load
// rebuilds the digest index). Ids run 0, 1, 2 ... without gaps; each new ACL
// is queued as a row of the folder database's fs_acl table (when a database
// is attached). The list hash (the folder key's digest over every ACL's
// SHA-1 in id order) lets two agents agree on whole lists.
//
// Any thread: every operation holds mutex_ from start to end, the queuing of
// a row included (lock order: mutex_, then the database's queue mutex). The
// references and pointers handed out point into entries, which never change
// and live as long as the storage unless a load's gap recovery drops them.
class FSAclStorage {
 public:
  struct Entry {
    uint32_t id = 0;
    std::unique_ptr<FSAclBase> acl;
    std::string json;
    BencEntity dict;
    // SHA-1 of the bencoded form.
    ByteVector digest;
  };

  // The key gives the log tag and the list hash's algorithm (SHA-256 without
  // one); the database may be attached later.
  explicit FSAclStorage(std::shared_ptr<FolderKey> key = nullptr, SyncDb* db = nullptr);
  FSAclStorage(const FSAclStorage&) = delete;
  FSAclStorage& operator=(const FSAclStorage&) = delete;

  // The folder's database from now on (not owned; null detaches).
  void SetDb(SyncDb* db);

  // (id, stored ACL). The ACL must be valid for the share (callers check;
  // an invalid one is fatal). acl is taken over only when it is new;
  // otherwise the caller keeps it.
  std::pair<uint32_t, const FSAclBase*> AddAcl(std::unique_ptr<FSAclBase>& acl,
                                               const ShareContext& share);
  // The same for a copy of acl, for callers that checked it already or that
  // hold ACLs made by this agent.
  uint32_t AddAcl(const FSAclBase& acl);

  // The ACL under id, or null.
  const FSAclBase* GetAcl(uint32_t id) const;
  // Its dictionary; a shared empty dictionary for an unknown id.
  const BencEntity& GetAclDict(uint32_t id) const;
  // The SHA-1 of its bencoded form; a shared empty value for an unknown id.
  const ByteVector& GetAclDigest(uint32_t id) const;
  // Its bencoded form; empty for an unknown id.
  ByteVector GetAclBytes(uint32_t id) const;
  // Its JSON text; a shared empty text for an unknown id.
  const std::string& GetAclText(uint32_t id) const;
  // The dictionaries of first, first + 1, ... to the last; empty when first
  // is not below the count.
  std::vector<const BencEntity*> GetAclsFrom(uint32_t first) const;
  uint32_t GetCount() const;
  // (last id, -1 for none; the list hash), the hash recomputed when an ACL
  // was added since it was last asked for.
  std::pair<int32_t, ByteVector> GetTableInfo();
  // The folder key's digest over the SHA-1s of the listed ACLs in list
  // order; empty, which no peer's hash equals, when an id is not below the
  // count (a list made before a load dropped ids).
  ByteVector HashOfIds(const std::vector<uint32_t>& ids) const;

  // Reads the fs_acl table (the folder's start). Rows up to the first
  // missing id are taken, the rest dropped with a line each. True when the
  // database reports no error afterwards.
  bool Load();

 private:
  struct DigestHash {
    size_t operator()(const ByteVector& digest) const;
  };

  std::shared_ptr<Entry> MakeEntry(uint32_t id, std::unique_ptr<FSAclBase> acl,
                                   ByteVector digest) const;
  std::pair<uint32_t, const FSAclBase*> AddLocked(std::unique_ptr<FSAclBase>& acl);
  const Entry* FindLocked(uint32_t id) const;
  ByteVector DigestLocked(const std::vector<uint32_t>* ids) const;
  const ByteVector& LogTag() const;

  std::shared_ptr<FolderKey> key_;
  SyncDb* db_ = nullptr;
  std::vector<std::shared_ptr<Entry>> entries_;
  std::unordered_map<ByteVector, std::shared_ptr<Entry>, DigestHash> byDigest_;
  bool listHashStale_ = true;
  ByteVector listHash_;
  mutable std::mutex mutex_;
};
