/*
 * Makes its whole decision in GetFirstStep, which starts a wanted watch itself and answers SKIP.
 * COMPLETE comes back only when a registered watch has to go, so CoComplete is purely the
 * teardown: it stops the watch, then clears the marks in a second pass over collected paths.
 */
#include "fs/jobs/EnableDisableFSNotificationsJob.h"

#include <string>
#include <vector>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/BaseEntryMessage.h"

EnableDisableFSNotificationsJob::EnableDisableFSNotificationsJob(SyncFilesController& controller)
    : BaseEntryCoJob(controller) {
  // The job concerns no single entry, so a reserved path stands as its target.
  SetTargetPath(BaseEntryMessage::MakeReservedPath(controller.GetSeparator(),
                                                   "EnableDisableFSNotificationsJob"));
}

int32_t EnableDisableFSNotificationsJob::GetFirstStep(SyncFilesController& controller) {
  if (controller.IsStopped() || controller.runContext == nullptr ||
      controller.runContext->folderScanner == nullptr) {
    return SKIP;
  }
  const bool enabled =
      controller.GetSettings().GetBool(TransferSettings::kEnableFileSystemNotifications);
  // If the setting is on but either other condition fails, control falls through and a registered
  // watch is still stopped.
  if (enabled && controller.fsNotifications && controller.IsFolderNotifySupported()) {
    if (!controller.IsNotifyRegistered()) controller.StartFolderNotify();
    return SKIP;
  }
  return controller.IsNotifyRegistered() ? COMPLETE : SKIP;
}

// GetFirstStep never answers PERFORM_DISK, so the body is empty.
QM_COROUTINE EnableDisableFSNotificationsJob::Task EnableDisableFSNotificationsJob::CoPerform(
    SyncFilesController& /*controller*/, CoUtil::Scheduler& /*scheduler*/) {
  co_return;
}

QM_COROUTINE EnableDisableFSNotificationsJob::Task EnableDisableFSNotificationsJob::CoComplete(
    SyncFilesController& controller, CoUtil::Scheduler& scheduler) {
  // Comes before the root check, so the watch ends even when there is no tree.
  controller.StopFolderNotify();
  // By path, looked up again after each yield: an entry removed meanwhile is
  // skipped, never read.
  std::vector<std::string> paths;
  SyncFileEntry* root = controller.GetRootEntry();
  if (root == nullptr) co_return;
  // This walk has no yield in it, so the iterator never outlives a change of the tree.
  for (SyncFileEntry::PostOrderIterator it(root); it.Current() != nullptr; it.Next()) {
    paths.push_back(it.Current()->GetRelativePath());
  }
  for (const std::string& path : paths) {
    // An empty relative path stands for the root.
    SyncFileEntry* entry = path.empty() ? controller.GetRootEntry() : controller.FindEntry(path);
    if (entry != nullptr) entry->SetPendingFSEvent(false);
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
}
