#include "torrent/TorrentController.h"

#include "logging/Log.h"

void TorrentController::UnloadAll() {
  LogDebug(0x8000, "TC: the torrent engine is not built yet, no torrent to unload");
}

void TorrentController::UnloadUnprioritized() {
  LogDebug(0x8000, "TC: the torrent engine is not built yet, no torrent to unload");
}
