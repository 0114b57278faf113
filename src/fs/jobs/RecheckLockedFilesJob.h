#pragma once

#include <cstdint>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"

class SyncFileEntry;

// Tests again on a disk thread whether a file that carried a "locked"
// file-system error can now be opened, and on the core thread refreshes the
// entry's lock errors or clears them and reports the entry changed. Made
// only by the "RecheckLockedFiles" walk. The entry is held by reference and
// found again on the core thread; an entry gone meanwhile is left alone.
//
// Threads: Perform uses only the path, the result and the bridge.
class RecheckLockedFilesJob : public BaseEntryJob, public ScheduledTreeScanJobRefCnt {
 public:
  static constexpr bool kBatched = false;
  // The lock error kinds: held by another program's lock, access denied.
  static constexpr uint32_t kLockedKind = 1;
  static constexpr uint32_t kDeniedKind = 2;

  RecheckLockedFilesJob(SyncFilesController& controller, SyncFileEntry* entry);

  static bool ShouldScanEntry(const SyncFileEntry& entry);
  static bool CanQueueMore(uint64_t outstanding, const SyncFilesController& controller);
  static QueueJobParams GetQueueJobParams(const SyncFilesController& /*controller*/) { return {}; }

  const char* GetName() const override { return "RecheckLockedFilesJob"; }
  int32_t GetNextStep(SyncFilesController& /*controller*/) override { return PERFORM_DISK; }
  bool Perform(SyncFilesController& controller) override;
  bool Complete(SyncFilesController& controller) override;
  using BaseEntryJob::Complete;

  const ErrorInfo& GetResult() const { return result_; }

 private:
  // The lock errors of the entry after result_.
  void ApplyResult(SyncFilesController& controller, SyncFileEntry& entry) const;

  std::string fullPath_;
  ErrorInfo result_;
};
