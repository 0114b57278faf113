#include "torrent/TorrentController.h"

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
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

template <class Match>
size_t TorrentController::RemoveIf(const Match& match, const char* reason) {
  std::vector<std::shared_ptr<BaseTorrentFile>> removed;
  std::erase_if(torrents_, [&](const std::shared_ptr<BaseTorrentFile>& torrent) {
    if (!match(*torrent)) return false;
    removed.push_back(torrent);
    return true;
  });
  // Removed after the list is settled: a torrent's removal may look it up.
  for (const std::shared_ptr<BaseTorrentFile>& torrent : removed) {
    torrent->Remove(reason);
    if (torrent->GetIoRefs() != 0) unloading_.push_back(torrent);
  }
  ReleaseUnloaded();
  return removed.size();
}

void TorrentController::ReleaseUnloaded() {
  std::erase_if(unloading_, [](const std::shared_ptr<BaseTorrentFile>& torrent) {
    return torrent->GetIoRefs() == 0;
  });
}

void TorrentController::UnloadAll() {
  RemoveIf([](const BaseTorrentFile&) { return true; }, "unload all");
}

void TorrentController::UnloadUnprioritized() {
  // A step may remove torrents: the pass walks a copy.
  const std::vector<std::shared_ptr<BaseTorrentFile>> loaded = torrents_;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : loaded) {
    torrent->OnTick();
    torrent->LogStatus();
  }
  RemoveIf(
      [](const BaseTorrentFile& torrent) {
        return !IsSharePrioritized(torrent.GetShareId()) && torrent.CanUnload();
      },
      "unloadable");
}

bool TorrentController::RemoveTorrentsUnderPath(const std::string& fullPath, const char* reason) {
  return RemoveIf([&](const BaseTorrentFile& torrent) { return torrent.GetName() == fullPath; },
                  reason) != 0;
}

void TorrentController::ChangeSharePriority(const ByteVector& shareId, int32_t priority) {
  LogDebug(LogCategory::kCore, "TC: share %s takes priority %d; the torrent engine is not built",
           UpperHex(shareId.data(), shareId.size()).c_str(), priority);
}

void TorrentController::CloseShareTorrents(const ByteVector& shareId, const char* reason) {
  ForEachTorrentOfShare(shareId, reason);
}

void TorrentController::ForEachTorrentOfShare(const ByteVector& shareId, const char* reason) {
  RemoveIf([&](const BaseTorrentFile& torrent) { return torrent.GetShareId() == shareId; }, reason);
}

std::vector<BaseTorrentFile*> TorrentController::GetLoadedTorrents() const {
  std::vector<BaseTorrentFile*> loaded;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) loaded.push_back(torrent.get());
  return loaded;
}

BaseTorrentFile* TorrentController::FindTorrent(const SyncFileEntry& entry) const {
  const std::string fullPath = entry.GetFullPath();
  for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
    if (torrent->GetName() == fullPath && !torrent->IsDeleted()) return torrent.get();
  }
  return nullptr;
}

void TorrentController::Register(std::shared_ptr<BaseTorrentFile> torrent) {
  torrents_.push_back(std::move(torrent));
}

std::vector<std::shared_ptr<BaseTorrentFile>> TorrentController::GetTorrentsForPath(
    const std::string& fullPath) const {
  std::vector<std::shared_ptr<BaseTorrentFile>> found;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
    if (torrent->GetName() == fullPath) found.push_back(torrent);
  }
  return found;
}

size_t TorrentController::CountUploadTorrents() const {
  size_t count = 0;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
    count += torrent->GetState() == BaseTorrentFile::SEED ? 1 : 0;
  }
  return count;
}

uint64_t TorrentController::GetUnwrittenBytes(uint64_t deviceId) const {
  uint64_t bytes = 0;
  for (const std::shared_ptr<BaseTorrentFile>& torrent : torrents_) {
    const SyncFilesController* controller = torrent->GetFilesController();
    if (controller != nullptr && controller->deviceId == deviceId) bytes += torrent->GetBytesLeft();
  }
  return bytes;
}
