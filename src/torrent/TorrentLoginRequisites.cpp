#include "torrent/TorrentLoginRequisites.h"

#include "fs/SyncFileEntry.h"

TorrentLoginRequisites::TorrentLoginRequisites(const SyncFileEntry& entry, uint32_t /*peerVersion*/,
                                               const ShareContext& share)
    : identity_(entry.GetTorrentLoginHash(share)) {}
