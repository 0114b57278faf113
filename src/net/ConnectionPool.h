#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/NetPoll.h"
#include "net/PipeTimerWheel.h"
#include "net/PoolWriteQueue.h"
#include "net/PoolWriteStaging.h"
#include "util/MemArena.h"
#include "util/PacketBuffer.h"
#include "util/posix/PosixThread.h"
#include "util/posix/PosixUtil.h"

class DataPipe;

// Pipes that want a call once a second from their pool (relay sockets and
// relay connections).
class ITimeAwareDataPipe {
 public:
  virtual void OnSecondTick(int64_t second) = 0;

 protected:
  ~ITimeAwareDataPipe() = default;
};

// The functions posted to a pool: a ring of 4,096 slots and an unbounded
// overflow list behind it. Guarded by the pool's posting lock while it is
// the posting target; run by the network thread without the lock once
// taken.
class PostedFunctionQueue {
 public:
  static constexpr size_t kRingSlots = 4096;

  PostedFunctionQueue() : ring_(kRingSlots) {}

  void Append(std::function<void()>&& function);
  // Runs every function in posting order (ring first), then empties.
  void RunAll();
  // Destroys the functions without running them.
  void Clear();
  size_t RingCount() const { return ringCount_; }
  size_t OverflowCount() const { return overflow_.size(); }

 private:
  std::vector<std::function<void()>> ring_;
  size_t ringCount_ = 0;
  std::deque<std::function<void()>> overflow_;
};

// One slot that a pipe fills with a function for the network thread to run
// later: a registration by the slot's owner changes nothing; one by another
// pipe runs the previous owner's function at once and takes the slot.
class FlushSlot {
 public:
  void Set(const void* owner, std::function<void()>&& function);
  // Runs and empties the slot when it has an owner.
  void Serve();
  // An owner that goes away empties the slot without running it.
  void Drop(const void* owner);
  const void* Owner() const { return owner_; }

 private:
  const void* owner_ = nullptr;
  std::function<void()> function_;
};

// The owner of one network thread and everything that thread works on: the
// poll of its sockets, its pipes' time-outs and deferred closing, the queue
// of data that other threads write to its pipes, two queues of posted
// functions, the arenas of its pipes' buffers, and the once-a-second and
// every-50-ms work. Every DataPipe belongs to one pool and everything it does
// on the network side runs on the pool's thread.
//
// Threads: the network thread runs the loop and everything it calls. Any
// thread may RunInNetworkThread, QueueWrite, Pause, Resume and block in
// WaitThreadTask or IsEmpty (never the network thread itself). Construction,
// StartNetworkThread, Stop and destruction belong to the owner's thread. The
// loop's building blocks are public for the loops of derived pools (and for
// tests that drive an unstarted pool by hand).
class alignas(64) ConnectionPool {
 public:
  // What packet readers hand to the core thread in batches (the pending
  // change). Network thread.
  class Change {
   public:
    virtual void Commit() = 0;

   protected:
    virtual ~Change() = default;

   private:
    friend class ConnectionPool;
    int64_t arrivals_ = 0;
  };

  // A released chain waiting for its output to drain.
  struct ClosingEntry {
    DataPipe* top;
    DataPipe* bottom;
    int64_t remainingChecks;
  };

  static constexpr int64_t kMaxArrivalsBeforeCommit = 10;

  // Idle (stopped) until StartNetworkThread.
  ConnectionPool(std::string name, uint16_t number, bool semaphoreMode, int64_t startSecond);
  // The current second of the clock the default loop's timers run on: the
  // start second of a pool that runs it. (GetMonotonicSeconds counts from
  // another origin; a pool started there would find every time-out armed
  // after its first second already run out.)
  static int64_t LoopSecondNow();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // True when this call stopped the thread; false when it was not running.
  // Sockets still registered with the poll are fatal.
  virtual bool Stop();
  // Network thread, once a second: hands back idle receive memory.
  virtual void OnTick(int64_t second);
  // Stop, through the virtual table, its result dropped.
  virtual void Shutdown();
  // No pipe of the pool may be alive. Does not stop the thread.
  virtual ~ConnectionPool();
  // Blocks until the network thread answers whether no pipe of the pool is
  // alive.
  virtual bool IsEmpty();
  // Returns at once; the network side is paused in the next pass, and the
  // chains waiting to close are closed then, the last first.
  virtual void Pause();
  virtual void Resume();

  // The default loop: passes until stopped, then passes while socket pipes
  // remain.
  void StartNetworkThread();
  // A loop of a derived pool; the thread runs it once.
  void StartNetworkThread(std::function<void()> loopBody);

  // Any thread. Never fails: a full ring spills into the overflow list.
  void RunInNetworkThread(std::function<void()> function);
  // Runs task on the network thread and blocks until it has run.
  void WaitThreadTask(std::function<void()> task);

  // ---- Building blocks of the loops (network thread).
  // One pass of the default loop.
  void RunPass();
  // Set by every post, cleared when the network thread takes the queue:
  // tested after the poll's pending wakes are reset.
  bool HasPostedFunctions() const { return posted_.load(); }
  void RunPostedFunctions();
  // Collection (when the data flag was set), delivery and the slow-writes
  // report; true when the delivery wrote anything.
  bool RunWrites();
  void RunTimers(uint64_t nowUs);
  void CommitPendingChange();
  // A packet reader's arrival: commits at its 11th, then every 10th, and a
  // different reader in the slot commits that one first.
  void NoteArrival(Change* change);
  // A reader that closes leaves the slot without committing.
  void LeavePendingChange(Change* change);
  // The per-pass slot, served once per pass by the loops with stream sockets.
  void SetDeferredAction(const void* owner, std::function<void()> function);
  void RunDeferredAction() { deferredAction_.Serve(); }
  void DropDeferredAction(const void* owner) { deferredAction_.Drop(owner); }
  // The 50-ms slot (relay sockets).
  void SetDelayedFunction(const void* owner, std::function<void()> function);
  void DropDelayedFunction(const void* owner) { delayedFunction_.Drop(owner); }
  bool HasDelayedFunction() const { return delayedFunction_.Owner() != nullptr; }

  // ---- What pipes use (network thread unless said).
  NetPoll& GetPoll() { return poll_; }
  PipeTimerWheel& GetTimerWheel() { return timerWheel_; }
  std::unordered_set<PollTarget*>& PollPipes() { return pollPipes_; }
  std::unordered_set<DataPipe*>& StreamPipes() { return streamPipes_; }
  std::unordered_set<ITimeAwareDataPipe*>& SecondListeners() { return secondListeners_; }
  // The listen-pipe set, any thread under ListenLock.
  std::mutex& ListenLock() { return listenLock_; }
  std::unordered_set<DataPipe*>& ListenPipes() { return listenPipes_; }
  // Any thread: the pipe counting of DataPipe's constructors and destructor.
  void AddPipe() { pipeCount_.fetch_add(1); }
  void RemovePipe() { pipeCount_.fetch_sub(1); }
  int64_t PipeCount() const { return pipeCount_.load(); }
  int64_t CurrentSecond() const { return currentSecond_.load(std::memory_order_relaxed); }
  int64_t DefaultNetworkTimeout() const { return defaultNetworkTimeout_; }
  // Owner's thread, before the pool runs: the default is the agent's
  // net_default_timeout.
  void SetDefaultNetworkTimeout(int64_t seconds) { defaultNetworkTimeout_ = seconds; }
  bool IsPausedNT() const { return pausedNT_.load(); }
  // Any thread: false while paused; tested before listeners or connections
  // are created on the pool.
  bool IsRunning() const { return running_.load(); }
  bool IsLoopRunning() const { return loopRunning_.load(); }
  bool IsStopped() const { return stopped_.load(); }
  const std::string& GetName() const { return name_; }
  uint16_t GetNumber() const { return number_; }

  // Any thread (the core thread): queues a packet for target and wakes the
  // pool.
  void QueueWrite(DataPipe* target, PacketSpan&& data);
  PoolWriteQueue& GetWriteQueue() { return writeQueue_; }
  PoolWriteStaging& GetStaging() { return staging_; }
  void AddStagedWrite(DataPipe* target, PacketSpan&& data) {
    staging_.Add(target, std::move(data));
  }

  // The release of a chain: closed at once unless output is pending.
  void AppendClosing(DataPipe* top, DataPipe* bottom);
  // Whether the chain from top down to bottom still has output on its way.
  bool HasPendingOutput(DataPipe* top, DataPipe* bottom);
  // Closes the chains whose output has drained; countsCheck (once a second)
  // also counts a check of those still sending, the last of which closes.
  void ProcessClosingPipes(bool countsCheck = true);
  // Closes the chain when it may be closed; true when the entry is done.
  bool TryCloseChain(ClosingEntry& entry, bool countsCheck = true);
  const std::vector<ClosingEntry>& ClosingList() const { return closing_; }

  // The network thread's buffer for socket reads, kReceiveBufferSize bytes
  // from the start of a page: what is read is handed up the chain before the
  // next read. Where the heap puts a block of this size (a few bytes past a
  // page boundary), the kernel's copy out of the socket, whose data starts at
  // one, runs at half speed on some processors.
  static constexpr size_t kReceiveBufferSize = 131072;
  static constexpr size_t kReceiveBufferAlignment = 4096;
  std::span<uint8_t> ReceiveBuffer() { return {receiveBuffer_.get(), kReceiveBufferSize}; }
  Memory::Arena& ReceiveArena() { return receiveArena_; }
  Memory::ArenaAllocator& ReceiveAllocator() { return receiveAllocator_; }
  // Core thread.
  Memory::Arena& SendArena() { return sendArena_; }
  Memory::ArenaAllocator& SendAllocator() { return sendAllocator_; }

  // For tests: functions queued for the next pass (ring, overflow).
  std::pair<size_t, size_t> QueuedFunctionCounts();

 protected:
  // Closes every waiting chain at once, the last first.
  void CloseAllClosing();

 private:
  void RunDefaultLoop();
  void RunFiftyMillisecondStep();
  void RunSecondStep(uint64_t nowUs);
  void CollectWrites();
  void ReportSlowWrites();

  std::atomic<bool> loopRunning_{false};
  FlushSlot deferredAction_;
  FlushSlot delayedFunction_;
  PosixThread thread_;
  std::atomic<bool> stopped_{true};
  NetPoll poll_;
  PipeTimerWheel timerWheel_;
  std::unordered_set<PollTarget*> pollPipes_;
  std::unordered_set<ITimeAwareDataPipe*> secondListeners_;
  PostedFunctionQueue queues_[2];
  PostedFunctionQueue* postingTarget_ = &queues_[1];
  std::mutex postingLock_;
  std::atomic<bool> posted_{false};
  // Before the queues that may hold spans of their blocks, so that they go
  // after them.
  struct AlignedDeleter {
    void operator()(uint8_t* block) const { AlignedFree(block); }
  };
  std::unique_ptr<uint8_t[], AlignedDeleter> receiveBuffer_{
      static_cast<uint8_t*>(AlignedAlloc(kReceiveBufferSize, kReceiveBufferAlignment))};
  Memory::Arena receiveArena_;
  Memory::ArenaAllocator receiveAllocator_;
  Memory::Arena sendArena_;
  Memory::ArenaAllocator sendAllocator_;
  PoolWriteQueue writeQueue_;
  PoolWriteStaging staging_;
  std::mutex listenLock_;
  std::unordered_set<DataPipe*> listenPipes_;
  std::atomic<bool> running_{true};
  Change* pendingChange_ = nullptr;
  std::unordered_set<DataPipe*> streamPipes_;
  std::vector<ClosingEntry> closing_;
  int64_t defaultNetworkTimeout_;
  uint64_t next50MsUs_ = 0;
  uint64_t nextSecondUs_ = 0;
  std::atomic<int64_t> currentSecond_;
  int64_t tickGate_ = 0;
  std::atomic<bool> pausedNT_{false};
  std::atomic<int64_t> pipeCount_{0};
  std::string name_;
  uint16_t number_;
};
