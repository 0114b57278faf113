/*
 * Keeps one shared byte count per peer, found through a registry of weak pointers. A PeerFrameHold
 * takes its frame's bytes with TryTake and returns them with Give, so the count is the sum of the
 * frames in progress.
 */
#include "net/PeerFrameBudget.h"

#include <map>
#include <mutex>

#include "core/CoreClock.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

// The peers' budgets, each kept while some socket holds it.
struct BudgetRegistry {
  std::mutex lock;
  std::map<PeerID, std::weak_ptr<PeerFrameBudget>> byPeer;
};

BudgetRegistry& Registry() {
  static BudgetRegistry registry;
  return registry;
}

}  // namespace

std::shared_ptr<PeerFrameBudget> PeerFrameBudget::ForPeer(const PeerID& peer, uint64_t limit) {
  BudgetRegistry& registry = Registry();
  const std::lock_guard<std::mutex> hold(registry.lock);
  // The sweep below spares this peer's own entry, to which slot refers.
  std::weak_ptr<PeerFrameBudget>& slot = registry.byPeer[peer];
  std::shared_ptr<PeerFrameBudget> budget = slot.lock();
  if (budget == nullptr) {
    // A peer gone leaves an empty slot: swept when another peer comes.
    for (auto it = registry.byPeer.begin(); it != registry.byPeer.end();) {
      it = it->second.expired() && it->first != peer ? registry.byPeer.erase(it) : std::next(it);
    }
    budget = std::make_shared<PeerFrameBudget>(peer, limit);
    registry.byPeer[peer] = budget;
    return budget;
  }
  budget->SetLimit(limit);
  return budget;
}

bool PeerFrameBudget::TryTake(uint64_t bytes) {
  uint64_t held = held_.load();
  do {
    // Testing bytes first keeps the subtraction from wrapping below zero. With a limit of 100 and
    // 60 held, 40 more pass and 41 are refused. A failed exchange reloads held, and the test is
    // repeated.
    if (bytes > limit_.load() || held > limit_.load() - bytes) {
      LogRefusal(bytes);
      return false;
    }
  } while (!held_.compare_exchange_weak(held, held + bytes));
  return true;
}

void PeerFrameBudget::Give(uint64_t bytes) {
  held_.fetch_sub(bytes);
}

void PeerFrameBudget::LogRefusal(uint64_t bytes) {
  const int64_t now = CachedMonotonicSeconds();
  int64_t last = refusalSecond_.load();
  // One thread wins the exchange for a new second and writes the line; the others only count.
  if (last == now || !refusalSecond_.compare_exchange_strong(last, now)) {
    refusedSinceLine_.fetch_add(1);
    return;
  }
  LogMessage(LogCategory::kNetwork,
             "Peer %04X: a frame of %Lu bytes would pass the %Lu bytes its sockets may hold of "
             "frames begun (%Lu held), socket closed (%Lu more since the last line)",
             peer_.ShortTag(), bytes, limit_.load(), held_.load(), refusedSinceLine_.exchange(0));
}

bool PeerFrameHold::Begin(const std::shared_ptr<PeerFrameBudget>& budget, uint64_t bytes) {
  // The former frame's bytes go back first and do not weigh against the new one.
  End();
  if (budget == nullptr) return true;
  if (!budget->TryTake(bytes)) return false;
  budget_ = budget;
  bytes_ = bytes;
  return true;
}

void PeerFrameHold::End() {
  if (budget_ != nullptr) budget_->Give(bytes_);
  // Dropping the budget makes a second End harmless, as when the destructor follows.
  budget_.reset();
  bytes_ = 0;
}
