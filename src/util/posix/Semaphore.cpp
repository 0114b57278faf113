#include "util/posix/Semaphore.h"

#include <cerrno>

#include "util/posix/SemaphoreWait.h"

Semaphore::Semaphore() {
  sem_init(&semaphore_, 0, 0);
}

Semaphore::~Semaphore() {
  sem_destroy(&semaphore_);
}

void Semaphore::Post() {
  sem_post(&semaphore_);
}

void Semaphore::Wait() {
  while (sem_wait(&semaphore_) != 0 && errno == EINTR) {
  }
}

bool Semaphore::WaitMs(int64_t timeoutMs) {
  return WaitSemaphoreMs(&semaphore_, timeoutMs);
}

bool Semaphore::TryWait() {
  return sem_trywait(&semaphore_) == 0;
}
