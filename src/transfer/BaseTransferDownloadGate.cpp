// Whether the folder's peers may start downloads, which torrent fetches a
// file from a peer, and what becomes of a download that failed: the failure
// is recorded so that the file waits, reported, and forgotten after
// reset_file_error_interval, longer after each failure in a row, or at once
// when the storage's service answers again after failing for the folder.

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/AvailabilityInfo.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/FilesAvailability.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/DirectTorrent.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

namespace {

// A follower of a cluster never announces wanted files to its peers.
constexpr uint8_t kDownloadGateFollowerRole = 5;
// What the direct kinds are decided by when the link has no figure.
constexpr uint64_t kDownloadGateUnknownLinkBytes = 1048576;

// A download that failed on this agent's own disk, whatever step it was at
// (the write, the rename into place, the download file's creation for its
// check): the storage, not the source, is at fault, and such failures pass
// (a disk that returned EIO, a remount read-only, a quota raised).
bool IsOwnStorageFailure(int32_t kind, int32_t systemError) {
  if (kind == BaseFileEntryError::ERROR_WRITE_TO_DISK ||
      kind == BaseFileEntryError::ERROR_FIX_SUFFIX_FILE) {
    return true;
  }
  switch (systemError) {
    case EIO:
    case EROFS:
    case EDQUOT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
      return true;
    default:
      return false;
  }
}

// The per-file error kind of a system error with no kind of its own.
uint32_t DownloadGateKindOfSystemError(int32_t systemError) {
  if (systemError == EACCES) return 2;                             // ERROR_LOCK_PERMISSIONS
  if (systemError == SyncFileEntry::kLockedSystemError) return 1;  // ERROR_LOCK_BUSY
  return 0;
}

}  // namespace

bool BaseTransfer::CanStartNewDownloads() const {
  if (filesController == nullptr || !filesController->initialized || IsStopped()) return false;
  // A cluster role waits for the cluster's peer id, which only a cluster
  // transfer sets: none is built, so such a folder starts nothing.
  return filesController->GetShare().clusterRole == 0;
}

bool BaseTransfer::CanDownloadFromPeerType(SyncPeerType) const {
  if (filesController == nullptr || !filesController->initialized) return false;
  // No folder secret restricts the peer types yet; the cluster role's
  // condition is that of CanStartNewDownloads.
  return filesController->GetShare().clusterRole == 0;
}

bool BaseTransfer::CanLoadTorrents(int32_t kind) const {
  if (filesController == nullptr || !filesController->initialized) return false;
  const ByteVector& tag = GetLogTag();
  const TorrentController* torrents = filesController->GetTorrentController();
  if (torrents != nullptr && GetPriority() < torrents->GetTopPriority()) {
    LogDebug(LogCategory::kCore, "SF[%R]: Not loading torrents - priority", &tag);
    return false;
  }
  if (IsBlockedByInitialIndexing()) {
    LogDebug(LogCategory::kCore, "SF[%R]: Not loading torrents - initial periodic", &tag);
    return false;
  }
  if (mergeController_->HasExclusive()) {
    LogDebug(LogCategory::kCore, "SF[%R]: Not loading torrents - has pending exclusive merge",
             &tag);
    return false;
  }
  // The remote queue counts as idle whatever it holds while
  // merge_blocks_downloads is off.
  if (!filesController->IsRemoteQueueIdle()) {
    LogDebug(LogCategory::kCore, "SF[%R]: Not loading torrents - fc is busy", &tag);
    return false;
  }
  SYNC_ERROR storageError = SE_NO_ERROR;
  {
    ScopedCoreLock lock;
    storageError = filesController->GetStorageError(false);
  }
  if (!folderState->CanDownload() || storageError != SE_NO_ERROR) {
    BencEntity status(BENC_DICT);
    folderState->GetStatus(status.AsDict());
    const std::string description =
        storageError != SE_NO_ERROR ? SyncErrorToMessage(storageError) : std::string();
    LogDebug(LogCategory::kCore,
             "SF[%R]: Not loading torrents - state: %s error description: \"%s\"", &tag,
             status.ToText().c_str(), description.c_str());
    return false;
  }
  const TransferSettings& level = SettingsLevel();
  if (kind == BaseTorrentFile::kKindArchive) {
    const size_t archives = torrents != nullptr ? torrents->GetArchiveTorrentCount() : 0;
    if (static_cast<int64_t>(archives) >= level.GetInt(TransferSettings::kArchiveMaxTorrents)) {
      LogDebug(LogCategory::kCore, "SF[%R]: Max number of archive torrents reached", &tag);
      return false;
    }
    return true;
  }
  const size_t active =
      torrents != nullptr ? torrents->GetLoadedTorrentCount() - torrents->CountUploadTorrents() : 0;
  const int64_t limit = level.GetInt(TransferSettings::kMaxActiveDownloads);
  if (static_cast<int64_t>(active) >= limit) {
    LogDebug(LogCategory::kCore, "SF[%R]: Max number of active downloads reached (%z/%u)", &tag,
             active, static_cast<unsigned>(limit));
    return false;
  }
  const int64_t memoryLimit = level.GetInt(TransferSettings::kDirectTorrentMemLimit);
  if (memoryLimit >= 0 &&
      TorrentController::DirectTorrentMemory().load() > static_cast<uint64_t>(memoryLimit)) {
    LogDebug(LogCategory::kCore, "SF[%R]: DIRECT_TORRENT_MEM_LIMIT reached", &tag);
    return false;
  }
  return true;
}

int32_t BaseTransfer::ChooseTorrentKind(const SyncFileEntry* entry, const SyncPeer& peer) const {
  const TransferSettings& level = SettingsLevel();
  const int32_t direct = PeerVersion::DirectTorrentVersion(peer.GetPeerVersion());
  // Not even when forced: a seeding side could not frame the message.
  if (!DirectTorrent::FitsOneFrame(entry->GetSize())) return BaseTorrentFile::kKindFile;
  if (level.GetBool(TransferSettings::kDirectTorrentForced)) return direct;
  if (!PeerVersion::SupportsDirectTransfer(peer.GetPeerVersion()) ||
      !level.GetBool(TransferSettings::kDirectTorrentEnabled) ||
      level.GetBool(TransferSettings::kTransferJobVerifyDownloadedFiles) ||
      entry->GetType() != SyncFileEntry::kTypeFile) {
    return BaseTorrentFile::kKindFile;
  }
  // A file whose owner's full index is still to come is fetched whole only
  // under a suffix name.
  if (entry->HasExtraPart19() && !level.GetBool(TransferSettings::kDirectTorrentUseSuffix)) {
    return BaseTorrentFile::kKindFile;
  }
  if (entry->HasFlag(3, SyncFileEntry::kDirectTorrentDownloadAttemptFailed) ||
      (entry->GetSize() != 0 && entry->GetHavePieces() != 0)) {
    return BaseTorrentFile::kKindFile;
  }
  FilesAvailability* availability = peer.GetAvailability();
  if (availability == nullptr || !availability->HasAllPieces(*entry, false)) {
    return BaseTorrentFile::kKindFile;
  }
  if (entry->GetTotalPieces() == 1) return direct;
  const std::optional<PeerLink> link = GetPeerLink(peer);
  if (link.has_value() && link->sizeThreshold != 0) {
    return entry->GetSize() < link->sizeThreshold ? direct : BaseTorrentFile::kKindFile;
  }
  return entry->GetSize() <= kDownloadGateUnknownLinkBytes ? direct : BaseTorrentFile::kKindFile;
}

std::optional<BaseTransfer::PeerLink> BaseTransfer::GetPeerLink(const SyncPeer&) const {
  return std::nullopt;
}

bool BaseTransfer::IsEntryBusy(const SyncFileEntry* entry) const {
  if (filesController == nullptr || !entry->ShouldDownload(filesController->GetShare())) {
    return false;
  }
  const auto failed = failedDownloads_.find(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
  // A key whose entry died names another entry now at its address: that one
  // did not fail.
  return failed == failedDownloads_.end() || !failed->first.IsValid();
}

void BaseTransfer::SetDownloadFailed(SyncFileEntry* entry) {
  FileEntryWeakPtr ref(entry);
  const auto found = failedDownloads_.find(ref);
  const bool failsAnew = found == failedDownloads_.end() || !found->first.IsValid();
  if (found == failedDownloads_.end()) {
    failedDownloads_.emplace(ref, CachedMonotonicSeconds());
  } else if (!found->first.IsValid()) {
    // The entry that failed there is gone; this one starts its own wait.
    failedDownloads_.erase(found);
    failedDownloads_.emplace(ref, CachedMonotonicSeconds());
  }
  if (failsAnew) {
    const auto counted = downloadFailures_.find(ref);
    if (counted == downloadFailures_.end() || !counted->first.IsValid()) {
      // Another entry's count at its address goes with that entry.
      if (counted != downloadFailures_.end()) downloadFailures_.erase(counted);
      downloadFailures_.emplace(ref, 1);
    } else {
      ++counted->second;
    }
  }
  if (resetFileErrorTask_ != nullptr) resetFileErrorTask_->Schedule("SetDownloadFailed");
}

void BaseTransfer::ResetChangedEntryError(const SyncFileEntry* entry) {
  if (entry == nullptr) return;
  const auto found = failedDownloads_.find(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
  if (found == failedDownloads_.end()) return;
  // The failure was of the version the entry held then; the one it holds
  // now has not failed, even when a peer sends that same version again.
  LogDebug(LogCategory::kCore, "SF[%R]: reset dl error for %s, the entry changed", &GetLogTag(),
           entry->GetFullPath().c_str());
  failedDownloads_.erase(found);
  downloadFailures_.erase(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
  writeFailures_.erase(FileEntryWeakPtr(const_cast<SyncFileEntry*>(entry)));
}

void BaseTransfer::OnDiskStateForgotten(SyncFileEntry* entry) {
  if (entry == nullptr) return;
  const auto found = failedDownloads_.find(FileEntryWeakPtr(entry));
  if (found == failedDownloads_.end()) return;
  LogDebug(LogCategory::kCore, "SF[%R]: reset dl error for %s, what stood on disk is forgotten",
           &GetLogTag(), entry->GetFullPath().c_str());
  failedDownloads_.erase(found);
}

bool BaseTransfer::HasWriteFailures() const {
  if (filesController == nullptr) return false;
  // Between its tries too, until it is written, changed or deleted.
  for (const FileEntryWeakPtr& failed : writeFailures_) {
    const SyncFileEntry* entry = failed.Get();
    if (entry != nullptr && entry->IsCreated(true)) return true;
  }
  return false;
}

bool BaseTransfer::ResetFileError() {
  if (filesController == nullptr || !filesController->initialized) return true;
  const int64_t now = CachedMonotonicSeconds();
  const int64_t interval = SettingsLevel().GetInt(TransferSettings::kResetFileErrorInterval);
  std::vector<SyncFileEntry*> reset;
  for (auto it = downloadFailures_.begin(); it != downloadFailures_.end();) {
    it = it->first.IsValid() ? std::next(it) : downloadFailures_.erase(it);
  }
  std::erase_if(writeFailures_, [](const FileEntryWeakPtr& failed) { return !failed.IsValid(); });
  for (auto it = failedDownloads_.begin(); it != failedDownloads_.end();) {
    SyncFileEntry* entry = it->first.Get();
    if (entry == nullptr) {
      // Deleted since it failed: nothing to ask for again.
      it = failedDownloads_.erase(it);
      continue;
    }
    const auto counted = downloadFailures_.find(it->first);
    const int32_t doublings =
        counted == downloadFailures_.end()
            ? 0
            : std::clamp(counted->second - 1, int32_t{0}, kMaxFailureDoublings);
    // A failed write is the storage's fault: tried again soon, backing off.
    const bool writeFailed = writeFailures_.contains(it->first);
    const int64_t wait =
        writeFailed ? std::min(kWriteRetrySeconds << doublings, interval) : interval << doublings;
    if (it->second < now - wait) {
      LogDebug(LogCategory::kCore, "SF[%R]: reset dl error for %s", &GetLogTag(),
               entry->GetFullPath().c_str());
      reset.push_back(entry);
      it = failedDownloads_.erase(it);
      continue;
    }
    ++it;
  }
  AskForForgottenDownloads(reset);
  if (!failedDownloads_.empty() && resetFileErrorTask_ != nullptr) {
    resetFileErrorTask_->Schedule("ResetFileError");
  }
  return true;
}

void BaseTransfer::ForgetDownloadFailures() {
  downloadFailures_.clear();
  writeFailures_.clear();
  std::vector<SyncFileEntry*> reset;
  for (const auto& failed : failedDownloads_) {
    if (SyncFileEntry* entry = failed.first.Get(); entry != nullptr) reset.push_back(entry);
  }
  failedDownloads_.clear();
  if (reset.empty()) return;
  LogMessage(LogCategory::kCore,
             "SF[%R]: the storage's service answers again, %z failed downloads asked for again",
             &GetLogTag(), reset.size());
  AskForForgottenDownloads(reset);
}

void BaseTransfer::AskForForgottenDownloads(const std::vector<SyncFileEntry*>& entries) {
  if (entries.empty()) return;
  for (SyncFileEntry* entry : entries) NotifyPeersFileWantsDownload(entry, false);
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->IsOnline()) peer->ProcessDownloadQueue();
  }
}

void BaseTransfer::NotifyPeersFileWantsDownload(SyncFileEntry* entry, bool processNow) {
  if (filesController != nullptr &&
      filesController->GetShare().clusterRole == kDownloadGateFollowerRole) {
    return;
  }
  if (entry != nullptr && archiveTorrentsQueue_.TryRestore(entry)) return;
  // A peer's handling may change the list.
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    if (peer->IsOnline()) peer->OnFileWantsDownload(entry, processNow);
  }
}

void BaseTransfer::RequestEntryDownload(SyncFileEntry* entry) {
  if (entry == nullptr || !IsEntryBusy(entry)) return;
  // A peer's handling may change the list.
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    if (peer->IsOnline()) peer->OnFileWantsDownload(entry, true);
  }
}

void BaseTransfer::OnFileWantsDownload(SyncFileEntry* entry) {
  OnLocalTreeChanged();
  if (filesController != nullptr &&
      filesController->GetShare().clusterRole == kDownloadGateFollowerRole) {
    return;
  }
  // A busy files controller is not hurried: the peers only queue.
  const bool ready = filesController == nullptr || filesController->IsIdle();
  if (entry == nullptr || !entry->IsFolder()) {
    if (entry == nullptr || (entry->IsNonEmptyFile() && !entry->ExistsOnDisk(false))) {
      NotifyPeersFileWantsDownload(entry, ready);
    }
    return;
  }
  // A folder's children: those the storage lacks (the peers never fetch a
  // file that is there).
  std::vector<SyncFileEntry*> children;
  for (FileEntryArray::Iterator child(&entry->GetChildren(), 0); !child.IsEnd(); child.Next()) {
    SyncFileEntry* file = child.Get();
    if (file != nullptr && file->IsNonEmptyFile() && !file->ExistsOnDisk(false)) {
      children.push_back(file);
    }
  }
  for (SyncFileEntry* file : children) NotifyPeersFileWantsDownload(file, ready);
}

void BaseTransfer::OnFileDownloadCompleted(SyncFileEntry* file, uint32_t flags) {
  const bool ok = flags != 0;
  OnLocalTreeChanged();
  if (ok) {
    ++filesDownloaded;
    // Its next failure waits the first interval again.
    downloadFailures_.erase(FileEntryWeakPtr(file));
    writeFailures_.erase(FileEntryWeakPtr(file));
  }
  // The core's listeners (the command processor's receivers among them,
  // which re-check their folder on the next tick) hear of every file.
  if (file->GetType() == SyncFileEntry::kTypeFile) {
    listeners_.Fire(&SyncCoreListener::OnFileDownloadCompleted, *file, this, ok ? 1 : 0);
    progressDown += static_cast<int64_t>(file->GetSize());
    // The last file in place ends the sync now, not at the pass's next
    // interval: the state and what is left follow the disk. The size
    // counters may still lack the file's last piece, so what the last pass
    // found left counts too.
    if (ok) placedSincePass_ += file->GetSize();
    if (ok && statsTask_ != nullptr &&
        (BytesLackedNow() == 0 ||
         placedSincePass_ >= static_cast<uint64_t>(std::max<int64_t>(bytesLeftDown, 0)))) {
      statsTask_->ForceRun("Last file put in place");
    }
  }
  archiveTorrentsQueue_.OnDownloadFinished(file);
  RequestExtraCopies(file);
}

void BaseTransfer::OnArchiveEntryChanged(SyncFileEntry* entry) {
  if (entry != nullptr && (entry->IsFolder() || !entry->IsHashEmpty())) {
    archiveTorrentsQueue_.ForceTreeScan();
  }
}

bool BaseTransfer::HasNestedFolders() const {
  SyncManager* manager = Manager();
  return manager != nullptr && manager->HasSyncFolderInside(folderPath, this);
}

void BaseTransfer::OnFileDownloadFailed(SyncFileEntry* entry,
                                        const std::shared_ptr<BaseFileEntryError>& error,
                                        uint32_t fsErrorKind) {
  OnTorrentError(entry, error, fsErrorKind);
}

void BaseTransfer::OnTorrentError(SyncFileEntry* entry,
                                  const std::shared_ptr<BaseFileEntryError>& reported,
                                  uint32_t fsErrorKind) {
  const ByteVector& tag = GetLogTag();
  // An object that tells of no failure ends the download as none does: the
  // file is asked for again below instead of waiting out the reset.
  const bool holdsFailure = reported == nullptr || reported->IsFailure();
  const std::shared_ptr<BaseFileEntryError> error = holdsFailure ? reported : nullptr;
  if (!holdsFailure && entry != nullptr) {
    LogDebug(LogCategory::kCore, "SF[%R]: download of %s ended without an error", &tag,
             entry->GetFullPath().c_str());
  }
  const auto alreadyFailed = [this](SyncFileEntry* failed) {
    const auto found = failedDownloads_.find(FileEntryWeakPtr(failed));
    return found != failedDownloads_.end() && found->first.IsValid();
  };
  const auto recordKind = [this](SyncFileEntry* failed, uint32_t kind, int32_t systemError) {
    if (kind == 0 || IsDeletePending() || filesController == nullptr) return;
    ErrorInfo info;
    info.system_error = systemError;
    // The job that failed stored its cause with the kind: knowing only the
    // kind here, the record keeps it, or the warning loses the system's
    // reason.
    if (!info.IsError() && failed->FindFSError(kind).id >= 0) return;
    filesController->AddEntryFSError(
        failed, SyncFileEntry::MakeFSError(kind, filesController->GetShare(), info));
  };
  if (entry != nullptr && error != nullptr) {
    const ErrorInfo& info = error->GetError();
    error->AddEntry(entry, info);
    const int32_t sys = info.system_error;
    if (sys == ENOSPC) {
      OnNotEnoughDiskSpace(entry, filesController != nullptr ? entry->GetRemainingBytesEstimate(
                                                                   filesController->GetShare())
                                                             : entry->GetSize());
    } else {
      if (!entry->HasFlag(1, SyncFileEntry::kIgnoredModified) && !alreadyFailed(entry)) {
        LogDebug(LogCategory::kCore, "SF[%R]: Error downloading file %s: %s (%d, %d)", &tag,
                 entry->GetFullPath().c_str(), FileEntryErrorKindName(error->GetKind()),
                 error->GetKind(), sys);
        SetDownloadFailed(entry);
        if (IsOwnStorageFailure(error->GetKind(), sys)) {
          // The file comes again once the disk takes it: a short wait, and
          // the folder is not idle meanwhile.
          LogMessage(LogCategory::kCore,
                     "SF[%R]: writing %s failed (system error %d): tried again within %Ld s", &tag,
                     entry->GetFullPath().c_str(), sys, kWriteRetrySeconds);
          writeFailures_.insert(FileEntryWeakPtr(entry));
          if (resetFileErrorTask_ != nullptr) resetFileErrorTask_->Schedule("WriteFailed");
        }
        if (sys == EFBIG) {
          OnFileTooBig(entry);
        } else {
          recordKind(entry, fsErrorKind != 0 ? fsErrorKind : DownloadGateKindOfSystemError(sys),
                     sys);
        }
      }
      if (!entry->HasFSError() && !error->IsSilent()) {
        LogDebug(LogCategory::kCore, "SF[%R]: torrent error: %s, system error: %d, description: %s",
                 &tag, FileEntryErrorKindName(error->GetKind()), sys, error->GetMessage().c_str());
        folderState->HandleTransferError(std::make_shared<TransferErrorFileEntry>(error));
      }
    }
  } else if (entry != nullptr && fsErrorKind != 0) {
    if (!entry->HasFlag(1, SyncFileEntry::kIgnoredModified) && !alreadyFailed(entry)) {
      const std::string cause =
          filesController != nullptr
              ? filesController->GetStoredError(entry->FindFSError(fsErrorKind)).Format(false)
              : std::string();
      LogDebug(LogCategory::kCore, "SF[%R]: Error downloading file %s: %s (%s)", &tag,
               entry->GetFullPath().c_str(), SyncFileEntry::FileErrorName(fsErrorKind),
               cause.c_str());
      SetDownloadFailed(entry);
    }
    recordKind(entry, fsErrorKind, 0);
  }
  archiveTorrentsQueue_.OnDownloadFinished(entry);
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    if (!peer->IsOnline()) continue;
    if (entry != nullptr && IsEntryBusy(entry)) {
      peer->OnFileWantsDownload(entry, true);
    } else {
      peer->ProcessDownloadQueue();
    }
  }
  OnLocalTreeChanged();
  if (entry != nullptr)
    listeners_.Fire(&SyncCoreListener::OnFileDownloadFailed, this, *entry, error);
}

void BaseTransfer::UpdatePeerFileInfo(SyncPeer& peer, SyncFileEntry* entry, uint32_t haveCount,
                                      const uint8_t* bitmap) {
  if (filesController == nullptr || !filesController->initialized) return;
  uint32_t check = 0;
  if (bitmap != nullptr) {
    const ByteVector bytes(bitmap, (entry->GetTotalPieces() + 7) / 8);
    check = AvailabilityInfo::PiecesDigestOf(bytes, filesController->GetShare().GetHashProvider());
  }
  if (FilesAvailability* availability = peer.GetAvailability()) {
    availability->SetHavePieces(*entry, haveCount, bitmap, check);
  }
  if (haveCount == entry->GetTotalPieces() && peer.IsPriorityServer()) {
    filesController->SetHasRemoteCopy(entry);
  }
  if (statsTask_ != nullptr) statsTask_->Schedule("UpdatePeerFileInfo");
}

void BaseTransfer::OnFileTooBig(SyncFileEntry* entry) {
  if (tooBigEntry_.IsValid()) return;
  tooBigEntry_.Assign(entry);
  tooBigSize_ = entry->GetSize();
  FireFileTooBig(*entry);
}
