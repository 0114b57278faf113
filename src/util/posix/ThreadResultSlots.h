#pragma once

#include <cstdlib>

// The calling thread's texts returned by text functions whose result stays
// valid until the same function runs again on the same thread. Each slot
// belongs to one such function. Owned by its thread alone: created on the
// thread's first use, and every text it holds is freed when the thread ends.
class ThreadResultSlots {
 public:
  enum Slot {
    kText,           // SetThreadText
    kPathText,       // SetThreadPathText
    kFormattedText,  // FormatToThreadString
    kWideText,       // ToThreadWide
    kMultibyteText,  // ToThreadMultibyte
    kSlotCount
  };

  ThreadResultSlots() = default;
  ThreadResultSlots(const ThreadResultSlots&) = delete;
  ThreadResultSlots& operator=(const ThreadResultSlots&) = delete;
  ~ThreadResultSlots();

  // Takes over a malloc block (or null), frees the slot's previous block
  // unless it is the same one, and returns the new one.
  template <typename T>
  T* Store(Slot slot, T* block) {
    if (blocks_[slot] != block) {
      free(blocks_[slot]);
      blocks_[slot] = block;
    }
    return block;
  }

 private:
  void* blocks_[kSlotCount] = {};
};

// The calling thread's record, created on first use.
ThreadResultSlots& GetThreadResultSlots();
