#include "fs/jobs/NewEntryWithAbsolutePathJob.h"

#include <utility>

#include "core/CoreLock.h"
#include "fs/FilesControllerListener.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"

namespace {

FSEvent MakeEvent(SyncFilesController& controller, const SyncFileInfo& info,
                  const PathVector& treePath) {
  FSEvent event;
  event.path = info.GetPath();
  event.relative = treePath;
  event.entry = controller.FindEntryByPathVector(treePath);
  if (event.entry == nullptr) {
    event.parent = treePath.Size() > 1 ? controller.FindEntryByPathVector(treePath.GetParent())
                                       : controller.GetRootEntry();
  }
  event.info = std::make_shared<SyncFileInfo>(info);
  return event;
}

}  // namespace

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController& controller,
                                                         const SyncFileInfo& info,
                                                         const PathVector& treePath,
                                                         const ScanContext& scanContext,
                                                         bool skipLockedFiles, bool useAbsolutePath)
    : NewEntryJob(controller, MakeEvent(controller, info, treePath), info.GetEntryType(),
                  scanContext, 0),
      useAbsolutePath_(useAbsolutePath) {
  treePath_ = treePath;
  skipLockedFiles_ = skipLockedFiles;
  SetActivity(1, controller.jobActivityMonitor);
}

NewEntryWithAbsolutePathJob::NewEntryWithAbsolutePathJob(SyncFilesController& controller,
                                                         NewEntryWithAbsolutePathJob& other)
    : NewEntryJob(controller, other), useAbsolutePath_(other.useAbsolutePath_) {
  other.handedOver_ = true;
}

NewEntryWithAbsolutePathJob::~NewEntryWithAbsolutePathJob() {
  if (handedOver_ || !error_.IsError() || skipLockedFiles_) return;
  GetController().GetListener().OnOperationFailed(event_.path, error_);
}

std::string NewEntryWithAbsolutePathJob::GetDescription() const {
  return event_.path;
}

void NewEntryWithAbsolutePathJob::ApplyNameOnDisk(SyncFileEntry& entry) {
  if (!useAbsolutePath_) {
    NewEntryJob::ApplyNameOnDisk(entry);
    return;
  }
  // The tree is the core thread's: the known entry is read under its lock.
  ScopedCoreLock lock;
  const SyncFileEntry* known = GetEntry();
  entry.SetNameOnDisk(known != nullptr ? known->GetFullPath() : event_.path);
}

std::unique_ptr<NewEntryJob> NewEntryWithAbsolutePathJob::MakeResumingJob(
    SyncFilesController& controller) {
  return std::make_unique<NewEntryWithAbsolutePathJob>(controller, *this);
}
