#include "torrent/DirectSendBudget.h"

#include <algorithm>
#include <utility>

#include "core/SyncMessageThread.h"

// The bytes one read holds; the last copy of its hold gives them back.
class DirectSendBudget::Charge {
 public:
  Charge(std::shared_ptr<DirectSendBudget> budget, uint64_t bytes, const void* party)
      : budget_(std::move(budget)), bytes_(bytes), party_(party) {}
  Charge(const Charge&) = delete;
  Charge& operator=(const Charge&) = delete;
  ~Charge() { budget_->GiveBackAnyThread(bytes_, party_); }

 private:
  std::shared_ptr<DirectSendBudget> budget_;
  uint64_t bytes_;
  const void* party_;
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

uint64_t DirectSendBudget::HeldFor(const void* party) const {
  const auto found = heldBy_.find(party);
  return found == heldBy_.end() ? 0 : found->second;
}

void DirectSendBudget::Request(uint64_t bytes, const void* party, std::weak_ptr<void> owner,
                               std::function<void(Hold)> start) {
  waiting_.push_back(Waiter{bytes, party, std::move(owner), std::move(start)});
  Grant();
}

void DirectSendBudget::Grant() {
  // Each pass starts over: a read that starts may change the list.
  for (;;) {
    // Parties that wait for their own room: the rest of their reads wait
    // too, so that each party's reads keep their order.
    std::vector<const void*> full;
    auto next = waiting_.begin();
    while (next != waiting_.end()) {
      if (next->owner.expired()) {
        next = waiting_.erase(next);
        continue;
      }
      const void* party = next->party;
      if (std::find(full.begin(), full.end(), party) == full.end() && Fits(*next)) break;
      full.push_back(party);
      ++next;
    }
    if (next == waiting_.end()) return;
    Waiter taken = std::move(*next);
    waiting_.erase(next);
    taken.start(Take(taken.bytes, taken.party));
  }
}

bool DirectSendBudget::Fits(const Waiter& waiter) const {
  // Reads for no party share the whole cap; a party's own reads its half,
  // and never wait for another party's: a peer that reads slowly, or not at
  // all, holds up only its own.
  const uint64_t held = waiter.party == nullptr ? heldWithoutParty_ : HeldFor(waiter.party);
  const uint64_t room = waiter.party == nullptr ? cap_ : cap_ / 2;
  return held == 0 || held + waiter.bytes <= room;
}

DirectSendBudget::Hold DirectSendBudget::Take(uint64_t bytes, const void* party) {
  held_ += bytes;
  mostHeld_ = std::max(mostHeld_, held_);
  if (party != nullptr) {
    heldBy_[party] += bytes;
  } else {
    heldWithoutParty_ += bytes;
  }
  return std::make_shared<const Charge>(shared_from_this(), bytes, party);
}

void DirectSendBudget::GiveBackAnyThread(uint64_t bytes, const void* party) {
  {
    std::lock_guard<std::mutex> hold(givenBackLock_);
    givenBack_.emplace_back(party, bytes);
    // One drain a burst: only the first give-back after a drain posts it.
    if (drainPosted_) return;
    drainPosted_ = true;
  }
  const std::shared_ptr<DirectSendBudget> self = shared_from_this();
  if (!post_([self] { self->Drain(); })) {
    // No core thread any more: nothing waits on it either.
    std::lock_guard<std::mutex> hold(givenBackLock_);
    drainPosted_ = false;
  }
}

void DirectSendBudget::Drain() {
  std::vector<std::pair<const void*, uint64_t>> taken;
  {
    std::lock_guard<std::mutex> hold(givenBackLock_);
    taken.swap(givenBack_);
    drainPosted_ = false;
  }
  for (const auto& [party, bytes] : taken) {
    held_ -= std::min(held_, bytes);
    if (party == nullptr) {
      heldWithoutParty_ -= std::min(heldWithoutParty_, bytes);
      continue;
    }
    const auto found = heldBy_.find(party);
    if (found == heldBy_.end()) continue;
    found->second -= std::min(found->second, bytes);
    if (found->second == 0) heldBy_.erase(found);
  }
  Grant();
}
