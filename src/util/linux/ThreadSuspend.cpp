#include "util/linux/ThreadSuspend.h"

#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

#include <mutex>

namespace {

// A real-time signal nothing else of the agent uses; it queues, so two
// suspensions are never merged into one.
int SuspendSignal() {
  return SIGRTMIN + 3;
}

sem_t suspendedAck;

// Only async-signal-safe calls: the thread may have been stopped anywhere,
// holding any lock.
void OnSuspendSignal(int) {
  sem_post(&suspendedAck);
  sigset_t all;
  sigfillset(&all);
  for (;;) sigsuspend(&all);
}

void InstallHandler() {
  sem_init(&suspendedAck, 0, 0);
  struct sigaction action = {};
  action.sa_handler = OnSuspendSignal;
  sigfillset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SuspendSignal(), &action, nullptr);
}

// The deadline is on the monotonic clock: a wall clock set back while the
// watchdog waits must not stretch the wait, nor one set forward cut it short.
bool WaitForAck() {
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += 1;
  for (;;) {
    if (sem_clockwait(&suspendedAck, CLOCK_MONOTONIC, &deadline) == 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

bool SuspendThreadForever(pthread_t thread) {
  static std::once_flag installed;
  std::call_once(installed, InstallHandler);
  if (pthread_equal(thread, pthread_self())) return false;
  if (pthread_kill(thread, SuspendSignal()) != 0) return false;
  return WaitForAck();
}
