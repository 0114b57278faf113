#pragma once

#include <cstdint>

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
  bool contentsLoaded_ = false;
  uint64_t totalSize_ = 0;
  int32_t totalFiles_ = 0;
  uint64_t managedSize_ = 0;
  int32_t managedFiles_ = 0;
};
