#include "fs/jobs/FixConflictNameJob.h"

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

int32_t FixConflictNameJob::GetNextStep(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr) return SKIP;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: FixConflictNameJob: least form, one rename attempt without retries",
           &controller.GetShare().logTag);
  oldPath_ = entry->GetFullPath();
  oldDiskName_ = entry->GetNameOnDisk();
  if (!controller.SetConflictName(entry, entry)) return SKIP;
  newPath_ = entry->GetFullPath();
  return newPath_ == oldPath_ ? SKIP : PERFORM_DISK;
}

bool FixConflictNameJob::Perform(SyncFilesController& controller) {
  const auto& bridge = controller.GetShare().bridge;
  moved_ = bridge != nullptr && bridge->MoveFile(oldPath_, newPath_, &error_);
  return true;
}

bool FixConflictNameJob::Complete(SyncFilesController& controller) {
  const ByteVector& tag = controller.GetShare().logTag;
  if (moved_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: FixConflictNameJob: renamed \"%s\" to \"%s\"", &tag,
             oldPath_.c_str(), newPath_.c_str());
    controller.SaveFiles(false, true);
    return true;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: FixConflictNameJob: unable to rename \"%s\" to \"%s\": %O",
           &tag, oldPath_.c_str(), newPath_.c_str(), Obj(error_));
  SyncFileEntry* entry = GetEntry();
  if (entry != nullptr) entry->SetNameOnDisk(oldDiskName_);
  return true;
}
