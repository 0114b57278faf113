#include "util/AlertableThread.h"

#include "core/CoreClock.h"

AlertableThread::AlertableThread() : creationTime_(CachedMonotonicSeconds()) {}

bool AlertableThread::Start(PosixThread& thread, CpuMask mask) {
  return thread.StartRaw(Entry, this, &threadId_, mask);
}

int AlertableThread::Stop(PosixThread& thread) {
  if (!thread.ClearRunning()) return 0;
  // Set before the alert, so that a body woken by it sees the flag.
  stop_.exchange(true);
  Alert();
  return thread.Join();
}

void* AlertableThread::Entry(void* object) {
  static_cast<AlertableThread*>(object)->Run();
  return nullptr;
}
