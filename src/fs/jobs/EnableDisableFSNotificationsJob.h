#pragma once

#include "fs/jobs/BaseEntryCoJob.h"

// Brings a folder's file-system notification in line with its settings
// after enable_file_system_notifications changed: a watch that should run is
// started at once; one that should not is stopped, and every entry of the
// folder loses its pending-event mark, the tree walked in slices on the core
// thread. Queued by the controller's settings listener; never does disk
// work. Core thread.
class EnableDisableFSNotificationsJob : public BaseEntryCoJob {
 public:
  explicit EnableDisableFSNotificationsJob(SyncFilesController& controller);

  const char* GetName() const override { return "EnableDisableFSNotificationsJob"; }
  FCPriority GetPriority() const override { return 4; }
  // Waits without counting as urgent work of its class.
  bool CountsAsPending() const override { return false; }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
};
