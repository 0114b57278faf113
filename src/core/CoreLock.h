#pragma once

#include <cstdint>

// The process-wide recursive lock over all core state. The core message
// thread holds it for each pass of its loop; any other thread takes it to act
// on core state synchronously, which holds the core thread at the start of
// its next pass until released. Core operations check it on entry with
// AssertCoreLockHeld.
//
// Threads: any. The lock lives from static initialisation to process exit.
class CoreLock {
 public:
  static void Lock();
  static void Unlock();
  // True when the calling thread holds the lock.
  static bool IsHeld();
  // Lets go of every level the calling thread holds (none when it holds
  // none) and answers how many; Retake takes that many again.
  static int64_t ReleaseAll();
  static void Retake(int64_t levels);
};

// Holds the core lock for its scope.
class ScopedCoreLock {
 public:
  ScopedCoreLock() { CoreLock::Lock(); }
  ~ScopedCoreLock() { CoreLock::Unlock(); }
  ScopedCoreLock(const ScopedCoreLock&) = delete;
  ScopedCoreLock& operator=(const ScopedCoreLock&) = delete;
};

// The core lock let go for its scope by a thread other than the core thread
// that holds it, at whatever depth, and taken again at that depth when the
// scope ends: for a wait on something outside the process (a service's
// answer), which must never hold the core thread at its next pass. What the
// holder read under the lock before may have changed when it has it again.
// On the core thread it does nothing: the lock is its pass's own.
class ScopedCoreUnlock {
 public:
  ScopedCoreUnlock();
  ~ScopedCoreUnlock() { CoreLock::Retake(levels_); }
  ScopedCoreUnlock(const ScopedCoreUnlock&) = delete;
  ScopedCoreUnlock& operator=(const ScopedCoreUnlock&) = delete;

 private:
  int64_t levels_ = 0;
};

// Report (non-fatal assertion) when the caller does not, or does, hold the
// core lock, and go on.
void AssertCoreLockHeld();
void AssertCoreLockNotHeld();
