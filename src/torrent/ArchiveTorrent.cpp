/*
 * Picks a source for the entry's content, has a disk thread check it, then finishes or gives up on
 * the core thread. The archive is asked first and a twin is sought only when it has nothing. Both
 * kinds of source travel in archived_copy_: a set file pointer marks an archive version on loan,
 * while a twin fills in only path and size and sets twin_. The check leaves its verdict in member
 * fields for OnArchivedCopyChecked, which ends in Remove whatever the outcome.
 */
#include "torrent/ArchiveTorrent.h"

#include <cerrno>
#include <optional>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/SyncManager.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMetaImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/GlobalFileStorage.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"

namespace {

// The recorded modification time as the version record keeps it.
uint32_t ArchiveClampTime(int64_t time) {
  // Out-of-range times must become kNoTime before the cast, which would otherwise wrap: 4294967301
  // would turn into 5, a plausible but false time.
  return time < 0 || time >= int64_t{PVInfo::kNoTime} ? PVInfo::kNoTime
                                                      : static_cast<uint32_t>(time);
}

}  // namespace

ArchiveTorrent::~ArchiveTorrent() {
  // twin_done_ is still false when nothing settled the twin, for example after a refused disk job
  // or when the entry changed during the check.
  if (twin_ && !twin_done_) ForgetTwin();
  // A copy not moved into place is free again for a later restore.
  if (archived_copy_.file != nullptr) {
    if (SyncTrashFolder* archive = Archive(); archive != nullptr) {
      archive->ReleaseArchivedVersion(archived_copy_);
    }
  }
}

SyncTrashFolder* ArchiveTorrent::Archive() const {
  return controller_ != nullptr ? controller_->trashFolder.get() : nullptr;
}

void ArchiveTorrent::OnMetadataLoaded() {
  SyncTrashFolder* archive = Archive();
  if (archive != nullptr && target_entry_ != nullptr) {
    archived_copy_ = archive->TakeArchivedVersion(*target_entry_);
  }
  // The order matters: TakeTwin overwrites path and size in archived_copy_, so it may run only
  // while no archive version is held.
  if (archived_copy_.file == nullptr && !TakeTwin()) {
    Remove("invalid deleted file");
    return;
  }
  SetState(RECHECK);
  if (!QueueDiskFunction([this] { CheckArchivedCopy(); }, [this] { OnArchivedCopyChecked(); },
                         false)) {
    // No disk thread takes the check: the copy stays in the archive.
    Remove("disk job refused");
  }
}

bool ArchiveTorrent::TakeTwin() {
  const FSBridgeImplBase* bridge =
      controller_ != nullptr ? controller_->GetShare().bridge.get() : nullptr;
  if (target_entry_ == nullptr || bridge == nullptr || !bridge->IsCloud()) return false;
  SyncManager* manager = SyncManager::Instance();
  GlobalFileStorage* held = manager != nullptr ? manager->GetGlobalFileStorage().get() : nullptr;
  const SyncFileEntry* twin =
      held != nullptr ? held->FindHeldCopy(*controller_, *target_entry_) : nullptr;
  if (twin == nullptr) return false;
  twin_ = true;
  // Hash, path and version are copied out because the check and ForgetTwin need them later, when
  // the twin pointer may no longer be valid.
  twin_hash_ = twin->GetHashVector();
  twin_relative_path_ = twin->GetRelativePath();
  twin_version_ = twin->GetPVInfo();
  // Without a recorded version the twin is judged by the entry's time, as a
  // scan judges it; a store that keeps other times then leaves it alone.
  if (twin_version_.mtime == PVInfo::kNoTime)
    twin_version_.mtime = ArchiveClampTime(twin->GetMTime());
  // The file member stays null, which keeps the destructor from handing a live file to the
  // archive.
  archived_copy_.path = twin->GetFullPath();
  archived_copy_.size = twin->GetSize();
  LogTf("restoring from live copy \"%s\"", archived_copy_.path.c_str());
  return true;
}

void ArchiveTorrent::ForgetTwin() {
  // Set before the lookup, so the destructor does not try again even when no storage was found.
  twin_done_ = true;
  SyncManager* manager = SyncManager::Instance();
  GlobalFileStorage* held = manager != nullptr ? manager->GetGlobalFileStorage().get() : nullptr;
  if (held != nullptr && controller_ != nullptr) {
    held->ForgetHeldCopy(controller_->shareId, twin_hash_, twin_relative_path_);
  }
}

void ArchiveTorrent::CheckArchivedCopy() {
  // controller_ cannot be null here: without it neither Archive nor TakeTwin yields a source, and
  // the check is never queued.
  const ShareContext& share = controller_->GetShare();
  const SyncFileInfo info = share.bridge != nullptr
                                ? share.bridge->CreateFileInfo(archived_copy_.path, 1)
                                : SyncFileInfo::CreateLocal(archived_copy_.path, 1);
  const ErrorInfo& error = info.GetError();
  if (error.IsError()) {
    LogTf("unable to obtain file \"%s\" stat, error: %O", archived_copy_.path.c_str(), &error);
    // The 2 makes the completion log a deleted file and skip SetError; other stat errors are
    // recorded on the torrent through check_error_.
    archive_error_ = error.IsFileNotFound() ? 2 : 0;
    check_error_ = error;
    check_failed_ = true;
    return;
  }
  PVInfo expected;
  expected.type = SyncFileEntry::kTypeFile;
  expected.mtime = twin_ ? twin_version_.mtime : ArchiveClampTime(archived_copy_.mtime);
  expected.size = archived_copy_.size;
  const PVInfo onDisk = PVInfo::FromFileInfo(info, share);
  // A twin rewritten since the tree recorded it may keep its size and time.
  if (twin_ && twin_version_.IsOtherStoreVersion(onDisk, share)) {
    LogTf("live copy \"%s\" was rewritten", archived_copy_.path.c_str());
    check_failed_ = true;
    return;
  }
  // Only type, time and size are carried over, the same three fields set in expected, so that
  // nothing else read from disk can make the comparison fail.
  PVInfo current;
  current.type = onDisk.type;
  current.mtime = onDisk.mtime;
  current.size = onDisk.size;
  if (!current.IsSame(expected, share, false)) {
    const PVInfo::FormatArg shownCurrent(current, share);
    const PVInfo::FormatArg shownExpected(expected, share);
    LogTf("file \"%s\" was modified, %O != %O", archived_copy_.path.c_str(), &shownCurrent,
          &shownExpected);
    archive_error_ = 0;
    check_failed_ = true;
  }
  StripArchiveMetadata(info);
}

// Archive metadata sits either in the file's own metadata or in a separate stream. When the file
// info carries metadata, the entry's hash is written to it, the archive keys are dropped and the
// stream is not touched.
void ArchiveTorrent::StripArchiveMetadata(const SyncFileInfo& info) {
  const ShareContext& share = controller_->GetShare();
  if (const FSMeta& meta = info.GetFSMeta(); !meta.IsEmpty()) {
    fs_meta_ = meta;
    if (target_entry_ != nullptr) {
      meta.GetImpl()->SetHash(target_entry_->GetHashVector(), target_entry_->GetTotalPieces());
    }
    for (const char* key : {"vqzorigpath", "vqzrev", "vqzotime"}) meta.GetImpl()->Remove(key);
    return;
  }
  // A twin's stream is its own.
  if (twin_ || share.bridge == nullptr || !share.bridge->SupportsStreams()) return;
  const std::string streamPath = archived_copy_.path + share.bridge->GetPathSeparator() +
                                 SyncTrashFolder::kMetadataStreamName;
  const std::shared_ptr<SyncHandle> stream = share.bridge->CreateHandle(streamPath, 5);
  if (stream == nullptr) return;
  // A failed delete is logged at most; it does not set check_failed_, so the restore goes on.
  ErrorInfo deleteError;
  // A copy without the stream has nothing to strip (ENODATA).
  if (!stream->Delete(false, &deleteError) && !deleteError.IsFileNotFound() &&
      deleteError.system_error != ENODATA) {
    LogTf("unable to delete meta stream \"%s\", error: %O", streamPath.c_str(), &deleteError);
  }
}

void ArchiveTorrent::OnArchivedCopyChecked() {
  if (check_failed_) {
    if (archive_error_ == 2) {
      LogTf("looks like archive file was deleted, path=%s", archived_copy_.path.c_str());
    } else if (check_error_.IsError() && error_ == nullptr) {
      SetError(std::make_shared<FileEntryError>(check_error_));
    }
    // A modified copy is no failure of the file: like a missing one, it
    // leaves the file to its peers at once.
    if (twin_) ForgetTwin();
    // Must follow ForgetTwin, since this call clears twin_ and the test above would then never
    // pass.
    ReleaseArchivedCopy();
    check_failed_ = false;
  } else if (SyncFileEntry* entry = entry_ref_.Get(); entry != nullptr) {
    // Reached only if the entry reference still resolves; an entry that changed while the disk
    // thread worked must not receive the old content.
    SetState(POST_DOWNLOAD_WORK);
    const std::shared_ptr<BaseTorrentFile> self = weak_from_this().lock();
    if (self != nullptr) controller_->OnTorrentFinished(entry, self, std::nullopt);
  } else {
    // Nothing is released here: an archive version still has its file pointer set, so the
    // destructor returns it for a later restore.
    LogTf("Won't move file from archive, entry has changed");
  }
  Remove("work complete");
}

// A second call returns at once, because the first one clears both twin_ and the file pointer. The
// archive drops its record only for a version of its own, but the controller is notified for a
// twin too, provided the entry still resolves.
void ArchiveTorrent::ReleaseArchivedCopy() {
  if (archived_copy_.file == nullptr && !twin_) return;
  if (twin_) {
    // Once: the twin is no copy of the archive's to hand back.
    twin_done_ = true;
    twin_ = false;
  } else if (SyncTrashFolder* archive = Archive(); archive != nullptr && target_entry_ != nullptr) {
    archive->RemoveRestoredVersion(*target_entry_, archived_copy_);
  }
  if (SyncFileEntry* entry = entry_ref_.Get(); entry != nullptr) {
    controller_->NotifyArchiveTorrentEvent(entry);
  }
  archived_copy_ = SyncTrashFolder::ArchivedVersion();
  archived_copy_.size = 0;
}

// Repeated calls do nothing. The object is only marked here, and ReleaseOnceIdle leaves the
// release until disk work has ended.
void ArchiveTorrent::Remove(const std::string& reason) {
  if (IsDeleted()) return;
  LogTf("removing archive torrent for file: %s, io: %d", reason.c_str(), GetIoRefs());
  MarkRemoved();
  ReleaseOnceIdle();
}

void ArchiveTorrent::LogStatus() {
  const int64_t now = CachedMonotonicSeconds();
  // At most one line per 11 seconds of the cached clock: after logging at 100, a call at 110 is
  // still silent and one at 111 logs.
  if (now - last_status_ <= 10) return;
  last_status_ = now;
  LogTf("state: '%s' error: '%s', refs: %d, deleted: %d", StateName(state_),
        GetErrorName().c_str(), GetIoRefs(), IsDeleted() ? 1 : 0);
}

// ConnectPeer refuses every peer, so no pipe should ever report to this torrent; a call to either
// handler means that rule was broken.
void ArchiveTorrent::PipeConnectionOnState(PipeConnection<Memory::ArenaSpan>*, DataPipe::State,
                                           const DataPipeError&) {
  ASSERT_FATAL();
}

void ArchiveTorrent::PipeConnectionOnPacket(PipeConnection<Memory::ArenaSpan>*,
                                            Memory::ArenaSpan&&) {
  ASSERT_FATAL();
}
