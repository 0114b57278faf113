#include "orx/actions/SharedLocksActionUtils.h"

std::string LockPathAndFileName(const LockEntry& entry) {
  if (entry.path.empty()) return entry.fileName;
  return entry.path + "/" + entry.fileName;
}

std::string LockOwnerText(const std::optional<PeerID>& owner) {
  return owner ? owner->ToBase32() : std::string();
}
