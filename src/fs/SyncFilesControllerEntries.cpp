// What the folder strategies read and change of a files controller: its
// trees, the marks and flags of its entries, the jobs they queue, the
// questions they ask about the disk, and the strategy choice itself.

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

void SyncFilesController::InitEntryTrees(std::shared_ptr<ShareContext> share, char separator) {
  share_ = std::move(share);
  separator_ = separator;
  if (share_->rootPath == nullptr) share_->rootPath = std::make_shared<std::string>(rootPath_);
  ResetTrees();
}

const std::shared_ptr<FolderKey>& SyncFilesController::GetFolderKey() const {
  return share_->key;
}

bool SyncFilesController::HasWriteAccess() const {
  const std::shared_ptr<FolderKey>& key = share_->key;
  if (key == nullptr || key->GetSecret() == nullptr) return false;
  return key->GetSecret()->HasWriteAccess() ||
         (key->GetSecret()->IsValid() && IsFeatureEnabled(kForgeWriteAccessFeature));
}

const std::string& SyncFilesController::GetNativeTransferPath() const {
  return nativeTransferPath.empty() ? rootPath_ : nativeTransferPath;
}

const std::string& SyncFilesController::GetJobPath() const {
  return jobPath.empty() ? rootPath_ : jobPath;
}

// ---- Strategy choice

void SyncFilesController::InstallStrategy(FilesControllerStrategy::Ptr made) {
  strategy = std::move(made);
  share_->needsFullFileInfo = strategy->NeedsFullFileInfo();
}

void SyncFilesController::InstallFirstStrategy() {
  InstallStrategy(FilesControllerStrategy::Create(*this, jobParams, false));
  strategy->RecreateTrashFolder();
}

void SyncFilesController::InstallLoadedStrategy(const BencEntity& config) {
  InstallStrategy(FilesControllerStrategy::Create(*this, jobParams, false));
  strategy->LoadTrashFolder(config);
}

// ---- Entries and their marks

bool SyncFilesController::HoldsLocalOnlyFiles() const {
  if (localFilesTree_ == nullptr) return false;
  // Folders stand there only as the paths of files: the first file ends the
  // walk.
  for (SyncFileEntry::d_iterator walk(&localFilesTree_->GetRoot()); walk.Current() != nullptr;
       walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    if (entry->GetParentRaw() != nullptr && !entry->IsFolder() &&
        !SyncFileEntryTree::IsStub(*entry)) {
      return true;
    }
  }
  return false;
}

void SyncFilesController::SaveFilesNow() {
  ++saveCount_;
  SaveFiles(false, true);
}

void SyncFilesController::SetEntryExistsOnDisk(SyncFileEntry* entry, bool present,
                                               bool folderFlag) {
  const uint32_t previous = entry->GetHavePieces();
  entry->SetExistsOnDisk(present, folderFlag ? 1 : 0, *share_);
  if (entry->IsNonEmptyFile() && entry->GetHavePieces() != previous &&
      entry->GetParent() != nullptr) {
    listener_->OnFileProgress(entry, previous);
  }
}

void SyncFilesController::ClearEntryPieces(SyncFileEntry* entry) {
  if (entry == nullptr) return;
  const uint32_t previous = entry->IsNonEmptyFile() ? entry->GetHavePieces() : 0;
  if (entry->UpdateHavePieces(0, nullptr, *share_, false, true)) {
    listener_->OnFileProgress(entry, previous);
  }
}

void SyncFilesController::UpdateEntryFlag(SyncFileEntry* entry, bool selected) {
  if (entry->IsSelectedForDownload() == selected) return;
  entry->SetSelectedForDownload(selected);
  if (entry->GetParent() != nullptr) {
    listener_->OnSizeChanged(entry, selected);
  }
}

void SyncFilesController::OnEntryPolicyChanged(SyncFileEntry* entry) {
  if (entry != nullptr) listener_->OnEntryPolicyChanged(entry);
}

void SyncFilesController::UpdateMaxSyncMTime(const SyncFileEntry* entry) {
  const int64_t remote = entry->GetRemoteMTime();
  const int64_t mtime = remote != -1 ? remote : entry->GetMTime();
  if (mtime > maxSyncMTime_) maxSyncMTime_ = mtime;
}

void SyncFilesController::StampLocalChange(SyncFileEntry* entry) {
  if (entry->GetParentRaw() == nullptr) ASSERT_FATAL();
  if (!HasWriteAccess()) return;
  entry->UpdateOTime();
  tree_->UpdateOwnerTime(entry);
  SaveOwnChangeSoon();
}

// ---- Lookups

SyncFileEntry* SyncFilesController::FindEntry(const std::string& relativePath) const {
  if (relativePath.empty()) return nullptr;
  // Entry names only: names on disk are the disk lookups' business.
  const PathVector path = PathVector::FromString(relativePath, separator_);
  SyncFileEntry* node = &tree_->GetRoot();
  for (std::string_view name : path) {
    const FileEntryArray* children = node->GetChildrenArray();
    node = children != nullptr ? children->Find(name) : nullptr;
    if (node == nullptr) return nullptr;
  }
  return node;
}

SyncFileEntry* SyncFilesController::FindEntryByPathVector(const PathVector& path) const {
  if (path.IsEmpty()) return nullptr;
  return tree_->FindEntryByPathVector(&tree_->GetRoot(), path);
}

SyncFileEntry* SyncFilesController::GetRootEntry() const {
  return tree_ != nullptr ? &tree_->GetRoot() : nullptr;
}

SyncFileEntry* SyncFilesController::FindEntryByDiskPath(const std::string& relativePath) const {
  if (relativePath.empty()) return nullptr;
  return FindEntryByDiskPathVector(PathVector::FromString(relativePath, separator_));
}

SyncFileEntry* SyncFilesController::FindEntryByDiskPathVector(const PathVector& path) const {
  if (path.IsEmpty() || tree_ == nullptr) return nullptr;
  if (!tree_->HasNamesOnDisk()) return FindEntryByPathVector(path);
  SyncFileEntry* node = &tree_->GetRoot();
  for (std::string_view component : path) {
    const FileEntryArray& children = node->GetChildren();
    SyncFileEntry* child = children.Find(component);
    if (child == nullptr || child->HasNameOnDisk()) child = children.FindByDiskName(component);
    if (child == nullptr) return nullptr;
    node = child;
  }
  return node;
}

SyncFileEntry* SyncFilesController::FindEntryByComponents(
    const std::vector<std::string>& components) const {
  PathVector path(separator_);
  for (const std::string& component : components) path.Append(component);
  return FindEntryByPathVector(path);
}

// ---- Jobs

void SyncFilesController::QueueEntryApply(SyncFileEntry* entry, bool forced) {
  auto job = std::make_unique<FileEntryJob>(*this, entry);
  if (forced) job->SetForced();
  QueueEntryJob(std::move(job));
}

void SyncFilesController::QueueFileEntryJob(SyncFileEntry* entry) {
  entry->SetPendingDiskOperation(true);
  QueueEntryApply(entry, false);
}

// ---- Questions of the strategies

int32_t SyncFilesController::GetOverwriteChanges() const {
  if (strategy != nullptr && strategy->IsSecretWritable()) return 0;
  return Settings().GetInt(TransferSettings::kOverwriteChanges);
}

bool SyncFilesController::CheckStrategyFilters(SyncFileEntry* entry, const SyncFileInfo& info) {
  const FilesControllerStrategy::Ptr current = strategy;
  if (!current->NeedsCheck(entry, info)) return false;
  if (entry->IsForceUpdate()) return true;
  return current->OnEntryUpdated(entry, info);
}

bool SyncFilesController::HasMinimalStateOnDisk(const SyncFileEntry* entry,
                                                const SyncFileInfo& info, PVInfo& onDisk,
                                                PVInfo& wanted) const {
  onDisk = ReadDiskVersion(*entry, info);
  wanted = PVInfo::FromEntry(*entry, *share_, true);
  return IsSameVersion(onDisk, wanted);
}

bool SyncFilesController::MustOwnerHashFirst(const SyncFileEntry* entry) const {
  return entry->IsNonEmptyFile() && entry->IsHashEmpty() &&
         Settings().GetBool(TransferSettings::kTransferJobForceOwnerToHashFile) &&
         !entry->IsRenamedByMe(*share_);
}

bool SyncFilesController::WaitsForOwnerHash(SyncFileEntry* entry, PVInfo wanted,
                                            const PVInfo& onDisk, bool ignoreAcls,
                                            const char* lineTag, bool& matched) const {
  matched = false;
  if (entry->GetState() != SyncFileEntry::kStateCreated) return false;
  PVInfo disk = onDisk;
  wanted.flags &= ~PVInfo::kPlaceholder;
  if ((onDisk.flags & PVInfo::kPlaceholder) != 0 &&
      (onDisk.flags & PVInfo::kPartlyPopulated) == 0) {
    disk.flags &= ~PVInfo::kPlaceholder;
  }
  if (ignoreAcls) {
    wanted.ResetAclId();
    disk.ResetAclId();
  }
  PVInfo::CompareOptions options;
  options.mtimeMode = share_->GetExactTimestampsMode();
  options.ctimeMode = share_->GetExactCtimeTimestampsMode();
  disk.ApplyFSMeta(options);
  if (!wanted.IsSameVersion(disk, *share_, options)) return false;
  matched = true;
  if (!MustOwnerHashFirst(entry)) return false;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  const PVInfo::FormatArg diskArg(onDisk, *share_);
  LogDebug(LogCategory::kFiles,
           "FC[%R]%s: looks like entry %O has minimal required state on disk %O, will wait for "
           "the full file hash from the owner",
           &share_->logTag, lineTag, Obj(path), Obj(diskArg));
  entry->SetWaitingFullIndexFromRemote(true);
  entry->SetPVInfo(onDisk, *share_);
  return true;
}

bool SyncFilesController::IsEntryListable(const SyncFileEntry* entry) const {
  if (share_->BridgeSupportsFolders()) return true;
  if (!entry->ExistsOnDisk(false) && !entry->IsSystemPlaceholder() && !entry->HasExtraPart19()) {
    return false;
  }
  const uint32_t type = entry->HasExtraPart19() && entry->GetPVInfo().type != 0
                            ? entry->GetPVInfo().type
                            : entry->GetType();
  if (type != SyncFileEntry::kTypeFolder) return true;
  if (entry->ExistsOnDisk(false) && entry->HasFlag(3, SyncFileEntry::kFolderExists)) return true;
  // A folder of a storage without folders is there only through its files:
  // its absence is trusted when a file of it is on disk, or when none is
  // created and the first deleted one was deleted here, after the folder.
  bool created = false;
  const SyncFileEntry* firstGone = nullptr;
  for (SyncFileEntry::PostOrderIterator walk(const_cast<SyncFileEntry*>(entry));
       walk.Current() != nullptr; walk.Next()) {
    const SyncFileEntry* item = walk.Current();
    if (item->IsFolder()) continue;
    if (item->ExistsOnDisk(false)) return true;
    if (item->GetState() == SyncFileEntry::kStateCreated) {
      created = true;
    } else if (firstGone == nullptr) {
      firstGone = item;
    }
  }
  return !created && firstGone != nullptr && firstGone->GetTime() >= entry->GetTime() &&
         firstGone->IsOwnedByMe(*share_);
}

bool SyncFilesController::IsFolderlessStorage() const {
  if (share_->BridgeSupportsFolders()) return false;
  // Where the probe made a folder marker, folders are kept as markers (an
  // empty folder too); elsewhere a folder is only implied by what it holds.
  const bool markers = share_->probes != nullptr &&
                       share_->probes->Find(FSProbesController::kFakeFolders).value_or(0) == 1;
  return !(markers && Settings().GetBool(TransferSettings::kFsCreateFakeFolders));
}

std::string SyncFilesController::MakeArchiveEntryPath(const std::string& archivedPath) const {
  return archivedPath;
}

void SyncFilesController::ScanFoundFolder(SyncFileEntry* folder, const std::string& path,
                                          const ScanContext& context) {
  QueueFolderScan(folder, path, context);
}

// ---- The local files tree

void SyncFilesController::ClearLocalFilesTree() {
  SyncFileEntry& root = localFilesTree_->GetRoot();
  std::vector<SyncFileEntry*> children;
  const FileEntryArray& array = root.GetChildren();
  for (uint32_t i = 0; i < array.Size(); ++i) children.push_back(array.At(i));
  for (SyncFileEntry* child : children) localFilesTree_->RemoveEntry(child);
}

SyncFileEntry* SyncFilesController::InsertLocalEntry(const SyncFileEntry& detached) {
  SyncFileEntry* entry = tree_->InsertEntryCopy(detached);
  if (entry == nullptr) return nullptr;
  if (entry->GetInode() == 0) entry->SetInode(++nextInode_);
  SyncFileEntry* parent = entry->GetParentRaw();
  if (parent != nullptr) {
    parent->SetChildrenModified(true);
    if (entry->IsNonEmptyFile() && entry->GetHavePieces() != 0) parent->SetChildrenHavePieces(true);
  }
  return entry;
}

namespace {

// The entry's own version is on disk, whatever job is pending on it.
bool VersionStands(const SyncFileEntry& entry) {
  if (!entry.IsCreated(false) || entry.IsIgnored()) return false;
  if (entry.IsNonEmptyFile()) {
    return entry.GetTotalPieces() != 0 && entry.GetHavePieces() == entry.GetTotalPieces();
  }
  return entry.HasFlag(1, SyncFileEntry::kExists);
}

}  // namespace

SyncFileEntry* SyncFilesController::InsertRemoteEntry(const SyncFileEntry& detached) {
  // The new version starts with nothing of it on disk (no pieces, not
  // there), which alone reads as a path where nothing ever stood: whether
  // the version it replaces did is known only now.
  const SyncFileEntryRootDescriptor* descriptor = detached.GetRootDescriptor();
  const SyncFileEntry* previous =
      descriptor != nullptr && !descriptor->path.IsEmpty()
          ? tree_->FindEntryByPathVector(&tree_->GetRoot(), descriptor->path)
          : nullptr;
  const bool stood =
      previous != nullptr && (VersionStands(*previous) || ReplacedAStandingVersion(*previous));
  SyncFileEntry* entry = tree_->UpdateEntryCopy(detached);
  if (entry == nullptr) return nullptr;
  if (entry->GetInode() == 0) entry->SetInode(++nextInode_);
  entry->MarkChanged();
  if (!stood || !entry->IsCreated(false)) {
    if (!replacedStandingVersions_.empty()) {
      replacedStandingVersions_.erase(entry->GetRelativePath());
    }
    return entry;
  }
  replacedStandingVersions_.insert(entry->GetRelativePath());
  if (replacedStandingVersions_.size() >= replacedStandingPruneAt_) {
    std::erase_if(replacedStandingVersions_, [this](const std::string& path) {
      const SyncFileEntry* marked = tree_->FindEntry(&tree_->GetRoot(), path);
      return marked == nullptr || !marked->IsCreated(false) || VersionStands(*marked);
    });
    replacedStandingPruneAt_ = std::max<size_t>(64, 2 * replacedStandingVersions_.size());
  }
  return entry;
}

bool SyncFilesController::ReplacedAStandingVersion(const SyncFileEntry& entry) const {
  if (!entry.IsInTree() || !entry.IsCreated(false) || VersionStands(entry)) return false;
  return replacedStandingVersions_.contains(entry.GetRelativePath());
}

void SyncFilesController::SerializeEntryForDb(const SyncFileEntry& entry, ByteVector& out) const {
  SyncFileEntry::SerializeForDb(
      entry, out, !replacedStandingVersions_.empty() && ReplacedAStandingVersion(entry));
}
