#include "api/ListenerList.h"

#include <algorithm>

#include "core/CoreLock.h"
#include "transfer/BaseTransfer.h"

namespace {

class DefaultCoreListener final : public SyncCoreListener {};

// The core manager's transfers while it exists; under the CoreLock.
const std::vector<BaseTransfer*>* gTransfers = nullptr;

}  // namespace

SyncCoreListener* listener_detail::DefaultListener() {
  static DefaultCoreListener listener;
  return &listener;
}

ListenerList& ListenerList::Core() {
  // Never destroyed: listeners may unregister from static destructors.
  static ListenerList* list = new ListenerList();
  return *list;
}

void ListenerList::SetTransfers(const std::vector<BaseTransfer*>* transfers) {
  AssertCoreLockHeld();
  gTransfers = transfers;
}

bool ListenerList::Contains(SyncCoreListener* listener) const {
  const auto same = [listener](const Entry& entry) { return entry.Get() == listener; };
  return std::any_of(entries_.begin(), entries_.end(), same) ||
         std::any_of(pending_.begin(), pending_.end(), same);
}

bool ListenerList::Add(const Entry& entry) {
  if (entry.Get() == nullptr || Contains(entry.Get())) return false;
  pending_.push_back(entry);
  Compact();
  return true;
}

bool ListenerList::Remove(SyncCoreListener* listener) {
  if (listener == nullptr) return false;
  for (Entry& entry : entries_) {
    if (entry.Get() != listener) continue;
    entry.Clear();
    cleared_ = true;
    Compact();
    return true;
  }
  // A registration still pending is dropped, so that the listener never
  // hears an event after its owner asked to leave.
  const auto pending =
      std::find_if(pending_.begin(), pending_.end(),
                   [listener](const Entry& entry) { return entry.Get() == listener; });
  if (pending == pending_.end()) return false;
  pending_.erase(pending);
  return true;
}

void ListenerList::Clear() {
  entries_.clear();
  pending_.clear();
  cleared_ = false;
}

void ListenerList::Compact() {
  if (depth_ != 0) return;
  if (cleared_) {
    cleared_ = false;
    std::erase_if(entries_, [](const Entry& entry) { return entry.Get() == nullptr; });
  }
  if (!pending_.empty()) {
    entries_.insert(entries_.end(), pending_.begin(), pending_.end());
    pending_.clear();
  }
}

template <>
bool Listener<SyncCoreListener*>::Register() const {
  if (listener_ == nullptr) return false;
  ScopedCoreLock lock;
  if (!ListenerList::Core().Add(*this)) return false;
  if (gTransfers != nullptr) {
    for (BaseTransfer* transfer : *gTransfers) transfer->AddListener(*this);
  }
  return true;
}

template <>
bool Listener<SyncCoreListener*>::Unregister(SyncCoreListener* listener) {
  ScopedCoreLock lock;
  const bool removed = ListenerList::Core().Remove(listener);
  if (gTransfers != nullptr) {
    for (BaseTransfer* transfer : *gTransfers) transfer->RemoveListener(listener);
  }
  return removed;
}
