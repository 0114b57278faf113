#include "transfer/TransferTorrentFinder.h"

#include <memory>

#include "core/FolderState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "torrent/TorrentFile.h"
#include "transfer/BaseTransfer.h"

PeerConnection::TorrentFinder TransferTorrentFinder(BaseTransfer* transfer,
                                                    PeerConnection* connection) {
  // The connection belongs to the folder's peer, which outlives the folder:
  // a login that arrives after the folder is gone (its delivery was queued
  // before a shutdown deleted it) is refused, not looked up in freed memory.
  std::weak_ptr<BaseTransfer*> token = transfer->GetSelfToken();
  return [token = std::move(token), connection](const std::string& path,
                                                const TorrentLoginRequisites& requisites,
                                                uint32_t peerVersion) {
    PeerConnection::TorrentLookup found;
    const std::shared_ptr<BaseTransfer*> alive = token.lock();
    if (alive == nullptr || *alive == nullptr) {
      found.refused = true;
      return found;
    }
    BaseTransfer* transfer = *alive;
    SyncFilesController* controller = transfer->filesController.get();
    if (!transfer->folderState->CanUpload() || controller == nullptr ||
        connection->DenyUploadByPolicy(*controller, path)) {
      found.refused = true;
      return found;
    }
    SyncFileEntry* entry = controller->FindEntry(path);
    if (entry == nullptr) {
      found.code = SE_TORRENT_INIT_ERROR;
      return found;
    }
    const SyncFilesController::TorrentAnswer answer =
        controller->GetTorrentForPeer(entry, requisites, BaseTorrentFile::kKindFile, peerVersion);
    found.torrent = dynamic_cast<TorrentFile*>(answer.torrent.get());
    found.code = answer.code;
    return found;
  };
}
