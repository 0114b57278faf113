/*
 * Runs a pool's network thread as a series of passes: wait on the poll, run posted functions,
 * deliver writes, run the timers, then commit the pending change. Other threads hand over work by
 * filling a locked function queue or the write queue and then waking the poll. Released chains
 * wait in closing_ until their output has drained or their checks run out. Pause, IsEmpty and
 * WaitThreadTask are built on posted functions, so they need a running loop to take effect.
 */
#include "net/ConnectionPool.h"

#include <algorithm>
#include <future>

#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/DataPipe.h"
#include "util/TimeBase.h"
#include "util/posix/ThreadAffinity.h"

namespace {

constexpr uint32_t kIdleWaitMs = 1000;
constexpr uint32_t kSocketWaitMs = 10;
constexpr uint64_t kFiftyMsUs = 50000;
constexpr uint64_t kSecondUs = 1000000;
constexpr size_t kSendBlocks = 2;
constexpr uint64_t kSendBlockSize = 16384;
// The net_default_timeout setting's default, for pools made without a
// started core (tests, tools).
constexpr int64_t kDefaultNetworkTimeout = 30;

int64_t ReadDefaultNetworkTimeout() {
  SyncManager* manager = SyncManager::IsStarted() ? SyncManager::Instance() : nullptr;
  return manager != nullptr ? manager->GetNetDefaultTimeout() : kDefaultNetworkTimeout;
}

}  // namespace

// ---- PostedFunctionQueue

void PostedFunctionQueue::Append(std::function<void()>&& function) {
  // Once one function has spilled, later ones must follow it, or they would overtake it. The
  // 4,097th post since the last Clear is the first to go to the overflow list.
  if (overflow_.empty() && ringCount_ < kRingSlots) {
    ring_[ringCount_++] = std::move(function);
  } else {
    overflow_.push_back(std::move(function));
  }
}

void PostedFunctionQueue::RunAll() {
  for (size_t i = 0; i < ringCount_; ++i) ring_[i]();
  for (auto& function : overflow_) function();
  Clear();
}

void PostedFunctionQueue::Clear() {
  // Assigning null frees what the functions captured, while the ring's slots stay allocated for
  // the next round.
  for (size_t i = 0; i < ringCount_; ++i) ring_[i] = nullptr;
  ringCount_ = 0;
  overflow_.clear();
}

// ---- FlushSlot

void FlushSlot::Set(const void* owner, std::function<void()>&& function) {
  if (owner_ == owner) return;
  std::function<void()> previous = std::move(function_);
  const bool hadOwner = owner_ != nullptr;
  owner_ = owner;
  function_ = std::move(function);
  // Runs last, when the slot already holds the new owner, so a Set or Drop made inside the
  // displaced function acts on the new state.
  if (hadOwner && previous) previous();
}

void FlushSlot::Serve() {
  if (owner_ == nullptr) return;
  // The slot is emptied before the function runs, so the function can register its owner again for
  // the next serving.
  owner_ = nullptr;
  std::function<void()> function = std::move(function_);
  function_ = nullptr;
  if (function) function();
}

void FlushSlot::Drop(const void* owner) {
  if (owner_ != owner || owner == nullptr) return;
  owner_ = nullptr;
  function_ = nullptr;
}

// ---- ConnectionPool

ConnectionPool::ConnectionPool(std::string name, uint16_t number, bool semaphoreMode,
                               int64_t startSecond)
    : timerWheel_(startSecond),
      receiveArena_("ConnectionPool/incomingNT", nullptr, 0, 0),
      sendArena_("ConnectionPool/outgoingMT", nullptr, kSendBlocks, kSendBlockSize),
      defaultNetworkTimeout_(ReadDefaultNetworkTimeout()),
      currentSecond_(startSecond),
      name_(std::move(name)),
      number_(number) {
  poll_.Init(semaphoreMode);
}

ConnectionPool::~ConnectionPool() {
  // A living pipe still counts itself out through RemovePipe when it is destroyed, so it must not
  // outlive the pool.
  if (pipeCount_.load() != 0) ASSERT_FATAL();
  receiveAllocator_.Reset();
  sendAllocator_.Reset();
  // The arenas go last (members in reverse order): the write queue and the
  // staging table release their spans first.
  closing_.clear();
  queues_[0].Clear();
  queues_[1].Clear();
}

void ConnectionPool::StartNetworkThread() {
  StartNetworkThread([this] { RunDefaultLoop(); });
}

void ConnectionPool::StartNetworkThread(std::function<void()> loopBody) {
  // Cleared before the thread starts: the default loop tests it first and would otherwise leave
  // without a single regular pass.
  stopped_.exchange(false);
  const CpuMask mask = GetThreadAffinityMask(kNetworkThreadKind);
  thread_.Start(
      [this, body = std::move(loopBody)] {
        loopRunning_.store(true);
        body();
        loopRunning_.store(false);
      },
      nullptr, mask);
}

void ConnectionPool::RunDefaultLoop() {
  SetThreadName(ProcessThreadName().c_str());
  while (!stopped_.load()) RunPass();
  while (!pollPipes_.empty()) RunPass();
}

void ConnectionPool::RunPass() {
  // The wait also bounds how late the timers run: up to 10 ms with socket pipes, up to a second
  // without them, unless a wake ends it sooner.
  poll_.Wait(pollPipes_.empty() ? kIdleWaitMs : kSocketWaitMs);
  poll_.CompactIfDirty();
  // The default loop's targets have no descriptors: only the wake pipe.
  poll_.Dispatch(true);
  // Wakes are reset before the posted flag is tested. A post sets the flag first and wakes second,
  // so one that comes after the test still has its wake left to end the next wait.
  poll_.ResetPendingWakes();
  if (HasPostedFunctions()) RunPostedFunctions();
  RunWrites();
  RunTimers(GetMonotonicMicroseconds());
  CommitPendingChange();
}

void ConnectionPool::RunInNetworkThread(std::function<void()> function) {
  {
    std::lock_guard<std::mutex> hold(postingLock_);
    postingTarget_->Append(std::move(function));
    posted_.store(true);
  }
  poll_.Wake();
}

void ConnectionPool::RunPostedFunctions() {
  PostedFunctionQueue* taken;
  {
    std::lock_guard<std::mutex> hold(postingLock_);
    // Cleared under the same lock that swaps the queues: a post lands either in the queue taken
    // now or in the other one, with the flag set again.
    posted_.store(false);
    taken = postingTarget_;
    postingTarget_ = taken == &queues_[0] ? &queues_[1] : &queues_[0];
  }
  // Runs without the lock, so a function may post another; that one goes to the other queue and
  // runs in a later pass.
  taken->RunAll();
}

std::pair<size_t, size_t> ConnectionPool::QueuedFunctionCounts() {
  std::lock_guard<std::mutex> hold(postingLock_);
  return {postingTarget_->RingCount(), postingTarget_->OverflowCount()};
}

void ConnectionPool::WaitThreadTask(std::function<void()> task) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // The lambda refers to locals of this call, which stay valid only because the caller blocks
  // until the promise is set.
  RunInNetworkThread([&task, &done] {
    task();
    done.set_value();
  });
  finished.wait();
}

bool ConnectionPool::IsEmpty() {
  std::promise<bool> answer;
  std::future<bool> empty = answer.get_future();
  RunInNetworkThread([this, &answer] {
    if (pipeCount_.load() != 0) {
      answer.set_value(false);
      return;
    }
    answer.set_value(true);
    // The socket set holds pointers to pipes, so an entry left when no pipe is alive would point
    // at a destroyed one.
    if (!pollPipes_.empty()) ASSERT_FATAL();
  });
  return empty.get();
}

void ConnectionPool::Pause() {
  // New work is refused from here on, before the network thread has seen the pause; functions
  // posted earlier still run ahead of it.
  running_.store(false);
  RunInNetworkThread([this] {
    pausedNT_.store(true);
    CloseAllClosing();
  });
}

void ConnectionPool::Resume() {
  pausedNT_.store(false);
  running_.store(true);
}

bool ConnectionPool::Stop() {
  // stopped_ starts out true, so this also covers a pool that was never started.
  if (stopped_.load()) return false;
  // The poll belongs to the network thread while it runs.
  auto checkPoll = [this] {
    poll_.CompactIfDirty();
    // The one entry allowed is the wake pipe; compaction comes first so that removed entries are
    // not counted.
    if (!poll_.IsSemaphoreMode() && poll_.EntryCount() != 1) ASSERT_FATAL();
  };
  // The check comes before stopped_ is set, because the loop must still be running to answer it.
  if (loopRunning_.load()) {
    WaitThreadTask(checkPoll);
  } else {
    checkPoll();
  }
  stopped_.exchange(true);
  poll_.Wake();
  thread_.Join();
  return true;
}

void ConnectionPool::Shutdown() {
  Stop();
}

// ---- Writes

void ConnectionPool::QueueWrite(DataPipe* target, PacketSpan&& data) {
  // Push, then flag, then wake: a pass that finds the flag set also finds the entry.
  writeQueue_.Push(WriteEntry{target, std::move(data)});
  writeQueue_.SetDataFlag();
  poll_.Wake();
}

bool ConnectionPool::RunWrites() {
  if (writeQueue_.TakeDataFlag()) CollectWrites();
  // Delivers even when nothing was collected, since staging may hold data from AddStagedWrite or
  // an earlier pass.
  const bool wrote = staging_.Deliver();
  ReportSlowWrites();
  return wrote;
}

void ConnectionPool::CollectWrites() {
  writeQueue_.TakeAll(
      [this](WriteEntry& entry) { staging_.Add(entry.target, std::move(entry.data)); });
}

void ConnectionPool::ReportSlowWrites() {
  if (writeQueue_.TakeSlowWrites() == 0) return;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "ConnectionPool[%p]: pool writes are slow", this);
}

// ---- Timers

int64_t ConnectionPool::LoopSecondNow() {
  return static_cast<int64_t>(GetMonotonicMicroseconds() / kSecondUs);
}

void ConnectionPool::RunTimers(uint64_t nowUs) {
  if (nowUs >= next50MsUs_) {
    for (DataPipe* pipe : streamPipes_) pipe->FlushPendingWriteData();
    // Counted from this pass, not from the missed due time, so a late pass causes no burst: due at
    // 1,000,000 and run at 1,007,000, the next is due at 1,057,000.
    next50MsUs_ = nowUs + kFiftyMsUs;
    delayedFunction_.Serve();
    // A chain whose last answer has gone holds its socket no longer: callers
    // that close at once would otherwise pile up a second's worth of them.
    if (!closing_.empty()) ProcessClosingPipes(false);
  }
  if (nowUs >= nextSecondUs_) RunSecondStep(nowUs);
}

void ConnectionPool::RunSecondStep(uint64_t nowUs) {
  const auto second = static_cast<int64_t>(nowUs / kSecondUs);
  currentSecond_.store(second, std::memory_order_relaxed);
  // This walks the live set, so a tick must not add or remove socket pipes; the listeners below
  // are walked through a copy instead.
  for (PollTarget* pipe : pollPipes_) pipe->OnSecondTick(second);
  // A listener's tick may end another listener (or itself): each is called
  // only while it is still listed.
  const std::vector<ITimeAwareDataPipe*> listeners(secondListeners_.begin(),
                                                   secondListeners_.end());
  for (ITimeAwareDataPipe* listener : listeners) {
    // The lookup compares only the pointer, so a listener destroyed by an earlier tick is skipped
    // without being touched.
    if (secondListeners_.contains(listener)) listener->OnSecondTick(second);
  }
  OnTick(second);
  timerWheel_.AdvanceTo(second);
  // Steps lie at least a second apart and drift, so a second can be skipped: a step at 5,995,000
  // passes 5, and one at 7,005,000 passes 7. Listeners should rely on the number passed, not on
  // counting calls.
  nextSecondUs_ = nowUs + kSecondUs;
  if (!closing_.empty()) ProcessClosingPipes(true);
}

void ConnectionPool::OnTick(int64_t second) {
  if (second < tickGate_) return;
  receiveAllocator_.FlushPending();
  Memory::ArenaBlock* current = receiveAllocator_.CurrentBlock();
  // Only the allocator's own reference left: an idle pool pins no block.
  if (current != nullptr && current->owned() && current->References() == 1) {
    receiveAllocator_.Reset();
  }
  receiveArena_.ReleaseUnusedGradually();
  tickGate_ = second + 1;
}

// ---- Pending change and flush slots

void ConnectionPool::CommitPendingChange() {
  Change* change = pendingChange_;
  if (change == nullptr) return;
  // Emptied before Commit, so an arrival noted during the commit takes a free slot.
  pendingChange_ = nullptr;
  change->Commit();
}

void ConnectionPool::NoteArrival(Change* change) {
  if (pendingChange_ == change) {
    // The first arrival sets the count to 1, so the 11th makes it 11 and commits. The restart at 1
    // puts the next commit at the 21st. The change stays in the slot, so the end of the pass
    // commits it as well.
    if (++change->arrivals_ > kMaxArrivalsBeforeCommit) {
      change->Commit();
      change->arrivals_ = 1;
    }
    return;
  }
  Change* other = pendingChange_;
  pendingChange_ = change;
  change->arrivals_ = 1;
  if (other != nullptr) other->Commit();
}

void ConnectionPool::LeavePendingChange(Change* change) {
  if (pendingChange_ == change) pendingChange_ = nullptr;
}

void ConnectionPool::SetDeferredAction(const void* owner, std::function<void()> function) {
  deferredAction_.Set(owner, std::move(function));
}

void ConnectionPool::SetDelayedFunction(const void* owner, std::function<void()> function) {
  delayedFunction_.Set(owner, std::move(function));
}

// ---- Closing list

void ConnectionPool::AppendClosing(DataPipe* top, DataPipe* bottom) {
  // The time-out in seconds serves as the number of checks, since they are counted once a second.
  closing_.push_back(ClosingEntry{top, bottom, defaultNetworkTimeout_});
}

bool ConnectionPool::HasPendingOutput(DataPipe* top, DataPipe* bottom) {
  // A bottom pipe past kReady can send nothing more, so waiting for its output would be pointless.
  if (bottom->GetState() > DataPipe::kReady) return false;
  for (DataPipe* pipe = top; pipe != nullptr; pipe = pipe->GetLower()) {
    // Output may sit in the pipe itself, in staging or still in the write queue; all three must be
    // empty down to and including bottom.
    if (pipe->HasPendingWrites() || staging_.HasItems(pipe) || writeQueue_.Scan(pipe)) return true;
    if (pipe == bottom) break;
  }
  return false;
}

void ConnectionPool::ProcessClosingPipes(bool countsCheck) {
  auto kept = std::remove_if(
      closing_.begin(), closing_.end(),
      [this, countsCheck](ClosingEntry& entry) { return TryCloseChain(entry, countsCheck); });
  closing_.erase(kept, closing_.end());
}

bool ConnectionPool::TryCloseChain(ClosingEntry& entry, bool countsCheck) {
  // Only counted checks use up the allowance: starting from 30, the first 29 keep a chain that is
  // still sending and the 30th closes it. The 50-ms calls leave the count alone.
  if (HasPendingOutput(entry.top, entry.bottom)) {
    // Out of checks: the output never drained.
    if (!countsCheck || entry.remainingChecks-- > 1) return false;
  }
  entry.top->CloseNT();
  return true;
}

void ConnectionPool::CloseAllClosing() {
  std::vector<ClosingEntry> closing;
  // Swapped out first, so a chain appended while these close goes into the emptied closing_ and
  // not into the vector being walked.
  closing.swap(closing_);
  for (auto it = closing.rbegin(); it != closing.rend(); ++it) it->top->CloseNT();
}
