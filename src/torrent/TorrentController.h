#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/ByteVector.h"

class BaseTorrentFile;
class SyncFileEntry;

// The torrents of the agent's files: loads a file's torrent while it is
// shared and unloads it after. The torrent file engine is not built yet: no
// torrent is ever loaded, the controller counts none and its unload entry
// points say so in the debug log. Owned by the core manager; core thread.
class TorrentController {
 public:
  // The torrent priority table: shares whose torrents go first. Files
  // controllers hold their idle work (queue class 0) back while their share
  // is listed. Any thread.
  static bool IsSharePrioritized(const ByteVector& shareId);
  static void SetSharePrioritized(const ByteVector& shareId, bool prioritized);

  // Unloads every loaded torrent ("unload all").
  void UnloadAll();
  // Unloads the torrents of shares that have no load priority.
  void UnloadUnprioritized();
  size_t GetTorrentCount() const { return 0; }
  // The share's torrents take the transfer's new priority.
  void ChangeSharePriority(const ByteVector& shareId, int32_t priority);
  // Closes the share's loaded torrents, handing each the reason.
  void CloseShareTorrents(const ByteVector& shareId, const char* reason);
  // Removes every per-file torrent registered under fullPath, handing each
  // the reason; true when there was any. None is ever registered yet.
  bool RemoveTorrentsUnderPath(const std::string& fullPath, const char* reason);
  // The loaded per-file torrents in load order; none is ever loaded yet.
  std::vector<BaseTorrentFile*> GetLoadedTorrents() const { return {}; }
  // The torrent that transfers the entry's file, or null.
  BaseTorrentFile* FindTorrent(const SyncFileEntry& /*entry*/) const { return nullptr; }
};
