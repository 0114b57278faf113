#include "fs/acl/FSAcl.h"

#include <cerrno>

#include "fs/acl/FSAclPosix.h"
#include "fs/acl/FSAclUnknown.h"
#include "util/BencodedDict.h"

bool FSAclBase::IsEqual(const FSAclBase& other, uint32_t mode) const {
  return AppliesToMode(mode) && other.AppliesToMode(mode) && ToDict().Equals(other.ToDict());
}

ErrorInfo FSAclBase::ApplyToPath(const std::string&, uint32_t, uint32_t) const {
  return ErrorInfo::FromSystemError(ENOTSUP);
}

ErrorInfo FSAclBase::ApplyToHandle(const SyncHandle&, uint32_t) const {
  return ErrorInfo::FromSystemError(ENOTSUP);
}

BencEntity FSAclPosix::ToDict() const {
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("type", 0);
  dict.AsDict().InsertInt64("perm", perm_);
  return dict;
}

namespace FSAcl {

std::unique_ptr<FSAclBase> Create(const BencEntity& dict) {
  if (!dict.IsDict()) return nullptr;
  const int32_t kind = dict.AsDict().GetInt("type", -1);
  if (kind == 0) {
    return std::make_unique<FSAclPosix>(static_cast<uint32_t>(dict.AsDict().GetInt64("perm", 0)));
  }
  return std::make_unique<FSAclUnknown>(kind, dict);
}

std::string DumpMap(const std::map<int32_t, std::unique_ptr<FSAclBase>>& acls) {
  std::string text = "[";
  for (const auto& [kind, acl] : acls) {
    if (text.size() > 1) text += ", ";
    text += acl != nullptr ? acl->ToText() : "null";
  }
  text += "]";
  return text;
}

ErrorInfo LoadForPath(const std::string&, std::map<int32_t, std::unique_ptr<FSAclBase>>* acls) {
  acls->clear();
  return ErrorInfo::FromSystemError(ENOTSUP);
}

}  // namespace FSAcl
