#pragma once

#include <pthread.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

#include "util/posix/CpuMask.h"

// Handle of one long-lived thread, owned by value by the object that runs the
// thread. A handle gives no name to its thread: each body names itself first
// with SetThreadName.
//
// Threads: StartRaw, Start and Join are called by the owner, one at a time.
// The running flag is the only state other threads read or change (atomic
// load and exchange): it is the sign that the thread should keep running.
class PosixThread {
 public:
  using Body = void* (*)(void* argument);
  using DestroyHook = void (*)(PosixThread* handle);

  // onDestroyWhileRunning, when set, is called by the destructor when the
  // running flag is still set.
  explicit PosixThread(DestroyHook onDestroyWhileRunning = nullptr)
      : onDestroyWhileRunning_(onDestroyWhileRunning) {}
  // Does not join: a thread still running goes on, no longer tracked.
  ~PosixThread();
  PosixThread(const PosixThread&) = delete;
  PosixThread& operator=(const PosixThread&) = delete;

  // Starts a joinable thread that runs body on argument. The body runs only
  // after the handle holds the thread's id (and outId, when given, too).
  // mask is the affinity of the caller's kind of thread; it is not applied on
  // this platform. A start on a handle that is running, started or holds an
  // id is reported and goes on (the earlier thread is no longer tracked). A
  // thread the system refuses (a task limit, no memory) is logged and leaves
  // the handle as it was: false with errno set, the body never run.
  bool StartRaw(Body body, void* argument, pthread_t* outId, CpuMask mask);
  // The same for a function object, which the new thread runs once and then
  // destroys. function must not be empty.
  bool Start(std::function<void()> function, pthread_t* outId, CpuMask mask);

  // Calls the stop notifier when one is set, clears the running flag and, when
  // a thread was started, joins it and returns the join result (0 on
  // success); the handle can then be started again. A handle with no started
  // thread returns the previous running flag (1 or 0) and joins nothing.
  int Join();

  // In a child process after fork: the thread exists only in the parent, so
  // the handle lets go of it without joining and can be started again.
  void Forget();

  pthread_t GetId() const { return id_; }
  bool IsRunning() const { return running_.load(); }
  // Clears the running flag; returns its previous value.
  bool ClearRunning() { return running_.exchange(false); }
  // Called by Join before it joins, to wake the thread.
  void SetStopNotifier(std::function<void()> stopNotifier) {
    stopNotifier_ = std::move(stopNotifier);
  }

 private:
  bool started_ = false;
  pthread_t id_ = 0;
  std::atomic<bool> running_{false};
  DestroyHook onDestroyWhileRunning_;
  std::function<void()> stopNotifier_;
};

// Names the calling thread. name holds at most 15 characters: a longer name
// is a programming error and fatal.
void SetThreadName(const char* name);
// The process's own name cut to a thread name's 15 characters, for threads
// that carry no name of their own (a new thread on Linux copies its
// creator's).
std::string ProcessThreadName();
