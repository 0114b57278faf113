#include "fs/AclMap.h"

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/FSAclStorage.h"

namespace {

const FSAclBase* StoredAcl(uint32_t id, const ShareContext& share) {
  return share.acls != nullptr ? share.acls->GetAcl(id) : nullptr;
}

// Each applicable ACL of one map has an equal ACL of its kind in the other.
bool CoveredBy(const AclMap& from, const AclMap& to, uint32_t mode) {
  for (const auto& [kind, acl] : from) {
    if (acl == nullptr || !acl->CanApply(mode)) continue;
    const auto other = to.find(kind);
    if (other == to.end() || other->second == nullptr || !acl->Equals(*other->second, mode)) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool AclMapsAgree(const AclMap& a, const AclMap& b, uint32_t posixMode) {
  return CoveredBy(a, b, posixMode) && CoveredBy(b, a, posixMode);
}

AclMap MakeAclMapForId(uint32_t id, const ShareContext& share) {
  return SyncFileEntry::GetAclMap({id}, share);
}

void MergeAclMap(std::vector<uint32_t>& ids, const AclMap& map, bool replace,
                 const ShareContext& share) {
  // One slot per kind. Kinds other than 0 and 1 (another platform's ACLs)
  // get slots of their own after them, so that nothing a peer sent is lost.
  std::map<int32_t, uint32_t> slots;
  for (uint32_t id : ids) {
    const FSAclBase* acl = StoredAcl(id, share);
    if (acl != nullptr) slots[acl->GetType()] = id;
  }
  ids.clear();
  for (const auto& [kind, acl] : map) {
    if (!replace && slots.count(kind) != 0) continue;
    if (acl != nullptr && share.acls != nullptr) {
      slots[kind] = share.acls->AddAcl(*acl);
    } else if (replace) {
      slots.erase(kind);
    }
  }
  for (const auto& [kind, id] : slots) ids.push_back(id);
}

void MergeAclIds(std::vector<uint32_t>& ids, const std::vector<uint32_t>& sourceIds, bool replace,
                 const ShareContext& share) {
  MergeAclMap(ids, SyncFileEntry::GetAclMap(sourceIds, share), replace, share);
}

std::vector<uint32_t> AclIdsFromMap(const AclMap& map, const ShareContext& share) {
  std::vector<uint32_t> ids;
  if (share.acls == nullptr) return ids;
  for (const auto& [kind, acl] : map) {
    if (acl != nullptr) ids.push_back(share.acls->AddAcl(*acl));
  }
  return ids;
}
