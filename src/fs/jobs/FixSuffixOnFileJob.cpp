#include "fs/jobs/FixSuffixOnFileJob.h"

#include <cerrno>
#include <memory>
#include <string>

#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/ActivityScope.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/storage/SyncDb.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "torrent/ArchiveTorrent.h"
#include "torrent/BaseTorrentFile.h"
#include "util/StringSerializable.h"

FixSuffixOnFileJob::FixSuffixOnFileJob(SyncFileEntry* entry, SyncFilesController* controller,
                                       std::optional<uint64_t> suffixSize)
    : PostDownloadJob(entry, controller, suffixSize) {
  if (!controller->jobActivityMonitor.expired()) {
    SetActivity(JobActivityInfo::kWriteToDisk, controller->jobActivityMonitor);
  }
}

std::string FixSuffixOnFileJob::GetDescription() const {
  return GetTorrent() != nullptr ? GetTorrent()->GetName() : std::string();
}

namespace {

// An entry's row to commit at once, taken on the core thread; no database,
// nothing to write.
struct EntryRow {
  SyncDb* db = nullptr;
  std::string path;
  ByteVector image;
  uint64_t ticket = 0;

  // The entry stays modified for the periodic save, as any change of it.
  void Take(SyncFilesController& controller, SyncFileEntry& live) {
    if (controller.database == nullptr) return;
    if (live.NeedsTreeHashRecalc()) live.UpdateStoredDigest(controller.GetShare());
    live.SetModified(true, true);
    path = live.GetRelativePath();
    controller.SerializeEntryForDb(live, image);
    db = controller.database.get();
    ticket = db->TakeImageTicket(path);
  }
  // SyncDb::WriteFileNow's answer.
  int Write() const { return db == nullptr ? 0 : db->WriteFileNow(path, image, ticket); }
};

// The transfer file is another live file of the folder: copied, never moved
// or deleted.
bool KeepsTransferFile(const BaseTorrentFile& torrent) {
  const auto* archive = dynamic_cast<const ArchiveTorrent*>(&torrent);
  return archive != nullptr && archive->RestoresFromTwin();
}

}  // namespace

bool FixSuffixOnFileJob::MarkBeforeWrite(ErrorInfo* error) {
  if (!WritesAtDestination()) return true;
  bool marked = false;
  EntryRow row;
  RunOnMessageThreadAndWait([&] {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr) return;
    if (!markBefore_.has_value()) markBefore_ = live->GetAttemptMark();
    // Whatever stands at the destination from now on until the write is
    // whole is this attempt's: no identity yet, the next look records it.
    live->RecordAttemptsLeftover(SyncFileInfo::CreateEmpty());
    marked = true;
    // In the file before the write starts: a kill during the write finds
    // the mark at the restart.
    row.Take(GetController(), *live);
  });
  if (!marked) {
    if (error != nullptr) *error = ErrorInfo::FromSystemError(ECANCELED);
    return false;
  }
  const int failure = row.Write();
  if (failure == 0) return true;
  // Written without its mark stored, the file could be taken for a change
  // after a kill: nothing is written, and the download is tried again.
  LogDebug(LogCategory::kFiles,
           "FC[%R]: the mark of the write at \"%s\" cannot be stored, not written: %d",
           &GetController().GetShare().logTag, entryCopy_.GetFullPath().c_str(), failure);
  RunOnMessageThreadAndWait([this] { RestoreMark(GetEntry()); });
  if (error != nullptr) *error = ErrorInfo::FromSystemError(failure);
  return false;
}

void FixSuffixOnFileJob::RestoreMark(SyncFileEntry* live) {
  if (live == nullptr || !markBefore_.has_value()) return;
  live->SetAttemptMark(*markBefore_);
  markBefore_.reset();
}

void FixSuffixOnFileJob::RestoreMarkNow() {
  EntryRow row;
  RunOnMessageThreadAndWait([&] {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !markBefore_.has_value()) return;
    RestoreMark(live);
    row.Take(GetController(), *live);
  });
  // The stored mark no longer stands: after a kill it would hide the file
  // found here, which is not this attempt's. A failure leaves it to the
  // periodic save.
  const int failure = row.Write();
  if (failure != 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: the mark at \"%s\" cannot be undone in store: %d",
             &GetController().GetShare().logTag, entryCopy_.GetFullPath().c_str(), failure);
  }
}

void FixSuffixOnFileJob::ReportWhole(SyncFilesController& controller) {
  succeeded_ = true;
  EntryRow row;
  RunOnMessageThreadAndWait([&] {
    SyncFileEntry* live = GetEntry();
    if (live == nullptr || !live->IsCreatedByAttempt()) return;
    live->SetCreatedByAttempt(false);
    row.Take(GetController(), *live);
  });
  leftBehind_ = false;
  markBefore_.reset();
  // Stored before the job reports the file whole: a kill before the
  // periodic save must not find the mark, which would take a user's later
  // write there for this attempt's leftover. A failure leaves it to that
  // save.
  const int failure = row.Write();
  if (failure != 0) {
    LogDebug(LogCategory::kFiles, "FC[%R]: the mark at \"%s\" cannot be cleared in store: %d",
             &controller.GetShare().logTag, entryCopy_.GetFullPath().c_str(), failure);
  }
  PostDownloadJob::Perform(controller);
}

void FixSuffixOnFileJob::NoteLeftBehind(SyncFilesController& controller,
                                        const std::string& destination) {
  leftBehind_ = true;
  leftoverInfo_ = controller.GetShare().bridge->CreateFileInfo(
      destination, controller.MakeFileInfoFlags(0) & ~4u);
}

bool FixSuffixOnFileJob::Perform(SyncFilesController& controller) {
  const BaseTorrentFile* torrent = GetTorrent().get();
  // Made without its torrent: there is no download to take.
  if (torrent == nullptr) return true;
  FixConflictNameIfNew(controller);
  FixSuffix(&controller, entryCopy_.GetFullPath(), torrent->GetTransferPath(),
            torrent->WritesInPlace(), false);
  ReadFailureInfo(controller);
  return true;
}

void FixSuffixOnFileJob::FixConflictNameIfNew(SyncFilesController& controller) {
  if (entryCopy_.GetPVInfo().type == 0) controller.FixFSConflictName(entryCopy_, GetEntryRef());
}

void FixSuffixOnFileJob::DropKeptOverDownload(SyncFilesController& controller,
                                              const std::string& suffixPath) {
  if (suffixPath.empty()) return;
  if (controller.DeleteDownloadFileAt(entryCopy_.GetFullPath(), suffixPath)) return;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: unable to delete download file \"%s\" of the file kept at \"%s\", error: %d",
           &controller.GetShare().logTag, suffixPath.c_str(), entryCopy_.GetFullPath().c_str(),
           errno);
}

void FixSuffixOnFileJob::RecordArchiveError(SyncFilesController* controller,
                                            const std::string& path, const ErrorInfo& error) {
  const uint32_t kind = error.system_error == SyncFileEntry::kLockedSystemError
                            ? kFileUpdateCollision
                            : kMoveFileToArchive;
  SetFSError(*controller, kind, error);
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to move old version of file \"%s\" to trash - %O",
           &controller->GetShare().logTag, path.c_str(), Obj(error));
}

bool FixSuffixOnFileJob::ArchiveFoundVersion(SyncFilesController* controller,
                                             const std::string& destination,
                                             const SyncFileInfo& info, bool inPlace) {
  const ShareContext& share = controller->GetShare();
  if (static_cast<uint64_t>(info.GetSize()) > controller->GetMaxVersioningSize() &&
      controller->UsesArchive()) {
    const std::string relative = controller->MakeRelativePath(destination);
    if (inPlace) {
      controller->TellLostLocalEditGone(relative, SyncFilesController::kGoneTooLarge);
      return true;
    }
    const ErrorInfo error = controller->DeleteFile(destination, info.GetEntryType());
    if (!error.IsError()) {
      controller->TellLostLocalEditGone(relative, SyncFilesController::kGoneTooLarge);
      return true;
    }
    RecordArchiveError(controller, destination, error);
    return false;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: moving old version of file \"%s\" to trash", &share.logTag,
           destination.c_str());
  errno = 0;
  if (controller->ArchiveFile(info, controller->MakeRelativePath(destination),
                              SyncTrashFolderKey(entryCopy_, share), entryCopy_.GetPVInfo().size,
                              false)) {
    return true;
  }
  RecordArchiveError(controller, destination, ErrorInfo::FromSystemError(errno != 0 ? errno : EIO));
  return false;
}

bool FixSuffixOnFileJob::FixSuffix(SyncFilesController* controller, const std::string& destination,
                                   const std::string& suffixPath, bool inPlace, bool retry) {
  const ShareContext& share = controller->GetShare();
  if (share.bridge == nullptr) return true;
  const FSBridgeImplBase& bridge = *share.bridge;
  // A retry starts with nothing in place: an early end must not report the
  // copy as restored.
  if (retry) moved_ = false;
  // A copy writes over whatever is at the destination, so that is looked at
  // (and archived) first; a rename refuses an existing destination instead.
  const bool copies = !bridge.SupportsRename() || inPlace || KeepsTransferFile(*GetTorrent());
  SyncFileInfo info = SyncFileInfo::CreateEmpty();
  // An earlier attempt's leftover is looked at first too: it goes out of
  // the way like a previous version, and is never kept in the download's
  // place.
  const bool marked = entryCopy_.IsCreatedByAttempt();
  if (entryCopy_.HasExtraPart19() || retry || copies || marked) {
    info = bridge.CreateFileInfo(destination, controller->MakeFileInfoFlags(0));
  }
  // A file written over the leftover since is a user's: it meets the
  // download like any version changed locally.
  const bool leftover = marked && entryCopy_.IsAttemptsLeftover(info);
  if (info.HasPath() && info.Exists() && !info.IsReadOnly()) {
    if (!leftover && controller->GetOverwriteChanges() != 1 &&
        controller->IsChangedSinceIndexed(&entryCopy_, info, entryCopy_.GetInode())) {
      const PVInfo found = PVInfo::FromFileInfo(info, share);
      const PVInfo::FormatArg shown(found, share);
      if (controller->IsFileInfoAcceptable(info)) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O",
                 &share.logTag, destination.c_str(), Obj(shown));
        localVersionKept_ = true;
        // An archive restore's transfer file is the archived copy, which
        // stays in the archive.
        if (!inPlace && GetTorrent()->GetType() != BaseTorrentFile::kKindArchive) {
          DropKeptOverDownload(*controller, suffixPath);
        }
        return true;
      }
      LogDebug(LogCategory::kFiles,
               "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O "
               "(unsuitable)",
               &share.logTag, destination.c_str(), Obj(shown));
    }
    if (leftover) {
      // No version of the entry's: archived as a file found there, under no
      // key, so that no restore takes it for the version it replaced.
      errno = 0;
      if (!controller->ArchiveFile(info, controller->MakeRelativePath(destination),
                                   SyncTrashFolderKey(), UINT64_MAX, true)) {
        RecordArchiveError(controller, destination,
                           ErrorInfo::FromSystemError(errno != 0 ? errno : EIO));
        return true;
      }
      leftBehind_ = false;
    } else if (!ArchiveFoundVersion(controller, destination, info, inPlace)) {
      return true;
    }
  }
  const bool destinationFree = !info.Exists() || (!info.IsReadOnly() && !inPlace);
  if (inPlace && suffixPath.empty()) return CompleteInPlace(controller);
  if (!CheckSuffixSize(controller, suffixPath, GetTorrent()->GetFileStorage())) return true;
  std::unique_ptr<ArchiveActivityScope> restoring;
  if (GetTorrent()->GetType() == BaseTorrentFile::kKindArchive &&
      !KeepsTransferFile(*GetTorrent())) {
    restoring = MakeArchiveActivityScope(ArchiveActivityScope::kRestoreFromArchive,
                                         GetActivityMonitor(), destination);
  }
  MoveIntoPlace(controller, destination, suffixPath, inPlace, destinationFree);
  if (!moved_ && !info.HasPath() && !retry) {
    const ErrorInfo stored = controller->GetStoredError(fsError_);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %d, will fetch "
             "current state and retry",
             &share.logTag, suffixPath.c_str(), destination.c_str(), stored.system_error);
    moved_ = true;
    ClearFSError();
    restoring.reset();
    return FixSuffix(controller, destination, suffixPath, inPlace, true);
  }
  if (!moved_) {
    const ErrorInfo stored = controller->GetStoredError(fsError_);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: TorrentFile: failed to fix suffix on file \"%s\" (\"%s\") - %O",
             &share.logTag, suffixPath.c_str(), destination.c_str(), Obj(stored));
    if (info.HasPath() && info.Exists()) {
      destinationKept_ = true;
      destinationInfo_ = SyncFileInfo::CreateEmpty();
    }
    return true;
  }
  if (!WriteAttributes(destination, controller)) return true;
  if (GetTorrent()->GetType() == BaseTorrentFile::kKindArchive &&
      !controller->DeleteDownloadFile(entryCopy_)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to delete temp files for \"%s\" while trying to fix suffix on file - "
             "%d",
             &share.logTag, destination.c_str(), errno);
  }
  ReportWhole(*controller);
  return true;
}

void FixSuffixOnFileJob::MoveIntoPlace(SyncFilesController* controller,
                                       const std::string& destination,
                                       const std::string& suffixPath, bool inPlace,
                                       bool destinationFree) {
  const ShareContext& share = controller->GetShare();
  ErrorInfo error;
  const bool keep = KeepsTransferFile(*GetTorrent());
  if (share.bridge->SupportsRename() && !inPlace && !keep) {
    moved_ = MoveSuffix(*controller, suffixPath, destination, &error);
    if (!moved_) SetFSError(*controller, kCantMoveSuffix, error);
    return;
  }
  // A copy onto a free destination creates the file there: marked first,
  // so that a stop during the copy leaves it marked.
  ErrorInfo unmarked;
  if (destinationFree && !MarkBeforeWrite(&unmarked)) {
    SetFSError(*controller, kCantMoveSuffix, unmarked);
    return;
  }
  const std::shared_ptr<SyncHandle> handle =
      controller->strategy != nullptr ? controller->strategy->CreateDownloadHandle(
                                            GetTorrent().get(), entryCopy_, destination, 1, false)
                                      : nullptr;
  const uint32_t flags =
      controller->GetSettings().GetBool(TransferSettings::kFsEmulateCopyFile) ? 2 : 0;
  moved_ = handle != nullptr && handle->CopyFrom(suffixPath, SyncHandle::kTypeFile, nullptr, flags);
  if (!moved_) {
    SetFSError(*controller, kCantMoveSuffix,
               handle != nullptr ? handle->GetLastError() : ErrorInfo::FromSystemError(ENODEV));
    // What the copy wrote is no version of the file; the download stays
    // for the next attempt.
    ErrorInfo ignored;
    if (destinationFree) {
      if (!DeletePath(*controller, destination, &ignored) && !ignored.IsFileNotFound()) {
        NoteLeftBehind(*controller, destination);
      } else {
        leftBehind_ = false;
      }
    }
    return;
  }
  if (keep) return;
  ErrorInfo ignored;
  DeletePath(*controller, suffixPath, &ignored);
}

bool FixSuffixOnFileJob::CompleteInPlace(SyncFilesController* controller) {
  // The upload's completion is what puts the file at the destination:
  // marked first, so that a stop after it, or a check of it that fails,
  // leaves the attempt's leftover marked, never a file to take for a change.
  ErrorInfo unmarked;
  if (!MarkBeforeWrite(&unmarked)) {
    SetFSError(*controller, kCantMoveSuffix, unmarked);
    return true;
  }
  std::shared_ptr<SyncHandle> handle;
  bool completed = false;
  if (!FlushInPlace(*controller, handle, &completed)) {
    if (completed) NoteLeftBehind(*controller, entryCopy_.GetFullPath());
    return true;
  }
  // The file holds the download's content now; attributes that fail after
  // leave it recorded as the download's version.
  leftBehind_ = false;
  if (WriteAttributes(entryCopy_.GetFullPath(), controller)) {
    ReportWhole(*controller);
  } else {
    PostDownloadJob::Perform(*controller);
  }
  return true;
}

bool FixSuffixOnFileJob::WriteAttributes(const std::string& destination,
                                         SyncFilesController* controller) {
  fsError_ = controller->ApplyFileAttributes(nullptr, destination, &entryCopy_, true);
  if (fsError_.kind == 0) return !attributesFailed_;
  const ShareContext& share = controller->GetShare();
  const ErrorInfo stored = controller->GetStoredError(fsError_);
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to write attrs to file \"%s\", error: %O",
           &share.logTag, destination.c_str(), Obj(stored));
  destinationInfo_ =
      share.bridge->CreateFileInfo(destination, controller->MakeFileInfoFlags(0) & ~4u);
  attributesFailed_ = true;
  return false;
}

bool FixSuffixOnFileJob::CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) {
  if (live != nullptr) {
    if (fsError_.IsError()) {
      controller.AddEntryFSError(live, fsError_);
    } else {
      controller.RemoveEntryFSError(live, kLockBusy);
      controller.RemoveEntryFSError(live, kLockPermissions);
    }
  }
  if (GetTorrent() != nullptr) {
    GetTorrent()->SetFsError(fsError_);
    if (moved_) GetTorrent()->ReleaseArchivedCopy();
  }
  const ShareContext& share = controller.GetShare();
  if (live != nullptr && (attributesFailed_ || destinationKept_)) {
    PVInfo version = PVInfo::FromFileInfo(destinationInfo_, share);
    if (destinationInfo_.HasPath() && destinationInfo_.Exists() && destinationInfo_.IsFile()) {
      version.hash = live->GetHashVector();
    }
    live->SetPVInfo(version, share);
    if (attributesFailed_) {
      live->SetPendingDiskOperation(true);
      controller.KickScheduledTask("Can't set attributes", false);
    }
  }
  if (live != nullptr && leftBehind_.has_value()) {
    markBefore_.reset();
    if (*leftBehind_) {
      live->RecordAttemptsLeftover(leftoverInfo_);
    } else {
      live->SetCreatedByAttempt(false);
    }
  } else {
    // The job wrote nothing that stayed: the mark is what it was.
    RestoreMark(live);
  }
  if (live != nullptr && localVersionKept_) {
    // What was kept may have the size and times of the version it replaced:
    // the look hashes it, so that it is indexed and sent as the change it is.
    live->SetForceUpdate(true);
    controller.NotifyEntryChanged(live);
  }
  return PostDownloadJob::CompleteEntry(controller, live);
}
