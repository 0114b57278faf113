#include "transfer/FoldersStoragePath.h"

#include <unistd.h>

#include "core/PathAccess.h"
#include "core/SyncManager.h"
#include "fs/util/OsFile.h"

SYNC_ERROR ValidateFoldersStoragePath(const std::string& path) {
  SyncManager* manager = SyncManager::Instance();
  if (path.empty() || manager == nullptr || !manager->CheckPathAccess(path, kPathAccessUse)) {
    return SE_FS_RESTRICTED_AREA;
  }
  if (!OsFile::IsDirectory(path.c_str())) return SE_FS_NO_FOLDER;
  if (!OsFile::Access(path.c_str(), R_OK | W_OK)) return SE_FS_NO_PERMISSIONS;
  return SE_NO_ERROR;
}
