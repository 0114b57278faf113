#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/ByteVector.h"

class BaseTorrentFile;
class SyncFileEntry;

// The torrents of the agent's files: holds each file's torrent from its
// registration (by the files controller that loaded it) until it is removed
// or unloaded. The torrent file engine is not built yet: a registered
// torrent moves no data. Owned by the core manager; core thread.
class TorrentController {
 public:
  // The torrent priority table: shares whose torrents go first. Files
  // controllers hold their idle work (queue class 0) back while their share
  // is listed. Any thread.
  static bool IsSharePrioritized(const ByteVector& shareId);
  static void SetSharePrioritized(const ByteVector& shareId, bool prioritized);

  // Unloads every loaded torrent ("unload all").
  void UnloadAll();
  // The periodic pass: every loaded torrent's step and status line; those of
  // shares without load priority that may be unloaded are removed
  // ("unloadable"); removed torrents whose last job has ended are let go.
  void UnloadUnprioritized();
  // Loaded torrents and removed ones whose jobs still run.
  size_t GetTorrentCount() const { return torrents_.size() + unloading_.size(); }
  // The share's torrents take the transfer's new priority.
  void ChangeSharePriority(const ByteVector& shareId, int32_t priority);
  // Closes the share's loaded torrents, handing each the reason.
  void CloseShareTorrents(const ByteVector& shareId, const char* reason);
  // Asks every loaded torrent of the share to remove itself with reason.
  void ForEachTorrentOfShare(const ByteVector& shareId, const char* reason);
  // Removes every per-file torrent registered under fullPath, handing each
  // the reason; true when there was any.
  bool RemoveTorrentsUnderPath(const std::string& fullPath, const char* reason);
  // The loaded per-file torrents in load order.
  std::vector<BaseTorrentFile*> GetLoadedTorrents() const;
  // The torrent that transfers the entry's file, or null.
  BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const;

  // Takes the torrent over; it stays until removed or unloaded.
  void Register(std::shared_ptr<BaseTorrentFile> torrent);
  // The torrents registered for the file at fullPath, in load order.
  std::vector<std::shared_ptr<BaseTorrentFile>> GetTorrentsForPath(
      const std::string& fullPath) const;
  // Torrents held for upload: those seeding.
  size_t CountUploadTorrents() const;
  // Bytes the loaded torrents still have to write on the device: what the
  // downloads in progress hold reserved there.
  uint64_t GetUnwrittenBytes(uint64_t deviceId) const;
  // Loaded torrents that restore files from an archive.
  size_t CountArchiveTorrents() const;
  // Shares whose priority is below this load no torrents now.
  int32_t GetMinLoadPriority() const { return minLoadPriority_; }
  void SetMinLoadPriority(int32_t priority) { minLoadPriority_ = priority; }
  // Memory held by the direct torrents of the process; any thread.
  static std::atomic<uint64_t>& DirectTorrentMemory();
  // Files above this size never go by direct torrent.
  static constexpr uint64_t kDirectTorrentSizeLimit = uint64_t{1} << 32;

 private:
  // Removes, with reason, the torrents that match.
  template <class Match>
  size_t RemoveIf(const Match& match, const char* reason);

  // Drops the removed torrents no job uses any more.
  void ReleaseUnloaded();

  std::vector<std::shared_ptr<BaseTorrentFile>> torrents_;
  // Removed torrents held until their jobs, which use them by plain
  // pointer, have ended.
  std::vector<std::shared_ptr<BaseTorrentFile>> unloading_;
  int32_t minLoadPriority_ = INT32_MIN;
};
