#include "util/posix/ReadWriteLock.h"

#include <cstdlib>

// A failing lock call means a corrupted lock or a programming error (unlock
// without lock); going on would break the data it guards.
namespace {

void Check(int result) {
  if (result != 0) abort();
}

}  // namespace

ReadWriteLock::ReadWriteLock() {
  Check(pthread_rwlock_init(&lock_, nullptr));
}

ReadWriteLock::~ReadWriteLock() {
  pthread_rwlock_destroy(&lock_);
}

void ReadWriteLock::lock() {
  Check(pthread_rwlock_wrlock(&lock_));
}

void ReadWriteLock::unlock() {
  Check(pthread_rwlock_unlock(&lock_));
}

void ReadWriteLock::lock_shared() {
  Check(pthread_rwlock_rdlock(&lock_));
}

void ReadWriteLock::unlock_shared() {
  Check(pthread_rwlock_unlock(&lock_));
}
