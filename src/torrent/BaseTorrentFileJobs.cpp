// A torrent's work on its folder's tree: the entry jobs it queues on the
// files controller, the insertion of a newer entry a peer sent, and the
// detached entries built from what peers send.

#include <utility>

#include "core/FilesAvailability.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "util/BencEntity.h"

BaseTorrentFile::FCUnsafeJob::FCUnsafeJob(BaseTorrentFile* torrent,
                                          SyncFilesController& controller, Step diskStep,
                                          Step completion)
    : BaseEntryJob(controller),
      torrent_(torrent),
      disk_step_(std::move(diskStep)),
      completion_(std::move(completion)) {}

bool BaseTorrentFile::FCUnsafeJob::RunCompletion(SyncFilesController& controller) {
  if (!completion_) return false;
  // Cleared before it runs: the completion runs once, whoever asks again.
  Step completion = std::move(completion_);
  completion_ = nullptr;
  completion(controller);
  return true;
}

int32_t BaseTorrentFile::FCUnsafeJob::GetNextStep(SyncFilesController& controller) {
  if (disk_step_) return PERFORM_DISK;
  RunCompletion(controller);
  return SKIP;
}

bool BaseTorrentFile::FCUnsafeJob::Perform(SyncFilesController& controller) {
  if (disk_step_) disk_step_(controller);
  return true;
}

bool BaseTorrentFile::FCUnsafeJob::Complete(SyncFilesController& controller) {
  RunCompletion(controller);
  return true;
}

BaseTorrentFile::FCJob::FCJob(BaseTorrentFile* torrent, SyncFilesController& controller,
                              Step diskStep, Step completion)
    : FCUnsafeJob(torrent, controller, std::move(diskStep), std::move(completion)) {
  torrent_->AddIoRef();
}

BaseTorrentFile::FCJob::~FCJob() {
  torrent_->ReleaseIoRef();
}

BaseTorrentFile::FCFinishWithTorrentJob::FCFinishWithTorrentJob(BaseTorrentFile* torrent,
                                                                SyncFilesController& controller,
                                                                Step diskStep, Step completion)
    : FCUnsafeJob(torrent, controller, std::move(diskStep), std::move(completion)) {
  torrent_->AddIoRef();
}

void BaseTorrentFile::FCFinishWithTorrentJob::Release() {
  if (released_) return;
  released_ = true;
  BaseTorrentFile* torrent = torrent_;
  torrent->ReleaseIoRef();
  if (TorrentController* torrents = GetController().GetTorrentController(); torrents != nullptr) {
    torrents->ReleaseIfDone(torrent);
  }
}

bool BaseTorrentFile::FCFinishWithTorrentJob::Complete(SyncFilesController& controller) {
  RunCompletion(controller);
  Release();
  return true;
}

BaseTorrentFile::FCFinishWithTorrentJob::~FCFinishWithTorrentJob() {
  Release();
}

void BaseTorrentFile::UpdateSyncTreeFileEntry(const std::shared_ptr<SyncPeer>& peer,
                                              uint32_t have) {
  if (controller_ == nullptr) return;
  auto job = std::make_unique<FCFinishWithTorrentJob>(
      this, *controller_, FCUnsafeJob::Step(),
      [this, peer, have](SyncFilesController&) { InsertEntryFromPeer(peer, have); });
  job->SetTargetPath(PathVector(path_));
  controller_->QueueEntryJob(std::move(job));
}

bool BaseTorrentFile::InsertEntryFromPeer(const std::shared_ptr<SyncPeer>& peer, uint32_t have) {
  SyncFileEntry* entry = entry_ref_.Get();
  if (entry == nullptr || controller_ == nullptr || target_entry_ == nullptr) return false;
  // A peer's entry without a content hash says nothing of the file: the
  // tree keeps its own.
  if (target_entry_->IsHashEmpty()) {
    LogTf("won't insert file entry from peer without a hash");
    return false;
  }
  const ShareContext& share = controller_->GetShare();
  // The listener weighs the form the peer's version replaces.
  const SyncFileEntry replaced(*entry);
  controller_->AdoptEntryVersion(entry, *target_entry_, false);
  RefreshEntryRef();
  if (entry->IsHashEmpty()) ASSERT_FATAL();
  const auto [hash, hashLength] = entry->GetHash();
  const ByteVector key(hash, hashLength);
  if (controller_->database != nullptr && !metadata_buffer_.empty()) {
    controller_->StoreTorrentMetadata(key, metadata_buffer_);
  }
  controller_->GetListener().OnEntryReplaced(&replaced, entry);
  if (peer != nullptr && peer->GetAvailability() != nullptr) {
    const PeerID* owner = entry->GetOwnerPeerID(share);
    if (owner != nullptr && *owner == peer->GetPeerID()) {
      peer->GetAvailability()->SetHavePieces(*entry, have, nullptr, 0);
    }
  }
  controller_->SaveFilesNow();
  controller_->GetTree().UpdateOwnerTime(entry);
  ReleaseHashRegistration();
  LogTf("insert file entry from peer [%04X] with hash %D, ot=%Lu",
        peer != nullptr ? static_cast<uint32_t>(peer->GetPeerID().ShortTag()) : 0u, hash,
        static_cast<int>(hashLength), entry->GetOTime());
  return true;
}

namespace {

// The checks every entry a peer sends passes: integrity, then the folder's
// signature when it signs entries; then the torrent's local state is taken
// over.
void CheckPeerEntry(BaseTorrentFile* torrent, SyncFileEntry& entry, const char* integrityLine,
                    bool* failed) {
  *failed = false;
  SyncFilesController* controller = torrent->GetController().get();
  if (controller == nullptr) {
    *failed = true;
    return;
  }
  const ShareContext& share = controller->GetShare();
  const auto log = [&](const char* line) {
    LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: %s", &torrent->GetLogTag(), torrent,
             torrent->GetName().c_str(), line);
  };
  if (!entry.CheckIntegrity(share)) {
    log(integrityLine);
    *failed = true;
    return;
  }
  if (!share.TakesRemoteEntry(entry, controller->GetFolderKey().get())) {
    log("unable to verify file entry signature");
    *failed = true;
    return;
  }
  if (torrent->GetTargetEntry() != nullptr) {
    controller->CopyEntryState(*torrent->GetTargetEntry(), &entry, false);
  }
}

}  // namespace

SyncFileEntry BaseTorrentFile::EntryFromDict(BaseTorrentFile* torrent, const BencEntity& dict,
                                             bool* failed) {
  if (torrent->GetController() == nullptr) {
    *failed = true;
    return SyncFileEntry();
  }
  BencEntity copy = dict;
  SyncFileEntry entry = SyncFileEntry::FromBencode(torrent->GetController()->GetShare(), copy);
  CheckPeerEntry(torrent, entry, "unable to construct file entry from dict", failed);
  return entry;
}

SyncFileEntry BaseTorrentFile::EntryFromBinary(BaseTorrentFile* torrent, const uint8_t* bytes,
                                               size_t length, const PeerID& peer, bool* failed) {
  if (torrent->GetController() == nullptr) {
    *failed = true;
    return SyncFileEntry();
  }
  SyncFileEntry entry = SyncFileEntry::FromNet(torrent->GetController()->GetShare(), bytes, length,
                                               peer, torrent->GetTargetEntry().get());
  CheckPeerEntry(torrent, entry, "unable to construct file entry from bin array", failed);
  return entry;
}
