#pragma once

#include <cstdint>
#include <string>

class SyncTrashFolderKey;

// A folder's archive, where replaced and deleted files are moved instead of
// being lost. So far what the folder's size counters read of it: its total
// and managed sizes and file counts, known once its contents have been loaded,
// and the switch that says whether the folder uses it. The archive's loader
// reports the figures through OnContentsLoaded. Core thread.
class SyncTrashFolder {
 public:
  explicit SyncTrashFolder(bool useTrash) : useTrash_(useTrash) {}

  bool GetUseTrash() const { return useTrash_; }
  // Logs a change of the switch.
  void SetUseTrash(bool useTrash);

  // The folder's root and the archive under its service folder
  // ("<service folder>/Archive"; none without a service folder).
  void SetRootPath(const std::string& root, const std::string& serviceFolder);
  const std::string& GetRootPath() const { return root_; }
  const std::string& GetArchivePath() const { return archivePath_; }
  // Moves the file at path into the archive under key; archivedPath gets
  // its new place. Moving is not built yet: false with errno ENOSYS.
  bool MoveToArchive(const std::string& path, const SyncTrashFolderKey& key, uint64_t value,
                     std::string& archivedPath, bool flag);

  // The figures of a finished listing of the archive's contents.
  void OnContentsLoaded(uint64_t totalSize, int32_t totalFiles, uint64_t managedSize,
                        int32_t managedFiles);
  bool IsContentsLoaded() const { return contentsLoaded_; }
  uint64_t GetTotalSize() const { return totalSize_; }
  int32_t GetTotalFiles() const { return totalFiles_; }
  uint64_t GetManagedSize() const { return managedSize_; }
  int32_t GetManagedFiles() const { return managedFiles_; }

 private:
  bool useTrash_;
  std::string root_;
  std::string archivePath_;
  bool contentsLoaded_ = false;
  uint64_t totalSize_ = 0;
  int32_t totalFiles_ = 0;
  uint64_t managedSize_ = 0;
  int32_t managedFiles_ = 0;
};
