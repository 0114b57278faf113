#pragma once

#include <functional>
#include <memory>

#include "core/RunContext.h"
#include "util/posix/PosixThread.h"

// Runs the process's core message thread for the life of the object, started
// with the given run context, and stops it when destroyed (or by Stop).
class RunningMessageThread {
 public:
  explicit RunningMessageThread(
      std::shared_ptr<RunContext> runContext = std::make_shared<RunContext>());
  ~RunningMessageThread();
  RunningMessageThread(const RunningMessageThread&) = delete;
  RunningMessageThread& operator=(const RunningMessageThread&) = delete;

  // Posts the function and waits until it has run on the core thread; false
  // when the post was refused or it did not run within a minute.
  bool RunAndWait(std::function<void()> function);
  void Stop();

 private:
  PosixThread thread_;
};

// For a test whose own thread stands in for the core thread: runs what was
// posted to the process's message thread while no loop of it runs. Once one
// test has made the message thread, the agent's code posts there rather than
// dropping the post, so every such test's pump runs it.
void RunPostedCoreMessages();
