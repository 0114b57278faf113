// How entries are tied to the files on disk: the file id that notices a file
// replaced behind the folder's back, the entries' file-system error records
// with the folder's count of entries that carry some, the version comparison
// and the writing of a file's attributes.

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/FSProbes.h"
#include "fs/FileAttributesActivityScope.h"
#include "fs/FileEntryIterators.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/jobs/WriteFSMetaJob.h"
#include "fs/storage/FileIDStorage.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "fs/util/SafeDirectory.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// The id as two decimal numbers, high part first, for the log lines: high 1 and low 42 read
// "1:42".
std::string FileIdText(const SyncFileId& id) {
  return std::to_string(id.id_high) + ":" + std::to_string(id.id_low);
}

// Kinds of error record. The two lock kinds are picked from a result's system error, and kReadFile
// is the fallback when indexing fails for another reason.
constexpr uint32_t kLockBusy = 1;
constexpr uint32_t kLockPermissions = 2;
constexpr uint32_t kWriteAcl = 3;
constexpr uint32_t kReadAcl = 4;
constexpr uint32_t kFindOwnerGroupAcl = 11;
constexpr uint32_t kReadFile = 14;

// Picks out the kinds that AddEntryFSError refuses while ACL sync is off.
bool IsAclKind(uint32_t kind) {
  return kind == kWriteAcl || kind == kReadAcl || kind == kFindOwnerGroupAcl;
}

}  // namespace

// ---- File ids

bool SyncFilesController::IsWritable() const {
  // Gates all work with file ids, so it asks for more than write access: the fs_query_file_id
  // setting must be on too. A folder without a bridge passes this first test. MakeFileInfoFlags
  // also drops flag 0x04 when the answer is false.
  if (share_->bridge != nullptr && !share_->bridge->IsLocalStorage()) return false;
  if (!share_->writable || (strategy != nullptr && strategy->ForbidsDiskWrites())) return false;
  if (!HasWriteAccess()) return false;
  return Settings().GetBool(TransferSettings::kFsQueryFileId);
}

// Without an old value no scan is forced. With one, a scan is forced only if ids are in use after
// the change, as switching them off leaves nothing to collect.
void SyncFilesController::OnFsQueryFileIdChanged(std::optional<bool> oldValue) {
  share_->SetFilesController(*this);
  if (oldValue.has_value() && strategy != nullptr && IsWritable()) {
    ForceNextPeriodicScan("Profile parameter change: fs_query_file_id");
  }
}

// Ties the id to the entry in three places that must agree: the entry itself, the fileIds_ index
// and the database. An invalid id leaves all three as they were, and a stream must never get here
// with a valid one.
void SyncFilesController::AssignEntryFileId(SyncFileEntry* entry, const SyncFileId& id) {
  if (!id.IsValid() || !IsWritable()) return;
  if (entry->GetType() == SyncFileEntry::kTypeStream) ASSERT_FATAL();
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: assign file_id %s to entry with path %O", &share_->logTag,
           FileIdText(id).c_str(), Obj(path));
  // Only the entry's own copy is spared a needless write. The index and the database are written
  // even for an equal id, since the path they hold may differ.
  if (entry->GetFileId() != id) entry->SetFileId(id);
  const std::string relative = entry->GetRelativePath();
  fileIds_[id] = relative;
  FileIDStorage storage;
  storage.Init(settings, database.get());
  storage.Set(id, relative);
}

// Undoes AssignEntryFileId in all three places. The id is copied first and the entry cleared last,
// because the index and the database are addressed by it.
void SyncFilesController::EraseEntryFileId(SyncFileEntry* entry) {
  const SyncFileId id = entry->GetFileId();
  if (!id.IsValid() || !IsWritable()) return;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: erase file_id %s assigned to entry with path %O",
           &share_->logTag, FileIdText(id).c_str(), Obj(path));
  fileIds_.erase(id);
  FileIDStorage storage;
  storage.Init(settings, database.get());
  // The stored row is overwritten with an empty path, which CheckEntryUpdatedOnDiskAndVerifyFileID
  // reads as no known holder.
  storage.Set(id, std::string());
  entry->EraseFileId();
}

// Touches only the index in memory; the entry and the database keep the id.
void SyncFilesController::RemoveFileIdFromIndex(const SyncFileId& id) {
  fileIds_.erase(id);
}

// The pointer leads into fileIds_ itself and is null for an unknown id. Copy the path while the
// index cannot change, as the job below does under the core lock.
const std::string* SyncFilesController::FindFileIdPath(const SyncFileId& id) const {
  const auto found = fileIds_.find(id);
  return found != fileIds_.end() ? &found->second : nullptr;
}

// Returns true when the file's content must be indexed again. Three looks follow each other, from
// version to file id to change stamp, and each later one catches a replacement that the earlier
// one lets pass.
bool SyncFilesController::CheckEntryUpdatedOnDiskAndVerifyFileID(SyncFileEntry* entry,
                                                                 const SyncFileInfo& info) {
  // The strategy judges the version first; a stream it never checks.
  if (entry->GetType() != SyncFileEntry::kTypeStream && CheckStrategyFilters(entry, info)) {
    return true;
  }
  const SyncFileId onDisk = info.Exists() ? info.GetFileId() : SyncFileId{};
  // Without two ids worth comparing, or with equal ones, the id proves no replacement, so the
  // change stamp decides instead.
  if (!IsWritable() || !info.Exists() || !entry->IsSelectedForDownload() || !onDisk.IsValid() ||
      onDisk == entry->GetFileId()) {
    return IsReplacedUnderItsVersion(entry, info);
  }
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: entry %O file_id has been changed. current: %s, expected: %s", &share_->logTag,
           Obj(path), FileIdText(onDisk).c_str(), FileIdText(entry->GetFileId()).c_str());
  // The former holder of the id is looked up off the core thread (a
  // database read), then re-checked; the entry takes the id on disk.
  auto former = std::make_shared<std::string>();
  // The entry may be deleted while the job waits, so the job holds a weak reference and looks
  // again before using it.
  const FileEntryWeakPtr ref(entry);
  QueueJob(
      [this, onDisk, former] {
        FileIDStorage storage;
        storage.Init(settings, database.get());
        *former = storage.Get(onDisk).path;
        // The database names no holder, so the index in memory is asked, under the core lock
        // because this part runs off the core thread.
        if (former->empty()) {
          ScopedCoreLock lock;
          const std::string* known = FindFileIdPath(onDisk);
          if (known != nullptr) *former = *known;
        }
      },
      [this, onDisk, former, ref] {
        SyncFileEntry* holder = former->empty() ? nullptr : FindEntry(*former);
        // The entry that held this id before has probably been moved or replaced as well, so its
        // path is reported as changed to have it looked at.
        if (holder != nullptr) NotifyFileChanged(holder->GetFullPath(), 0);
        SyncFileEntry* current = ref.Get();
        if (current == nullptr) return;
        // Erase must come before assign: it works on the id the entry holds at that moment, so in
        // the reverse order it would wipe the id just assigned.
        EraseEntryFileId(current);
        AssignEntryFileId(current, onDisk);
      },
      2, QueueJobParams{driveId != -1 ? int64_t{-1} : int64_t{-2}}, "CheckFileWithChangedFileID");
  // A folder with another id is scanned again by the event's decision.
  if (entry->IsFolder()) return false;
  // Another file now stands under the entry's name: whatever its size and
  // times say, its content is not known.
  entry->SetForceUpdate(true);
  return true;
}

// Tells whether what is at the path can still be taken for the recorded version. It answers true
// when it cannot examine the path, so only a found difference yields false.
bool SyncFilesController::StandsAsRecorded(uint64_t entryNumber, const std::string& path,
                                           const PVInfo& recorded) const {
  if (share_->bridge == nullptr) return true;
  const SyncFileInfo found = share_->bridge->CreateFileInfo(path, MakeFileInfoFlags(0));
  // Gone, or not to be examined: nothing there is taken for another file.
  if (found.GetError().IsError() || !found.Exists()) return true;
  // Only type, size and modification time are carried over, so no other recorded field can make
  // the comparison fail.
  PVInfo version;
  version.type = recorded.type;
  version.size = recorded.size;
  version.mtime = recorded.mtime;
  if (!PVInfo::FromFileInfo(found, *share_).IsSame(version, *share_, false)) return false;
  // Anything but a file is settled by the version alone. A file must also keep its change stamp,
  // unless entryNumber is 0, which skips that check.
  return recorded.type != SyncFileEntry::kTypeFile || !IsRestampedSinceIndexed(entryNumber, found);
}

// Checks the stamp without altering the index, unlike IsReplacedUnderItsVersion. It takes the core
// lock itself, after the stamp has been read from the file information. If the index has no stamp
// to judge by, the time of the last save decides.
bool SyncFilesController::IsRestampedSinceIndexed(uint64_t entryNumber,
                                                  const SyncFileInfo& found) const {
  if (entryNumber == 0 || !found.Exists() || !found.IsFile() || found.GetError().IsError()) {
    return false;
  }
  const FileChangeStamp stamp = found.GetChangeStamp();
  ScopedCoreLock lock;
  const DiskStampIndex::Verdict verdict = diskStamps_.Check(entryNumber, stamp);
  return verdict == DiskStampIndex::Verdict::kChanged ||
         (verdict == DiskStampIndex::Verdict::kUnknown && IsChangedSinceEntriesSaved(stamp));
}

// Asks the version first and then, for files only, the stamp. It records nothing and does not mark
// the entry for update; that is left to the caller.
bool SyncFilesController::IsChangedSinceIndexed(SyncFileEntry* entry, const SyncFileInfo& info,
                                                uint64_t entryNumber) {
  if (CheckStrategyFilters(entry, info)) return true;
  return entry->GetType() == SyncFileEntry::kTypeFile && IsRestampedSinceIndexed(entryNumber, info);
}

// Catches a file whose size and times still match but whose change stamp does not. On true the
// entry is already marked for a forced update and its old stamp dropped.
bool SyncFilesController::IsReplacedUnderItsVersion(SyncFileEntry* entry,
                                                    const SyncFileInfo& info) {
  if (entry->GetType() != SyncFileEntry::kTypeFile) return false;
  if (!info.Exists() || !info.IsFile()) {
    // With no file there, the old stamp must not be held against whatever appears at the path
    // later.
    ForgetDiskStamp(entry);
    return false;
  }
  // A download in progress is no change here. It writes beside the file,
  // whose stamp still tells whether what the download replaces is the
  // version indexed; only one written in place changes the file itself.
  if (!entry->HasAllPieces()) {
    if (UsesInPlaceDownload()) ForgetDiskStamp(entry);
    return false;
  }
  const FileChangeStamp stamp = info.GetChangeStamp();
  switch (diskStamps_.Check(entry->GetInode(), stamp)) {
    case DiskStampIndex::Verdict::kSame:
      return false;
    case DiskStampIndex::Verdict::kToTake:
      // The index expects a new stamp here, so the present one becomes the baseline for later
      // looks instead of counting as a change.
      RecordDiskStamp(entry, info);
      return false;
    case DiskStampIndex::Verdict::kUnknown:
      // The first look since the entry was loaded: its version as the entry
      // says, unless the file changed after the entries were last saved
      // (replaced while the agent was down, say).
      if (!IsChangedSinceEntriesSaved(stamp)) {
        RecordDiskStamp(entry, info);
        return false;
      }
      break;
    case DiskStampIndex::Verdict::kChanged:
      break;
  }
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  const std::string now = stamp.ToString();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: entry %O has its size and time on disk but not the stamp it had (now %s): "
           "index it again",
           &share_->logTag, Obj(path), now.c_str());
  ForgetDiskStamp(entry);
  // Renamed onto or rewritten and its time set back: its content is not
  // known.
  entry->SetForceUpdate(true);
  return true;
}

// Takes the stamp as the mark of the indexed content. That holds only for a complete, hashed file
// whose size on disk equals the entry's; in any other case the earlier stamp is forgotten, so it
// cannot vouch for content it does not belong to.
void SyncFilesController::RecordDiskStamp(const SyncFileEntry* entry, const SyncFileInfo& info) {
  if (entry == nullptr || entry->GetInode() == 0) return;
  if (entry->GetType() != SyncFileEntry::kTypeFile || entry->IsHashEmpty() ||
      !entry->HasAllPieces() || !info.Exists() || !info.IsFile() ||
      static_cast<uint64_t>(info.GetSize()) != entry->GetSize()) {
    ForgetDiskStamp(entry);
    return;
  }
  diskStamps_.Record(entry->GetInode(), info.GetChangeStamp());
}

void SyncFilesController::ForgetDiskStamp(const SyncFileEntry* entry) {
  if (entry != nullptr) diskStamps_.Forget(entry->GetInode());
}

// Number 0 means the entry has none yet, so there is nothing to key a stamp by.
void SyncFilesController::TakeNextDiskStamp(const SyncFileEntry* entry) {
  if (entry != nullptr && entry->GetInode() != 0) diskStamps_.TakeNext(entry->GetInode());
}

// The digest covers hash, size and modification time, which binds a saved stamp to one version of
// the entry and not just to its number.
uint64_t SyncFilesController::DiskStampVersionOf(const SyncFileEntry& entry) {
  const auto [hash, length] = entry.GetHash();
  return DiskStampIndex::VersionDigest(hash, length, entry.GetSize(), entry.GetMTime());
}

// Returns pairs of entry number and value to save, sorted by number. It is empty without a tree or
// without stamps.
std::vector<std::pair<uint64_t, uint64_t>> SyncFilesController::CollectDiskStampsToSave() const {
  std::vector<std::pair<uint64_t, uint64_t>> stamps;
  if (tree_ == nullptr || diskStamps_.Size() == 0) return stamps;
  stamps.reserve(diskStamps_.Size());
  // By the tree, not the index: numbers of entries gone since are left out.
  for (SyncFileEntry::d_iterator it(&tree_->GetRoot()); it.Current() != nullptr; it.Next()) {
    const SyncFileEntry& entry = *it.Current();
    if (entry.GetType() != SyncFileEntry::kTypeFile || entry.GetInode() == 0) continue;
    const std::optional<uint64_t> saved =
        diskStamps_.ToSave(entry.GetInode(), DiskStampVersionOf(entry));
    if (saved.has_value()) stamps.emplace_back(entry.GetInode(), *saved);
  }
  std::sort(stamps.begin(), stamps.end());
  return stamps;
}

// A negative second count means no save time is known. entriesSavedAt_ takes it over, which turns
// IsChangedSinceEntriesSaved off, while diskSeenAt_ keeps its last real time.
void SyncFilesController::NoteEntriesSavedAt(const timespec& when) {
  entriesSavedAt_ = when;
  if (when.tv_sec >= 0) diskSeenAt_ = when;
}

// With either time unknown nothing counts as changed. For a save at 100 s and 500 ns, a change at
// 101 s counts, one at 100 s and 499 ns does not, and one at exactly 500 ns does.
bool SyncFilesController::IsChangedSinceEntriesSaved(const FileChangeStamp& stamp) const {
  if (entriesSavedAt_.tv_sec < 0 || stamp.ctime.tv_sec < 0) return false;
  // A change in the second of the save, where times are whole seconds, may
  // have come after it.
  if (stamp.ctime.tv_sec != entriesSavedAt_.tv_sec)
    return stamp.ctime.tv_sec > entriesSavedAt_.tv_sec;
  // Whole-second stamps cannot be ordered within the second, so they count as changed: indexing
  // once too often is the cheaper mistake.
  return stamp.HasWholeSecondsOnly() || stamp.ctime.tv_nsec >= entriesSavedAt_.tv_nsec;
}

// ---- File information

uint32_t SyncFilesController::MakeFileInfoFlags(uint32_t flags) const {
  // Adds what the settings call for to the caller's flags. Flag 0x04 is the only one taken away.
  // With ACL sync and symlink following on, the other options off and IsWritable false, 0x04
  // becomes 0x06, then 0x02, then 0x42.
  const TransferSettings& level = Settings();
  if (level.GetBool(TransferSettings::kFixConflictingPaths)) flags |= 0x01;
  if (IsFSAclSyncEnabled()) flags |= 0x02;
  if (!IsWritable()) flags &= ~0x04u;
  if (strategy != nullptr && strategy->NeedsFullFileInfo()) flags |= 0x20;
  if (ShouldFollowSymlinks()) flags |= 0x40;
  return flags;
}

// Looks at the path through the bridge, or directly on the local disk when there is none.
SyncFileInfo SyncFilesController::GetFileInfo(const std::string& path, uint32_t flags) const {
  const bool finalByHandle =
      share_->bridge != nullptr && share_->bridge->SupportsFinalPathByHandle() &&
      Settings().GetBool(TransferSettings::kFsApiGetfinalpathnamebyhandleAvailable);
  uint32_t query = MakeFileInfoFlags(flags);
  if (finalByHandle) query |= 0x08;
  SyncFileInfo info = share_->bridge != nullptr ? share_->bridge->CreateFileInfo(path, query)
                                                : SyncFileInfo::CreateLocal(path, query);
  // Where the final path is not queried by handle, the path as given stands in for it.
  if (!finalByHandle) info.SetFinalPath(path);
  return info;
}

// ---- File-system error records

bool SyncFilesController::IsFSAclSyncEnabled() const {
  return share_->IsFSAclSyncEnabled();
}

bool SyncFilesController::IsFSMetaEnabled() const {
  return share_->IsFSMetaEnabled();
}

// Adds a record and keeps entriesWithErrors right. That counter counts entries, not records, so it
// rises only when an entry goes from no record to its first; a second record on the same entry
// leaves it alone.
bool SyncFilesController::AddEntryFSError(SyncFileEntry* entry, const FileEntryFSError& record) {
  if (!IsFSAclSyncEnabled() && IsAclKind(record.kind)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Trying to set ACL error while fs acl sync is not enabled - cancelling",
             &share_->logTag);
    ASSERT_FAILED();
    return false;
  }
  const bool had = entry->HasFSError();
  const bool added = entry->AddFSError(record.kind, record.id);
  if (added) {
    entry->SetModified(true);
    listener_->OnFileError(entry, record.kind);
  }
  // Runs even when the record was not added, since a repeated failure may also have moved the
  // earlier version away.
  ConfirmStandingVersion(*entry);
  if (!had && entry->HasFSError()) {
    ++entriesWithErrors;
    listener_->OnEntryUpdated(entry);
  }
  // Scheduled for repeated errors too, as long as the entry carries a record.
  if (entry->HasFSError() && recheckLockedFiles != nullptr) {
    recheckLockedFiles->Schedule("AddErrorStatusForEntry");
  }
  return added;
}

// Drops the entry's path from replacedStandingVersions_ once nothing is left at that path. Where
// the look gives no clear answer the path stays listed.
void SyncFilesController::ConfirmStandingVersion(SyncFileEntry& entry) {
  if (!ReplacedAStandingVersion(entry)) return;
  // A failed attempt that took the earlier version off the path first (moved
  // to the archive, say) leaves nothing of the user's there to remove. The
  // look is the archive walk's, no link followed: a folder on the way
  // swapped for a link leads nowhere the attempt acted, and holding the
  // removal back there loses nothing.
  const std::string full = entry.GetFullPath();
  // The entry's own names on disk, below the root.
  const std::string prefix =
      rootPath_.size() == 1 && rootPath_[0] == separator_ ? rootPath_ : rootPath_ + separator_;
  // The separator at the end of the prefix matters: with root "/data", "/database/x" is not
  // beneath it. A root that is just the separator gets no second one.
  const bool beneathRoot =
      full.size() > prefix.size() && full.compare(0, prefix.size(), prefix) == 0;
  bool gone = false;
  if ((share_->bridge != nullptr && share_->bridge->IsCloud()) || !beneathRoot) {
    if (share_->bridge == nullptr) return;
    const SyncFileInfo found = share_->bridge->CreateFileInfo(full, MakeFileInfoFlags(0));
    // An error other than "not found" says nothing about the file, so it does not count as gone.
    gone = !found.Exists() && (!found.GetError().IsError() || found.GetError().IsFileNotFound());
  } else {
    const std::string_view relative = std::string_view(full).substr(prefix.size());
    // "a/b/c.txt" gives parent "a/b" and child "c.txt". For a bare "c.txt" the parent is the root,
    // and npos + 1 wraps to 0 below, so the whole name is the child.
    const size_t cut = relative.rfind(separator_);
    int error = 0;
    const SafeDirectory parent = SafeDirectory::Open(
        rootPath_, cut == std::string_view::npos ? std::string_view() : relative.substr(0, cut),
        separator_, error);
    SafeDirectory::Item item;
    if (error == 0) error = parent.StatChild(std::string(relative.substr(cut + 1)), item);
    // Missing, a link on the way, or a parent that is no folder all mean the file is not there.
    // Other errors, such as EACCES, leave the question open.
    gone = error == ENOENT || error == ELOOP || error == ENOTDIR;
  }
  if (gone) {
    replacedStandingVersions_.erase(entry.GetRelativePath());
    // Saved again, without the record.
    entry.SetModified(true);
  }
}

// Removes all records of the kind, as an entry can hold several with different ids. The count
// falls only when no record of another kind remains.
bool SyncFilesController::RemoveEntryFSError(SyncFileEntry* entry, uint32_t kind) {
  const bool had = entry->HasFSError();
  bool removed = false;
  while (entry->RemoveFSError(kind)) removed = true;
  if (!removed) return false;
  entry->SetModified(true);
  listener_->OnPathError(entry, kind);
  if (had && !entry->HasFSError()) {
    if (entriesWithErrors != 0) --entriesWithErrors;
    listener_->OnEntryUpdated(entry);
  }
  return true;
}

// For callers that changed the records directly: pass in whether the entry had any before the
// change. The check for zero keeps the unsigned count from wrapping.
void SyncFilesController::CountEntryFSErrors(const SyncFileEntry& entry, bool had) {
  const bool has = entry.HasFSError();
  if (has && !had) ++entriesWithErrors;
  if (had && !has && entriesWithErrors != 0) --entriesWithErrors;
}

void SyncFilesController::ClearEntryFSErrors(SyncFileEntry* entry) {
  if (!entry->HasFSError()) return;
  // Copied before clearing, because the listener is told of each record after the entry has lost
  // them.
  const std::vector<FileEntryFSError> records = entry->GetFSErrorsVector();
  entry->ClearFSErrors();
  entry->SetModified(true);
  for (const FileEntryFSError& record : records) listener_->OnPathError(entry, record.kind);
  if (entriesWithErrors != 0) --entriesWithErrors;
  listener_->OnEntryUpdated(entry);
}

// Turns a result into a lock record or, if clear is set, removes both lock kinds. Any result that
// is not one of the two lock errors clears them, even if it is another failure.
void SyncFilesController::SetEntryLockErrorFromResult(SyncFileEntry* entry, const ErrorInfo& result,
                                                      bool clear) {
  uint32_t kind = 0;
  if (result.system_error == EACCES) kind = kLockPermissions;
  if (result.system_error == SyncFileEntry::kLockedSystemError) kind = kLockBusy;
  if (kind != 0) {
    AddEntryFSError(entry, SyncFileEntry::MakeFSError(kind, *share_, result));
  } else if (clear) {
    RemoveEntryFSError(entry, kLockBusy);
    RemoveEntryFSError(entry, kLockPermissions);
  }
}

// Uses the same mapping as SetEntryLockErrorFromResult but always yields a record, with kReadFile
// for errors that are no lock.
FileEntryFSError SyncFilesController::MakeIndexingFSError(const ErrorInfo& error) const {
  uint32_t kind = kReadFile;
  if (error.system_error == EACCES) kind = kLockPermissions;
  if (error.system_error == SyncFileEntry::kLockedSystemError) kind = kLockBusy;
  return SyncFileEntry::MakeFSError(kind, *share_, error);
}

// ---- Versions

bool SyncFilesController::CompareEntryWithDisk(const SyncFileEntry* entry, const SyncFileInfo& info,
                                               PVInfo& disk, PVInfo& known) const {
  // Fills both versions for the caller whatever the outcome. When they match, the disk version
  // takes over the known hash, which spares reading the content.
  disk = PVInfo::FromFileInfo(info, *share_);
  known = PVInfo::FromEntry(*entry, *share_, true);
  const bool same = IsSameVersion(disk, known);
  if (same && known.type != 0) disk.hash = known.hash;
  return same;
}

bool SyncFilesController::IsNewerVersion(const SyncFileEntry& entry,
                                         const SyncFileEntry& other) const {
  return entry.IsNewerThan(other, *share_, continuousFileTransfer);
}

// Gives the version on disk, lending it the recorded hash only if nothing speaks against the
// content being the same: type, size and modification time must agree, and so must change time and
// file id where both sides know them.
PVInfo SyncFilesController::ReadDiskVersion(const SyncFileEntry& entry,
                                            const SyncFileInfo& info) const {
  PVInfo disk = PVInfo::FromFileInfo(info, *share_);
  const PVInfo recorded = entry.GetPVInfo();
  if (disk.type != SyncFileEntry::kTypeFile || !disk.hash.empty() || recorded.type != disk.type ||
      recorded.hash.empty() || recorded.size != disk.size || recorded.mtime != disk.mtime) {
    return disk;
  }
  if (recorded.ctime != PVInfo::kNoTime && disk.ctime != PVInfo::kNoTime &&
      recorded.ctime != disk.ctime) {
    return disk;
  }
  const SyncFileId recordedId = entry.GetFileId();
  const SyncFileId diskId = info.GetFileId();
  if (recordedId.IsValid() && diskId.IsValid() && recordedId != diskId) return disk;
  disk.hash = recorded.hash;
  return disk;
}

// Both versions are taken by value because the placeholder flag is masked out and the metadata
// applied here, without touching the caller's copies.
bool SyncFilesController::IsSameVersion(PVInfo disk, PVInfo known) const {
  disk.flags &= ~PVInfo::kPlaceholder;
  known.flags &= ~PVInfo::kPlaceholder;
  PVInfo::CompareOptions options;
  options.mtimeMode = share_->GetExactTimestampsMode();
  options.ctimeMode = share_->GetExactCtimeTimestampsMode();
  disk.ApplyFSMeta(options);
  return known.IsSameVersion(disk, *share_, options);
}

// Records the stored object's version on the entry, for cloud storage with metadata and ETags in
// use. An object with another hash is refused first, since the entry's own hash is attached to the
// version below.
void SyncFilesController::RecordStoreVersion(SyncFileEntry* entry, const SyncFileInfo& info) {
  const std::shared_ptr<FSBridgeImplBase>& bridge = share_->bridge;
  if (bridge == nullptr || !bridge->IsCloud() || !bridge->SupportsFSMeta() ||
      !share_->BridgeSupportsETags() || !share_->IsETagsEnabled()) {
    return;
  }
  const uint32_t type = entry->GetType();
  if ((type != SyncFileEntry::kTypeFile && type != SyncFileEntry::kTypeEmpty) || !info.IsFile() ||
      info.GetEtag().empty() || info.GetFSMeta().IsEmpty() || entry->IsPendingDiskOperation() ||
      IsOtherWritersObject(entry, info)) {
    return;
  }
  PVInfo version = PVInfo::FromFileInfo(info, *share_);
  if (version.type != type) return;
  if (type == SyncFileEntry::kTypeFile) version.hash = entry->GetHashVector();
  entry->SetPVInfo(version, *share_);
}

// True when the object's metadata names a different hash than the entry or cannot be read. An
// object without metadata gives false, as nothing there contradicts the entry.
bool SyncFilesController::IsOtherWritersObject(const SyncFileEntry* entry,
                                               const SyncFileInfo& info) const {
  const std::shared_ptr<FSBridgeImplBase>& bridge = share_->bridge;
  if (bridge == nullptr || !bridge->IsCloud() || !IsFSMetaEnabled() ||
      !bridge->SupportsFSMetaWrite() || entry->GetType() != SyncFileEntry::kTypeFile ||
      entry->IsHashEmpty() || entry->IsPendingDiskOperation() || !info.IsFile() ||
      info.GetFSMeta().IsEmpty()) {
    return false;
  }
  const std::optional<FSMetaImplBase::Attributes> attributes =
      info.GetFSMeta().GetAttributes(*share_);
  return !attributes.has_value() || attributes->hash != entry->GetHashVector();
}

// Clears only the version's text and writes the entry back only if there was one.
void SyncFilesController::ForgetStoreTag(SyncFileEntry* entry) const {
  if (!entry->HasExtraPart19()) return;
  PVInfo version = entry->GetPVInfo();
  if (version.text.empty()) return;
  version.text.clear();
  entry->SetPVInfo(version, *share_);
}

// ---- Attributes

FileEntryFSError SyncFilesController::ApplyFileAttributes(std::shared_ptr<SyncHandle> handle,
                                                          const std::string& path,
                                                          SyncFileEntry* entry, bool writeMeta) {
  // With this setting on, the full attribute write decides the result. Otherwise only metadata is
  // written, if asked for, and the entry's times are read back from disk.
  if (Settings().GetBool(TransferSettings::kFsWriteFileAttributes)) {
    FileAttributesActivityScope scope(*this, path, "Write");
    return scope.Write(std::move(handle), path, entry);
  }
  if (writeMeta && share_->IsFSMetaEnabled() && entry->GetType() != SyncFileEntry::kTypeStream) {
    FileAttributesActivityScope scope(*this, path, "WriteMeta");
    const FileEntryFSError written = scope.WriteMeta(handle, path, entry);
    // Comes before the error check, so the old tag goes even when the write reports a failure.
    ForgetStoreTag(entry);
    if (written.kind != 0) return written;
  }
  return entry->ReadTimesFromDisk(*share_, handle != nullptr ? handle->GetPath() : path);
}

// Reports in the manner of a system call: 0, or -1 with errno set. EIO stands in when the stored
// error has no system code, so errno is never left at 0 on failure.
int SyncFilesController::ApplyFileAttributes(const std::string& path, SyncFileEntry* entry) {
  const FileEntryFSError result = ApplyFileAttributes(nullptr, path, entry);
  if (result.kind == 0) return 0;
  const ErrorInfo stored = GetStoredError(result);
  errno = stored.system_error != 0 ? stored.system_error : EIO;
  return -1;
}

void SyncFilesController::QueueWriteFSMetaIfChanged(SyncFileEntry* entry,
                                                    const SyncFileInfo* info) {
  if (!IsFSMetaEnabled() || share_->bridge == nullptr || !share_->bridge->SupportsFSMetaWrite() ||
      entry->GetType() != SyncFileEntry::kTypeFile || entry->IsHashEmpty()) {
    return;
  }
  // Without file information, or without metadata in it, there is nothing to compare and the write
  // is queued. It is skipped only when the metadata already carries the entry's hash.
  if (info != nullptr && !info->GetFSMeta().IsEmpty()) {
    const auto attributes = info->GetFSMeta().GetAttributes(*share_);
    const auto [hash, length] = entry->GetHash();
    if (attributes.has_value() && attributes->hash == ByteVector(hash, length)) return;
  }
  QueueEntryJob(std::make_unique<WriteFSMetaJob>(*this, entry));
}

// ---- What the new-entry jobs ask

bool SyncFilesController::HasWaitingJobsAbove(FCPriority c) const {
  // Takes the core lock itself, so jobs can ask from their own threads.
  ScopedCoreLock lock;
  return HasQueuedJobsAbove(c);
}

void SyncFilesController::MarkActivity(uint64_t bytes, uint64_t count) {
  // Called from the indexer's threads: only the atomic counters.
  bytesRead_.fetch_add(bytes);
  indexedBytes_.fetch_add(bytes);
  indexedFiles_.fetch_add(count);
}

void SyncFilesController::ReportIndexedActivity() {
  // Exchange reads and resets each counter in one step, so what an indexer thread adds afterwards
  // waits for the next report instead of being lost.
  const uint64_t bytes = indexedBytes_.exchange(0);
  const uint64_t files = indexedFiles_.exchange(0);
  if (bytes == 0 && files == 0) return;
  lastLocalActivityTime = CachedMonotonicSeconds();
  listener_->AddDiskTraffic(bytes, static_cast<uint32_t>(files));
}

// Needs both settings and a probe that found asynchronous I/O working; a probe without a result
// counts as 0, which means no.
bool SyncFilesController::UsesAsyncFullFileIndexing() const {
  const TransferSettings& level = Settings();
  return level.GetBool(TransferSettings::kAsyncFullFileIndexing) &&
         level.GetBool(TransferSettings::kAsyncIo) && share_->probes != nullptr &&
         share_->probes->Find(FSProbesController::kAsyncIo).value_or(0) != 0;
}
