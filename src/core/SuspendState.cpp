#include "core/SuspendState.h"

#include <utility>

void SuspendState::Add(Source source, int32_t seconds, Callback callback) {
  entries_.try_emplace(source, Entry{seconds, std::move(callback)});
}

void SuspendState::Remove(Source source) {
  entries_.erase(source);
}

bool SuspendState::IsSuspended(Source source) const {
  if (source == kAnySource) return !entries_.empty();
  return entries_.contains(source);
}

std::vector<SuspendState::Source> SuspendState::GetSources() const {
  std::vector<Source> sources;
  sources.reserve(entries_.size());
  for (const auto& [source, entry] : entries_) sources.push_back(source);
  return sources;
}

int32_t SuspendState::GetSecondsLeft(Source source) const {
  const auto found = entries_.find(source);
  return found == entries_.end() ? -1 : found->second.secondsLeft;
}

void SuspendState::SecondsTick() {
  std::vector<std::pair<Source, Callback>> expired;
  for (auto& [source, entry] : entries_) {
    if (entry.secondsLeft <= 0) continue;
    if (--entry.secondsLeft == 0 && entry.callback) {
      expired.emplace_back(source, std::move(entry.callback));
      entry.callback = nullptr;
    }
  }
  for (auto& [source, callback] : expired) callback(source);
}
