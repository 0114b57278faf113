#pragma once

#include "fs/acl/FSAclBase.h"

// The POSIX permission bits of a file, kept as an ACL of kind 0 ("perm").
class FSAclPosix final : public FSAclBase {
 public:
  explicit FSAclPosix(uint32_t perm) : perm_(perm) {}

  int32_t GetKind() const override { return 0; }
  bool AppliesToMode(uint32_t mode) const override { return mode != 0; }
  std::unique_ptr<FSAclBase> Clone() const override { return std::make_unique<FSAclPosix>(*this); }
  BencEntity ToDict() const override;
  uint32_t GetPerm() const { return perm_; }

 private:
  uint32_t perm_;
};
