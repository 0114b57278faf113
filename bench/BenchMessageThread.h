#pragma once

#include <unistd.h>

#include <atomic>
#include <functional>

#include "core/SyncMessageThread.h"

// Runs function on the core's message thread and waits until it returned;
// nothing runs when the thread takes no work.
inline void RunOnMessageThreadAndWait(std::function<void()> function) {
  std::atomic<bool> done{false};
  if (!PostFunctionToMessageThread([&] {
        function();
        done.store(true);
      })) {
    return;
  }
  while (!done.load()) usleep(100);
}
