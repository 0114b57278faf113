#include "core/CoreLock.h"

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "core/SyncMessageThread.h"
#include "logging/Log.h"

namespace {

// Constant-initialised, so that code running before main may take it.
pthread_mutex_t coreMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
// The owner is not cleared on release: a thread holds the lock when the
// depth is not 0 and it is the owner. A taker stores itself as owner before
// the depth becomes non-zero, so no thread can see itself as holder wrongly.
std::atomic<pthread_t> owner{0};
std::atomic<int64_t> depth{0};

}  // namespace

void CoreLock::Lock() {
  pthread_mutex_lock(&coreMutex);
  owner.store(pthread_self());
  depth.fetch_add(1);
}

void CoreLock::Unlock() {
  depth.fetch_sub(1);
  pthread_mutex_unlock(&coreMutex);
}

bool CoreLock::IsHeld() {
  return depth.load() != 0 && pthread_equal(owner.load(), pthread_self());
}

int64_t CoreLock::ReleaseAll() {
  if (!IsHeld()) return 0;
  // Only the holder changes the depth while it holds the lock.
  const int64_t levels = depth.load();
  for (int64_t i = 0; i < levels; ++i) Unlock();
  return levels;
}

void CoreLock::Retake(int64_t levels) {
  for (int64_t i = 0; i < levels; ++i) Lock();
}

ScopedCoreUnlock::ScopedCoreUnlock() {
  if (!IsOnMessageThread()) levels_ = CoreLock::ReleaseAll();
}

void AssertCoreLockHeld() {
  if (!CoreLock::IsHeld()) ASSERT_FAILED();
}

void AssertCoreLockNotHeld() {
  if (CoreLock::IsHeld()) ASSERT_FAILED();
}
