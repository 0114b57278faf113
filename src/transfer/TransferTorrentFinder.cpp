#include "transfer/TransferTorrentFinder.h"

#include "core/FolderState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "torrent/TorrentFile.h"
#include "transfer/BaseTransfer.h"

PeerConnection::TorrentFinder TransferTorrentFinder(BaseTransfer* transfer,
                                                    PeerConnection* connection) {
  return [transfer, connection](const std::string& path, const TorrentLoginRequisites& requisites,
                                uint32_t peerVersion) {
    PeerConnection::TorrentLookup found;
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
