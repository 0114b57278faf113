#include "torrent/TorrentController.h"

#include <mutex>
#include <set>
#include <string>

#include "logging/Log.h"
#include "util/string/HexText.h"

namespace {

std::mutex priorityMutex;
// Keyed by the share id's bytes.
std::set<std::string>& PrioritizedShares() {
  static std::set<std::string> shares;
  return shares;
}

std::string KeyOf(const ByteVector& shareId) {
  return std::string(reinterpret_cast<const char*>(shareId.data()), shareId.size());
}

}  // namespace

bool TorrentController::IsSharePrioritized(const ByteVector& shareId) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  return PrioritizedShares().count(KeyOf(shareId)) != 0;
}

void TorrentController::SetSharePrioritized(const ByteVector& shareId, bool prioritized) {
  std::lock_guard<std::mutex> lock(priorityMutex);
  if (prioritized) {
    PrioritizedShares().insert(KeyOf(shareId));
  } else {
    PrioritizedShares().erase(KeyOf(shareId));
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

void TorrentController::ChangeSharePriority(const ByteVector& shareId, int32_t priority) {
  LogDebug(LogCategory::kCore, "TC: share %s takes priority %d; no torrent of it is loaded",
           UpperHex(shareId.data(), shareId.size()).c_str(), priority);
}

void TorrentController::CloseShareTorrents(const ByteVector& shareId, const char* reason) {
  LogDebug(LogCategory::kCore, "TC: no torrent of share %s to close (%s)",
           UpperHex(shareId.data(), shareId.size()).c_str(), reason);
}
