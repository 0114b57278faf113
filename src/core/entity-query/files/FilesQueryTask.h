#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/entity-query/files/FilesQuery.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/jobs/TreeScanTask.h"

// A walk of one folder's tree that collects the entries a FilesQuery
// matches, in walk order, and hands them over once with an error text
// (empty on success). The folder's bookkeeping entries at its top level are
// never returned. Core thread only.
class FilesQueryTask : public TreeScanTask {
 public:
  using Item = std::pair<FileEntryWeakPtr, FilesQueryComparatorResult>;
  using Callback = std::function<void(std::vector<Item> results, std::string_view error)>;

  // controller may be null (the callback then gets "Files are not loaded");
  // callback is required.
  FilesQueryTask(FilesQuery query, std::shared_ptr<SyncFilesController> controller,
                 Callback callback);

  // Drops what was collected and stops the walk.
  void Cancel() override;
  void OnFinished() override;
  bool ShouldProcess(SyncFileEntry* entry) override;
  void ProcessEntry(SyncFileEntry* entry) override;

 private:
  std::vector<Item> results_;
  FilesQuery query_;
  Callback callback_;
  bool filesLoaded_;
  // The walk stopped itself when the limit was used up.
  bool limitReached_ = false;
};
