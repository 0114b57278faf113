#pragma once

#include "fs/acl/FSAclBase.h"

// An ACL kept as the dictionary it came in (a Windows security descriptor,
// another platform's kind, or a default POSIX ACL made from settings), so
// that it is sent on unchanged. Never applied to a file.
class FSAclUnknown final : public FSAclBaseCRTP<FSAclUnknown> {
 public:
  // Takes dict over and owns every string in it; the kind is its integer
  // "type", -1 without one.
  explicit FSAclUnknown(BencEntity dict);

  int32_t GetType() const override { return type_; }
  bool CanApply(uint32_t) const override { return false; }
  bool IsValid(const ShareContext& share) const override;
  void ToDict(BencEntity& dict) const override { dict = dict_; }
  bool Equals(const FSAclBase& other, uint32_t posixMode) const override;

 private:
  BencEntity dict_;
  int32_t type_;
};
