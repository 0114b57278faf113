#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

// The back-off of the paths whose entry job failed: each failure of a path
// doubles its wait before the path is checked again (1 s, 2 s, 4 s ... up to
// kMaxDelaySeconds), and a success clears it, so that an item that can never
// become an entry (a refused one, one without a modification time) costs a
// few checks, and the folder's other paths never wait behind it. Past
// kMaxPaths waiting paths a further failed path is left to the next scan.
//
// Times are whole seconds of the core thread's monotonic clock. Threads: the
// core thread.
class EntryRetryBackoff {
 public:
  static constexpr int64_t kFirstDelaySeconds = 1;
  static constexpr int64_t kMaxDelaySeconds = 300;
  static constexpr size_t kMaxPaths = 100000;

  // Records a failure of path; the delay until it is due, 0 when it is left
  // to the next scan (no room).
  int64_t Fail(const std::string& path, int64_t now);
  // A failure of path whose first since its last success the caller retries
  // itself, at once (-1); a later one waits as Fail's, and answers as it.
  int64_t FailFirstAtOnce(const std::string& path, int64_t now);
  // The path's job succeeded: its next failure waits kFirstDelaySeconds again.
  void Clear(const std::string& path);
  // Whether path waits for its due time: a new job for it is not made now.
  bool IsWaiting(const std::string& path, int64_t now) const;
  // The paths due at now, each handed out once per failure; their failure
  // counts stay until Clear.
  std::vector<std::string> TakeDue(int64_t now);
  size_t Size() const { return paths_.size(); }

 private:
  struct Wait {
    uint32_t failures = 0;
    int64_t due = 0;
    bool scheduled = false;
  };
  std::unordered_map<std::string, Wait> paths_;
  // Scheduled paths, so that a tick without any costs nothing.
  size_t scheduled_ = 0;
};
