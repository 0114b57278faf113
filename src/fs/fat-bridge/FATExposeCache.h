#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "core/PatternList.h"

// What the rest of the agent sees of the size and modification time of files
// on a FAT volume whose paths match fs_fat_patterns: the real values as of
// the last refresh, refreshed at most once per interval
// (fs_fat_expose_real_stats_interval), so that a file still being written by
// another program does not look changed at every scan. Entries not exposed
// for two intervals go at a sweep, at most once per five intervals.
//
// One per process (Instance), created on first use with the settings of
// that moment and never destroyed. Any thread: the pattern match runs under
// the pattern list's own lock, before mutex_, which serialises Expose and
// the sweep. The clock is the core's cached monotonic seconds.
class FATExposeCache {
 public:
  struct Exposed {
    int64_t mtime = -1;
    uint64_t size = 0;
    // The path matched a pattern and the two values are the exposed ones.
    bool valid = false;
  };

  // patterns: one pattern per line (CR or LF ends a line). Logs the
  // interval and the patterns (debug, files).
  FATExposeCache(const std::string& patterns, int64_t interval);
  FATExposeCache(const FATExposeCache&) = delete;
  FATExposeCache& operator=(const FATExposeCache&) = delete;

  // The process's cache, made from the global settings on the first call.
  static FATExposeCache& Instance();

  // For a path that matches no pattern: not valid, nothing stored. Else the
  // exposed values, captured from the real ones given when the path was
  // never exposed or its last exposure is an interval old.
  Exposed Expose(const std::string& path, int64_t realMTime, uint64_t realSize);

 private:
  struct Entry {
    int64_t mtime = -1;
    uint64_t size = 0;
    // 0: never exposed.
    int64_t exposedAt = 0;
  };

  // Drops the entries not exposed for two intervals; under mutex_.
  void Sweep(int64_t now);

  PatternList patterns_;
  const int64_t interval_;
  std::mutex mutex_;
  int64_t lastSweep_ = 0;
  std::unordered_map<std::string, Entry> entries_;
};
