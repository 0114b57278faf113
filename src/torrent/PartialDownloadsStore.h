#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// The chunks already written of the pieces a torrent left unfinished, kept
// per file entry so that the entry's next torrent takes them over. One per
// folder, owned by its files controller and shared with its torrents. Core
// thread only.
class PartialPiecesStore {
 public:
  struct PartialPiece {
    uint64_t piece = 0;
    uint64_t chunk_size = 0;
    // Ascending.
    std::vector<uint64_t> chunks;
  };
  struct PartialPiecesRecord {
    // GetMonotonicSeconds when stored.
    int64_t time_stored = 0;
    // Whether the entry the record was stored for still resolves unchanged.
    std::function<bool()> entry_alive;
    std::vector<PartialPiece> pieces;
  };

  // The clock the store ages its records by; GetMonotonicSeconds unless a
  // test sets one.
  void SetClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
  int64_t Now() const;

  void Store(uint64_t key, PartialPiecesRecord record);
  // The record of key, or null.
  const PartialPiecesRecord* Find(uint64_t key) const;
  void Erase(uint64_t key);
  // Drops records older than ttl seconds and those whose entry is gone, with
  // their log lines; key names the one torrent's record to look at, or
  // every record when none.
  void UnloadOutdated(int64_t ttl, const uint64_t* key);
  size_t Size() const { return records_.size(); }

 private:
  std::function<int64_t()> clock_;
  std::map<uint64_t, PartialPiecesRecord> records_;
};
