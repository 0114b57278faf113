#include "core/AsyncCoreListeners.h"

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "logging/Log.h"

AsyncCoreListeners::AsyncCoreListeners() {
  ListenerList::Entry(this, "AsyncCoreListeners").Register();
  LogDebug(LogCategory::kCore,
           "AsyncCoreListeners: the queue of events for other threads is not built yet");
}

AsyncCoreListeners::~AsyncCoreListeners() {
  ListenerList::Entry::Unregister(this);
}

void AsyncCoreListeners::Stop() {
  AssertCoreLockNotHeld();
  ListenerList::Entry::Unregister(this);
}
