#include "fs/jobs/FixConflictNameJob.h"

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

FixConflictNameJob::FixConflictNameJob(SyncFilesController& controller, SyncFileEntry* entry)
    : BaseEntryJob(controller, entry) {
  PathVector parent = entry->GetFullPathVector();
  if (!parent.IsEmpty()) parent.PopBack();
  SetTargetPath(std::move(parent));
}

int32_t FixConflictNameJob::GetNextStep(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr) return SKIP;
  validName_ = controller.MakeAlternateName(entry).name;
  if (validName_ == entry->GetDiskNameView()) {
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: cancel fix conflict name for entry %O - was fixed already",
             &controller.GetShare().logTag, Obj(path));
    return SKIP;
  }
  ownName_ = validName_ == entry->GetNameView();
  populatedPlaceholder_ = entry->IsSystemPlaceholder() && !entry->IsUnpopulatedPlaceholder();
  oldPath_ = entry->GetFullPath();
  const size_t slash = oldPath_.rfind(controller.GetSeparator());
  newPath_ = slash == std::string::npos ? validName_ : oldPath_.substr(0, slash + 1) + validName_;
  return PERFORM_DISK;
}

bool FixConflictNameJob::Perform(SyncFilesController& controller) {
  const ByteVector& tag = controller.GetShare().logTag;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: Trying to fix conflict name, rename \"%s\" to \"%s\". sys_ph_populated: %d",
           &tag, oldPath_.c_str(), newPath_.c_str(), populatedPlaceholder_ ? 1 : 0);
  const auto& bridge = controller.GetShare().bridge;
  ErrorInfo error;
  fixed_ = bridge != nullptr && bridge->MoveFile(oldPath_, newPath_, &error);
  if (!fixed_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Unable to rename \"%s\" to \"%s\", error - %O", &tag,
             oldPath_.c_str(), newPath_.c_str(), Obj(error));
  }
  return true;
}

bool FixConflictNameJob::Complete(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (!fixed_ || entry == nullptr) return true;
  if (ownName_) {
    entry->ClearNameOnDisk();
  } else {
    entry->SetNameOnDisk(validName_);
  }
  controller.SaveFilesNow();
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: Conflict name for entry %O has been fixed",
           &controller.GetShare().logTag, Obj(path));
  return true;
}
