#include "fs/SyncTrashFolder.h"

#include <cerrno>

#include "logging/Log.h"

void SyncTrashFolder::SetUseTrash(bool useTrash) {
  if (useTrash == useTrash_) return;
  LogMessage(LogCategory::kFiles, "use sync trash folder changed %d->%d", useTrash_ ? 1 : 0,
             useTrash ? 1 : 0);
  useTrash_ = useTrash;
}

void SyncTrashFolder::OnContentsLoaded(uint64_t totalSize, int32_t totalFiles, uint64_t managedSize,
                                       int32_t managedFiles) {
  contentsLoaded_ = true;
  totalSize_ = totalSize;
  totalFiles_ = totalFiles;
  managedSize_ = managedSize;
  managedFiles_ = managedFiles;
}

void SyncTrashFolder::SetRootPath(const std::string& root, const std::string& serviceFolder) {
  root_ = root;
  archivePath_ = serviceFolder.empty() ? std::string() : serviceFolder + "/Archive";
}

bool SyncTrashFolder::MoveToArchive(const std::string& path, const SyncTrashFolderKey& /*key*/,
                                    uint64_t /*value*/, std::string& archivedPath, bool /*flag*/) {
  LogDebug(LogCategory::kFiles, "the archive move is not built yet, \"%s\" stays", path.c_str());
  archivedPath.clear();
  errno = ENOSYS;
  return false;
}
