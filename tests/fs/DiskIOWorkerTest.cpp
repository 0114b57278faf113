#include "fs/DiskIOWorker.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fs/WorkCompleter.h"
#include "support/LogCapture.h"
#include "support/WaitFor.h"
#include "util/FormatArgs.h"

namespace {

using Clock = std::chrono::steady_clock;

// What the jobs of a test did, in order, whichever thread they did it on.
struct Journal {
  std::mutex mutex;
  std::vector<std::string> executed;
  std::vector<std::string> asyncDone;
  std::vector<std::string> completed;
  std::vector<std::string> destroyed;
  std::map<std::string, int> cancels;
  // Where each job's work ran and where its OnAsyncDone ran.
  std::map<std::string, std::thread::id> executedOn;
  std::map<std::string, std::thread::id> asyncDoneOn;

  void Note(std::vector<std::string>& list, const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    list.push_back(name);
  }
  std::vector<std::string> Read(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list;
  }
  size_t Count(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex);
    return list.size();
  }
};

// Stands in for the asynchronous file layer: a job's work starts a request
// on the disk thread; the request ends when the test says so, from the
// test's thread, which sets the job's async-ready flag and wakes the disk
// thread as the disk service does when the system tells it of the end.
class FakeAsyncIO {
 public:
  void Submit(Worker::Job* job, Worker* worker) {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(Request{job, worker});
  }
  size_t Submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  // Ends the request submitted index-th (from 0). The job may be gone as
  // soon as its flag is set.
  void Finish(size_t index) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      request = requests_.at(index);
    }
    request.job->SetAsyncReady(true);
    request.worker->Wake();
  }

 private:
  struct Request {
    Worker::Job* job = nullptr;
    Worker* worker = nullptr;
  };
  std::mutex mutex_;
  std::vector<Request> requests_;
};

class JournalJob : public Worker::Job {
 public:
  JournalJob(Journal* journal, std::string name, int32_t kind = 1)
      : journal_(journal), name_(std::move(name)), kind_(kind) {
    SetCompletionQueueId(0);
  }
  ~JournalJob() override { journal_->Note(journal_->destroyed, name_); }
  bool Execute() override {
    {
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->executedOn[name_] = std::this_thread::get_id();
    }
    journal_->Note(journal_->executed, name_);
    return true;
  }
  bool Complete() override {
    journal_->Note(journal_->completed, name_);
    return true;
  }
  int32_t GetWorkKind() const override { return kind_; }

 protected:
  Journal* const journal_;
  const std::string name_;
  const int32_t kind_;
};

// A job whose work is one asynchronous request of the fake layer.
class AsyncJob : public JournalJob {
 public:
  AsyncJob(Journal* journal, std::string name, FakeAsyncIO* io, Worker* worker)
      : JournalJob(journal, std::move(name), 4), io_(io), worker_(worker) {}
  bool UsesAsyncIO() const override { return true; }
  bool Execute() override {
    JournalJob::Execute();
    io_->Submit(this, worker_);
    return true;
  }
  bool OnAsyncDone() override {
    {
      std::lock_guard<std::mutex> lock(journal_->mutex);
      journal_->asyncDoneOn[name_] = std::this_thread::get_id();
    }
    journal_->Note(journal_->asyncDone, name_);
    return true;
  }
  void CancelAsync() override {
    std::lock_guard<std::mutex> lock(journal_->mutex);
    ++journal_->cancels[name_];
  }

 private:
  FakeAsyncIO* const io_;
  Worker* const worker_;
};

// Holds its thread until released.
class BlockingJob : public JournalJob {
 public:
  BlockingJob(Journal* journal, int32_t kind = 1) : JournalJob(journal, "block", kind) {}
  bool Execute() override {
    started_.set_value();
    release_.get_future().wait();
    return JournalJob::Execute();
  }
  std::future<void> Started() { return started_.get_future(); }
  void Release() { release_.set_value(); }

 private:
  std::promise<void> started_;
  std::promise<void> release_;
};

// Runs before every job of a lower rank.
class RankedJob : public JournalJob {
 public:
  RankedJob(Journal* journal, int rank, std::string name)
      : JournalJob(journal, std::move(name)), rank_(rank) {}
  bool ShouldRunBefore(const std::unique_ptr<Worker::Job>& other) const override {
    const auto* ranked = dynamic_cast<const RankedJob*>(other.get());
    return ranked != nullptr && rank_ < ranked->rank_;
  }

 private:
  const int rank_;
};

void Queue(Worker& worker, std::unique_ptr<Worker::Job> job, bool wake = true) {
  worker.AddJob(job, wake);
}

// Queues a blocking job and waits until the thread runs it.
BlockingJob* HoldThread(Worker& worker, Journal* journal, int32_t kind = 1) {
  auto job = std::make_unique<BlockingJob>(journal, kind);
  BlockingJob* blocking = job.get();
  std::future<void> started = blocking->Started();
  Queue(worker, std::move(job));
  started.wait();
  return blocking;
}

std::string ThreadNameOf(pthread_t thread) {
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

// The disk service's part for the tests: the completion queue the core
// thread would drain, drained here by the test's thread.
class DiskIOWorkerTest : public testing::Test {
 protected:
  DiskIOWorkerTest() {
    queue_ = owner_.RegisterQueue([] {});
  }

  std::unique_ptr<DiskIOWorker> MakeWorker(uint64_t parkedCapacity = 32, int64_t driveId = 7,
                                           uint64_t index = 0) {
    return std::make_unique<DiskIOWorker>(&owner_, "/data", driveId, index, 1, parkedCapacity,
                                          false);
  }
  BlockingJob* Block(Worker& worker, int32_t kind = 1) {
    return HoldThread(worker, &journal_, kind);
  }
  bool WaitExecuted(size_t count) {
    return WaitFor([&] { return journal_.Count(journal_.executed) >= count; });
  }
  void Drain() { owner_.DrainQueue(queue_); }

  // Before the owner, whose queues may still hold jobs that write to it.
  Journal journal_;
  FakeAsyncIO io_;
  WorkCompleter owner_;
  uint32_t queue_ = 0;
};

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// Asynchronous jobs (A) wait for a parked place; ordinary ones (O) never do.
// The jobs of "before" run and park first; the thread is then held while
// "queued" is queued, so that one pull sees all of it. Then the requests end
// one at a time in the order they were made, and each end lets run what
// "afterEach" says.
TEST_F(DiskIOWorkerTest, AsynchronousJobsWaitForAParkedPlaceWhileOrdinaryJobsGoOn) {
  struct Case {
    const char* name;
    uint64_t capacity;
    const char* before;
    const char* queued;
    // Run after the held thread is let go, before any request ends.
    const char* runAtOnce;
    // Run after the end of each request, in order.
    std::vector<const char*> afterEach;
  };
  const Case cases[] = {
      // Taken into the batch while there was room, A2 is skipped there while
      // A1 holds the only place; O1 and O2 behind it run meanwhile.
      {"skipped in the batch", 1, "", "A1 O1 A2 O2", "block A1 O1 O2", {"A2", ""}},
      // Queued while the place is taken, A2 and A3 stay in the queue and the
      // ordinary jobs behind them are taken; A2, first in line, gets the
      // freed place before the later A3.
      {"left in the queue", 1, "A1", "A2 O1 A3 O2", "A1 block O1 O2", {"A2", "A3", ""}},
      {"two places", 2, "", "A1 A2 A3 O1", "block A1 A2 O1", {"A3", "", ""}},
      // No place at all would leave asynchronous jobs queued for ever.
      {"capacity 0 counts as 1", 0, "", "A1 A2 O1", "block A1 O1", {"A2", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Journal journal;
    FakeAsyncIO io;
    WorkCompleter owner;
    const uint32_t queue = owner.RegisterQueue([] {});
    ASSERT_EQ(queue, 0u);
    DiskIOWorker worker(&owner, "/data", 7, 0, 1, c.capacity, false);
    worker.Start();
    auto make = [&](const std::string& name) -> std::unique_ptr<Worker::Job> {
      if (name[0] == 'A') return std::make_unique<AsyncJob>(&journal, name, &io, &worker);
      return std::make_unique<JournalJob>(&journal, name);
    };

    const std::vector<std::string> before = Words(c.before);
    for (const std::string& name : before) Queue(worker, make(name));
    ASSERT_TRUE(WaitFor([&] { return journal.Count(journal.executed) == before.size(); }));
    BlockingJob* blocking = HoldThread(worker, &journal);
    for (const std::string& name : Words(c.queued)) Queue(worker, make(name));
    blocking->Release();

    std::vector<std::string> expected = Words(c.runAtOnce);
    ASSERT_TRUE(WaitFor([&] { return journal.Count(journal.executed) >= expected.size(); }));
    for (size_t request = 0; request < c.afterEach.size(); ++request) {
      ASSERT_TRUE(WaitFor([&] { return io.Submitted() > request; }));
      io.Finish(request);
      for (const std::string& name : Words(c.afterEach[request])) expected.push_back(name);
      ASSERT_TRUE(WaitFor([&] { return journal.Count(journal.asyncDone) == request + 1; }));
      ASSERT_TRUE(WaitFor([&] { return journal.Count(journal.executed) >= expected.size(); }));
    }
    EXPECT_EQ(journal.Read(journal.executed), expected);
    const size_t jobs = expected.size();
    ASSERT_TRUE(WaitFor([&] {
      owner.DrainQueue(queue);
      return journal.Count(journal.completed) == jobs;
    }));
    EXPECT_TRUE(WaitFor([&] { return worker.GetQueuedCount() == 0; }));
    worker.Stop();
  }
}

TEST_F(DiskIOWorkerTest, AParkedJobIsFinishedOnTheDiskThreadNotOnTheThreadThatEndedItsRequest) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  Queue(*worker, std::make_unique<AsyncJob>(&journal_, "A1", &io_, worker.get()));
  ASSERT_TRUE(WaitFor([&] { return io_.Submitted() == 1; }));
  // Parked: neither finished nor handed on until its request ends.
  EXPECT_EQ(journal_.Count(journal_.asyncDone), 0u);
  EXPECT_EQ(worker->GetQueuedCount(), 1);

  std::thread signaller([&] { io_.Finish(0); });
  const std::thread::id signallerId = signaller.get_id();
  signaller.join();
  ASSERT_TRUE(WaitFor([&] { return journal_.Count(journal_.asyncDone) == 1; }));
  {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    EXPECT_EQ(journal_.asyncDoneOn["A1"], journal_.executedOn["A1"]);
    EXPECT_NE(journal_.asyncDoneOn["A1"], signallerId);
  }
  ASSERT_TRUE(WaitFor([&] {
    Drain();
    return journal_.Count(journal_.completed) == 1;
  }));
  EXPECT_EQ(worker->GetQueuedCount(), 0);
}

// The CPU time the thread has used so far.
std::chrono::nanoseconds ThreadCpuTime(pthread_t thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread, &clock) != 0) return std::chrono::nanoseconds::max();
  timespec time{};
  clock_gettime(clock, &time);
  return std::chrono::seconds(time.tv_sec) + std::chrono::nanoseconds(time.tv_nsec);
}

// While a job waits parked for its request, the thread sleeps: it must not
// spin a core away until the request ends. The job still finishes as soon as
// its request ends, whichever thread ends it, and the parked jobs of many
// rounds in a row each wake the thread (no wake is lost).
TEST_F(DiskIOWorkerTest, AThreadWithParkedJobsSleepsUntilARequestEnds) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  Queue(*worker, std::make_unique<AsyncJob>(&journal_, "A0", &io_, worker.get()));
  ASSERT_TRUE(WaitFor([&] { return io_.Submitted() == 1; }));

  const std::chrono::nanoseconds before = ThreadCpuTime(worker->GetThreadHandle());
  // The measuring window: a spinning thread burns nearly all of it.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::chrono::nanoseconds used = ThreadCpuTime(worker->GetThreadHandle()) - before;
  EXPECT_LT(used, std::chrono::milliseconds(50)) << "the thread spun while its job was parked";
  EXPECT_EQ(journal_.Count(journal_.asyncDone), 0u);

  io_.Finish(0);
  ASSERT_TRUE(WaitFor([&] { return journal_.Count(journal_.asyncDone) == 1; }));
  // Each round parks one job and ends its request from another thread at
  // once, racing the disk thread's way into its wait; a lost wake would cost
  // the full idle wait of 5 seconds per round.
  constexpr size_t kRounds = 200;
  const auto start = Clock::now();
  for (size_t round = 1; round <= kRounds; ++round) {
    Queue(*worker,
          std::make_unique<AsyncJob>(&journal_, "A" + std::to_string(round), &io_, worker.get()));
    ASSERT_TRUE(WaitFor([&] { return io_.Submitted() == round + 1; }));
    std::thread([&] { io_.Finish(round); }).join();
    ASSERT_TRUE(WaitFor([&] { return journal_.Count(journal_.asyncDone) == round + 1; }));
  }
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "a wake was lost";
}

TEST_F(DiskIOWorkerTest, ThreadsAreNamedByIdentityDriveAndIndex) {
  struct Case {
    int64_t driveId;
    uint64_t index;
    const char* rest;
  };
  const Case cases[] = {
      {DiskIOWorker::kServiceDriveId, 0, ":serv:00"},
      {0x12345, 3, ":2345:03"},
      // Past 255 the index keeps its low two digits: a name holds 15
      // characters.
      {int64_t{1} << 51, 0x12c, ":0000:2c"},
  };
  for (const Case& c : cases) {
    std::unique_ptr<DiskIOWorker> worker = MakeWorker(32, c.driveId, c.index);
    char shortId[8];
    snprintf(shortId, sizeof shortId, "%04x", worker->ShortId());
    EXPECT_EQ(worker->ThreadName(), std::string("dw ") + shortId + c.rest);
    const pthread_t thread = worker->Start();
    EXPECT_EQ(worker->GetThreadHandle(), thread);
    ASSERT_TRUE(WaitFor([&] { return ThreadNameOf(thread) == worker->ThreadName(); }));
  }
}

TEST_F(DiskIOWorkerTest, TheServicePoolThreadDrainsItsQueuesBeforeItEnds) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker(1, DiskIOWorker::kServiceDriveId);
  worker->SetDrainOnStop(true);
  const pthread_t thread = worker->Start();
  ASSERT_TRUE(WaitFor([&] {
    const std::string text = ThreadNameOf(thread);
    return text.size() == 15 && text.compare(0, 3, "dw ") == 0 &&
           text.find_first_not_of("0123456789abcdef", 3) == 7 && text.substr(7) == ":serv:00";
  }));

  BlockingJob* blocking = Block(*worker);
  std::vector<std::string> queued;
  for (int i = 0; i < 20; ++i) {
    const std::string name = (i % 5 == 0 ? "A" : "O") + std::to_string(i);
    queued.push_back(name);
    if (name[0] == 'A') {
      Queue(*worker, std::make_unique<AsyncJob>(&journal_, name, &io_, worker.get()));
    } else {
      // Without the wake flag too: the drain takes them all the same.
      Queue(*worker, std::make_unique<JournalJob>(&journal_, name), i % 2 == 0);
    }
  }
  std::thread stopper([&] { worker->Stop(); });
  ASSERT_TRUE(WaitFor([&] { return !worker->IsRunning(); }));
  blocking->Release();
  // Each asynchronous job holds the one parked place until its request ends.
  for (size_t request = 0; request < 4; ++request) {
    ASSERT_TRUE(WaitFor([&] { return io_.Submitted() > request; }));
    io_.Finish(request);
  }
  stopper.join();

  EXPECT_EQ(journal_.Count(journal_.executed), 21u);
  EXPECT_EQ(journal_.Count(journal_.asyncDone), 4u);
  Drain();
  EXPECT_EQ(journal_.Count(journal_.completed), 21u);
}

TEST_F(DiskIOWorkerTest, AJobQueuedWithoutWakeOnAnIdleThreadIsTakenAtTheNextTimeOut) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  Queue(*worker, std::make_unique<JournalJob>(&journal_, "first"));
  ASSERT_TRUE(WaitExecuted(1));
  const Clock::time_point queued = Clock::now();
  Queue(*worker, std::make_unique<JournalJob>(&journal_, "quiet"), false);
  // The thread waits 5 seconds at most; the deadline leaves room for a
  // loaded machine.
  ASSERT_TRUE(
      WaitFor([&] { return journal_.Count(journal_.executed) == 2; }, std::chrono::seconds(15)));
  EXPECT_LE(Clock::now() - queued, std::chrono::seconds(6));
}

TEST_F(DiskIOWorkerTest, AStopAskedForWhileAJobRunsEndsTheThreadWhenTheJobIsDone) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  BlockingJob* blocking = Block(*worker);
  Queue(*worker, std::make_unique<JournalJob>(&journal_, "behind"));
  std::promise<Clock::time_point> stoppedAt;
  std::thread stopper([&] {
    worker->Stop();
    stoppedAt.set_value(Clock::now());
  });
  ASSERT_TRUE(WaitFor([&] { return !worker->IsRunning(); }));
  const Clock::time_point released = Clock::now();
  blocking->Release();
  const Clock::time_point stopped = stoppedAt.get_future().get();
  stopper.join();
  // Without a wait for work of up to 5 seconds first.
  EXPECT_LT(stopped - released, std::chrono::seconds(4));
  // The job behind was neither run nor kept.
  EXPECT_EQ(journal_.Read(journal_.executed), std::vector<std::string>{"block"});
  EXPECT_EQ(journal_.Read(journal_.destroyed), std::vector<std::string>{"behind"});
}

// Without drain, the parked jobs are asked once to give up their requests,
// and each is destroyed, without OnAsyncDone or completion, once its request
// has ended; the thread ends with the last one.
TEST_F(DiskIOWorkerTest,
       AStopWithoutDrainCancelsParkedJobsOnceAndDestroysThemWhenTheirRequestsEnd) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker(2);
  worker->Start();
  Queue(*worker, std::make_unique<AsyncJob>(&journal_, "A1", &io_, worker.get()));
  Queue(*worker, std::make_unique<AsyncJob>(&journal_, "A2", &io_, worker.get()));
  ASSERT_TRUE(WaitFor([&] { return io_.Submitted() == 2; }));
  Queue(*worker, std::make_unique<AsyncJob>(&journal_, "A3", &io_, worker.get()));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    worker->Stop();
    stopped = true;
  });
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(journal_.mutex);
    return journal_.cancels.size() == 2;
  }));
  io_.Finish(1);
  ASSERT_TRUE(WaitFor([&] { return journal_.Count(journal_.destroyed) == 1; }));
  EXPECT_EQ(journal_.Read(journal_.destroyed), std::vector<std::string>{"A2"});
  // A1's request has not ended: the thread goes on.
  EXPECT_FALSE(stopped);
  io_.Finish(0);
  stopper.join();

  // A3, still queued, went with the stop.
  EXPECT_EQ(journal_.Count(journal_.destroyed), 3u);
  EXPECT_EQ(journal_.Count(journal_.asyncDone), 0u);
  std::lock_guard<std::mutex> lock(journal_.mutex);
  EXPECT_EQ(journal_.cancels, (std::map<std::string, int>{{"A1", 1}, {"A2", 1}}));
  EXPECT_EQ(journal_.executed, (std::vector<std::string>{"A1", "A2"}));
}

// A batch holds at most 100 jobs, sorted by ShouldRunBefore; jobs that state
// no order between them keep the order they were queued in.
TEST_F(DiskIOWorkerTest, BatchesOfAHundredRunInTheOrderTheJobsAsk) {
  LogCapture capture;
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  BlockingJob* blocking = Block(*worker);
  // Ranks 299 down to 0, in pairs of equal rank, the "b" of a pair queued
  // first.
  for (int i = 0; i < 300; ++i) {
    const int pairRank = (299 - i) / 2;
    const std::string name = std::to_string(pairRank) + (i % 2 == 0 ? "b" : "a");
    Queue(*worker, std::make_unique<RankedJob>(&journal_, pairRank, name));
  }
  blocking->Release();
  ASSERT_TRUE(WaitExecuted(301));

  std::vector<std::string> expected{"block"};
  for (int batch = 0; batch < 3; ++batch) {
    // Batch b holds the queue's jobs 100b to 100b + 99: pair ranks
    // 149 - 50b down to 100 - 50b, run lowest rank first.
    for (int pairRank = 100 - 50 * batch; pairRank <= 149 - 50 * batch; ++pairRank) {
      expected.push_back(std::to_string(pairRank) + "b");
      expected.push_back(std::to_string(pairRank) + "a");
    }
  }
  EXPECT_EQ(journal_.Read(journal_.executed), expected);
  // 256 entries filled the ring; 44 went to the overflow queue.
  EXPECT_TRUE(WaitFor([&] { return capture.Contains("is slow, jobs hits=44"); }));
  std::string line;
  FormatString(line, "DISK_WORKER[%p]: is slow, jobs hits=44", worker.get());
  EXPECT_TRUE(capture.Contains(line)) << line;
}

// Once a second the kinds of the job running now and of the jobs that ended
// since the last tick are published together, OR-ed: a read job running and
// two hashing jobs ended give 6.
TEST_F(DiskIOWorkerTest, TheKindsOfASecondAreTheRunningKindOrTheFinishedOnes) {
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  Queue(*worker, std::make_unique<JournalJob>(&journal_, "hash1", 2));
  Queue(*worker, std::make_unique<JournalJob>(&journal_, "hash2", 2));
  ASSERT_TRUE(WaitExecuted(2));
  BlockingJob* reading = Block(*worker, 4);
  worker->Tick();
  EXPECT_EQ(worker->GetPublishedKinds(), 6u);
  worker->Tick();
  EXPECT_EQ(worker->GetPublishedKinds(), 4u);
  reading->Release();
  ASSERT_TRUE(WaitExecuted(3));
  ASSERT_TRUE(WaitFor([&] { return worker->GetQueuedCount() == 0; }));
  worker->Tick();
  EXPECT_EQ(worker->GetPublishedKinds(), 4u);
  worker->Tick();
  EXPECT_EQ(worker->GetPublishedKinds(), 0u);
}

// File operations on a disk thread count into that thread's block, which
// the disk service reads as rates once a second.
TEST_F(DiskIOWorkerTest, BytesCountedOnTheDiskThreadBecomeItsRates) {
  class CountingJob : public JournalJob {
   public:
    using JournalJob::JournalJob;
    bool Execute() override {
      GetThreadDiskStats()->rate.Add(800, 1600);
      return JournalJob::Execute();
    }
  };
  std::unique_ptr<DiskIOWorker> worker = MakeWorker();
  worker->Start();
  Queue(*worker, std::make_unique<CountingJob>(&journal_, "count"));
  ASSERT_TRUE(WaitExecuted(1));
  worker->Tick();
  EXPECT_EQ(worker->GetWriteRate(), 1000u);
  EXPECT_EQ(worker->GetReadRate(), 2000u);
  // Not the shared block of this (not disk) thread.
  EXPECT_NE(GetThreadDiskStats()->rate.GetRateA(), 1000u);
}

}  // namespace
