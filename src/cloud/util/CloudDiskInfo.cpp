/*
 * Fills in a cloud folder's drive information, taking the drive number from a process-wide table
 * keyed by the path's root string.
 */
#include "cloud/util/CloudDiskInfo.h"

#include <map>
#include <mutex>

#include "cloud/util/CloudPath.h"

namespace {

struct CloudDriveIds {
  std::mutex mutex;
  std::map<std::string, int64_t> byRoot;
  int64_t last = CloudDiskInfo::kFirstDriveIdBase;
};

CloudDriveIds& TheDriveIds() {
  static CloudDriveIds* ids = new CloudDriveIds();  // never destroyed: used up to the exit
  return *ids;
}

int64_t DriveIdOf(const std::string& root) {
  CloudDriveIds& ids = TheDriveIds();
  std::lock_guard<std::mutex> lock(ids.mutex);
  // Inserts only when the root is new: the first root gets 34359738369, the second 34359738370,
  // and a repeated root its old number.
  const auto [found, added] = ids.byRoot.emplace(root, ids.last + 1);
  if (added) ++ids.last;
  return found->second;
}

}  // namespace

CloudDiskInfo::CloudDiskInfo(const std::string& path, bool /*probe*/) : DiskInfoImplBase(path) {
  id = DriveIdOf(CloudPath(path, false).GetRootString());
  type = kTypeCloud;
  capacity = kUnlimited;
  freeSpace = kUnlimited;
}
