#include "fs/WorkCompleter.h"

#include <utility>

#include "logging/Log.h"

namespace {

constexpr size_t kFirstTableSize = 8;

}  // namespace

WorkCompleter::WorkCompleter() {
  tables_.push_back(std::make_unique<Table>(kFirstTableSize));
  table_.store(tables_.back().get());
}

WorkCompleter::~WorkCompleter() {
  DestroyQueues();
}

uint32_t WorkCompleter::RegisterQueue(std::function<void()> wake) {
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    id = count_.load(std::memory_order_relaxed);
    Table* table = table_.load(std::memory_order_relaxed);
    if (id == table->capacity) {
      auto larger = std::make_unique<Table>(table->capacity * 2);
      for (size_t i = 0; i < id; ++i) larger->slots[i] = table->slots[i];
      table = larger.get();
      tables_.push_back(std::move(larger));
      table_.store(table, std::memory_order_release);
    }
    queues_.push_back(std::make_unique<CompletionQueue>(id, std::move(wake)));
    table->slots[id] = queues_.back().get();
    // Published last: a look-up that sees the new count sees the slot.
    count_.store(id + 1, std::memory_order_release);
  }
  LogDebug(LogCategory::kFiles, "register completion queue with id %u", id);
  return id;
}

WorkCompleter::CompletionQueue* WorkCompleter::Find(uint32_t id) const {
  if (id >= count_.load(std::memory_order_acquire)) return nullptr;
  return table_.load(std::memory_order_acquire)->slots[id];
}

void WorkCompleter::UnregisterQueue(uint32_t id) {
  CompletionQueue* queue = Find(id);
  if (queue == nullptr) return;
  std::vector<JobPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    queue->closed = true;
    queue->arrived.DrainAll([&dropped](JobPtr&& job) { dropped.push_back(std::move(job)); });
  }
  // Destroyed outside the lock: a destructor may complete other jobs.
  dropped.clear();
  LogDebug(LogCategory::kFiles, "unregister completion queue with id %u", id);
}

void WorkCompleter::Complete(JobPtr& job) {
  const int32_t id = job->GetCompletionQueueId();
  CompletionQueue* queue = id < 0 ? nullptr : Find(static_cast<uint32_t>(id));
  if (queue == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(queue->mutex);
    if (queue->closed) return;
    if (queue->arrived.Push(std::move(job))) {
      queue->overflowHits.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (queue->wake) queue->wake();
}

bool WorkCompleter::DrainQueue(uint32_t id) {
  CompletionQueue* queue = Find(id);
  if (queue == nullptr) return false;
  std::vector<JobPtr>& pending = queue->pending;
  size_t moved = 0;
  {
    std::unique_lock<std::mutex> lock(queue->mutex);
    if (queue->closed) {
      std::vector<JobPtr> dropped;
      queue->arrived.DrainAll([&dropped](JobPtr&& job) { dropped.push_back(std::move(job)); });
      lock.unlock();
      return false;
    }
    for (; moved < kPendingSize && !queue->arrived.Empty(); ++moved) {
      pending.push_back(queue->arrived.Pop());
    }
  }
  if (moved == 0) return false;
  SortPending(pending);
  CompleteReady(pending);
  if (const uint64_t hits = queue->overflowHits.exchange(0, std::memory_order_relaxed)) {
    LogMessage(LogCategory::kFiles, "CompletionQueue %p id=%d is slow, hits=%t", queue,
               static_cast<int>(queue->id), hits);
  }
  return true;
}

void WorkCompleter::SortPending(std::vector<JobPtr>& pending) {
  // A stable insertion sort: it stays well defined for predicates that are
  // not a strict weak order (ordered jobs compare only among themselves),
  // and it is linear when no job asks to go first, the common case.
  for (size_t i = 1; i < pending.size(); ++i) {
    size_t j = i;
    while (j > 0 && pending[i]->IsOrderedBefore(pending[j - 1])) --j;
    if (j == i) continue;
    JobPtr job = std::move(pending[i]);
    for (size_t k = i; k > j; --k) pending[k] = std::move(pending[k - 1]);
    pending[j] = std::move(job);
  }
}

void WorkCompleter::CompleteReady(std::vector<JobPtr>& pending) {
  // Swept again while a sweep completed something: a job whose turn came
  // through a later job of the same sweep (an unordered job sorted between
  // two ordered ones) completes now instead of waiting for new arrivals.
  bool completedAny = true;
  while (completedAny) {
    completedAny = false;
    for (JobPtr& slot : pending) {
      if (!slot || !slot->ShouldComplete()) continue;
      JobPtr job = std::move(slot);
      job->EndActivity();
      // False: the job queued itself again and owns itself.
      if (!job->Complete()) static_cast<void>(job.release());
      completedAny = true;
    }
    std::erase_if(pending, [](const JobPtr& job) { return !job; });
  }
}

void WorkCompleter::DestroyQueues() {
  std::vector<std::unique_ptr<CompletionQueue>> queues;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queues.swap(queues_);
    count_.store(0, std::memory_order_release);
  }
  for (std::unique_ptr<CompletionQueue>& queue : queues) {
    while (!queue->pending.empty()) queue->pending.pop_back();
    queue->arrived.DrainAll([](JobPtr&&) {});
  }
}

WorkCompleter::Counts WorkCompleter::GetCounts(uint32_t id) {
  Counts counts;
  CompletionQueue* queue = Find(id);
  if (queue == nullptr) return counts;
  std::lock_guard<std::mutex> lock(queue->mutex);
  counts.ring = queue->arrived.RingSize();
  counts.overflow = queue->arrived.OverflowSize();
  counts.pending = queue->pending.size();
  return counts;
}
