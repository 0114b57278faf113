#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "util/BencEntity.h"

class SyncHandle;

// One access-control list of a file, as the folder keeps it: its kind, its
// dictionary form (which peers receive) and whether it applies under the
// folder's ACL mode. Values; any thread.
class FSAclBase {
 public:
  virtual ~FSAclBase() = default;

  // 0 for a POSIX ACL; another kind keeps the number it came with.
  virtual int32_t GetKind() const = 0;
  // Whether the ACL takes part in a folder whose POSIX ACL mode is mode
  // (0: ACLs are off).
  virtual bool AppliesToMode(uint32_t mode) const = 0;
  virtual std::unique_ptr<FSAclBase> Clone() const = 0;
  // The dictionary: "type" the kind, and the kind's own keys.
  virtual BencEntity ToDict() const = 0;
  // Whether the ACL read from a file can be kept for a folder whose POSIX
  // ACL mode is mode; the kinds read so far always can.
  virtual bool Validate(uint32_t mode) const {
    (void)mode;
    return true;
  }

  // Equal dictionaries, when both apply under mode.
  bool IsEqual(const FSAclBase& other, uint32_t mode) const;
  // The dictionary's JSON text.
  std::string ToText() const { return ToDict().ToJson(); }
  // Writing ACLs to a path is not possible on this storage yet: an error
  // value with ENOTSUP.
  virtual ErrorInfo ApplyToPath(const std::string& path, uint32_t entryType, uint32_t mode) const;
  // The same for the file of an open handle.
  virtual ErrorInfo ApplyToHandle(const SyncHandle& handle, uint32_t mode) const;
};
