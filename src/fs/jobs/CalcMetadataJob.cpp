#include "fs/jobs/CalcMetadataJob.h"

#include <cstring>
#include <memory>
#include <utility>

#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

namespace {

// The entry's event, with the given information or an empty holder.
FSEvent EventFor(SyncFilesController& controller, SyncFileEntry* entry, const SyncFileInfo* info) {
  FSEvent event;
  event.InitFromEntry(controller, entry);
  event.info =
      std::make_shared<SyncFileInfo>(info != nullptr ? *info : SyncFileInfo::CreateEmpty());
  return event;
}

// Of the flags of a default context only recurse is set.
ScanContext DefaultContext() {
  return ScanContext();
}

}  // namespace

CalcMetadataJob::CalcMetadataJob(SyncFilesController& controller, SyncFileEntry* entry)
    : NewEntryJob(controller, EventFor(controller, entry, nullptr), entry->GetType(),
                  DefaultContext(), 1),
      fileInfoOnly_(true),
      entryRef_(entry),
      fullPath_(entry->GetFullPath()),
      infoFlags_(controller.MakeFileInfoFlags(0)) {
  TakePathFlag(controller, *entry);
}

CalcMetadataJob::CalcMetadataJob(SyncFilesController& controller, SyncFileEntry* entry,
                                 const SyncFileInfo& info)
    : NewEntryJob(controller, EventFor(controller, entry, &info), entry->GetType(),
                  DefaultContext(), 1),
      fileInfoOnly_(false),
      fullPath_(entry->GetFullPath()) {
  // The hashes are computed whatever the entry says of them.
  ForgetKnownVersion(controller);
  TakePathFlag(controller, *entry);
}

CalcMetadataJob::CalcMetadataJob(SyncFilesController& controller, CalcMetadataJob& other)
    : NewEntryJob(controller, other),
      fileInfoOnly_(other.fileInfoOnly_),
      entryRef_(other.entryRef_),
      fullPath_(other.fullPath_),
      infoFlags_(other.infoFlags_),
      fileInfo_(other.fileInfo_),
      flagPath_(std::move(other.flagPath_)),
      holdsFlag_(std::exchange(other.holdsFlag_, false)) {}

CalcMetadataJob::~CalcMetadataJob() {
  if (holdsFlag_) GetController().GetJobTree().ClearFlags(flagPath_, kPathFlag);
}

void CalcMetadataJob::TakePathFlag(SyncFilesController& controller, const SyncFileEntry& entry) {
  flagPath_ = entry.GetPathVector();
  holdsFlag_ = controller.GetJobTree().SetFlags(flagPath_, kPathFlag);
}

std::unique_ptr<NewEntryJob> CalcMetadataJob::MakeResumingJob(SyncFilesController& controller) {
  return std::make_unique<CalcMetadataJob>(controller, *this);
}

int32_t CalcMetadataJob::PerformMain(SyncFilesController& controller) {
  if (fileInfoOnly_) return PERFORM_DISK;
  return NewEntryJob::PerformMain(controller);
}

int32_t CalcMetadataJob::PerformDisk(SyncFilesController& controller) {
  if (fileInfoOnly_) {
    const std::shared_ptr<FSBridgeImplBase> bridge = controller.GetShare().bridge;
    fileInfo_ = bridge != nullptr ? bridge->CreateFileInfo(fullPath_, infoFlags_)
                                  : SyncFileInfo::CreateLocal(fullPath_, infoFlags_);
    return COMPLETE;
  }
  const int32_t step = NewEntryJob::PerformDisk(controller);
  return step == PERFORM ? PerformWorker(controller) : step;
}

int32_t CalcMetadataJob::PerformWorker(SyncFilesController& controller) {
  // The entry a new entry job would build here is never handed over:
  // Complete compares the hash instead.
  if (!error_.IsError() && GetIndexer() != nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: calculated file \"%s\" metadata",
             &controller.GetShare().logTag, fullPath_.c_str());
  }
  return COMPLETE;
}

bool CalcMetadataJob::Complete(SyncFilesController& controller) {
  if (IsIndexingPaused()) {
    QueueJobParams params;
    params.atFront = true;
    controller.QueueEntryJob(MakeResumingJob(controller), params);
    return true;
  }
  if (fileInfoOnly_) {
    CompleteFileInfo(controller);
  } else {
    CompleteMetadata(controller);
  }
  return true;
}

void CalcMetadataJob::CompleteFileInfo(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* entry = entryRef_.Get();
  if (entry == nullptr) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: cancelling metadata calculation for file \"%s\", entry outdated",
             &share.logTag, fullPath_.c_str());
    return;
  }
  if (fileInfo_.GetError().IsError()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: cancelling metadata calculation for file \"%s\", failed to query file "
             "info, error = %O",
             &share.logTag, fullPath_.c_str(), Obj(fileInfo_.GetError()));
    return;
  }
  // The calculation takes the flag over from this job.
  if (holdsFlag_) {
    controller.GetJobTree().ClearFlags(flagPath_, kPathFlag);
    holdsFlag_ = false;
  }
  controller.QueueEntryJob(std::make_unique<CalcMetadataJob>(controller, entry, fileInfo_));
}

void CalcMetadataJob::CompleteMetadata(SyncFilesController& controller) {
  const FullFileIndexer* indexer = GetIndexer();
  SyncFileEntry* entry = GetEntry();
  // Only a hashing that finished gives a hash to compare: a file gone or
  // unreadable meanwhile says nothing about the entry.
  if (error_.IsError() || HasFileVanished() || indexer == nullptr || entry == nullptr ||
      !indexer->GetStatus().IsOk() || indexer->GetHash().empty()) {
    return;
  }
  const ByteVector& computed = indexer->GetHash();
  const auto [hash, length] = entry->GetHash();
  if (computed.size() == length && std::memcmp(computed.data(), hash, length) == 0) return;
  const ByteVector expected(hash, length);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: calculated file \"%s\" metadata: file content differs from expected, %B != "
           "%B, reset pieces",
           &controller.GetShare().logTag, fullPath_.c_str(), &computed, &expected);
  controller.ClearEntryPieces(entry);
  entry->SetForceUpdate(true);
  controller.NotifyFileChanged(fullPath_, false);
}
