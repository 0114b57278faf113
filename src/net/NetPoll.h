#pragma once

#include <poll.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "core/BinarySemaphore.h"

// What the socket ends give the poll: the poll hands each registered target
// the address of its own pollfd entry, and the target writes its descriptor
// and interest mask into it (and changes the mask later through the same
// pointer, without calling the poll). Network thread of the owning pool.
class PollTarget {
 public:
  // The target's entry reported readiness; its returned events are already
  // cleared, so the target acts on its own socket state.
  virtual void OnPollEvents() = 0;
  // entry stays the target's until the next SetPollEntry or ClearPollEntry.
  virtual void SetPollEntry(pollfd* entry) = 0;
  // Writes the entry as {-1, 0, 0} and forgets it.
  virtual void ClearPollEntry() = 0;
  // Once a second, from the pool (not from the poll).
  virtual void OnSecondTick(int64_t second);

 protected:
  ~PollTarget() = default;
};

// The readiness engine of one connection pool: the pollfd array handed whole
// to poll(2), the targets that own its entries and the means for any thread
// to wake the waiting loop. In pipe mode entry 0 is a private wake pipe; in
// semaphore mode (pools whose sockets have threads of their own) the loop
// waits on a semaphore instead and there are no entries of its own.
//
// Threads: Wake from any thread, lock-free; everything else on the pool's
// network thread (construction and destruction on the owner's, while no
// network thread runs).
class NetPoll {
 public:
  NetPoll() = default;
  ~NetPoll();
  NetPoll(const NetPoll&) = delete;
  NetPoll& operator=(const NetPoll&) = delete;

  // Once, before any other call. Failing to make the wake pipe is fatal.
  void Init(bool semaphoreMode);

  // Adding a target twice is fatal.
  void Add(PollTarget* target);
  // A target that is not registered is ignored. The arrays keep their order
  // until the next Compact, so indexes stay valid during a dispatch.
  void Remove(PollTarget* target);
  // Drops the entries whose descriptor is -1 (swap with the last one).
  void Compact();
  void CompactIfDirty() {
    if (dirty_) Compact();
  }

  // One poll(2) over every entry (semaphore mode: a wait on the semaphore);
  // an interrupted wait returns as a wake-up without events. True when an
  // entry is ready or the semaphore was posted.
  bool Wait(uint32_t timeoutMs);
  // Hands every entry that reported readiness to its target (the wake
  // pipe's is drained). wakeOnly looks at entry 0 alone, for pools whose
  // targets have no descriptors. Entries added meanwhile wait for the next
  // pass.
  void Dispatch(bool wakeOnly = false);
  // Before the loop tests its work flags, so that a wake that found a byte
  // already written is served in this pass.
  void ResetPendingWakes() { pendingWakes_.exchange(0); }

  // Makes the current or the next Wait return: at most one byte crosses the
  // pipe (or one post reaches the semaphore) per pass however many call it.
  void Wake();

  bool IsSemaphoreMode() const { return semaphoreMode_; }
  bool IsDirty() const { return dirty_; }
  size_t EntryCount() const { return entries_.size(); }
  // Null for the wake pipe's entry.
  PollTarget* TargetAt(size_t index) const { return targets_[index]; }
  const pollfd& EntryAt(size_t index) const { return entries_[index]; }
  // For tests that count the bytes waiting in the pipe.
  int WakePipeReadEnd() const { return wakePipe_[0]; }
  int WakePipeWriteEnd() const { return wakePipe_[1]; }

 private:
  void AppendEntry();
  void RemoveAt(size_t index);
  void DrainWakePipe();

  std::unordered_map<PollTarget*, uint64_t> index_;
  std::vector<PollTarget*> targets_;
  std::vector<pollfd> entries_;
  std::atomic<uint64_t> pendingWakes_{0};
  int wakePipe_[2] = {0, 0};
  BinarySemaphore semaphore_;
  bool semaphoreMode_ = false;
  bool dirty_ = false;
};
