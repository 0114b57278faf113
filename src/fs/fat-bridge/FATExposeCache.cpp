/*
 * Decides which size and time a matching path shows: the pair captured earlier, or the real one
 * when that capture has aged by an interval. There is no timer; Expose does the refreshing and
 * also starts the sweep, so an idle cache keeps its entries. Expose holds the mutex from the
 * lookup to the end of the sweep, which is why Sweep takes no lock itself.
 */
#include "fs/fat-bridge/FATExposeCache.h"

#include <memory>

#include "core/CoreClock.h"
#include "core/PatternFeedRegistry.h"
#include "core/SyncIgnoreList.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"

namespace {

constexpr const char* kRule = "FAT: ++++++++++++++++++++++++++++";

}  // namespace

FATExposeCache::FATExposeCache(const std::string& patterns, int64_t interval)
    : interval_(interval) {
  auto feed =
      PatternList::FeedRegistry::Instance().CreateKind<SyncIgnoreList::ManagementClientFeed>();
  feed->SetText(patterns, true);
  patterns_.AddFeed(std::move(feed));
  LogDebug(LogCategory::kFiles, "FAT: init: expose interval = %t",
           static_cast<uint64_t>(interval_));
  LogDebug(LogCategory::kFiles, kRule);
  for (const std::string& text : patterns_.GetPatternTexts()) {
    LogDebug(LogCategory::kFiles, "FAT: %s", text.c_str());
  }
  LogDebug(LogCategory::kFiles, kRule);
}

FATExposeCache& FATExposeCache::Instance() {
  // Never destroyed: file information may be made until the process ends.
  static FATExposeCache* const cache = [] {
    const TransferSettings& settings = TransferSettings::Global();
    return new FATExposeCache(settings.GetString(TransferSettings::kFsFatPatterns),
                              settings.GetInt(TransferSettings::kFsFatExposeRealStatsInterval));
  }();
  return *cache;
}

FATExposeCache::Exposed FATExposeCache::Expose(const std::string& path, int64_t realMTime,
                                               uint64_t realSize) {
  if (!patterns_.IsMatch(path)) return Exposed();
  const int64_t now = CachedMonotonicSeconds();
  std::lock_guard<std::mutex> guard(mutex_);
  // Inserts an entry for a new path; its exposedAt of 0 makes the next test capture the real
  // values.
  Entry& entry = entries_[path];
  // With an interval of 600, values captured at second 1000 are returned through 1599 and replaced
  // at 1600. Returning them does not move exposedAt.
  if (entry.exposedAt == 0 || now - entry.exposedAt >= interval_) {
    entry.mtime = realMTime;
    entry.size = realSize;
    entry.exposedAt = now;
    LogDebug(LogCategory::kFiles, "FAT: expose \"%s\": [%t/%Lu]", path.c_str(),
             static_cast<uint64_t>(realMTime), realSize);
  }
  const Exposed exposed{entry.mtime, entry.size, true};
  // The answer is taken first: the sweep may drop entries, this one too
  // when the interval is not positive.
  if (now >= lastSweep_ + 5 * interval_) Sweep(now);
  return exposed;
}

void FATExposeCache::Sweep(int64_t now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    // Age counts from the last capture. With an interval of 600, an entry of age 1200 stays and
    // one of 1201 goes; the next Expose would have replaced its values anyway.
    if (now - it->second.exposedAt > 2 * interval_) {
      LogDebug(LogCategory::kFiles, "FAT: remove from cache \"%s\"", it->first.c_str());
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  lastSweep_ = now;
}
