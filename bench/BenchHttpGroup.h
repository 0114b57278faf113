#pragma once

#include <unistd.h>

#include <cstdio>

#include "BenchMessageThread.h"
#include "net/ConnectionPool.h"
#include "net/Network.h"
#include "util/TimeBase.h"

// Destroys the HTTP group a bench made (Net::HttpGroup().Resize) once its
// managers hold no connection. A connection its owner let go of still
// closes in steps on its manager's network thread; a manager destroyed
// before the last step ends the process, so the managers pause and drain
// first, as the agent's own stop does. From a thread other than the core
// thread and the managers' own, which keep running meanwhile.
inline void DestroyHttpGroupWhenDrained() {
  constexpr uint64_t kDrainLimitUs = 30 * 1000 * 1000;
  const uint64_t deadline = GetMonotonicMicroseconds() + kDrainLimitUs;
  for (size_t i = 0; i < Net::GetHttpPoolCount(); ++i) {
    ConnectionPool* pool = Net::GetHttpPool(i);
    if (pool == nullptr) continue;
    pool->Pause();
    while (!pool->IsEmpty()) {
      if (GetMonotonicMicroseconds() >= deadline) {
        fprintf(stderr, "HTTP manager %zu still holds %lld pipes\n", i,
                static_cast<long long>(pool->PipeCount()));
        break;
      }
      usleep(1000);
    }
  }
  RunOnMessageThreadAndWait([] { Net::HttpGroup().Destroy(); });
}
