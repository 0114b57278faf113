// The history's side of the core's event queue: which delivered events become
// entries, through the catalogue. Each handler holds the history's lock for
// its whole work (the delivery thread; the UI may walk the entries meanwhile).

#include <cstring>
#include <mutex>
#include <optional>

#include "core/SettingsRecords.h"
#include "fs/SyncFileEntry.h"
#include "logging/HistoryCatalogue.h"
#include "logging/SyncLogController.h"

namespace {

HistoryTransfer HistoryTransferOf(const AsyncCoreListeners::TransferInfo* info) {
  HistoryTransfer transfer;
  if (info == nullptr) return transfer;
  transfer.id = static_cast<int64_t>(info->id);
  transfer.kind = info->is_transfer_job ? 1 : 0;
  transfer.jobType = info->job_type;
  transfer.name = info->name;
  transfer.dateAdded = static_cast<int64_t>(info->date_added);
  return transfer;
}

PeerId PeerIdOf(const PeerID& id) {
  PeerId bytes{};
  std::memcpy(bytes.data(), id.data(), bytes.size());
  return bytes;
}

bool IsFile(const SyncFileEntry& entry) {
  return entry.GetType() == SyncFileEntry::kTypeFile;
}

}  // namespace

void SyncLogController::AddMade(const std::optional<HistoryEntry>& entry) {
  if (entry) AddEntry(*entry);
}

void SyncLogController::OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName,
                                                          const std::string& message) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::SocketBufferTooSmall(bufferName, message));
}

void SyncLogController::OnSyncTransferError(const TransferInfo* transfer, const ErrorInfo& error) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::TransferError(HistoryTransferOf(transfer),
                                          static_cast<int64_t>(error.sync_error),
                                          error.system_error, error.http_code, error.GetMessage()));
}

void SyncLogController::OnSyncTransferScriptStarted(const TransferInfo* transfer,
                                                    const std::string& scriptName) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::TransferScriptStarted(HistoryTransferOf(transfer), scriptName));
}

void SyncLogController::OnSyncTransferCommandFinished(const TransferInfo* transfer,
                                                      const std::string& scriptName,
                                                      int32_t result) {
  std::lock_guard guard(lock_);
  AddMade(
      HistoryCatalogue::TransferCommandFinished(HistoryTransferOf(transfer), scriptName, result));
}

void SyncLogController::OnSyncPeerConnected(const TransferInfo* /*transfer*/, const PeerInfo* peer,
                                            const SockAddr& /*address*/, int32_t /*transport*/) {
  std::lock_guard guard(lock_);
  SetPeerName(PeerIdOf(peer->peer_id), peer->name);
}

// The name a peer reports arrives after the event of its connection.
void SyncLogController::OnSyncPeerInfoChanged(const TransferInfo* /*transfer*/,
                                              const PeerInfo* peer) {
  std::lock_guard guard(lock_);
  SetPeerName(PeerIdOf(peer->peer_id), peer->name);
}

void SyncLogController::OnSyncPeerError(const TransferInfo* transfer, const PeerInfo* peer,
                                        const SockAddr& /*address*/, int32_t /*transport*/,
                                        SYNC_ERROR code, const std::string& /*message*/,
                                        bool timeDifferenceError) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::PeerError(
      HistoryTransferOf(transfer), PeerIdOf(peer->peer_id), peer->display_name,
      static_cast<int64_t>(code), timeDifferenceError, CoreSettings().sync_max_time_diff.load()));
}

void SyncLogController::OnSyncPeerStatChanged(const TransferInfo* transfer, const PeerInfo* peer) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::PeerStatChanged(HistoryTransferOf(transfer), peer->name));
}

void SyncLogController::OnSyncRemoteFileAdded(const TransferInfo* transfer, const PeerID& peer,
                                              const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  const PeerId id = PeerIdOf(peer);
  AddMade(HistoryCatalogue::RemoteFileAdded(HistoryTransferOf(transfer), id, GetPeerName(id, true),
                                            entry.GetRelativePath()));
}

void SyncLogController::OnSyncRemoteFileDeleted(const TransferInfo* transfer, const PeerID& peer,
                                                const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  const PeerId id = PeerIdOf(peer);
  AddMade(HistoryCatalogue::RemoteFileDeleted(HistoryTransferOf(transfer), id,
                                              GetPeerName(id, true), entry.GetRelativePath(),
                                              entry.GetTime()));
}

void SyncLogController::OnSyncRemoteFileChanged(const TransferInfo* transfer, const PeerID& peer,
                                                const SyncFileEntry& entry,
                                                const SyncFileEntry& secondEntry) {
  std::lock_guard guard(lock_);
  const PeerId id = PeerIdOf(peer);
  AddMade(HistoryCatalogue::RemoteFileChanged(HistoryTransferOf(transfer), id,
                                              GetPeerName(id, true), secondEntry.GetRelativePath(),
                                              IsFile(entry), IsFile(secondEntry)));
}

void SyncLogController::OnSyncLocalFileAdded(const TransferInfo* transfer,
                                             const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::LocalFileAdded(HistoryTransferOf(transfer), entry.GetRelativePath()));
}

void SyncLogController::OnSyncLocalFileDeleted(const TransferInfo* transfer,
                                               const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::LocalFileDeleted(HistoryTransferOf(transfer), entry.GetRelativePath()));
}

void SyncLogController::OnSyncLocalFileUpdated(const TransferInfo* transfer,
                                               const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::LocalFileUpdated(HistoryTransferOf(transfer), entry.GetRelativePath()));
}

void SyncLogController::OnSyncFileDeletedNotSynced(const TransferInfo* transfer,
                                                   const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(
      HistoryCatalogue::FileDeletedNotSynced(HistoryTransferOf(transfer), entry.GetRelativePath()));
}

void SyncLogController::OnSyncFileRenamed(const TransferInfo* /*transfer*/,
                                          const SyncFileEntry& oldEntry,
                                          const SyncFileEntry& newEntry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::FileRenamed(oldEntry.GetRelativePath(), newEntry.GetRelativePath()));
}

void SyncLogController::OnSyncFileDownloadCompleted(const TransferInfo* transfer,
                                                    const SyncFileEntry& entry,
                                                    bool /*succeeded*/) {
  std::lock_guard guard(lock_);
  // An owner the folder's context cannot name is named as an unknown peer.
  const PeerID* owner = transfer != nullptr && transfer->share_context != nullptr
                            ? entry.GetOwnerPeerID(*transfer->share_context)
                            : nullptr;
  const PeerId ownerId = owner != nullptr ? PeerIdOf(*owner) : PeerId{};
  AddMade(HistoryCatalogue::FileDownloadCompleted(
      HistoryTransferOf(transfer), entry.GetRelativePath(), GetPeerName(ownerId, false)));
}

void SyncLogController::OnSyncFileConflict(const TransferInfo* transfer,
                                           const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::FileConflict(HistoryTransferOf(transfer), entry.GetNameView(),
                                         entry.GetDiskNameView()));
}

void SyncLogController::OnLocalEditLost(const HistoryTransfer& transfer, const std::string& path,
                                        const std::string& archivedPath,
                                        const std::string& peerName,
                                        const std::string& deletedWhy) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::LocalEditLost(transfer, path, archivedPath, peerName, deletedWhy));
}

void SyncLogController::OnSyncFileError(const TransferInfo* transfer, const SyncFileEntry& entry,
                                        int32_t isPathError, int32_t error) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::FileError(HistoryTransferOf(transfer), entry.GetNameView(),
                                      static_cast<uint32_t>(error), isPathError != 0,
                                      entry.HasFSErrorOfKind(0)));
}

void SyncLogController::OnSyncFileDownloadFailed(const TransferInfo* transfer,
                                                 const SyncFileEntry& entry, int32_t /*error*/,
                                                 const std::string& message,
                                                 bool folderErrorActive) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::FileDownloadFailed(HistoryTransferOf(transfer), entry.GetRelativePath(),
                                               message, folderErrorActive));
}

void SyncLogController::OnSyncFileTooBig(const TransferInfo* transfer, const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  AddMade(HistoryCatalogue::FileTooBig(HistoryTransferOf(transfer), entry.GetNameView()));
}

void SyncLogController::OnSyncFileAccessError(const TransferInfo* transfer,
                                              const SyncFileEntry& entry) {
  std::lock_guard guard(lock_);
  const bool sound = transfer != nullptr && transfer->share_context != nullptr &&
                     entry.CheckIntegrity(*transfer->share_context);
  AddMade(HistoryCatalogue::FileAccessError(HistoryTransferOf(transfer), entry.GetNameView(),
                                            IsFile(entry), sound));
}

bool SyncLogController::WantsTransferWarning(BaseTransfer* /*transfer*/,
                                             const std::shared_ptr<BaseTransferError>& /*item*/,
                                             int32_t /*change*/) {
  return false;
}

bool SyncLogController::WantsFileDownloadFailure(BaseTransfer* /*transfer*/,
                                                 const SyncFileEntry& /*entry*/, int32_t /*error*/,
                                                 bool folderErrorActive) {
  return HistoryCatalogue::WantsDownloadFailure(folderErrorActive);
}
