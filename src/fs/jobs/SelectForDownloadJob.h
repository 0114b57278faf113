#pragma once

#include <functional>

#include "fs/jobs/BaseEntryJob.h"

// Selects or unselects an entry (and its subtree) for download; callback,
// when given, hears the outcome.
class SelectForDownloadJob : public BaseEntryJob {
 public:
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return SkipAsNotBuilt(); }
  using Callback = std::function<void(bool)>;
  SelectForDownloadJob(SyncFilesController& controller, SyncFileEntry* entry, bool select,
                       Callback callback)
      : BaseEntryJob(controller, entry), select_(select), callback_(std::move(callback)) {}
  bool IsSelect() const { return select_; }

 private:
  bool select_;
  Callback callback_;
};
