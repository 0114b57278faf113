#include "fs/jobs/RenameFileJob.h"

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

RenameFileJob::RenameFileJob(SyncFilesController& controller, const std::string& oldPath,
                             const std::string& newPath, const ScanContext& context)
    : BaseEntryJob(controller, std::string_view(oldPath)),
      oldPath_(oldPath),
      newPath_(newPath),
      context_(context) {}

int32_t RenameFileJob::GetNextStep(SyncFilesController& controller) {
  LogDebug(LogCategory::kFiles,
           "FC[%R]: RenameFileJob: least form, one rename attempt without retries",
           &controller.GetShare().logTag);
  return PERFORM_DISK;
}

bool RenameFileJob::Perform(SyncFilesController& controller) {
  const auto& bridge = controller.GetShare().bridge;
  moved_ = bridge != nullptr && bridge->MoveFile(oldPath_, newPath_, &error_);
  return true;
}

bool RenameFileJob::Complete(SyncFilesController& controller) {
  if (!moved_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: RenameFileJob: unable to rename \"%s\" to \"%s\": %O",
             &controller.GetShare().logTag, oldPath_.c_str(), newPath_.c_str(), Obj(error_));
    return true;
  }
  controller.ProcessLocalRename(oldPath_, newPath_, std::string(), context_,
                                SyncFilesController::LocalRenameCallback());
  return true;
}
