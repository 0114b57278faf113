#include "torrent/PartialDownloadsStore.h"

#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/TimeBase.h"

int64_t PartialPiecesStore::Now() const {
  return clock_ ? clock_() : GetMonotonicSeconds();
}

void PartialPiecesStore::Store(uint64_t key, PartialPiecesRecord record) {
  record.time_stored = Now();
  records_[key] = std::move(record);
}

const PartialPiecesStore::PartialPiecesRecord* PartialPiecesStore::Find(uint64_t key) const {
  const auto found = records_.find(key);
  return found == records_.end() ? nullptr : &found->second;
}

void PartialPiecesStore::Erase(uint64_t key) {
  records_.erase(key);
}

void PartialPiecesStore::UnloadOutdated(int64_t ttl, const uint64_t* key) {
  const int64_t now = Now();
  for (auto it = key != nullptr ? records_.find(*key) : records_.begin(); it != records_.end();) {
    const auto shown = reinterpret_cast<const void*>(static_cast<uintptr_t>(it->first));
    const bool alive = it->second.entry_alive && it->second.entry_alive();
    if (!alive) {
      LogDebug(LogCategory::kFiles, "[%p] unload outdated partial pieces info - entry lock failed",
               shown);
      it = records_.erase(it);
    } else if (key == nullptr && now - it->second.time_stored > ttl) {
      LogDebug(LogCategory::kFiles, "[%p] unload outdated partial pieces info - timed out", shown);
      it = records_.erase(it);
    } else {
      ++it;
    }
    if (key != nullptr) break;
  }
}
