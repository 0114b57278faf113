#pragma once

#include <cstdint>

// Holds GetMonotonicSeconds at a value that moves only when the test moves
// it, for the life of the object (one at a time); the core clock's cached
// seconds follow it, its wall clock is read once at the start.
class FakeMonotonicSeconds {
 public:
  // Far from 0, as the real clock is.
  explicit FakeMonotonicSeconds(int64_t start = 946090000);
  ~FakeMonotonicSeconds();
  FakeMonotonicSeconds(const FakeMonotonicSeconds&) = delete;
  FakeMonotonicSeconds& operator=(const FakeMonotonicSeconds&) = delete;

  void Advance(int64_t seconds);
  int64_t Now() const;
};
