#include "torrent/TorrentController.h"

#include "logging/Log.h"

void TorrentController::UnloadAll() {
  LogDebug(LogCategory::kCore, "TC: the torrent engine is not built yet, no torrent to unload");
}

void TorrentController::UnloadUnprioritized() {
  LogDebug(LogCategory::kCore, "TC: the torrent engine is not built yet, no torrent to unload");
}

bool TorrentController::RemoveTorrentsUnderPath(const std::string& fullPath, const char* reason) {
  LogDebug(LogCategory::kCore,
           "TC: the torrent engine is not built yet, no torrent under \"%s\" to remove (%s)",
           fullPath.c_str(), reason);
  return false;
}
