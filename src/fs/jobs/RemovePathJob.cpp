#include "fs/jobs/RemovePathJob.h"

#include <memory>
#include <string>

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

int32_t RemovePathJob::GetNextStep(SyncFilesController& controller) {
  SyncFileEntry* live = GetEntry();
  if (live == nullptr) return SKIP;
  entryCopy_ = *live;
  const std::string path = entryCopy_.GetFullPath();
  const bool represented = entryCopy_.ExistsOnDisk(true) || entryCopy_.IsSystemPlaceholder() ||
                           entryCopy_.HasExtraPart19() || entryCopy_.IsSelectedForDownload();
  const ByteVector& tag = controller.GetShare().logTag;
  if (!represented && removeEverywhere_) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Remove entry \"%s\": nothing to delete, will mark entry as removed", &tag,
             path.c_str());
    removed_ = true;
    return COMPLETE;
  }
  if (!represented) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Won't remove entry \"%s\" - not represented on disk",
             &tag, path.c_str());
  }
  live->StopTorrents(GetName());
  return PERFORM_DISK;
}

bool RemovePathJob::DeleteFromDisk(SyncFilesController& controller, const SyncFileInfo& info) {
  const FSBridgeImplBase& bridge = *controller.GetShare().bridge;
  const std::string& path = info.GetPath();
  if (info.IsFile() && bridge.SupportsRename() &&
      !controller.DeleteFile(path, info.GetEntryType()).IsError()) {
    return true;
  }
  const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(path, info.GetEntryType());
  if (handle != nullptr && handle->Delete(true, nullptr)) return true;
  const ErrorInfo error = handle != nullptr ? handle->GetLastError() : ErrorInfo();
  LogDebug(LogCategory::kFiles, "FC[%R]: Unable to remove entry \"%s\" - %O",
           &controller.GetShare().logTag, path.c_str(), Obj(error));
  return false;
}

bool RemovePathJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr) return true;
  const SyncFileInfo info = share.bridge->CreateFileInfo(entryCopy_.GetFullPath(), 1);
  const ErrorInfo& error = info.GetError();
  // Only a path that is not found is gone: one that cannot be examined may
  // still hold the file.
  if (error.IsError() && !error.IsFileNotFound()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Unable to remove entry \"%s\" from this device: unable to obtain file info "
             "- %O",
             &share.logTag, info.GetPath().c_str(), Obj(error));
    return true;
  }
  if (!info.Exists()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Not removed entry \"%s\" from this device - entry does not exists anymore",
             &share.logTag, info.GetPath().c_str());
  } else if (DeleteFromDisk(controller, info)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Removed entry \"%s\" from this device", &share.logTag,
             info.GetPath().c_str());
  } else {
    return true;
  }
  controller.DeleteDownloadFile(entryCopy_);
  removed_ = true;
  return true;
}

bool RemovePathJob::Complete(SyncFilesController& controller) {
  if (!removed_) return true;
  SyncFileEntry* live = GetEntry();
  if (live == nullptr || controller.strategy == nullptr) return true;
  controller.strategy->ProcessEntryRemoval(live, removeEverywhere_);
  controller.GetListener().OnEntryRemovedFromDevice(live, removeEverywhere_);
  return true;
}
