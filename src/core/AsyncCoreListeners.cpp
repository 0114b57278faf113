#include "core/AsyncCoreListeners.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "logging/Log.h"

namespace {

constexpr uint32_t kCoreLogMask = 0x8000;

}  // namespace

AsyncCoreListeners::AsyncCoreListeners() {
  ListenerList::Entry(this, "AsyncCoreListeners").Register();
  LogDebug(kCoreLogMask,
           "AsyncCoreListeners: the queue of events for other threads is not built yet");
}

AsyncCoreListeners::~AsyncCoreListeners() {
  ListenerList::Entry::Unregister(this);
}

void AsyncCoreListeners::Stop() {
  AssertCoreLockNotHeld();
  ListenerList::Entry::Unregister(this);
}
