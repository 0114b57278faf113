#pragma once

#include "fs/acl/FSAclBase.h"

// An ACL of a kind this agent does not read (another platform's), kept as its
// dictionary so that it can be sent on unchanged. It applies under no mode.
class FSAclUnknown final : public FSAclBase {
 public:
  FSAclUnknown(int32_t kind, BencEntity dict) : kind_(kind), dict_(std::move(dict)) {}

  int32_t GetKind() const override { return kind_; }
  bool AppliesToMode(uint32_t) const override { return false; }
  std::unique_ptr<FSAclBase> Clone() const override {
    return std::make_unique<FSAclUnknown>(*this);
  }
  BencEntity ToDict() const override { return dict_; }

 private:
  int32_t kind_;
  BencEntity dict_;
};
