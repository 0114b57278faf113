#include "core/Entry.h"

#include <memory>

#include "core/FilesAvailability.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "transfer/BaseTransfer.h"

Entry::Entry(BaseTransfer& transfer, SyncFileEntry& from)
    : entry(&from),
      transferId(transfer.transferId),
      path(from.GetPath('/')),
      fullPath(from.GetFullPath()),
      type(static_cast<int32_t>(from.GetType())),
      selected(from.IsSelectedForDownload()),
      existsOnDisk(from.ExistsOnDisk(true)),
      size(from.GetSize()),
      mtime(from.GetMTime()) {
  if (from.IsFileLike() && from.GetSize() != 0 && from.GetTotalPieces() != 0) {
    progress = static_cast<int32_t>(static_cast<float>(from.GetHavePieces()) /
                                    static_cast<float>(from.GetTotalPieces()) * 100.0f);
  }
  alwaysSelected = from.IsAlwaysSelectedForDownload(true);
  const SyncFileEntry* parent = from.GetParent();
  selectionChangeable = parent == nullptr || !parent->IsAlwaysSelectedForDownload(true);
  if (!transfer.IsTransferJob() && !transfer.selective) {
    alwaysSelected = true;
    selectionChangeable = false;
  }
  if (from.GetType() != SyncFileEntry::kTypeFile) {
    available = true;
    hasRemoteCopy = true;
    return;
  }
  hasRemoteCopy = from.HasFlag(1, SyncFileEntry::kHasRemoteCopy);
  if (existsOnDisk) {
    available = true;
    if (hasRemoteCopy) return;
  }
  if (transfer.filesController == nullptr || available) return;
  const std::shared_ptr<const FilesControllerListener::PeerList> peers = transfer.GetPeers();
  if (peers == nullptr) return;
  for (const std::shared_ptr<SyncPeer>& peer : *peers) {
    FilesAvailability* availability = peer->GetAvailability();
    if (peer->GetAddress().GetPort() != 0 && availability != nullptr &&
        availability->HasAllPieces(from, false)) {
      available = true;
      return;
    }
  }
}

bool Entry::operator==(const Entry& other) const {
  return progress == other.progress && selected == other.selected &&
         existsOnDisk == other.existsOnDisk && mtime == other.mtime &&
         available == other.available && hasRemoteCopy == other.hasRemoteCopy &&
         alwaysSelected == other.alwaysSelected && selectionChangeable == other.selectionChangeable;
}
