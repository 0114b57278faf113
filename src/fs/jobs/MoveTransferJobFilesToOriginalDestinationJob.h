#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "fs/jobs/BaseEntryCoJob.h"

class MoveTransferJobFilesToOriginalDestinationJobImpl;

// A slave transfer job's move of its received files into place: every file
// of the temporary folder ("tmp_files") goes to the same relative path under
// the job's destination, a file it replaces is archived (small enough) or
// deleted, a folder in its way archived; the moved files get the entry's
// attributes; a file that could not be moved keeps an error record on its
// entry (kind kMoveErrorKind) and stays in the temporary folder; emptied
// temporary folders go. A controller rooted inside the temporary folder is
// re-rooted at the destination first, on the core thread. The callback
// hears once, on the core thread, whether everything moved; never after a
// shutdown or an abort.
//
// Threads: the first step and the completion on the core thread, the walk
// on the drive's disk pool, the single moves on its disk threads, several at
// once. The tree is read only under the core lock; error records change on
// the core thread. The implementation is released on the core thread.
class MoveTransferJobFilesToOriginalDestinationJob : public BaseEntryCoJob {
 public:
  using Callback = std::function<void(bool success)>;
  // The error record of a file that failed to move.
  static constexpr uint32_t kMoveErrorKind = 0x80000003;

  MoveTransferJobFilesToOriginalDestinationJob(SyncFilesController& controller, Callback callback);
  ~MoveTransferJobFilesToOriginalDestinationJob() override;

  const char* GetName() const override { return "MoveTransferJobFilesToOriginalDestinationJob"; }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

 private:
  std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> impl_;
};
