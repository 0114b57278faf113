#include "util/posix/ThreadResultSlots.h"

ThreadResultSlots::~ThreadResultSlots() {
  for (void* block : blocks_) free(block);
}

ThreadResultSlots& GetThreadResultSlots() {
  // A thread_local with a destructor is built on the thread's first call and
  // destroyed when the thread ends, which frees every slot.
  thread_local ThreadResultSlots slots;
  return slots;
}
