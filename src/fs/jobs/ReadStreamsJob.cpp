#include "fs/jobs/ReadStreamsJob.h"

#include <memory>

#include "core/CoreLock.h"
#include "core/SyncError.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"

ReadStreamsJob::ReadStreamsJob(SyncFilesController& controller, SyncFileEntry* entry,
                               const SyncFileInfo& fileInfo, const ScanContext& context)
    : IndexingJob(controller, entry),
      fullPath_(entry->GetFullPath()),
      infoFlags_(controller.MakeFileInfoFlags(4)),
      fileInfo_(fileInfo),
      context_(context) {}

bool ReadStreamsJob::IsAborted() const {
  return context_.scanState != nullptr && context_.scanState->IsAborted();
}

bool ReadStreamsJob::HasStorageError(SyncFilesController& controller) {
  ScopedCoreLock lock;
  return controller.GetStorageError(false) != SE_NO_ERROR;
}

int32_t ReadStreamsJob::GetNextStep(SyncFilesController& /*controller*/) {
  return IsAborted() ? SKIP : PERFORM_DISK;
}

bool ReadStreamsJob::Perform(SyncFilesController& controller) {
  if (HasStorageError(controller)) return true;
  const std::shared_ptr<FSBridgeImplBase> bridge = controller.GetShare().bridge;
  if (!fileInfo_.HasPath()) {
    if (bridge == nullptr) return true;
    fileInfo_ = bridge->CreateFileInfo(fullPath_, infoFlags_);
  }
  if (!fileInfo_.GetError().IsError()) streamsListed_ = fileInfo_.ListStreams();
  return true;
}

bool ReadStreamsJob::Complete(SyncFilesController& controller) {
  SharedScanState* state = context_.scanState.get();
  if (state != nullptr) {
    state->record.streams += static_cast<int64_t>(fileInfo_.GetStreams().size());
  }
  // The entry may have gone while the disk step ran, and the file from disk
  // (or a link's target): neither has streams to keep then.
  SyncFileEntry* entry = GetEntry();
  if (controller.GetStorageError(false) != SE_NO_ERROR || !streamsListed_ || IsAborted()) {
    if (state != nullptr && entry != nullptr && !fileInfo_.IsNotFound()) {
      state->streamsMissed = true;
    }
    return true;
  }
  if (entry != nullptr) controller.ApplyStreams(entry, fileInfo_, context_);
  return true;
}
