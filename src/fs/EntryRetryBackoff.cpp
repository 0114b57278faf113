/*
 * Each failed path has one map entry that outlives its waits: Fail schedules it, TakeDue
 * unschedules it but keeps the failure count, and Clear erases it. scheduled_ must move with every
 * flip of a scheduled flag, because TakeDue skips its scan when the count is 0.
 */
#include "fs/EntryRetryBackoff.h"

#include <algorithm>

int64_t EntryRetryBackoff::Fail(const std::string& path, int64_t now) {
  auto found = paths_.find(path);
  if (found == paths_.end()) {
    if (paths_.size() >= kMaxPaths) return 0;
    found = paths_.emplace(path, Wait()).first;
  }
  Wait& wait = found->second;
  int64_t delay = kFirstDelaySeconds;
  // Stopping at the cap keeps a long run of failures from overflowing: 8 earlier failures give
  // 256, 9 give 512, which is then cut to 300.
  for (uint32_t i = 0; i < wait.failures && delay < kMaxDelaySeconds; ++i) delay *= 2;
  delay = std::min(delay, kMaxDelaySeconds);
  ++wait.failures;
  wait.due = now + delay;
  if (!wait.scheduled) ++scheduled_;
  wait.scheduled = true;
  return delay;
}

int64_t EntryRetryBackoff::FailFirstAtOnce(const std::string& path, int64_t now) {
  if (paths_.count(path) != 0 || paths_.size() >= kMaxPaths) return Fail(path, now);
  // Left unscheduled, so TakeDue passes it by; the next failure waits 2 seconds, not 1.
  paths_[path].failures = 1;
  return -1;
}

void EntryRetryBackoff::Clear(const std::string& path) {
  const auto found = paths_.find(path);
  if (found == paths_.end()) return;
  if (found->second.scheduled) --scheduled_;
  paths_.erase(found);
}

bool EntryRetryBackoff::IsWaiting(const std::string& path, int64_t now) const {
  const auto found = paths_.find(path);
  return found != paths_.end() && found->second.scheduled && found->second.due > now;
}

std::vector<std::string> EntryRetryBackoff::TakeDue(int64_t now) {
  std::vector<std::string> due;
  if (scheduled_ == 0) return due;
  for (auto& [path, wait] : paths_) {
    if (!wait.scheduled || wait.due > now) continue;
    wait.scheduled = false;
    --scheduled_;
    due.push_back(path);
  }
  return due;
}
