#include "fs/strategy/AtomicStorageStrategy.h"

#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

AtomicStorageStrategy::AtomicStorageStrategy(SyncFilesController& controller)
    : ReadOnlyStrategy(controller),
      // A pool of its own: the folder tree's pool stops freeing once a tree
      // over it is destroyed, and this tree goes with every strategy change.
      ownTree_(std::make_unique<SyncFileEntryTree>(controller.GetSharePtr(), controller.settings,
                                                   controller.GetSeparator())) {
  ownTree_->GetRoot().SetName(controller.GetJobPath());
}

AtomicStorageStrategy::~AtomicStorageStrategy() = default;

SyncFileEntryTree* AtomicStorageStrategy::GetLocalFilesTree() {
  if (ownTree_ == nullptr) ASSERT_FAILED();
  return ownTree_.get();
}

std::string AtomicStorageStrategy::GetFolderPath() const {
  return GetController().GetJobPath();
}

std::string AtomicStorageStrategy::GetScanPath() const {
  return GetController().GetJobPath();
}

PVInfo AtomicStorageStrategy::WantedVersion(const SyncFileEntry& entry) const {
  const ShareContext& share = GetController().GetShare();
  PVInfo wanted = PVInfo::FromEntry(entry, share, true);
  if (share.BridgeSupportsFSMeta() && entry.GetType() != SyncFileEntry::kTypeStream) {
    wanted.fsMeta = entry.GetFSMeta(share).GetAttributes(share);
  }
  return wanted;
}

bool AtomicStorageStrategy::NeedsEntryJob(SyncFileEntry* entry, const PVInfo* /*remote*/) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry::PathFmt relative = entry->GetPathFmt();
  PVInfo onDisk = entry->GetPVInfo();
  if (onDisk.type == 0) {
    SyncFileEntryTree* own = GetLocalFilesTree();
    SyncFileEntry* cached =
        own != nullptr ? own->FindEntryByPathVector(&own->GetRoot(), entry->GetFullPathVector())
                       : nullptr;
    if (cached == nullptr) {
      LogDebug(LogCategory::kFiles, "FC[%R] (R/O-A): perform FileEntryJob for %O", LogTag(),
               Obj(relative));
      return true;
    }
    if (cached->GetParentRaw() != nullptr && !SyncFileEntryTree::IsStub(*cached)) {
      if (cached->ExistsOnDisk(false)) onDisk = WantedVersion(*cached);
      const SyncFileEntry::PathFmt cachedPath = cached->GetPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R] (R/O-A): Removing cached entry %O from local files tree 2", LogTag(),
               Obj(cachedPath));
      own->ConvertToStubAndCleanup(cached);
    }
  }
  bool matched = false;
  if (controller.WaitsForOwnerHash(entry, WantedVersion(*entry), onDisk, false, " (R/O-A)",
                                   matched)) {
    const SyncFileEntry::AllFmt dump = entry->GetAllFmt(share);
    LogDebug(LogCategory::kFiles, "FC[%R] (R/O-A): requesting hash for %O", LogTag(), Obj(dump));
    controller.GetListener().FindOwnerPeer(entry);
    return false;
  }
  const PVInfo wanted = WantedVersion(*entry);
  if (!VersionsMatch(wanted, onDisk)) return true;
  if (entry->GetType() != SyncFileEntry::kTypeFile) return true;
  std::string fullPath = controller.GetJobPath();
  fullPath += controller.GetSeparator();
  fullPath += entry->GetRelativePath();
  const PVInfo::FormatArg diskArg(onDisk, share);
  const PVInfo::FormatArg wantedArg(wanted, share);
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O-A): looks like entry %O has desired state: %O == %O",
           LogTag(), Obj(relative), Obj(diskArg), Obj(wantedArg));
  LogDebug(LogCategory::kFiles, "FC[%R] (R/O-A): setting disk path: \"%s\"", LogTag(),
           fullPath.c_str());
  entry->SetExistsOnDisk(true, 1, share);
  entry->SetNameOnDisk(fullPath);
  entry->SetFlag(3, SyncFileEntry::kRemoteEntryInserted, false);
  entry->SetModified(true);
  return false;
}

bool AtomicStorageStrategy::VersionsMatch(const PVInfo& wanted, const PVInfo& onDisk) const {
  const SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  if (controller.IsFolderlessStorage() && wanted.type == SyncFileEntry::kTypeFolder &&
      (onDisk.type == 0 || onDisk.type == SyncFileEntry::kTypeFolder)) {
    return true;
  }
  if (wanted.IsSame(onDisk, share, false)) return true;
  const bool bothEmpty =
      wanted.type == SyncFileEntry::kTypeEmpty && onDisk.type == SyncFileEntry::kTypeEmpty;
  const bool sameHash = !onDisk.hash.empty() && onDisk.hash == wanted.hash;
  if (!share.BridgeSupportsFSMeta() && (bothEmpty || sameHash)) {
    return !controller.GetSettings().GetBool(TransferSettings::kFsWriteFileAttributes);
  }
  return false;
}

bool AtomicStorageStrategy::CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                                              const std::string& name, bool flag,
                                              bool& infoFailed) {
  SyncFilesController& controller = GetController();
  const bool found = controller.CheckFSDuplicates(entry, path, name, flag, infoFailed);
  if (found || infoFailed || controller.GetJobPath() == controller.GetFolderRootPath() ||
      entry == nullptr) {
    return found;
  }
  const char separator = controller.GetSeparator();
  std::string underJob = controller.GetJobPath();
  underJob += separator;
  underJob += entry->GetRelativeDiskPath();
  const PathVector split = PathVector::FromString(underJob, separator);
  std::string folder = split.Size() > 1 ? split.Join(split.Size() - 1, separator) : std::string();
  folder += separator;
  folder += name;
  return controller.CheckFSDuplicates(entry, folder, name, flag, infoFailed);
}
