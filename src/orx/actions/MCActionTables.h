#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "orx/actions/ListingGenerator.h"

// One listing between two console requests: its generator and the flag a
// cancel of the job holding it sets. Owned by one listing job or by the
// continuation cache, never by both; the generator reads the flag only.
struct ListingState {
  std::atomic<bool> cancelled{false};
  std::unique_ptr<ListingGenerator> generator;
};

// The listings parked between two pages, by continuation token: a ring of
// five, the oldest overwritten by a sixth. Process-wide; any thread, under
// its own mutex, which is taken for nothing else.
class ListingContinuationCache {
 public:
  static constexpr size_t kSlots = 5;

  static ListingContinuationCache& Instance();

  void Store(std::string continuationToken, std::unique_ptr<ListingState> state);
  // The state parked under the token, moved out; null when none is.
  std::unique_ptr<ListingState> Take(const std::string& continuationToken);
  size_t Size() const;
  // Drops every parked listing (at exit, and between tests).
  void Clear();

 private:
  struct Slot {
    std::string continuation_token;
    std::unique_ptr<ListingState> state;
  };

  mutable std::mutex mutex_;
  // Oldest first.
  std::deque<Slot> slots_;
};
