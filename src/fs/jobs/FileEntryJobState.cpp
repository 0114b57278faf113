#include <cstdint>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/CompactTime.h"
#include "util/StringSerializable.h"

namespace {

constexpr uint32_t kExcessiveFutureModifyTime = 0x80000002;

// The version an entry asks for, with its metadata record where the folder
// keeps one (streams have none).
PVInfo EntryStateVersion(const SyncFilesController& controller, const SyncFileEntry& entry) {
  const ShareContext& share = controller.GetShare();
  PVInfo version = PVInfo::FromEntry(entry, share, true, false);
  if (controller.IsFSMetaEnabled() && entry.GetType() != SyncFileEntry::kTypeStream) {
    version.fsMeta = entry.GetFSMeta(share).GetAttributes(share);
  }
  return version;
}

}  // namespace

void FileEntryJob::NoteParent(SyncFilesController& controller) {
  const SyncFileEntry* parent = nullptr;
  if (const SyncFileEntry* local = GetLocalEntry(); local != nullptr) {
    parent = local->GetParentRaw();
  } else if (HasRemoteEntry()) {
    const PathVector path = GetRemoteEntry().GetFullPathVector();
    if (!path.IsEmpty()) parent = FindByNames(controller, path.GetParent());
  }
  // The folder root has no type of its own.
  parentIsFolder_ = parent != nullptr && (parent->IsFolder() || parent->IsTreeRoot());
}

bool FileEntryJob::IsForced() const {
  if (forced_) return true;
  if (wasNewEntry_) return false;
  const SyncFileEntry& copy = GetRemoteEntry();
  if (copy.IsSelectedForDownload() && !copy.IsInvalidated() && !copy.IsIgnored() &&
      (copy.GetType() == SyncFileEntry::kTypeStream || parentIsFolder_)) {
    return copy.IsFileLike() && copy.GetSize() == 0;
  }
  return true;
}

PVInfo FileEntryJob::GetRemotePVInfo(SyncFilesController& controller) const {
  const SyncFileEntry& copy = GetRemoteEntry();
  if (!copy.IsCreated(true)) return PVInfo();
  return EntryStateVersion(controller, copy);
}

void FileEntryJob::CheckFutureMTime(SyncFilesController& controller) {
  const PVInfo remote = GetRemotePVInfo(controller);
  if (remote.mtime == PVInfo::kNoTime) return;
  const int64_t maxDiff = CoreSettings().sync_max_time_diff.load(std::memory_order_relaxed);
  if (static_cast<int64_t>(remote.mtime) - maxDiff <= CachedWallClockSeconds()) return;
  const ShareContext& share = controller.GetShare();
  if (share.BridgeSupportsSetFileTimes() || controller.IsFSMetaEnabled() ||
      controller.continuousFileTransfer) {
    return;
  }
  const SyncFileEntry* local = GetLocalEntry();
  const std::string path = local != nullptr ? local->GetFullPath() : std::string();
  LogMessage(LogCategory::kFiles,
             "FC[%R]: File \"%s\" will be re-downloaded to the destination Agent, because its "
             "modification timestamp has a future date",
             &share.logTag, path.c_str());
  fsError_ = SyncFileEntry::MakeFSError(kExcessiveFutureModifyTime, share, ErrorInfo());
}

bool FileEntryJob::HasMinimalStateOnDisk(SyncFilesController& controller, const PVInfo& local,
                                         bool& matched) {
  if (!GetRemoteEntry().IsCreated(true)) {
    matched = false;
    return false;
  }
  return controller.WaitsForOwnerHash(&MutableRemoteEntry(), GetRemotePVInfo(controller), local,
                                      true, "", matched);
}

bool FileEntryJob::HasDesiredStateOnDisk(SyncFilesController& controller,
                                         const PVInfo& local) const {
  const PVInfo remote = GetRemotePVInfo(controller);
  if (controller.IsFolderlessStorage() && remote.type == SyncFileEntry::kTypeFolder &&
      (local.type == 0 || local.type == SyncFileEntry::kTypeFolder)) {
    return true;
  }
  const ShareContext& share = controller.GetShare();
  if (remote.IsSame(local, share, false)) return true;
  if (controller.IsFSMetaEnabled() ||
      controller.GetSettings().GetBool(TransferSettings::kFsWriteFileAttributes) ||
      remote.type != local.type) {
    return false;
  }
  return remote.type == SyncFileEntry::kTypeEmpty ||
         (remote.type == SyncFileEntry::kTypeSymlink && !remote.text.empty() &&
          remote.text == local.text);
}

bool FileEntryJob::IsUnhashedLookalike(SyncFilesController& controller, const PVInfo& disk,
                                       const SyncFileInfo& info) const {
  if (disk.type != SyncFileEntry::kTypeFile || !disk.GetHash().empty()) return false;
  const PVInfo remote = GetRemotePVInfo(controller);
  if (remote.type != SyncFileEntry::kTypeFile || remote.GetHash().empty() || remote.size == 0) {
    return false;
  }
  if (!remote.IsSame(disk, controller.GetShare(), false)) return false;
  // Where this agent recorded another state, the bytes changed here since.
  if (GetRemoteEntry().GetPVInfo().type != 0) return true;
  // Where it recorded nothing, the bytes are most likely a download whose
  // completion was not saved, and size and time take them. A download
  // stamps whole seconds: a finer part says the bytes were written here
  // after it (a change while the agent was down), which only a hash tells
  // apart from the remote version.
  return info.GetChangeStamp().mtime.tv_nsec != 0;
}

void FileEntryJob::OnDesiredStateFound(SyncFilesController& controller, const PVInfo& local,
                                       uint32_t folderKind) {
  SyncFileEntry& copy = MutableRemoteEntry();
  if (!copy.IsCreated(true)) return;
  const ShareContext& share = controller.GetShare();
  const PVInfo remote = GetRemotePVInfo(controller);
  if (!copy.IsSelectedForDownload()) {
    copy.SetSelectedForDownload(true);
    controller.GetListener().OnSizeChanged(&copy, true);
  }
  // On storage without folders a folder counts as an object of its own only
  // where the storage holds one: an implied folder marked so was trusted to
  // be gone once its last file went, a peer's deletion of that file then
  // sent back as a deletion of the folder here.
  copy.SetExistsOnDisk(true, folderKind, share);
  // The storage's version becomes the entry's known one: left unrecorded (an
  // agent killed before its download was saved, then offered the entry
  // again), the next scan took the unchanged file for a local change and
  // made a new version of it owned by this agent.
  if (local.type != 0) copy.SetPVInfo(local, share);
  copy.SetSystemPlaceholder((local.flags & PVInfo::kPlaceholder) != 0);
  if (remote.mtime != PVInfo::kNoTime && local.mtime != remote.mtime) {
    copy.SetRemoteMTime(ExtendUInt32Sentinel(local.mtime));
  }
  if (remote.ctime != PVInfo::kNoTime && local.ctime != remote.ctime) {
    copy.SetRemoteCTime(ExtendUInt32Sentinel(local.ctime));
  }
}

bool FileEntryJob::ShouldPerform(SyncFilesController& controller) {
  NoteParent(controller);
  const std::shared_ptr<FilesControllerStrategy> strategy = controller.strategy;
  SyncFileEntry& copy = MutableRemoteEntry();
  if (strategy->AcceptsEntryJob(&copy, IsForced())) return true;
  const ShareContext& share = controller.GetShare();
  PVInfo local = copy.GetPVInfo();
  // No storage information here: what the last look at the path found.
  uint32_t folderKind = localFolderKind_;
  if (local.type != 0) {
    fileId_ = copy.GetFileId();
  } else {
    SyncFileEntryTree& cache = controller.GetLocalFilesTree();
    SyncFileEntry* cached = cache.FindEntryByPathVector(&cache.GetRoot(), copy.GetFullPathVector());
    if (cached != nullptr && cached->GetParentRaw() != nullptr &&
        !SyncFileEntryTree::IsStub(*cached)) {
      if (cached->ExistsOnDisk(false)) {
        local = EntryStateVersion(controller, *cached);
        fileId_ = cached->GetFileId();
        folderKind = cached->GetFolderExistenceKind(false);
      }
      const SyncFileEntry::PathFmt cachedPath = cached->GetFullPathFmt();
      LogDebug(LogCategory::kFiles, "FC[%R]: Removing cached entry %O from local files tree",
               &share.logTag, Obj(cachedPath));
      cache.ConvertToStubAndCleanup(cached);
    }
  }
  bool matched = false;
  if (HasMinimalStateOnDisk(controller, local, matched)) return false;
  const PVInfo remote = GetRemotePVInfo(controller);
  // A local version without a type says that nothing is known of the path,
  // not that it is empty: only the disk work can tell whether a deleted
  // entry's path holds something (a file, an interrupted download's file).
  const bool bothEmpty = local.type == 0 && remote.type == 0;
  if (!bothEmpty && HasDesiredStateOnDisk(controller, local)) {
    const SyncFileEntry::PathFmt path = copy.GetFullPathFmt();
    const PVInfo::FormatArg localArg(local, share);
    const PVInfo::FormatArg remoteArg(remote, share);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: looks like entry %O has desired state on disk, %O == %O, won't perform job",
             &share.logTag, Obj(path), Obj(localArg), Obj(remoteArg));
    OnDesiredStateFound(controller, local, folderKind);
    return false;
  }
  if (matched || strategy->PreferRemoteVersion(local, remote)) copy.SetPVInfo(local, share);
  return strategy->ShouldPerformJob(&copy, local, remote, matched);
}
