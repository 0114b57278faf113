#include "api/ListenerList.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "core/CoreLock.h"
#include "transfer/BaseTransfer.h"
#include "util/FormatArgs.h"

namespace {

class DefaultCoreListener final : public SyncCoreListener {};

// The core manager's transfers while it exists; under the CoreLock.
const std::vector<BaseTransfer*>* gTransfers = nullptr;

// The entry a pass called last. Written by the passes (core thread or under
// the CoreLock) and read by diagnostics on any thread, so it is a copy under
// its own mutex: the entry itself may be gone by the time it is read.
struct LastCall {
  std::mutex mutex;
  const void* listener = nullptr;
  char name[216] = {};  // with the rest of the text, fits 256 bytes
};

LastCall& GetLastCall() {
  // Never destroyed: passes may run from static destructors.
  static LastCall* last = new LastCall();
  return *last;
}

}  // namespace

void ListenerList::RecordCall(const Entry& entry) {
  LastCall& last = GetLastCall();
  std::lock_guard<std::mutex> lock(last.mutex);
  last.listener = entry.Get();
  const std::string& name = entry.GetName();
  const size_t length = std::min(name.size(), sizeof(last.name) - 1);
  std::memcpy(last.name, name.data(), length);
  last.name[length] = '\0';
}

const char* LastUsedCallbackText() {
  thread_local char text[256];
  LastCall& last = GetLastCall();
  std::lock_guard<std::mutex> lock(last.mutex);
  if (last.listener == nullptr) return "";
  FormatToBuffer(text, sizeof(text), "Last used callback is '%s' 0x%x", last.name,
                 static_cast<uint32_t>(reinterpret_cast<uintptr_t>(last.listener)));
  return text;
}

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
