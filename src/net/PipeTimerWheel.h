#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// The fields that a pool's timer wheel keeps in each timed object.
template <typename T>
struct TimedMixin {
  int64_t scheduledAt_ = 0;
  int64_t remaining_ = 0;
  bool expired_ = false;
};

class DataPipe;

// Turns a pipe's idle time-out into SE_NET_TIMEOUT on that pipe once it has
// seen no activity for its time-out. A ring of 65 one-second slots (slot k
// holds the pipes due k seconds from now) and a far list for pipes due
// later; activity never touches the wheel: a pipe is looked at again when
// its slot comes up and queued again for what is left of its time-out.
//
// Threads: the network thread of the pool that owns it.
class PipeTimerWheel {
 public:
  static constexpr int64_t kSlots = 65;

  explicit PipeTimerWheel(int64_t startSecond);
  PipeTimerWheel(const PipeTimerWheel&) = delete;
  PipeTimerWheel& operator=(const PipeTimerWheel&) = delete;

  // Queues an armed pipe for the rest of its time-out, or fires it at once
  // (false) when it has been idle that long already. A pipe that is not
  // armed or has no activity record is fatal.
  bool Schedule(DataPipe* pipe);
  // False when the pipe was not queued.
  bool Remove(DataPipe* pipe);
  // Serves the current second's slot and moves on by one.
  void Step();
  // Steps until the wheel's second is second.
  void AdvanceTo(int64_t second);
  // Moves the far pipes that have come within reach into their slots.
  void Redistribute();

  int64_t CurrentSecond() const { return currentSecond_; }
  // For tests: the pipes of the slot k seconds ahead, and the far list.
  const std::vector<DataPipe*>& SlotAt(int64_t k) const { return slots_[SlotIndex(k)]; }
  const std::vector<DataPipe*>& FarList() const { return far_; }

 private:
  size_t SlotIndex(int64_t k) const { return static_cast<size_t>((base_ + k) % kSlots); }
  // Seconds until the pipe is due; expired pipes count as 0.
  int64_t DueIn(const DataPipe* pipe) const;

  std::vector<std::vector<DataPipe*>> slots_;
  size_t base_ = 0;  // the ring's slot 0
  int64_t currentSecond_;
  int64_t nextRedistribution_;
  std::vector<DataPipe*> far_;
  std::vector<DataPipe*> due_;
};
