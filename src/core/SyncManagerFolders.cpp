// The core manager's admission of folders and transfer jobs: the path policy,
// the checks of a folder description against the folders it has, and the
// creation and registration of new folders and jobs.

#include <utility>

#include "core/PathAccess.h"
#include "core/SyncManager.h"

void SyncManager::SetDirWhitelist(std::vector<std::string> whitelist) {
  directoryRootAllowed_ = std::move(whitelist);
}

bool SyncManager::CheckPathAccess(const std::string& path, int32_t mode,
                                  std::string* canonical) const {
  return ::CheckPathAccess(directoryRoot_, directoryRootPolicy_, directoryRootAllowed_, path, mode,
                           canonical);
}
