#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "orx/actions/ListingGenerator.h"

struct LockEntry;
namespace sharedlocks {
class Generator;
}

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

namespace sorters {

// One criterion of the shared-locks list's order. Stateless: one object of
// each kind serves every request on any thread.
class SorterStage {
 public:
  virtual ~SorterStage() = default;
  // Negative when a comes first, 0 when equal here, positive when b does.
  virtual int Compare(const LockEntry& a, const LockEntry& b) const = 0;
};

}  // namespace sorters

// One element of a sort order. Sorters come from the process-wide table, so
// two orders are equal when their elements name the same objects.
struct SortEntry {
  std::shared_ptr<const sorters::SorterStage> sorter;
  bool descending = false;
  bool operator==(const SortEntry& other) const {
    return sorter == other.sorter && descending == other.descending;
  }
};
using LockSortOrder = std::vector<SortEntry>;

// The sorter of a column ("path", "duration", ...; exact letter case), or
// null. The table is made before main and never changes.
std::shared_ptr<const sorters::SorterStage> FindLockSorter(std::string_view column);
// "lockAquiryTime", "path", "fileName", all ascending.
const LockSortOrder& DefaultLockSortOrder();
// Whether a comes strictly before b: the less-than of the list's sort.
bool CompareBySortEntries(const LockSortOrder& order, const LockEntry& a, const LockEntry& b);

// The shared-locks listings parked between two pages, by continuation
// token: a ring of five, the oldest overwritten by a sixth. Process-wide;
// any thread, under its own mutex. The listing's cache mutex may be held
// while this one is taken, never the other way round.
class LockListContinuationCache {
 public:
  static constexpr size_t kSlots = 5;

  static LockListContinuationCache& Instance();

  void Store(std::string continuationToken, std::shared_ptr<sharedlocks::Generator> generator);
  bool Find(const std::string& continuationToken) const;
  // The listing parked under the token, moved out; null when none is.
  std::shared_ptr<sharedlocks::Generator> Take(const std::string& continuationToken);
  size_t Size() const;
  void Clear();

 private:
  struct Slot {
    std::string continuation_token;
    std::shared_ptr<sharedlocks::Generator> generator;
  };

  mutable std::mutex mutex_;
  // Oldest first.
  std::deque<Slot> slots_;
};
