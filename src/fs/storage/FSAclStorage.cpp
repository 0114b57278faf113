#include "fs/storage/FSAclStorage.h"

#include "fs/acl/FSAcl.h"

uint32_t FSAclStorage::AddAcl(const FSAclBase& acl) {
  const BencEntity dict = acl.GetDict();
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < acls_.size(); ++i) {
    if (acls_[i]->GetType() == acl.GetType() && acls_[i]->GetDict().Equals(dict)) {
      return static_cast<uint32_t>(i);
    }
  }
  acls_.push_back(acl.Clone());
  return static_cast<uint32_t>(acls_.size() - 1);
}

const FSAclBase* FSAclStorage::GetAcl(uint32_t id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return id < acls_.size() ? acls_[id].get() : nullptr;
}

BencEntity FSAclStorage::GetAclDict(uint32_t id) const {
  const FSAclBase* acl = GetAcl(id);
  return acl != nullptr ? acl->GetDict() : BencEntity(BENC_DICT);
}

ByteVector FSAclStorage::GetAclBytes(uint32_t id) const {
  const FSAclBase* acl = GetAcl(id);
  return acl != nullptr ? acl->Serialize() : ByteVector();
}

std::string FSAclStorage::GetAclText(uint32_t id) const {
  const FSAclBase* acl = GetAcl(id);
  return acl != nullptr ? FSAcl::ToJson(*acl) : std::string();
}
