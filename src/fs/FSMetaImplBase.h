#pragma once

#include <cstdint>
#include <vector>

struct ShareContext;

// A file's metadata as an object storage keeps it. The storages' own forms
// come with their bridges; what entries need of it now is the mode word.
class FSMetaImplBase {
 public:
  // File-type bits of entryType (1 file, 2 folder, 3 symlink, 4 empty) and
  // permission bits: the "perm" of the first POSIX ACL among aclIds, else
  // 0755 for a folder or an owner-executable entry and 0644 otherwise. Any
  // other type is reported and gets no file-type bits.
  static uint32_t MakeMode(const ShareContext& share, uint32_t entryType, bool ownerExecute,
                           const std::vector<uint32_t>& aclIds);
};
