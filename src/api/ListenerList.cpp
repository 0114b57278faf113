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

void listener_detail::RecordCall(const void* listener, const std::string& name) {
  LastCall& last = GetLastCall();
  std::lock_guard<std::mutex> lock(last.mutex);
  last.listener = listener;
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

template <>
ListenerList<SyncCoreListener*>& ListenerList<SyncCoreListener*>::Core() {
  // Never destroyed: listeners may unregister from static destructors.
  static auto* list = new ListenerList<SyncCoreListener*>();
  return *list;
}

template <>
void ListenerList<SyncCoreListener*>::SetTransfers(const std::vector<BaseTransfer*>* transfers) {
  AssertCoreLockHeld();
  gTransfers = transfers;
}

template <>
bool Listener<SyncCoreListener*>::Register() const {
  if (listener_ == nullptr) return false;
  ScopedCoreLock lock;
  if (!ListenerList<SyncCoreListener*>::Core().Add(*this)) return false;
  if (gTransfers != nullptr) {
    for (BaseTransfer* transfer : *gTransfers) transfer->AddListener(*this);
  }
  return true;
}

template <>
bool Listener<SyncCoreListener*>::Unregister(SyncCoreListener* listener) {
  ScopedCoreLock lock;
  const bool removed = ListenerList<SyncCoreListener*>::Core().Remove(listener);
  if (gTransfers != nullptr) {
    for (BaseTransfer* transfer : *gTransfers) transfer->RemoveListener(listener);
  }
  return removed;
}
