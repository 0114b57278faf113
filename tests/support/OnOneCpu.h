#pragma once

#include <sched.h>

// Confines the calling thread, and the threads it starts meanwhile, to the
// first CPU of its affinity mask for the life of the object, and gives the
// thread its mask back at the end. Confined says whether it took effect.
class OnOneCpu {
 public:
  OnOneCpu() {
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof(saved_), &saved_) != 0) return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      confined_ = sched_setaffinity(0, sizeof(one), &one) == 0;
      return;
    }
  }
  ~OnOneCpu() {
    if (confined_) sched_setaffinity(0, sizeof(saved_), &saved_);
  }
  OnOneCpu(const OnOneCpu&) = delete;
  OnOneCpu& operator=(const OnOneCpu&) = delete;

  bool Confined() const { return confined_; }

 private:
  cpu_set_t saved_;
  bool confined_ = false;
};
