#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/acl/FSAclBase.h"
#include "util/ByteVector.h"

// A folder's ACLs by 32-bit id, each kept once: adding an ACL equal to a
// stored one gives the stored id. Held in memory; the folder database keeps
// them across runs. Any thread: every operation takes mutex_.
class FSAclStorage {
 public:
  uint32_t AddAcl(const FSAclBase& acl);
  // The ACL under id, or null. Stored ACLs are never removed or moved, so the
  // pointer stays valid while the storage lives.
  const FSAclBase* GetAcl(uint32_t id) const;
  // Its dictionary; an empty dictionary for an unknown id.
  BencEntity GetAclDict(uint32_t id) const;
  // Its stored bytes (the bencoded dictionary); empty for an unknown id.
  ByteVector GetAclBytes(uint32_t id) const;
  // Its text form; empty for an unknown id.
  std::string GetAclText(uint32_t id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<FSAclBase>> acls_;
};
