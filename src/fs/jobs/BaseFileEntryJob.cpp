#include "fs/jobs/BaseFileEntryJob.h"

#include <utility>

#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

BaseFileEntryJob::BaseFileEntryJob(SyncFilesController& controller, SyncFileEntry* entry,
                                   std::shared_ptr<SyncPeer> context)
    : BaseEntryCoJob(controller, entry), context_(std::move(context)) {
  if (entry->GetParentRaw() != nullptr) {
    localEntry_.Assign(entry);
  } else {
    const SyncFileEntryRootDescriptor* descriptor = entry->GetRootDescriptor();
    SyncFileEntry* local =
        descriptor != nullptr ? FindByNames(controller, descriptor->path) : nullptr;
    if (local != nullptr) {
      localEntry_.Assign(local);
      if (local->GetParentRaw() != nullptr) ResetToEntry(local);
    }
    remoteEntry_ = *entry;
    hasRemoteEntry_ = true;
  }
  ++controller.liveEntryJobs;
}

BaseFileEntryJob::~BaseFileEntryJob() {
  GetController().OnEntryJobDestroyed();
}

SyncFileEntry* BaseFileEntryJob::FindByNames(SyncFilesController& controller,
                                             const PathVector& path) {
  SyncFileEntry* entry = controller.GetRootEntry();
  for (size_t i = 0; i < path.Size() && entry != nullptr; ++i) {
    const FileEntryArray* children = entry->GetChildrenArray();
    entry = children != nullptr ? children->Find(path[i]) : nullptr;
  }
  return entry;
}

void BaseFileEntryJob::SetLocalEntry(SyncFileEntry* entry) {
  localEntry_.Assign(entry);
  ResetToEntry(entry);
}

uint32_t BaseFileEntryJob::GetContextShortId() const {
  if (context_ == nullptr) return 0;
  const PeerID& id = context_->GetPeerID();
  return (static_cast<uint32_t>(id.data()[18]) << 8) | id.data()[19];
}

std::string BaseFileEntryJob::GetDescription() const {
  const SyncFileEntry* local = localEntry_.Get();
  return local != nullptr ? local->GetFullPath() : std::string();
}

bool BaseFileEntryJob::CanInsertRemoteEntry(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry::PathFmt path = remoteEntry_.GetPathFmt();
  if (const SyncFileEntry* local = localEntry_.Get(); local != nullptr) {
    if (local->IsSameMeta(remoteEntry_)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: won't insert entry %O, equal to local one",
               &share.logTag, Obj(path));
      return false;
    }
    if (controller.IsNewerVersion(*local, remoteEntry_)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: won't insert entry %O, local one became newer than remote", &share.logTag,
               Obj(path));
      return false;
    }
  }
  if (controller.GetTree().ContainsParentsOf(remoteEntry_)) return true;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: cannot insert entry from remote for path %O for now, will try again later",
           &share.logTag, Obj(path));
  controller.GetMergeTree()->InsertEntryCopy(remoteEntry_);
  return false;
}
