#pragma once

#include <atomic>
#include <cstdint>

// The two counters of a reader-count spin lock, embedded in the object they
// protect (typed transfer settings, settings nodes, transport state, folder
// key tokens). Readers register in users_ without blocking each other; a
// writer, itself a registered reader, sets exclusive_ and waits until it is
// the only user left. Waiting spins with a processor yield: hold it for a
// few steps only. Any thread.
class SharedSpinFlags {
 public:
  // Registers the caller as a reader, waiting while a writer holds the pair.
  void EnterShared();
  void LeaveShared() { users_.fetch_sub(1); }

  int32_t GetUsers() const { return users_.load(); }
  bool IsExclusive() const { return exclusive_.load() != 0; }

 private:
  friend class ExclusiveSpinGuard;

  std::atomic<int32_t> users_{0};
  std::atomic<int32_t> exclusive_{0};
};

// A reader's registration on a pair of counters for the life of the guard
// (none for null). Owned by the thread that made it.
class SharedSpinGuard {
 public:
  explicit SharedSpinGuard(SharedSpinFlags* counters) : counters_(counters) {
    if (counters_ != nullptr) counters_->EnterShared();
  }
  ~SharedSpinGuard() {
    if (counters_ != nullptr) counters_->LeaveShared();
  }
  SharedSpinGuard(const SharedSpinGuard&) = delete;
  SharedSpinGuard& operator=(const SharedSpinGuard&) = delete;

 private:
  SharedSpinFlags* counters_;
};

// A reader's upgrade to exclusive access, for the life of the guard. The
// caller holds shared access when it takes the guard and leaves it after the
// guard is gone. Owned by the thread that made it.
class ExclusiveSpinGuard {
 public:
  // Null holds nothing. Otherwise waits until no other writer holds the pair,
  // marks it exclusive, then waits until the caller is its only reader.
  explicit ExclusiveSpinGuard(SharedSpinFlags* counters);
  ~ExclusiveSpinGuard() { Release(); }
  ExclusiveSpinGuard(const ExclusiveSpinGuard&) = delete;
  ExclusiveSpinGuard& operator=(const ExclusiveSpinGuard&) = delete;
  ExclusiveSpinGuard(ExclusiveSpinGuard&& other) noexcept : counters_(other.counters_) {
    other.counters_ = nullptr;
  }
  // Releases the pair held, then takes over the other guard's.
  ExclusiveSpinGuard& operator=(ExclusiveSpinGuard&& other) noexcept;

  // Ends the exclusive access early; the guard then holds nothing.
  void Release();
  bool IsHeld() const { return counters_ != nullptr; }

 private:
  SharedSpinFlags* counters_;
};
