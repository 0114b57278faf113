#include "torrent/DirectSendBudget.h"

#include <algorithm>
#include <utility>

#include "core/SyncMessageThread.h"

// The bytes one read holds; the last copy of its hold gives them back.
class DirectSendBudget::Charge {
 public:
  Charge(std::shared_ptr<DirectSendBudget> budget, uint64_t bytes)
      : budget_(std::move(budget)), bytes_(bytes) {}
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { budget_->GiveBackAnyThread(bytes_); }

 private:
  std::shared_ptr<DirectSendBudget> budget_;
  uint64_t bytes_;
};

DirectSendBudget::DirectSendBudget(uint64_t cap, Post post)
    : cap_(cap), post_(post ? std::move(post) : Post([](std::function<void()> function) {
        return PostFunctionToMessageThread(std::move(function));
      })) {}

const std::shared_ptr<DirectSendBudget>& DirectSendBudget::Agent() {
  // Never destroyed: holds may still go on network threads at exit.
  static auto* const budget =
      new std::shared_ptr<DirectSendBudget>(std::make_shared<DirectSendBudget>(kAgentCap));
  return *budget;
}

void DirectSendBudget::Request(uint64_t bytes, std::weak_ptr<void> owner,
                               std::function<void(Hold)> start) {
  // Behind earlier waiters even when it would fit: reads keep their order.
  if (waiting_.empty() && Fits(bytes)) {
    start(Take(bytes));
    return;
  }
  waiting_.push_back(Waiter{bytes, std::move(owner), std::move(start)});
}

DirectSendBudget::Hold DirectSendBudget::Take(uint64_t bytes) {
  held_ += bytes;
  mostHeld_ = std::max(mostHeld_, held_);
  return std::make_shared<const Charge>(shared_from_this(), bytes);
}

void DirectSendBudget::GiveBackAnyThread(uint64_t bytes) {
  // One drain a burst: only the first give-back after a drain posts it.
  if (givenBack_.fetch_add(bytes) != 0) return;
  const std::shared_ptr<DirectSendBudget> self = shared_from_this();
  if (!post_([self] { self->Drain(); })) {
    // No core thread any more: nothing waits on it either.
    givenBack_.store(0);
  }
}

void DirectSendBudget::Drain() {
  held_ -= std::min(held_, givenBack_.exchange(0));
  while (!waiting_.empty()) {
    Waiter& next = waiting_.front();
    if (next.owner.expired()) {
      waiting_.pop_front();
      continue;
    }
    if (!Fits(next.bytes)) return;
    Waiter taken = std::move(next);
    waiting_.pop_front();
    taken.start(Take(taken.bytes));
  }
}
