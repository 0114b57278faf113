#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "torrent/PeerBlame.h"
#include "util/ByteVector.h"

class BaseTorrentFile;
class SyncFileEntry;
class SyncFilesController;

// The agent's registry of loaded torrents of every kind: holds each from its
// registration (by the files controller that made it) until it is removed
// and idle, finds them by path, entry and share, drives them once a second,
// and keeps the figures the transfers' load decisions read (the top load
// priority, the loaded, seeding-side and archive counts, the bytes still to
// be written per storage device). Owned by the core manager; core thread
// only, no lock of its own.
class TorrentController {
 public:
  TorrentController() = default;
  TorrentController(const TorrentController&) = delete;
  TorrentController& operator=(const TorrentController&) = delete;
  // Torrents that outlive it count for it no more.
  ~TorrentController();

  // The torrent priority table: shares whose torrents go first. Files
  // controllers hold their idle work (queue class 0) back while their share
  // is listed. Any thread.
  static bool IsSharePrioritized(const ByteVector& shareId);
  static void SetSharePrioritized(const ByteVector& shareId, bool prioritized);

  // Registers a new torrent under its entry's path (its controller key).
  void AddTorrent(std::shared_ptr<BaseTorrentFile> torrent);
  // The per-second pass: each torrent's step and status line, the removal
  // of those that may be unloaded and of downloads below the top priority,
  // the release of removed idle ones and the unwritten bytes per device.
  void ProcessTorrents();
  // The share's torrents take priority; the top follows.
  void SetSharePriority(int32_t priority, const ByteVector& shareId);
  bool HasTorrentsOfShare(const ByteVector& shareId) const;
  // A loaded torrent of the share still has data to receive (not seeding).
  bool HasUnfinishedTorrentsOfShare(const ByteVector& shareId) const;
  void RemoveTorrentsOfShare(const ByteVector& shareId, const std::string& reason);
  // True when a torrent was registered under path.
  bool RemoveTorrentsByPath(const std::string& path, const std::string& reason);
  void RemoveAllTorrents();
  // The torrents registered under path, in registration order.
  std::vector<std::shared_ptr<BaseTorrentFile>> FindTorrentsByPath(const std::string& path) const;
  // The first torrent under the entry's path bound to that very entry.
  BaseTorrentFile* FindTorrent(const SyncFileEntry& entry) const;
  // What the last pass summed for the device; 0 when it has none.
  uint64_t GetUnwrittenBytes(uint64_t deviceId) const;
  // Lets a registered torrent go once it is removed and idle.
  void ReleaseIfDone(BaseTorrentFile* torrent);

  // A share whose priority is below the top loads no torrents now.
  int32_t GetTopPriority() const { return top_priority_; }
  size_t GetLoadedTorrentCount() const { return loaded_.size(); }
  uint64_t GetSeedSideTorrentCount() const { return seed_side_count_; }
  uint64_t GetArchiveTorrentCount() const { return archive_count_; }
  // Loaded torrents in the state SEED, counted as they enter and leave it:
  // the load decisions of every download read it.
  size_t CountUploadTorrents() const { return seeding_count_; }
  // A loaded torrent's state went into SEED (true) or out of it.
  void OnSeedStateChanged(bool seeding) { seeding ? ++seeding_count_ : --seeding_count_; }
  // The loaded torrents of the files controller that are not seeding.
  size_t CountDownloadsOf(const SyncFilesController* controller) const;
  // The loaded torrents in registration order.
  std::vector<BaseTorrentFile*> GetLoadedTorrents() const;
  // Memory held by the direct torrents of the process; any thread.
  static std::atomic<uint64_t>& DirectTorrentMemory();

 private:
  // The bookkeeping of a torrent that goes; the loaded list is the caller's.
  void RemoveTorrent(BaseTorrentFile* torrent);
  // Takes the torrent out of the loaded list and out of the books.
  void Release(size_t index);
  // Keeps what the torrent leaves running of its peers' cut-offs and
  // ignorings for the file's next torrent, and lets go of what has ended.
  void KeepBlame(const BaseTorrentFile& torrent);
  size_t IndexOf(const BaseTorrentFile* torrent) const;
  void ChangeTopPriority(int32_t priority, const char* why);

  std::map<uint64_t, uint64_t> unwritten_bytes_;
  uint64_t seed_side_count_ = 0;
  size_t seeding_count_ = 0;
  uint64_t archive_count_ = 0;
  std::unordered_map<std::string, uint64_t> torrents_per_share_;
  // Registration order: the pass and the removals walk it.
  std::vector<std::shared_ptr<BaseTorrentFile>> loaded_;
  std::unordered_multimap<std::string, BaseTorrentFile*> by_path_;
  // What the released torrents of each file version (by share, path and
  // hash) left running of their peers' cut-offs and ignorings, until it
  // ends: the version's next torrent takes it over.
  std::map<std::string, PeerBlame::Standings> kept_blame_;
  int32_t top_priority_ = INT32_MIN;
};
