/*
 * Filters a folder's tree walk through a query and reports the outcome through one callback.
 * ShouldProcess screens entries, ProcessEntry collects matches, and OnFinished chooses between
 * results and an error text by the loaded, cancelled and limit states.
 */
#include "core/entity-query/files/FilesQueryTask.h"

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"

FilesQueryTask::FilesQueryTask(FilesQuery query, std::shared_ptr<SyncFilesController> controller,
                               Callback callback)
    : TreeScanTask(controller, {}, "FilesQueryTask", true),
      query_(std::move(query)),
      callback_(std::move(callback)),
      filesLoaded_(controller != nullptr && controller->databaseLoaded) {
  if (!callback_) ASSERT_FATAL();
}

void FilesQueryTask::Cancel() {
  // With results_ empty, OnFinished reports an error instead of a partial answer, unless the limit
  // had been reached.
  results_.clear();
  TreeScanTask::Cancel();
}

bool FilesQueryTask::ShouldProcess(SyncFileEntry* entry) {
  if (entry->IsTreeRoot()) return false;
  // The reserved names count only directly below the root; deeper entries that carry them are
  // processed.
  const SyncFileEntry* parent = entry->GetParentRaw();
  if (parent == nullptr || !parent->IsTreeRoot()) return true;
  const std::string_view name = entry->GetNameView();
  return name != "root_acl_entry" && name != "transfer_job_commit" &&
         name != "transfer_job_prefs.!sync";
}

void FilesQueryTask::ProcessEntry(SyncFileEntry* entry) {
  // The base Cancel is called by name because this class's own would clear results_; limitReached_
  // tells OnFinished that the stop was no failure.
  if (query_.remaining == 0) {
    // Stops the walk but keeps what was collected, unlike Cancel.
    limitReached_ = true;
    TreeScanTask::Cancel();
    return;
  }
  FilesQueryComparatorResult result = query_.Evaluate(*entry);
  if (result.IsMatch()) results_.emplace_back(FileEntryWeakPtr(entry), std::move(result));
}

void FilesQueryTask::OnFinished() {
  Callback callback = std::move(callback_);
  if (!filesLoaded_) {
    callback({}, "Files are not loaded");
  } else if (!results_.empty() || !IsCancelled() || limitReached_) {
    // A limit used up before anything matched (a limit of 0, or an offset
    // past the matches) is an empty answer, not a failure.
    callback(std::move(results_), "");
  } else if (IsTransferShuttingDown()) {
    callback({}, "Transfer is shutting down");
  } else {
    callback({}, "Cancelled");
  }
  results_.clear();
}
