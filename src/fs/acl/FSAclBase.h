#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

struct ShareContext;
class SyncHandle;

// One access-control list of a file: the POSIX kind (owner, group, mode
// bits and their names), or a kind this agent carries unchanged (Windows
// security descriptors and anything unknown). Every ACL has one dictionary
// form: what the ACL storage keeps, peers exchange and logs print as JSON.
// Immutable after construction; any thread.
class FSAclBase {
 public:
  enum Type : int32_t { kPosix = 0, kWindows = 1 };

  virtual ~FSAclBase() = default;

  virtual int32_t GetType() const = 0;
  // Whether the ACL is applied to files under the folder's POSIX ACL mode.
  virtual bool CanApply(uint32_t posixMode) const = 0;
  virtual bool IsValid(const ShareContext& share) const = 0;
  // Sets the file's owner, group and mode as posixMode says; false with
  // errno set when that fails, and always for kinds that are not applied.
  // A symbolic link is never followed.
  virtual bool ApplyToPath(const std::string& path, uint32_t entryType, uint32_t posixMode) const;
  // The same on the open file of a local handle.
  virtual bool ApplyToHandle(const SyncHandle& handle, uint32_t posixMode) const;
  // Replaces dict by the ACL's dictionary.
  virtual void ToDict(BencEntity& dict) const = 0;
  // The dictionary's bencoded form.
  virtual ByteVector Serialize() const;
  virtual bool Equals(const FSAclBase& other, uint32_t posixMode) const = 0;
  virtual std::unique_ptr<FSAclBase> Clone() const = 0;

  // The dictionary as a new value.
  BencEntity GetDict() const {
    BencEntity dict;
    ToDict(dict);
    return dict;
  }
};

// The common part of the ACL classes: copies of the concrete class.
template <class T>
class FSAclBaseCRTP : public FSAclBase {
 public:
  std::unique_ptr<FSAclBase> Clone() const override {
    return std::make_unique<T>(static_cast<const T&>(*this));
  }
};
