/*
 * Checks the pool's network thread, its posted functions, its timers, its receive memory and the
 * two places that hold a single waiting piece of work, the pending change and the deferred action.
 * Many tests never start the thread and call RunPostedFunctions, RunTimers or OnTick themselves,
 * which makes order and counts exact. The others start it and meet it through WaitThreadTask or
 * WaitFor. Posted functions run in passes, in the order they were posted.
 */
#include "net/ConnectionPool.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../support/WaitFor.h"
#include "net/DataPipe.h"
#include "util/TimeBase.h"
#include "util/posix/PosixThread.h"

namespace {

int64_t NowSecond() {
  return static_cast<int64_t>(GetMonotonicMicroseconds() / 1000000);
}

std::unique_ptr<ConnectionPool> MakePool() {
  return std::make_unique<ConnectionPool>("InProcPool", 0, false, NowSecond());
}

// Closes a pipe that belongs to no chain on its pool's thread and waits
// until it is gone.
void CloseOnNetworkThread(ConnectionPool& pool, DataPipe* pipe) {
  // The pool's thread must be running, or the task would have nobody to run it. The pipe may
  // outlive the call to Close, so the count is polled afterwards.
  pool.WaitThreadTask([pipe] { pipe->Close(); });
  ASSERT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
}

TEST(ConnectionPoolTest, PoolsAreAlignedTo64Bytes) {
  static_assert(alignof(ConnectionPool) == 64);
  auto pool = MakePool();
  // The type's alignment alone proves little about a heap object; this checks the address that
  // allocation really gave.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pool.get()) % 64, 0u);
}

// Socket reads land here: a buffer a few bytes past a page boundary, where
// the heap puts a block of its size, halves what one TCP connection carries.
TEST(ConnectionPoolTest, TheReceiveBufferStartsAtAPage) {
  auto pool = MakePool();
  const std::span<uint8_t> buffer = pool->ReceiveBuffer();
  EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % 4096, 0u);
  EXPECT_EQ(buffer.size(), ConnectionPool::kReceiveBufferSize);
  // All of it is writable.
  std::memset(buffer.data(), 0xA5, buffer.size());
}

TEST(ConnectionPoolTest, StopAnswersTrueOnlyForTheCallThatStoppedTheThread) {
  auto pool = MakePool();
  // Before the thread is started there is nothing to stop, so the answer is false.
  EXPECT_FALSE(pool->Stop());
  pool->StartNetworkThread();
  // The loop may begin a little after StartNetworkThread returns, so the test waits for it before
  // stopping.
  EXPECT_TRUE(WaitFor([&] { return pool->IsLoopRunning(); }));
  EXPECT_TRUE(pool->Stop());
  EXPECT_FALSE(pool->IsLoopRunning());
  EXPECT_FALSE(pool->Stop());
}

TEST(ConnectionPoolTest, PostsBeforeTheThreadRunsSpillPastTheRingAndRunInOnePass) {
  auto pool = MakePool();
  std::vector<int> ran;
  for (int i = 0; i < 5000; ++i) pool->RunInNetworkThread([&ran, i] { ran.push_back(i); });
  // The ring takes 4096 functions and the other 5000 - 4096 = 904 wait in the overflow.
  EXPECT_EQ(pool->QueuedFunctionCounts(), std::make_pair(size_t{4096}, size_t{904}));

  pool->RunPostedFunctions();
  ASSERT_EQ(ran.size(), 5000u);
  // Order holds across the border between ring and overflow: number 4096 runs right after 4095.
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(pool->QueuedFunctionCounts(), std::make_pair(size_t{0}, size_t{0}));
}

TEST(ConnectionPoolTest, AFunctionPostedByAPostedFunctionRunsInTheNextPass) {
  auto pool = MakePool();
  std::vector<std::string> ran;
  pool->RunInNetworkThread([&] {
    ran.push_back("first");
    pool->RunInNetworkThread([&] { ran.push_back("second"); });
  });
  pool->RunPostedFunctions();
  EXPECT_EQ(ran, std::vector<std::string>{"first"});
  // The inner function waited for this second pass. If it ran in the first, a function that keeps
  // posting itself would never let a pass end.
  pool->RunPostedFunctions();
  EXPECT_EQ(ran, (std::vector<std::string>{"first", "second"}));
}

TEST(ConnectionPoolTest, PostsFromManyThreadsAllRunOnTheNetworkThread) {
  auto pool = MakePool();
  pool->StartNetworkThread();
  std::atomic<int> ran{0};
  std::atomic<int> offThread{0};
  pthread_t networkThread{};
  // Waits until the task has run, so networkThread is set before any poster can lead to a
  // comparison with it.
  pool->WaitThreadTask([&] { networkThread = pthread_self(); });
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        pool->RunInNetworkThread([&] {
          // Counted before ran is raised, so once ran reaches 8000 this count is final.
          if (!pthread_equal(pthread_self(), networkThread)) ++offThread;
          ++ran;
        });
      }
    });
  }
  for (auto& poster : posters) poster.join();
  // Four threads with 2000 posts each. The wait also keeps the locals alive until the last
  // function that refers to them has run.
  EXPECT_TRUE(WaitFor([&] { return ran.load() == 8000; }));
  EXPECT_EQ(offThread.load(), 0);
  EXPECT_TRUE(pool->Stop());
}

TEST(ConnectionPoolTest, TheDefaultLoopsThreadCarriesTheProcessName) {
  auto pool = MakePool();
  // Started from a thread named as the core thread is: a new thread would
  // copy that name.
  std::thread starter([&] {
    SetThreadName("mt");
    pool->StartNetworkThread();
  });
  starter.join();
  pid_t tid = 0;
  // The kernel's thread id is needed for the path under /proc; a pthread_t would not do.
  pool->WaitThreadTask([&] { tid = static_cast<pid_t>(syscall(SYS_gettid)); });
  std::ifstream comm("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(comm, name);
  EXPECT_EQ(name, ProcessThreadName());
  EXPECT_NE(name, "mt");
  EXPECT_TRUE(pool->Stop());
}

TEST(ConnectionPoolTest, IsEmptyIsFalseWhileAPipeOfThePoolLives) {
  auto pool = MakePool();
  pool->StartNetworkThread();
  EXPECT_TRUE(pool->IsEmpty());
  // Construction alone makes the pipe count towards the pool. The test does not delete it: closing
  // it on the network thread gets rid of it.
  auto* pipe = new TerminalDataPipe(pool.get());  // not registered with the poll
  EXPECT_FALSE(pool->IsEmpty());
  CloseOnNetworkThread(*pool, pipe);
  EXPECT_TRUE(pool->IsEmpty());
  EXPECT_TRUE(pool->Stop());
}

TEST(ConnectionPoolTest, PauseAndResumeChangeTheRunningFlagAtOnce) {
  auto pool = MakePool();
  pool->StartNetworkThread();
  EXPECT_TRUE(pool->IsRunning());
  pool->Pause();
  EXPECT_FALSE(pool->IsRunning());
  // The flag changes in the caller, but the thread reaches its paused state later, so that part is
  // waited for.
  EXPECT_TRUE(WaitFor([&] { return pool->IsPausedNT(); }));
  pool->Resume();
  EXPECT_TRUE(pool->IsRunning());
  EXPECT_FALSE(pool->IsPausedNT());
  EXPECT_TRUE(pool->Stop());
}

TEST(ConnectionPoolTest, IdleReceiveBlocksAreReleasedGradually) {
  auto pool = MakePool();
  Memory::Arena& arena = pool->ReceiveArena();
  std::vector<Memory::ArenaBlock*> used;
  for (int i = 0; i < 20; ++i) {
    Memory::ArenaBlock* block = arena.AddBlock(4096);
    ASSERT_NE(block, nullptr);
    // Every second block is given a reference, which leaves ten blocks in use and ten idle.
    if (i % 2 == 0) {
      block->AddReferences(1);
      used.push_back(block);
    }
  }
  std::vector<size_t> freed;
  size_t before = arena.Blocks().size();
  for (int64_t second = 1; second <= 6; ++second) {
    pool->OnTick(second);
    freed.push_back(before - arena.Blocks().size());
    before = arena.Blocks().size();
  }
  // Two ticks release nothing. The third keeps nine tenths of the ten idle blocks and frees one,
  // and the next three take the idle count from 9 to 5, 2 and 0. The ten blocks in use are never
  // touched.
  EXPECT_EQ(freed, (std::vector<size_t>{0, 0, 1, 4, 3, 2}));
  EXPECT_EQ(arena.Blocks().size(), 10u);
  // A tick within the same second does nothing.
  for (auto* block : used) block->DropReferences(1);
  // All ten remaining blocks are idle now, yet second 6 was already handled, so none is freed.
  pool->OnTick(6);
  EXPECT_EQ(arena.Blocks().size(), 10u);

  // Once every block is in use the count starts again: two ticks of grace.
  for (auto* block : used) block->AddReferences(1);
  // The tick sees no idle block and so starts the count again. Ticks 8 and 9 are then the grace
  // for the one block dropped below.
  pool->OnTick(7);
  used.back()->DropReferences(1);
  used.pop_back();
  pool->OnTick(8);
  pool->OnTick(9);
  EXPECT_EQ(arena.Blocks().size(), 10u);
  pool->OnTick(10);  // keeps nine tenths of one block: none
  EXPECT_EQ(arena.Blocks().size(), 9u);
  // The nine blocks still in use give back their references before the pool and its arena go.
  for (auto* block : used) block->DropReferences(1);
}

TEST(ConnectionPoolTest, TheFirstTimersCallRunsBothStepsAndLaterOnesWaitForTheirTime) {
  class CountingPool : public ConnectionPool {
   public:
    // The pool starts at second 0, so the first timer call at 5 s finds both steps due.
    CountingPool() : ConnectionPool("InProcPool", 0, false, 0) {}
    void OnTick(int64_t second) override {
      ticks.push_back(second);
      // The base class must still run: it is what passes the second on to the poll targets and
      // listeners.
      ConnectionPool::OnTick(second);
    }
    std::vector<int64_t> ticks;
  };
  // What the pool ticks once a second and flushes every 50 ms.
  struct Ticked : PollTarget, ITimeAwareDataPipe {
    void OnPollEvents() override {}
    void SetPollEntry(pollfd*) override {}
    void ClearPollEntry() override {}
    void OnSecondTick(int64_t second) override { seconds.push_back(second); }
    std::vector<int64_t> seconds;
  };
  struct Flushed : TerminalDataPipe {
    using TerminalDataPipe::TerminalDataPipe;
    void FlushPendingWriteData() override { ++flushes; }
    int flushes = 0;
  };
  CountingPool pool;
  Ticked socket;
  Ticked listener;
  pool.PollPipes().insert(&socket);
  pool.SecondListeners().insert(&listener);
  auto* stream = new Flushed(&pool);
  pool.StreamPipes().insert(stream);
  int delayed = 0;
  // The address only identifies the owner; the pool need not know its type.
  const void* owner = &delayed;
  pool.SetDelayedFunction(owner, [&] { ++delayed; });
  // Times are in microseconds, so this is second 5. The call runs the second's tick and the flush,
  // and the delayed function with the flush.
  pool.RunTimers(5000000);
  EXPECT_EQ(pool.ticks, std::vector<int64_t>{5});
  EXPECT_EQ(pool.CurrentSecond(), 5);
  EXPECT_EQ(delayed, 1);
  pool.SetDelayedFunction(owner, [&] { ++delayed; });
  // The flush ran at 5.00 s and is due again at 5.05 s; the next tick is due at 6 s. At 5.04 s
  // neither runs.
  pool.RunTimers(5040000);  // before both next times
  EXPECT_EQ(delayed, 1);
  EXPECT_EQ(pool.ticks.size(), 1u);
  pool.RunTimers(5050000);
  EXPECT_EQ(delayed, 2);
  EXPECT_EQ(pool.ticks.size(), 1u);
  pool.RunTimers(6000000);
  EXPECT_EQ(pool.ticks, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(socket.seconds, (std::vector<int64_t>{5, 6}));
  EXPECT_EQ(listener.seconds, (std::vector<int64_t>{5, 6}));
  // One flush each at 5.00, 5.05 and 6.00 s.
  EXPECT_EQ(stream->flushes, 3);
  pool.PollPipes().clear();
  stream->CloseNT();  // leaves the stream-pipe set
  EXPECT_TRUE(pool.StreamPipes().empty());
  // No thread runs in this test, so whatever closing the pipe posted is run here by hand.
  pool.RunPostedFunctions();
}

// A packet reader that records at which of its arrivals it was committed.
class Reader : public ConnectionPool::Change {
 public:
  Reader(std::vector<std::string>& log, std::string name) : log_(log), name_(std::move(name)) {}
  void Arrive(ConnectionPool& pool) {
    // Raised before the pool is told, so a commit made during that call already counts this
    // arrival.
    ++arrivals_;
    pool.NoteArrival(this);
  }
  void Commit() override { log_.push_back(name_ + std::to_string(arrivals_)); }

 private:
  std::vector<std::string>& log_;
  std::string name_;
  int arrivals_ = 0;
};

TEST(ConnectionPoolTest, AReaderIsCommittedAtItsEleventhArrivalThenEveryTenthAndAtThePassEnd) {
  auto pool = MakePool();
  std::vector<std::string> log;
  Reader reader(log, "r");
  // Arrivals 11 and 21 commit at once. The last four are left for the explicit call, which gives
  // "r25".
  for (int i = 0; i < 25; ++i) reader.Arrive(*pool);
  pool->CommitPendingChange();
  EXPECT_EQ(log, (std::vector<std::string>{"r11", "r21", "r25"}));
  // A commit empties the pending place, so a second call finds nothing to do.
  pool->CommitPendingChange();
  EXPECT_EQ(log.size(), 3u);
}

TEST(ConnectionPoolTest, AlternatingReadersCommitEachOther) {
  auto pool = MakePool();
  std::vector<std::string> log;
  Reader a(log, "a");
  Reader b(log, "b");
  // One reader can be pending at a time, so an arrival for another commits the one before: b's
  // first gives "a1", a's second "b1", b's second "a2". Then b is pending with two arrivals.
  a.Arrive(*pool);
  b.Arrive(*pool);
  a.Arrive(*pool);
  b.Arrive(*pool);
  EXPECT_EQ(log, (std::vector<std::string>{"a1", "b1", "a2"}));
  pool->LeavePendingChange(&b);  // a closing reader leaves without a commit
  pool->CommitPendingChange();
  EXPECT_EQ(log.size(), 3u);
}

TEST(ConnectionPoolTest, TheDeferredActionKeepsOneFunctionPerOwner) {
  auto pool = MakePool();
  std::vector<std::string> ran;
  int ownerA = 0;
  int ownerB = 0;
  pool->SetDeferredAction(&ownerA, [&] { ran.push_back("a1"); });
  // While an owner's function waits, a further one from the same owner is discarded and the first
  // is kept.
  pool->SetDeferredAction(&ownerA, [&] { ran.push_back("a2"); });  // dropped
  EXPECT_TRUE(ran.empty());
  pool->SetDeferredAction(&ownerB, [&] { ran.push_back("b"); });  // runs a1 at once
  EXPECT_EQ(ran, std::vector<std::string>{"a1"});
  pool->RunDeferredAction();
  EXPECT_EQ(ran, (std::vector<std::string>{"a1", "b"}));
  // Running the action also clears it, so nothing runs twice.
  pool->RunDeferredAction();
  EXPECT_EQ(ran.size(), 2u);

  pool->SetDeferredAction(&ownerA, [&] { ran.push_back("gone"); });
  // An owner that goes away can withdraw its function, so the function is not called after what it
  // refers to has gone.
  pool->DropDeferredAction(&ownerA);
  pool->RunDeferredAction();
  EXPECT_EQ(ran.size(), 2u);
}

}  // namespace
