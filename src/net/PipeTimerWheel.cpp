/*
 * Fires the idle time-outs of data pipes from a ring of one-second slots. Schedule files a pipe by
 * the time it has left; Step hands the pipes of the current slot back to Schedule, which fires
 * them or files them again. AdvanceTo repeats this as time passes, and Redistribute feeds the ring
 * from the far list.
 */
#include "net/PipeTimerWheel.h"

#include <algorithm>
#include <utility>

#include "logging/Log.h"
#include "net/DataPipe.h"

namespace {

constexpr size_t kSlotReserve = 16;

}  // namespace

PipeTimerWheel::PipeTimerWheel(int64_t startSecond)
    : slots_(kSlots), currentSecond_(startSecond), nextRedistribution_(startSecond + kSlots) {
  for (auto& slot : slots_) slot.reserve(kSlotReserve);
}

int64_t PipeTimerWheel::DueIn(const DataPipe* pipe) const {
  if (pipe->expired_) return 0;
  return pipe->scheduledAt_ + pipe->remaining_ - currentSecond_;
}

bool PipeTimerWheel::Schedule(DataPipe* pipe) {
  const int64_t lastActivity = pipe->GetActivityTime();
  if (!pipe->armed_) ASSERT_FATAL();
  const int64_t idle = currentSecond_ - lastActivity;
  if (idle >= pipe->timeout_) {
    pipe->expired_ = true;
    pipe->armed_ = false;
    pipe->DataPipeRaiseError(DataPipeError(SE_NET_TIMEOUT));
    return false;
  }
  pipe->remaining_ = std::max<int64_t>(pipe->timeout_ - idle, 1);
  pipe->scheduledAt_ = currentSecond_;
  // The ring reaches 64 seconds ahead; 65 would wrap round to the slot of the current second. With
  // a time-out of 90 and 20 idle seconds, 70 remain and the pipe goes to the far list.
  if (pipe->remaining_ >= kSlots) {
    far_.push_back(pipe);
  } else {
    slots_[SlotIndex(pipe->remaining_)].push_back(pipe);
  }
  return true;
}

bool PipeTimerWheel::Remove(DataPipe* pipe) {
  const int64_t due = DueIn(pipe);
  if (due >= 0 && due < kSlots) {
    auto& slot = slots_[SlotIndex(due)];
    auto found = std::find(slot.begin(), slot.end(), pipe);
    if (found != slot.end()) {
      *found = slot.back();
      slot.pop_back();
      return true;
    }
  }
  // A pipe of the step being served, taken out by another one's firing.
  auto serving = std::find(due_.begin(), due_.end(), pipe);
  if (serving != due_.end()) {
    *serving = nullptr;
    return true;
  }
  // A far pipe can come within 65 seconds of its time before the next redistribution, so a miss in
  // the slot does not rule this list out.
  const size_t before = far_.size();
  far_.erase(std::remove(far_.begin(), far_.end(), pipe), far_.end());
  return far_.size() != before;
}

void PipeTimerWheel::Step() {
  // Comes before the slot is read, because a far pipe may be due in this very second and then
  // lands in the slot about to be served.
  if (currentSecond_ == nextRedistribution_) {
    nextRedistribution_ += kSlots;
    Redistribute();
  }
  // Copied out so that the slot keeps its storage; nothing is queued back
  // into it (a pipe queued again is due at least a second later).
  auto& slot = slots_[base_];
  due_.assign(slot.begin(), slot.end());
  slot.clear();
  // By index: a firing may clear later entries (Remove).
  for (size_t i = 0; i < due_.size(); ++i) {
    if (due_[i] != nullptr) Schedule(due_[i]);
  }
  due_.clear();
  base_ = (base_ + 1) % kSlots;
}

void PipeTimerWheel::AdvanceTo(int64_t second) {
  while (currentSecond_ < second) {
    Step();
    ++currentSecond_;
  }
}

void PipeTimerWheel::Redistribute() {
  auto kept = std::stable_partition(far_.begin(), far_.end(), [this](DataPipe* pipe) {
    const int64_t due = DueIn(pipe);
    return !(due >= 0 && due < kSlots);
  });
  for (auto it = kept; it != far_.end(); ++it) slots_[SlotIndex(DueIn(*it))].push_back(*it);
  far_.erase(kept, far_.end());
}
