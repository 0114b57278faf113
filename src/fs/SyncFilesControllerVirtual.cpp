// The controller of files added by absolute path, its service entries and
// the transfer job's commit.

#include "fs/SyncFilesControllerVirtual.h"

#include <cerrno>
#include <utility>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/AddFileWithAbsolutePathFlatJob.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/OtimeReservation.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/Base32.h"
#include "util/BencodedDict.h"
#include "util/posix/NormalizeUnicode.h"

namespace {

// A refusal of an added path, as the listener hears it.
SyncFileInfo RefusalInfo(const char* message) {
  // No disk is read here: the info starts empty and carries ENOENT with its text replaced, so the
  // listener gets the refusal in the same form as a failed look at a file.
  SyncFileInfo info = SyncFileInfo::CreateEmpty();
  ErrorInfo error = ErrorInfo::FromSystemError(ENOENT);
  error.message = message;
  info.SetError(error);
  return info;
}

// The payload as it may reach the log: credentials in the commands masked.
std::string LogSafePayload(const std::string& payload) {
  // The payload is parsed and written out again, so the log shows the JSON of the masked copy. The
  // payload stored in the entry is not touched.
  BencEntity parsed = BencodedDict::FromJson(payload);
  return parsed.RemoveSensitiveInfo().ToJson();
}

// Also true for an empty vector, so a caller that must tell "no hash" from "all zeros" has to test
// for emptiness first, as CreateCommitEntry does.
bool IsAllZero(const ByteVector& bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

}  // namespace

// ---- Entries made on this agent (every kind)

SyncFileEntry* SyncFilesController::CreateServiceEntry(const std::string& payload,
                                                       const std::string& name, int64_t time) {
  // The payload travels as the link target of an entry of symlink type. The detached entry is
  // filled in completely before InsertLocalEntry, and from then on only the returned tree entry is
  // used. A time of -1 means now; with time 1000 the entry gets time 1000, while its mtime is
  // still now.
  const int64_t now = CachedWallClockSeconds();
  PathVector path(separator_);
  path.Append(name);
  SyncFileEntry detached(*share_, path, SyncFileEntry::kTypeSymlink);
  detached.SetState(SyncFileEntry::kStateCreated);
  detached.SetTime(time == -1 ? now : time);
  detached.SetMTime(now);
  detached.SetLinkTarget(payload);
  SyncFileEntry* entry = InsertLocalEntry(detached);
  if (entry == nullptr || entry->GetParentRaw() == nullptr) ASSERT_FATAL();
  // The owner time is set before signing, so that the entry is not altered by UpdateOTime after
  // its signature was made. Without write access the entry stays in the tree with neither step
  // done.
  if (HasWriteAccess()) {
    entry->UpdateOTime();
    if (share_->SignsEntries() && share_->key != nullptr) {
      share_->key->SignEntry(*entry, *share_, share_->GetHashingMode(), false);
    }
    tree_->UpdateOwnerTime(entry);
  }
  SaveFiles(true, true);
  LogDebug(LogCategory::kFiles, "FC[%R]: created service entry \"%s\" with payload \"%s\"",
           &share_->logTag, name.c_str(), LogSafePayload(payload).c_str());
  listener_->OnLocalTreeChanged();
  return entry;
}

// The first path wins: once a disk path is set, later calls change nothing.
void SyncFilesController::SetPathForDiskIOIfUnset(const std::string& path) {
  if (GetDiskPath().empty()) SetPathForDiskIO(path);
}

// Prepares a detached entry for insertion and does not insert it. The entry must not be in a tree
// yet. The result is null without write access, and the entry is then left unsigned; otherwise the
// caller owns the reservation.
std::unique_ptr<OtimeReservation> SyncFilesController::AddEntryToTree(SyncFileEntry* entry) {
  if (entry->IsInTree()) ASSERT_FATAL();
  if (!HasWriteAccess()) return nullptr;
  auto reservation = std::make_unique<OtimeReservation>(tree_.get());
  // Reserving comes before signing, so the signature is made on the entry as the reservation
  // leaves it.
  reservation->Reserve(entry);
  if (share_->SignsEntries() && share_->key != nullptr) {
    share_->key->SignEntry(*entry, *share_, share_->GetHashingMode(), false);
  }
  return reservation;
}

// ---- The virtual kind

void SyncFilesControllerVirtual::NotifyEntryChanged(SyncFileEntry* /*entry*/) {}

void SyncFilesControllerVirtual::NotifyFileChanged(const std::string& /*path*/, bool /*changed*/) {}

// The empty overrides around here turn the folder notifications and the mutex file into no-ops for
// this kind of controller.
void SyncFilesControllerVirtual::StartFolderNotify() {}

void SyncFilesControllerVirtual::StopFolderNotify() {}

void SyncFilesControllerVirtual::InitMutexFile(uint64_t /*value*/) {}

void SyncFilesControllerVirtual::LoadMutexFile(const BencodedDict& /*config*/) {}

// Clearing initialPeriodic matters beyond scanning: CalcTreeHash postpones itself for as long as
// that flag is set. The result is false whatever the argument.
bool SyncFilesControllerVirtual::UpdatePeriodicScan(bool /*restored*/) {
  restartPending = false;
  initialPeriodic = false;
  return false;
}

void SyncFilesControllerVirtual::AdjustSettingsToStorage() {
  SyncFilesController::AdjustSettingsToStorage();
  // Forced after the base has made its own adjustments, so that this value is the one that stands.
  ForceSetting(TransferSettings::kFixConflictingPaths, false);
}

// A path without an entry gives no tree path to add the file under, so this form queues nothing.
void SyncFilesControllerVirtual::QueueScanFolderJob(const std::string& /*path*/,
                                                    const ScanContext& /*context*/,
                                                    const QueueJobParams& /*params*/) {}

void SyncFilesControllerVirtual::QueueScanFolderJob(SyncFileEntry* entry, const std::string& path,
                                                    const ScanContext& context,
                                                    const QueueJobParams& params) {
  // The job needs the root held in the scan's record. A context without scan state is ignored, but
  // a state with an empty root breaks a precondition and aborts.
  const SharedScanState* state = context.scanState.get();
  if (state == nullptr) return;
  if (state->record.root.empty()) ASSERT_FATAL();
  QueueJob(15,
           std::make_unique<AddFileWithAbsolutePathFlatJob>(
               *this, path, entry->GetFullPathVector(), state->record.root, context,
               GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles), false),
           params);
}

// The job gets an empty scan context, so this check is not tied to any record in liveScans.
void SyncFilesControllerVirtual::QueueFullIndexCheck(SyncFileEntry* entry) {
  QueueEntryJob(std::make_unique<AddFileWithAbsolutePathFlatJob>(
      *this, entry, GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles), 0,
      ScanContext()));
}

void SyncFilesControllerVirtual::QueueReadStreamsJob(const FSEvent& /*event*/,
                                                     const ScanContext& /*context*/) {}

bool SyncFilesControllerVirtual::RetainsFileHashes() const {
  return GetSettings().GetBool(TransferSettings::kTransferJobRetainFileHashes);
}

void SyncFilesControllerVirtual::RequestRescan(bool /*user*/, const std::string& /*reason*/) {}

void SyncFilesControllerVirtual::ForceScan(const std::string& /*path*/, const std::string& /*reason*/) {}

// An empty tree path stands for the root, and an empty disk path asks for a folder that exists in
// the tree only. With both given, a job is queued and this method returns before the file has been
// taken in.
void SyncFilesControllerVirtual::AddFile(const std::string& path, const std::string& treePathText) {
  if (IsStopped()) return;
  ShareContext& share = GetShare();
  const std::string treePath =
      share.normalizeUnicodePaths ? NormalizeUnicodeString(treePathText, true) : treePathText;
  if (firstAddedPath_.empty()) SetPathForDiskIO(path);
  // An empty path skips the bridge and stays empty, because the test further down uses that to
  // choose the folder case.
  const std::string native =
      share.bridge != nullptr && !path.empty() ? share.bridge->ToNativePath(path) : path;
  // The root can be named once. With the root at /a/x, adding /a/x again passes and is queued
  // again, while /a/y is refused. Both trees get the same root name, and treeRootPath_ keeps it
  // for a later role change.
  if (treePath.empty()) {
    SyncFileEntry& root = GetTree().GetRoot();
    if (!root.GetNameView().empty()) {
      if (root.GetNameView() != native) {
        GetListener().OnAbsolutePathChecked(treePath,
                                            RefusalInfo("root tree path is occupied already"));
        return;
      }
    } else {
      root.SetName(native);
      GetLocalFilesTree().GetRoot().SetName(native);
      treeRootPath_ = native;
    }
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: add file with path \"%s\" (\"%s\") as \"%s\"",
           &share.logTag, path.c_str(), native.c_str(), treePath.c_str());
  const PathVector components = PathVector::FromString(treePath, GetSeparator());
  // The ignore list is asked with '/' between the components, whatever separator the tree uses.
  // The root has no components and is not tested.
  if (!components.IsEmpty() && ignoreList.IsIgnored(components.Join(0, '/'))) {
    GetListener().OnAbsolutePathChecked(treePath, RefusalInfo("path is ignored"));
    return;
  }
  // This return comes after the root was named, so OnClusterRoleChanged can still add the root
  // from treeRootPath_ later.
  if (share.clusterRole == kClusterFollowerRole) return;
  if (native.empty()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: create folder with tree path \"%s\"", &share.logTag,
             treePath.c_str());
    // The components are captured by value, since the message runs after this call's locals are
    // gone.
    QueueMessage([this, components] { CreateFolderEntry(components); }, 3, false);
    return;
  }
  auto state = std::make_shared<SharedScanState>();
  state->record.root = native;
  state->record.startTick = CachedMonotonicSeconds();
  state->record.startTime = CachedWallClockSeconds();
  state->record.SetStatus(ScanHistoryRecord::kRunning);
  state->finish = [this](SharedScanState& ended) { OnScanFinished(ended); };
  // The list and the job's context share the state. It has to be pushed here, before the move
  // below empties the local pointer.
  liveScans.push_back(state);
  ScanContext context;
  context.scanState = std::move(state);
  QueueEntryJob(std::make_unique<AddFileWithAbsolutePathFlatJob>(
      *this, native, components, native, context,
      GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles), true));
}

void SyncFilesControllerVirtual::CreateFolderEntry(const PathVector& treePath) {
  // The root already exists, so an empty tree path makes nothing. A path that fails the integrity
  // check is dropped without telling the listener.
  if (treePath.IsEmpty()) return;
  const ShareContext& share = GetShare();
  auto folder = std::make_unique<SyncFileEntry>(share, treePath, SyncFileEntry::kTypeFolder);
  if (!folder->CheckIntegrity(share)) return;
  const int64_t now = CachedWallClockSeconds();
  folder->SetTime(now);
  folder->SetMTime(now);
  // Must happen while the folder is still detached and owned here, as AddEntryToTree aborts on an
  // entry that is in a tree.
  AddEntryToTree(folder.get());
  NewEntryRecord record;
  record.event.path = MakeAbsolutePath(treePath.GetText());
  record.event.relative = treePath;
  // For "a/b" the parent is looked up as "a"; for "a" alone it is the root entry. Both lookups run
  // before the insertion, so the event's entry is whatever already stood at that path.
  record.event.entry = FindEntryByPathVector(treePath);
  record.event.parent =
      treePath.Size() > 1 ? FindEntryByPathVector(treePath.GetParent()) : GetRootEntry();
  record.local = std::move(folder);
  AddLocalEntry(record);
}

SyncFileEntry* SyncFilesControllerVirtual::FindEntryByPath(const std::string& path) const {
  // A leading '/' marks a disk path, matched against the names on disk; other paths go to the base
  // lookup. The emptiness test comes first because front() needs at least one character.
  if (path.empty() || path.front() != '/') return SyncFilesController::FindEntryByPath(path);
  return GetTree().FindEntryWithNameOnDisk(&GetTree().GetRoot(), path);
}

bool SyncFilesControllerVirtual::CompleteInit(bool loaded, std::unique_ptr<SyncFileEntryTree> tree,
                                              bool remap, bool markDirty,
                                              const std::list<SyncFileEntry*>& entries) {
  // The commit is read from the tree, so the base must have installed the tree first. On failure
  // the commit cache is left alone.
  if (!SyncFilesController::CompleteInit(loaded, std::move(tree), remap, markDirty, entries)) {
    return false;
  }
  LoadCommitFromTree(false);
  LogDebug(LogCategory::kFiles, "FC[%R]: commit_applied = %d", &GetShare().logTag,
           IsCommitApplied() ? 1 : 0);
  return true;
}

void SyncFilesControllerVirtual::OnClusterRoleChanged(int32_t oldRole, int32_t newRole,
                                                      const std::optional<PeerID>& previousLeader,
                                                      const std::optional<PeerID>& newLeader) {
  SyncFilesController::OnClusterRoleChanged(oldRole, newRole, previousLeader, newLeader);
  // An empty tree path adds the root again under its remembered native path, which makes up for an
  // AddFile that stopped at the follower check.
  if (newRole == 1 && !treeRootPath_.empty()) AddFile(treeRootPath_, std::string());
}

// ---- The commit

std::string SyncFilesControllerVirtual::MakeCommitPayload(const BencEntity& command,
                                                          const BencEntity& completeCommand,
                                                          int64_t expiration,
                                                          const ByteVector& treeHash) {
  // LoadCommitFromTree reads "tree_hash" and "expiration" back, so these keys must stay the same
  // in both places. A command that is not a dictionary is written as an empty one, and the hash
  // goes in as Base32 text because JSON cannot hold raw bytes.
  BencEntity payload(BENC_DICT);
  BencodedDict& dict = payload.AsDict();
  dict.InsertCopy("command", command.IsDict() ? command : BencEntity(BENC_DICT));
  dict.InsertCopy("complete_command",
                  completeCommand.IsDict() ? completeCommand : BencEntity(BENC_DICT));
  dict.InsertInt64("expiration", expiration);
  dict.InsertString("tree_hash", EncodeBase32(treeHash));
  return payload.ToJson();
}

// The commit cache is the base controller's: a slave job reads it on a
// plain controller.
void SyncFilesController::LoadCommitFromTree(bool log) {
  // The cache is replaced only at the end, so each early return leaves commit_ as it was.
  const FileEntryArray* children = GetTree().GetRoot().GetChildrenArray();
  SyncFileEntry* entry = children != nullptr ? children->Find(kCommitEntryName) : nullptr;
  if (entry == nullptr || !entry->IsCreated(false)) return;
  const std::string payload(entry->GetLinkTarget());
  if (log) {
    LogDebug(LogCategory::kFiles, "FC[%R]: got commit entry with payload \"%s\"",
             &GetShare().logTag, LogSafePayload(payload).c_str());
  }
  const BencEntity parsed = BencodedDict::FromJson(payload);
  // A payload that holds no dictionary (a peer's fault) is no commit.
  if (parsed.AsDict().Find("tree_hash") == nullptr) return;
  CommitInfo commit;
  commit.treeHash = DecodeBase32Lenient(parsed.AsDict().GetString("tree_hash"));
  // A missing expiration reads as 0.
  commit.expiration = parsed.AsDict().GetInt64("expiration", 0);
  commit.entry.Assign(entry);
  commit_ = std::move(commit);
}

std::optional<SyncFilesController::CommitInfo> SyncFilesController::GetCommitInfo() {
  // The cached commit holds a reference to its entry; once that reads null the cache is stale and
  // the tree is searched again. The result is empty if no usable commit entry is found.
  if (commit_.has_value() && commit_->entry.Get() == nullptr) commit_.reset();
  if (!commit_.has_value()) LoadCommitFromTree(true);
  return commit_;
}

bool SyncFilesController::IsCommitOutOfDate() {
  // Judges the cache alone: unlike GetCommitInfo it does not search the tree, so it returns true
  // until something has loaded a commit.
  if (!commit_.has_value()) return true;
  if (commit_->entry.Get() != nullptr) return false;
  commit_.reset();
  return true;
}

void SyncFilesControllerVirtual::CreateCommitEntry(int64_t expiration, const BencEntity& command,
                                                   const BencEntity& completeCommand) {
  // Refreshes the cache first, so that the hash below leaves out the commit entry now in the tree.
  if (commit_.has_value() && commit_->entry.Get() == nullptr) commit_.reset();
  if (!commit_.has_value()) LoadCommitFromTree(false);
  RestartTreeHashTask();
  SyncFileEntry* old = commit_.has_value() ? commit_->entry.Get() : nullptr;
  ByteVector hash;
  CoUtil::Scheduler scheduler;
  // The old commit entry is left out because its payload contains the hash: counting it would
  // change the hash with every commit written. The coroutine is driven to its end here, so the
  // hash is ready when the loop stops.
  SyncFileEntryTree::HashTask task = GetTree().CalcTreeHashWithout(scheduler, old, hash);
  while (task.ResumeInnermost()) {
  }
  // An all-zero hash ends the call with the existing commit kept. An empty hash passes, which is
  // why emptiness is tested separately.
  if (!hash.empty() && IsAllZero(hash)) return;
  // The same hash keeps the present entry, together with the commands and expiration it was
  // written with.
  if (commit_.has_value() && commit_->treeHash == hash) return;
  // An entry of our own keeps its earlier time when it is rewritten; otherwise -1 makes
  // CreateServiceEntry use the current time.
  const int64_t time =
      old != nullptr && old->IsOwnedByMe(GetShare()) ? old->GetTime() : int64_t{-1};
  const std::string payload = MakeCommitPayload(command, completeCommand, expiration, hash);
  SyncFileEntry* entry = CreateServiceEntry(payload, kCommitEntryName, time);
  CommitInfo commit;
  commit.treeHash = hash;
  commit.expiration = expiration;
  commit.entry.Assign(entry);
  commit_ = std::move(commit);
}

void SyncFilesControllerVirtual::OnFileInfoForEntry(FSEvent& event,
                                                    const SyncFileInfo* /*complement*/,
                                                    bool /*allowRename*/,
                                                    const std::string& /*complementPath*/,
                                                    const ScanContext& /*context*/) {
  if (event.info == nullptr) return;
  SyncFileEntry* entry = nullptr;
  // The event carries a full path, so the tree is walked and each entry's full path compared until
  // one matches. The cost grows with the size of the tree.
  for (SyncFileEntry::PostOrderIterator walk(&GetTree().GetRoot()); walk.Current() != nullptr;
       walk.Next()) {
    if (walk.Current()->GetFullPath() == event.path) {
      entry = walk.Current();
      break;
    }
  }
  if (entry == nullptr || entry->IsTreeRoot() ||
      !CheckEntryUpdatedOnDiskAndVerifyFileID(entry, *event.info)) {
    return;
  }
  // Torrents are stopped first, while the entry still has its disk name and file id. The entry
  // itself stays in the tree: it only loses its link to the file and is marked as not on disk.
  entry->StopTorrents("file changed");
  entry->ClearNameOnDisk();
  entry->EraseFileId();
  entry->ClearPVInfo(GetShare());
  SetEntryExistsOnDisk(entry, false, false);
  UpdateEntryFlag(entry, false);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: file \"%s\" with tree path: \"%s\" has been changed on disk, removing from "
           "synchronization",
           &GetShare().logTag, event.path.c_str(), entry->GetRelativePath().c_str());
}
