#include "core/PriorityFilesFinder.h"

PriorityFilesFinder::PriorityFilesFinder(SyncPeer* owner, PriorityFilesFinderListener* listener,
                                         size_t capacity, int32_t interval)
    : owner_(owner), listener_(listener), interval_(interval), queue_(capacity) {}

PriorityFilesFinder::~PriorityFilesFinder() = default;

bool PriorityFilesFinder::TryPush(SyncFileEntry* entry) {
  if (queue_.full()) return false;
  queue_.push_back(entry);
  return true;
}

void PriorityFilesFinder::Schedule() {}

bool PriorityFilesFinder::IsFull(float factor) const {
  if (factor > 0 && factor <= 1) {
    return static_cast<float>(queue_.size()) >= factor * static_cast<float>(queue_.capacity());
  }
  return queue_.size() == queue_.capacity();
}

void PriorityFilesFinder::StopTask() {}

bool PriorityFilesFinder::CheckDownloadingOnPriorityPeers(
    SyncFileEntry*, const std::vector<std::shared_ptr<SyncPeer>>&) {
  return false;
}
