#include "orx/actions/MCActionTables.h"

#include <utility>

ListingContinuationCache& ListingContinuationCache::Instance() {
  static ListingContinuationCache cache;
  return cache;
}

void ListingContinuationCache::Store(std::string continuationToken,
                                     std::unique_ptr<ListingState> state) {
  Slot evicted;
  std::lock_guard<std::mutex> lock(mutex_);
  if (slots_.size() >= kSlots) {
    evicted = std::move(slots_.front());
    slots_.pop_front();
  }
  slots_.push_back(Slot{std::move(continuationToken), std::move(state)});
}

std::unique_ptr<ListingState> ListingContinuationCache::Take(const std::string& continuationToken) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (size_t i = 0; i < slots_.size(); ++i) {
    Slot& slot = slots_[i];
    if (!slot.state || slot.continuation_token != continuationToken) continue;
    std::unique_ptr<ListingState> state = std::move(slot.state);
    // The newest takes the freed slot, as the ring does.
    if (i + 1 != slots_.size()) slot = std::move(slots_.back());
    slots_.pop_back();
    return state;
  }
  return nullptr;
}

size_t ListingContinuationCache::Size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return slots_.size();
}

void ListingContinuationCache::Clear() {
  std::deque<Slot> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  dropped.swap(slots_);
}
