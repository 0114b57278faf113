#include "fs/jobs/CleanDownloadedFilesJob.h"

#include <cerrno>
#include <memory>

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/StringSerializable.h"

int32_t CleanDownloadedFilesJob::GetNextStep(SyncFilesController& controller) {
  if (!controller.selectiveSync) return SKIP;
  const ShareContext& share = controller.GetShare();
  for (SyncFileEntry::d_iterator walk(controller.GetRootEntry(),
                                      &SyncFileEntry::IteratorSyncableFilter::Instance());
       walk.Current() != nullptr; walk.Next()) {
    SyncFileEntry* entry = walk.Current();
    if (!entry->IsNonEmptyFile()) continue;
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: Clean downloaded files job: add file %O", &share.logTag,
             Obj(path));
    files_.push_back(Item{SyncFileEntry(*entry), FileEntryWeakPtr(entry)});
    entry->StopTorrents(GetName());
  }
  return PERFORM_DISK;
}

bool CleanDownloadedFilesJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  for (const Item& item : files_) {
    const std::string path = item.copy.GetFullPath();
    const std::shared_ptr<SyncHandle> handle =
        share.bridge != nullptr
            ? share.bridge->CreateHandle(path, SyncFileEntry::kTypeFile)
            : FSBridgeImplBase::CreateLocalHandle(path, SyncFileEntry::kTypeFile);
    ErrorInfo error;
    if (handle != nullptr && !handle->Delete(false, &error) && !error.IsFileNotFound()) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Clean downloaded files job: unable to delete file %s - %O", &share.logTag,
               handle->GetPath().c_str(), Obj(error));
    }
    if (!controller.DeleteDownloadFile(item.copy)) {
      const int code = errno;
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Clean downloaded files job: unable to delete temp files for %s - %u",
               &share.logTag, path.c_str(), static_cast<unsigned>(code));
    }
  }
  return true;
}

bool CleanDownloadedFilesJob::Complete(SyncFilesController& controller) {
  for (const Item& item : files_) {
    SyncFileEntry* entry = item.entry.Get();
    if (entry != nullptr && controller.strategy != nullptr) {
      controller.strategy->ProcessEntryRemoval(entry, false);
    }
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: Clean downloaded files job completed",
           &controller.GetShare().logTag);
  return true;
}
