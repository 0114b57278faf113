#include "torrent/TorrentController.h"

#include <mutex>
#include <set>

#include "logging/Log.h"

namespace {

std::mutex priorityMutex;
std::set<ByteVector>& PrioritizedShares() {
  static std::set<ByteVector> shares;
  return shares;
}

}  // namespace

bool TorrentController::IsSharePrioritized(const ByteVector& shareId) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  return PrioritizedShares().count(shareId) != 0;
}

void TorrentController::SetSharePrioritized(const ByteVector& shareId, bool prioritized) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  if (prioritized) {
    PrioritizedShares().insert(shareId);
  } else {
    PrioritizedShares().erase(shareId);
  }
}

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
