#pragma once

#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/BaseIndexingJob.h"

// An entry job that indexes: counted among the controller's live indexing
// jobs, and reported by its disk thread as indexing work.
class IndexingJob : public BaseEntryJob, public BaseIndexingJob {
 public:
  explicit IndexingJob(SyncFilesController& controller)
      : BaseEntryJob(controller), BaseIndexingJob(controller) {}
  IndexingJob(SyncFilesController& controller, SyncFileEntry* entry)
      : BaseEntryJob(controller, entry), BaseIndexingJob(controller) {}
  IndexingJob(SyncFilesController& controller, std::string_view absolutePath)
      : BaseEntryJob(controller, absolutePath), BaseIndexingJob(controller) {}
  IndexingJob(SyncFilesController& controller, const FSEvent& event)
      : BaseEntryJob(controller, event), BaseIndexingJob(controller) {}
  IndexingJob(const IndexingJob& other)
      : BaseEntryJob(other), BaseIndexingJob(other.GetController()) {}

  // Scanning and hashing.
  int32_t GetWorkKind() const override { return 2; }
};
