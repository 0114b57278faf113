#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/OldLogFile.h"
#include "util/posix/PosixThread.h"

class LogClass;

// The archive of rotated log files in the log folder: gives each rotated file
// its pending name, compresses pending files into zip archives on a thread of
// its own (the newest first, one per pass), deletes the oldest archives beyond
// `max_compressed_logs` and those older than `log_ttl` days, and walks the
// archives for the feedback report. Learns the archives of earlier runs from
// the folder's names. Held by std::shared_ptr; the log (its owner) makes it.
//
// Threads: the log's writer or a caller of LogClass::RotateNow adds files;
// the compressor thread deletes and compresses; any thread walks or waits.
// mutex_ guards queue_, generation_, idle_ and compressor_; the counters are
// atomic. Files are deleted, compressed and walked without mutex_: entries
// being deleted or walked are out of the queue, and the one being compressed
// is taken out only by the compressor itself, which a walk stops first.
class OldLogFiles {
 public:
  using Function = std::function<bool(int64_t time, const std::string& path)>;

  OldLogFiles(std::string folder, std::vector<std::unique_ptr<OldLogFile>> entries,
              LogClass& owner);
  OldLogFiles(const OldLogFiles&) = delete;
  OldLogFiles& operator=(const OldLogFiles&) = delete;
  // Pauses for good (joins the compressor).
  ~OldLogFiles();

  // Takes over the log file <folder>/<name> that was just closed: moves it to
  // its pending name and queues it. Its time is the cached wall-clock time,
  // moved on to the next second that no other archive of the folder uses.
  // Returns that time (also when the move failed and was reported).
  int64_t Add(const std::string& name);
  // Returns once the compressor has been through every file added before the
  // call (at once while the archive is paused).
  void WaitForCompressor();
  // Calls function for each file, oldest first, while it returns true; the
  // compressor stays stopped meanwhile.
  void ForEach(const Function& function);
  // Stops the compressor thread (a pass in progress ends first) and keeps it
  // from starting until a matching ForEach ends; for good otherwise.
  void Pause();

  std::string GetPath(const OldLogFile& entry) const;

 private:
  using Entries = std::vector<std::unique_ptr<OldLogFile>>;

  // mutex_ held.
  void StartCompressorThread(std::unique_lock<std::mutex>& lock);
  static void* RunCompressor(void* archive);
  void CompressorLoop();
  // mutex_ held: the entries over the count or age limits, oldest first.
  Entries SelectForRemoval();
  // Returns the entries whose file could not be deleted.
  Entries RemoveFiles(Entries entries);

  const std::string folder_;
  LogClass& owner_;
  std::atomic<int64_t> pendingCount_{0};
  std::atomic<int32_t> processedGeneration_{0};
  std::mutex mutex_;
  std::condition_variable processed_;
  std::deque<std::unique_ptr<OldLogFile>> queue_;
  int32_t generation_ = 0;
  bool idle_ = true;
  std::unique_ptr<PosixThread> compressor_;
  std::atomic<int32_t> pauseCount_{0};
};
