#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

// One set of parties that suspend synchronisation, each independently of the
// others: the core manager keeps one whose sources stop the transfers and one
// whose sources pause them. A source may carry a countdown in seconds after
// which its callback runs (the core manager's callbacks then remove it).
//
// Threads: changed only under the CoreLock; SecondsTick runs on the core
// thread once a second.
class SuspendState {
 public:
  // Source numbers; 0 stands for any source in queries.
  using Source = int32_t;
  static constexpr Source kAnySource = 0;
  static constexpr Source kUser = 1;
  static constexpr Source kRestApi = 3;
  static constexpr Source kSchedule = 4;
  static constexpr Source kNetworkChange = 5;

  using Callback = std::function<void(Source)>;

  // Inserts the source with its countdown (0 for none) and callback (may be
  // empty) when absent; a present source keeps its countdown and callback
  // and the new callback is dropped.
  void Add(Source source, int32_t seconds, Callback callback);
  // Erases the source when present.
  void Remove(Source source);
  // kAnySource: any source is present; else that source is.
  bool IsSuspended(Source source) const;
  // The present sources in ascending order.
  std::vector<Source> GetSources() const;
  // The source's seconds left (0 for no countdown), -1 when it is absent.
  int32_t GetSecondsLeft(Source source) const;
  bool IsEmpty() const { return entries_.empty(); }
  size_t Size() const { return entries_.size(); }

  // Counts every running countdown down by one; the callbacks of those that
  // reach 0 are taken out of their entries and called after the walk, in
  // ascending source order, so that a callback may change the set. Entries
  // stay until removed.
  void SecondsTick();

 private:
  struct Entry {
    int32_t secondsLeft;
    Callback callback;
  };

  std::map<Source, Entry> entries_;
};
