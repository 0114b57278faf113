#include "fs/WorkCompleter.h"

#include <utility>

#include "logging/Log.h"

uint32_t WorkCompleter::RegisterCompletionQueue(std::function<void()> wake) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = static_cast<uint32_t>(queues_.size());
    queues_.push_back(Queue{std::move(wake), {}, false});
  }
  LogDebug(LogCategory::kFiles, "register completion queue with id %u", id);
  return id;
}

bool WorkCompleter::Complete(uint32_t id, Completion completion) {
  std::function<void()>* wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= queues_.size() || queues_[id].closed) return false;
    queues_[id].finished.push_back(std::move(completion));
    // Entries of a deque never move and are never removed, and a wake
    // function is set once, so it may be called after the lock is let go.
    wake = &queues_[id].wake;
  }
  if (*wake) (*wake)();
  return true;
}

void WorkCompleter::DrainQueue(uint32_t id) {
  std::deque<Completion> taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= queues_.size()) return;
    taken.swap(queues_[id].finished);
  }
  for (Completion& completion : taken) {
    Completion step = std::move(completion);
    step();
  }
}

void WorkCompleter::CloseQueue(uint32_t id) {
  std::deque<Completion> discarded;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (id >= queues_.size()) return;
    queues_[id].closed = true;
    discarded.swap(queues_[id].finished);
  }
}
