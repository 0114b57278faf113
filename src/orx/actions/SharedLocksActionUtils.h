#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/PeerID.h"

// One shared lock of a folder as the console's lock actions list and filter
// it. A plain value.
struct LockEntry {
  std::string fileName;
  std::string path;
  // The holding user's name as shown.
  std::string userName;
  std::string processName;
  std::optional<PeerID> exclusiveOwner;
  std::string exclusiveOwnerName;
  std::optional<PeerID> lockOwner;
  std::string lockOwnerName;
  uint32_t access = 0;
  uint32_t shareAccess = 0;
  // Wall-clock seconds.
  int64_t lockAquiryTime = 0;
};

// path, "/" and the file name; the file name alone for an empty path.
std::string LockPathAndFileName(const LockEntry& entry);
// The Base32 text of the owner's peer id, empty without an owner.
std::string LockOwnerText(const std::optional<PeerID>& owner);
