#pragma once

#include <pthread.h>

// A reader/writer lock over glibc's pthread_rwlock_t of the default kind,
// which prefers readers: a thread that holds it for reading may take it for
// reading again even while a writer waits, which std::shared_mutex does not
// promise. Not recursive for writing. Meets the Lockable and SharedLockable
// requirements, so std::unique_lock and std::shared_lock work with it.
class ReadWriteLock {
 public:
  ReadWriteLock();
  ~ReadWriteLock();
  ReadWriteLock(const ReadWriteLock&) = delete;
  ReadWriteLock& operator=(const ReadWriteLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  pthread_rwlock_t lock_;
};
