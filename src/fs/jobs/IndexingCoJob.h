#pragma once

#include "fs/jobs/BaseEntryCoJob.h"
#include "fs/jobs/BaseIndexingJob.h"

// A co-job that indexes (folder scans and their kin): counted among the
// controller's live indexing jobs, reported by its disk thread as indexing
// work. A coroutine frame it still holds dies with it.
class IndexingCoJob : public BaseEntryCoJob, public BaseIndexingJob {
 public:
  explicit IndexingCoJob(SyncFilesController& controller)
      : BaseEntryCoJob(controller), BaseIndexingJob(controller) {}
  IndexingCoJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryCoJob(controller, entry), BaseIndexingJob(controller) {}
  IndexingCoJob(SyncFilesController& controller, std::string_view absolutePath)
      : BaseEntryCoJob(controller, absolutePath), BaseIndexingJob(controller) {}
  IndexingCoJob(SyncFilesController& controller, std::string_view path,
                const FileEntryWeakPtr& entry)
      : BaseEntryCoJob(controller, path, entry), BaseIndexingJob(controller) {}
  IndexingCoJob(SyncFilesController& controller, const FSEvent& event)
      : BaseEntryCoJob(controller, event), BaseIndexingJob(controller) {}

  int32_t GetWorkKind() const override { return 2; }
};
