#include "fs/DiskIO.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "fs/DiskIOWorker.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/FormatArgs.h"

namespace {

// A job that runs fn on its disk thread, with the hint it is given.
class CallJob : public Worker::Job {
 public:
  explicit CallJob(std::function<void()> fn, int64_t hint = -1, int32_t queue = 0)
      : fn_(std::move(fn)), hint_(hint) {
    SetCompletionQueueId(queue);
  }
  bool Execute() override {
    fn_();
    return true;
  }
  bool Complete() override { return true; }
  int64_t GetWorkerHint() const override { return hint_; }

 private:
  std::function<void()> fn_;
  const int64_t hint_;
};

std::string NameOf(pthread_t thread) {
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof name);
  return name;
}

std::string Hex(const void* pointer) {
  std::string text;
  FormatString(text, "%p", pointer);
  return text;
}

class DiskIOTest : public testing::Test {
 protected:
  DiskIOTest() {
    diskIO_->RegisterQueue([] {});
  }

  // Queues fn on the drive and waits until it has run; false when the drive
  // refused it or it did not run.
  bool RunOn(int64_t driveId, std::function<void()> fn, int64_t hint = -1) {
    auto ran = std::make_shared<std::promise<void>>();
    std::future<void> done = ran->get_future();
    std::unique_ptr<Worker::Job> job = std::make_unique<CallJob>(
        [fn = std::move(fn), ran] {
          fn();
          ran->set_value();
        },
        hint);
    if (!diskIO_->AddJob(driveId, job, true)) return false;
    return done.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }
  // The index, in its pool, of the thread that runs a job of the hint.
  int64_t PlacedOn(int64_t driveId, int64_t hint) {
    int64_t index = -1;
    const bool ran = RunOn(
        driveId,
        [&] {
          std::shared_ptr<DiskIOWorker> worker = diskIO_->GetCurrentWorker();
          if (worker) index = static_cast<int64_t>(worker->GetIndex());
        },
        hint);
    return ran ? index : -2;
  }

  std::shared_ptr<DiskIO> diskIO_ = std::make_shared<DiskIO>();
};

// A write's bytes count toward the write queue's bound from its making to
// its release, once, or to its destruction when it never ran (a job dropped
// with its drive): a count left behind would stop every download for good.
TEST_F(DiskIOTest, AQueuedWriteCountsItsBytesOnceUntilReleasedOrDropped) {
  auto held = std::make_unique<DiskIO::QueuedWrite>(diskIO_, DiskIO::kMaxQueuedWriteBytes - 1);
  EXPECT_FALSE(diskIO_->IsWriteQueueFull());
  auto last = std::make_unique<DiskIO::QueuedWrite>(diskIO_, 1);
  EXPECT_TRUE(diskIO_->IsWriteQueueFull());
  last->Release();
  last.reset();
  EXPECT_EQ(diskIO_->GetQueuedWriteBytes(), DiskIO::kMaxQueuedWriteBytes - 1);
  held.reset();
  EXPECT_EQ(diskIO_->GetQueuedWriteBytes(), 0u);
}

TEST_F(DiskIOTest, TheServicePoolHasOneThreadNamedServ) {
  std::vector<std::shared_ptr<DiskIOWorker>> threads = diskIO_->GetThreads(DiskIO::kServiceDriveId);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(diskIO_->FindDrive(DiskIO::kServiceDriveId), 1u);
  ASSERT_TRUE(WaitFor([&] { return NameOf(threads[0]->GetThreadHandle()).size() == 15; }));
  const std::string name = NameOf(threads[0]->GetThreadHandle());
  EXPECT_EQ(name.substr(0, 3), "dw ");
  EXPECT_EQ(name.substr(3, 4).find_first_not_of("0123456789abcdef"), std::string::npos) << name;
  EXPECT_EQ(name.substr(7), ":serv:00");
  EXPECT_EQ(diskIO_->GetDriveType(DiskIO::kServiceDriveId), 0);
}

// Hint -1 rotates (the first job of a new pool of several threads goes to
// thread 1); any other hint keeps to one thread, the last one for a hint at
// or beyond the pool's size (also a negative one, compared unsigned).
TEST_F(DiskIOTest, JobsArePlacedByHintOrInRotation) {
  struct Case {
    uint64_t threads;
    int64_t hint;
    std::vector<int64_t> placed;
  };
  const Case cases[] = {
      {4, -1, {1, 2, 3, 0, 1}}, {4, 2, {2, 2, 2}}, {4, 9, {3, 3}}, {4, -5, {3}},
      {1, -1, {0, 0, 0}},       {2, 0, {0, 0}},
  };
  for (const Case& c : cases) {
    const int64_t driveId = diskIO_->CreateDriveId(c.threads, false);
    std::vector<int64_t> placed;
    for (size_t i = 0; i < c.placed.size(); ++i) placed.push_back(PlacedOn(driveId, c.hint));
    EXPECT_EQ(placed, c.placed) << c.threads << " threads, hint " << c.hint;
  }
}

TEST_F(DiskIOTest, AJobForADriveWithoutAPoolIsRefusedAndLogged) {
  LogCapture capture(LogCategory::kFiles);
  bool ran = false;
  std::unique_ptr<Worker::Job> job = std::make_unique<CallJob>([&] { ran = true; });
  EXPECT_FALSE(diskIO_->AddJob(1234, job, true));
  EXPECT_TRUE(job) << "the job stays with the caller";
  EXPECT_TRUE(capture.Contains("DISKIO[" + Hex(diskIO_.get()) +
                               "]: no pool for drive with id 1234, job (anonymous namespace)::"
                               "CallJob refused"));
  // The queries answer as for an empty pool; a removal changes nothing.
  EXPECT_EQ(diskIO_->FindDrive(1234), 0u);
  EXPECT_EQ(diskIO_->GetQueuedJobs(1234), 0);
  EXPECT_EQ(diskIO_->GetIORates(1234), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_FALSE(diskIO_->WakeDrive(1234));
  diskIO_->RemoveDrive(1234);
  EXPECT_FALSE(ran);
}

TEST_F(DiskIOTest, MadeUpDriveIdsArePrivateNeverInUseAndOfType0) {
  const int64_t lowest = int64_t{1} << 51;
  const int64_t highest = lowest + (int64_t{1} << 30) - 1;
  std::set<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    const int64_t id = diskIO_->CreateDriveId(1, false);
    EXPECT_GE(id, lowest);
    EXPECT_LE(id, highest);
    EXPECT_EQ(diskIO_->GetDriveType(id), 0);
    EXPECT_EQ(diskIO_->FindDrive(id), 1u);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 20u);

  // The same random sequence again: its first id is taken, so the next one
  // comes. The disk threads seed the generator when they start, so no
  // thread may be starting while the sequence is replayed.
  const int64_t first = diskIO_->CreateDriveId(1, false);
  ASSERT_TRUE(RunOn(first, [] {}));
  std::srand(4242);
  const int64_t a = diskIO_->CreateDriveId(1, false);
  ASSERT_TRUE(RunOn(a, [] {}));
  std::srand(4242);
  const int64_t b = diskIO_->CreateDriveId(1, false);
  EXPECT_NE(a, b);
  EXPECT_EQ(diskIO_->FindDrive(a), 1u);
  EXPECT_EQ(diskIO_->FindDrive(b), 1u);
}

TEST_F(DiskIOTest, PathsOnOneDriveShareOnePoolWhichOnlyGrows) {
  diskIO_->SetDriveLookup([](int32_t, const std::string& path) {
    return DiskIO::DriveIdentity{path.rfind("/ssd", 0) == 0 ? 77 : 78, 2};
  });
  LogCapture capture(LogCategory::kFiles);
  const std::string self = Hex(diskIO_.get());
  EXPECT_EQ(diskIO_->GetDriveId(0, "/ssd/a", 2, false), 77);
  EXPECT_EQ(diskIO_->GetDriveId(0, "/ssd/b", 4, false), 77);
  EXPECT_EQ(diskIO_->GetDriveId(0, "/ssd/c", 3, false), 77);
  EXPECT_EQ(diskIO_->GetDriveId(0, "/hdd/d", 0, false), 78);
  EXPECT_EQ(diskIO_->FindDrive(77), 4u);
  EXPECT_EQ(diskIO_->FindDrive(78), 1u) << "a count of 0 makes one thread";
  EXPECT_EQ(diskIO_->GetDriveType(77), 2);
  const std::vector<std::string> expected = {
      "DISKIO[" + self +
          "]: Create diskio pool for drive with id 77, path: /ssd/a, type: 2, size: 2",
      "DISKIO[" + self +
          "]: Resize diskio pool for drive with id 77, path: /ssd/b, old size: 2, new size: 4",
      "DISKIO[" + self +
          "]: Create diskio pool for drive with id 78, path: /hdd/d, type: 2, size: 1",
  };
  std::vector<std::string> lines;
  for (const std::string& line : capture.Lines()) {
    if (line.rfind("DISKIO[", 0) == 0) lines.push_back(line);
  }
  EXPECT_EQ(lines, expected);
  // Threads added later carry the path of the call that added them.
  std::vector<std::shared_ptr<DiskIOWorker>> threads = diskIO_->GetThreads(77);
  ASSERT_EQ(threads.size(), 4u);
  EXPECT_EQ(threads[1]->GetPath(), "/ssd/a");
  EXPECT_EQ(threads[2]->GetPath(), "/ssd/b");
  EXPECT_EQ(threads[3]->GetIndex(), 3u);
}

TEST_F(DiskIOTest, WithoutAnInjectedLookupTwoFoldersOfOneFileSystemShareADrive) {
  TempFolder folder;
  const int64_t a = diskIO_->GetDriveId(0, folder.Path(), 1, false);
  const int64_t b = diskIO_->GetDriveId(0, folder.Path() + "/missing/..", 1, false);
  EXPECT_NE(a, -1);
  EXPECT_EQ(diskIO_->GetDriveId(0, folder.Path() + "/.", 2, false), a);
  EXPECT_EQ(b, -1) << "a path that cannot be examined has no drive";
  EXPECT_EQ(diskIO_->FindDrive(a), 2u);
}

// Thread names keep the index in two hexadecimal digits: a larger pool is
// cut to 256 threads, so that every name fits the system's 15 characters.
TEST_F(DiskIOTest, APoolNeverHasMoreThan256Threads) {
  LogCapture capture(LogCategory::kFiles);
  const int64_t driveId = diskIO_->CreateDriveId(300, false);
  EXPECT_EQ(diskIO_->FindDrive(driveId), 256u);
  EXPECT_TRUE(capture.Contains("cut from 300 to 256 threads"));
  std::vector<std::shared_ptr<DiskIOWorker>> threads = diskIO_->GetThreads(driveId);
  ASSERT_TRUE(WaitFor([&] { return NameOf(threads.back()->GetThreadHandle()).size() == 15; }));
  std::set<std::string> names;
  for (const std::shared_ptr<DiskIOWorker>& thread : threads) names.insert(thread->ThreadName());
  EXPECT_EQ(names.size(), 256u);
  EXPECT_EQ(threads.back()->ThreadName().substr(12), ":ff");
}

// A job of the pool being removed that calls in here while the removal
// waits for its thread must not deadlock: the threads are joined without the
// pools lock.
TEST_F(DiskIOTest, RemovingADriveWhoseJobCallsTheServiceEndsAndANewPoolStartsAtThread0) {
  const int64_t driveId = diskIO_->CreateDriveId(1, false);
  const std::shared_ptr<DiskIOWorker> removedThread = diskIO_->GetThreads(driveId).front();
  std::promise<void> started;
  std::atomic<bool> sawRemoval{false};
  std::unique_ptr<Worker::Job> job = std::make_unique<CallJob>([&] {
    started.set_value();
    // Waits, through the pools lock, until the removal took the pool away.
    while (diskIO_->FindDrive(driveId) != 0) std::this_thread::yield();
    sawRemoval = true;
  });
  ASSERT_TRUE(diskIO_->AddJob(driveId, job, true));
  started.get_future().wait();
  std::future<void> removal =
      std::async(std::launch::async, [&] { diskIO_->RemoveDrive(driveId); });
  ASSERT_EQ(removal.wait_for(std::chrono::minutes(1)), std::future_status::ready) << "deadlock";
  EXPECT_TRUE(sawRemoval);
  EXPECT_FALSE(removedThread->IsRunning());
  EXPECT_EQ(diskIO_->FindDrive(driveId), 0u);

  diskIO_->SetDriveLookup([](int32_t, const std::string&) { return DiskIO::DriveIdentity{5, 1}; });
  EXPECT_EQ(diskIO_->GetDriveId(0, "/d", 2, false), 5);
  diskIO_->RemoveDrive(5);
  EXPECT_EQ(diskIO_->GetDriveId(0, "/d", 2, false), 5);
  std::vector<std::shared_ptr<DiskIOWorker>> renewed = diskIO_->GetThreads(5);
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_EQ(renewed[0]->GetIndex(), 0u);
  EXPECT_EQ(PlacedOn(5, 0), 0) << "the new threads are in the thread map";
}

TEST_F(DiskIOTest, ARunAsyncJobDroppedUnrunAtShutdownStillFulfilsItsFutureWithTrue) {
  const int64_t driveId = diskIO_->CreateDriveId(1, false);
  std::future<bool> ran = diskIO_->RunAsync<bool>(driveId, [](bool dropped) { return dropped; });
  EXPECT_FALSE(ran.get()) << "run on its thread: false";

  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::unique_ptr<Worker::Job> blocker = std::make_unique<CallJob>([&] {
    started.set_value();
    released.wait();
  });
  ASSERT_TRUE(diskIO_->AddJob(driveId, blocker, true));
  started.get_future().wait();
  std::future<bool> dropped =
      diskIO_->RunAsync<bool>(driveId, [](bool wasDropped) { return wasDropped; });
  DiskIOWorker* thread = diskIO_->GetThreads(driveId).front().get();
  // The shutdown: the thread is told to stop while it still runs the
  // blocker, so the job behind it never starts.
  std::thread shutdown([&] { diskIO_.reset(); });
  ASSERT_TRUE(WaitFor([&] { return !thread->IsRunning(); }));
  release.set_value();
  shutdown.join();
  ASSERT_EQ(dropped.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  EXPECT_TRUE(dropped.get());

  // A drive without a pool drops it at once.
  DiskIO other;
  EXPECT_TRUE(other.RunAsync<bool>(99, [](bool wasDropped) { return wasDropped; }).get());
}

TEST_F(DiskIOTest, TheTwoFunctionRunAsyncWorksOnTheDiskThreadAndIsDoneOnTheQueuesThread) {
  std::atomic<int> work{0};
  std::atomic<int> done{0};
  std::thread::id workThread;
  diskIO_->RunAsync(
      DiskIO::kServiceDriveId,
      [&] {
        workThread = std::this_thread::get_id();
        ++work;
      },
      [&] { ++done; });
  ASSERT_TRUE(WaitFor([&] {
    diskIO_->DrainQueue(0);
    return done == 1;
  }));
  EXPECT_EQ(work, 1);
  EXPECT_NE(workThread, std::this_thread::get_id());
}

// At shutdown the service threads finish every posted job before they end,
// and the lines come in order.
TEST(DiskIOShutdown, StopsTheServiceThreadsAfterThePostedJobsAndLogsInOrder) {
  LogCapture capture(LogCategory::kFiles);
  auto diskIO = std::make_shared<DiskIO>();
  auto context = std::make_shared<RunContext>();
  context->diskIO = diskIO;
  RunningMessageThread thread(context);
  const std::string self = Hex(diskIO.get());

  constexpr int kJobs = 200;
  std::atomic<int> ran{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  diskIO->Post(std::make_unique<CallJob>([&] { released.wait(); }, -1, -1));
  for (int i = 0; i < kJobs; ++i) {
    auto job = std::make_unique<CallJob>([&] { ++ran; }, -1, -1);
    diskIO->Post(std::move(job));
  }
  std::thread stopper([&] { diskIO->Stop(); });
  ASSERT_TRUE(WaitFor([&] { return capture.Contains("stopping service threads"); }));
  release.set_value();
  stopper.join();
  EXPECT_EQ(ran, kJobs) << "every posted job ran";
  thread.Stop();
  diskIO.reset();

  std::vector<std::string> lines;
  for (const std::string& line : capture.Lines()) {
    if (line.rfind("DISKIO[" + self + "]: ", 0) == 0 &&
        line.find("pool for drive") == std::string::npos) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "DISKIO[" + self + "]: created", "DISKIO[" + self + "]: stopping service threads",
                "DISKIO[" + self + "]: service threads stopped", "DISKIO[" + self + "]: deleted"}));
}

// Loads count the pools below 2^51 (the service pool too, private ones
// not); a pool busy for more than a second is logged by the tick, an idle
// one is not.
TEST_F(DiskIOTest, TheTickLogsBusyPoolsAndTheLoadsCountTheDrivePoolsOnly) {
  diskIO_->SetDriveLookup([](int32_t, const std::string&) { return DiskIO::DriveIdentity{9, 1}; });
  const int64_t driveId = diskIO_->GetDriveId(0, "/busy", 2, false);
  const int64_t privateId = diskIO_->CreateDriveId(1, false);
  std::map<int64_t, double> loads = diskIO_->GetDriveLoads();
  EXPECT_EQ(loads.count(DiskIO::kServiceDriveId), 1u);
  EXPECT_EQ(loads.count(driveId), 1u);
  EXPECT_EQ(loads.count(privateId), 0u);

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The future by value: the thread may still wait on it when the test ends.
  std::unique_ptr<Worker::Job> blocker =
      std::make_unique<CallJob>([released] { released.wait(); }, 0);
  ASSERT_TRUE(diskIO_->AddJob(driveId, blocker, true));
  ASSERT_TRUE(WaitFor([&] { return diskIO_->GetDriveLoad(driveId) > 0.5; }));
  EXPECT_GT(diskIO_->GetMaxLoad(), 0.5);
  LogCapture capture(LogCategory::kFiles);
  diskIO_->SecondsTick();
  const std::string prefix = "DISKIO[" + Hex(diskIO_.get()) + "]: id: ";
  EXPECT_TRUE(capture.Contains(prefix + "9 path: /busy load: 1.0"));
  EXPECT_FALSE(capture.Contains(prefix + "18446744073709551614"));
  release.set_value();
}

// A request registered on a disk thread marks its job ready when it ends,
// from any thread, and the job then finishes on its own disk thread.
TEST_F(DiskIOTest, AnEndedRequestLetsItsParkedJobFinishOnItsThread) {
  class RequestJob : public Worker::Job {
   public:
    RequestJob(DiskIO* diskIO, std::promise<void>* submitted, std::promise<std::thread::id>* done)
        : diskIO_(diskIO), submitted_(submitted), done_(done) {
      SetCompletionQueueId(0);
    }
    bool UsesAsyncIO() const override { return true; }
    bool Execute() override {
      executedOn = std::this_thread::get_id();
      diskIO_->OnSubmit(this, 4096);
      diskIO_->OnSubmit(this, 4096);  // a key present keeps its record
      submitted_->set_value();
      return true;
    }
    bool OnAsyncDone() override {
      done_->set_value(std::this_thread::get_id());
      return true;
    }
    bool Complete() override { return true; }

    std::thread::id executedOn;

   private:
    DiskIO* const diskIO_;
    std::promise<void>* const submitted_;
    std::promise<std::thread::id>* const done_;
  };
  const int64_t driveId = diskIO_->CreateDriveId(1, false);
  std::promise<void> submitted;
  std::promise<std::thread::id> done;
  auto made = std::make_unique<RequestJob>(diskIO_.get(), &submitted, &done);
  RequestJob* request = made.get();
  std::unique_ptr<Worker::Job> job = std::move(made);
  const void* key = request;
  ASSERT_TRUE(diskIO_->AddJob(driveId, job, true));
  submitted.get_future().wait();
  std::future<std::thread::id> finished = done.get_future();
  diskIO_->OnComplete(&submitted);  // never registered: nothing happens
  EXPECT_EQ(finished.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  std::thread([&] { diskIO_->OnComplete(key); }).join();
  ASSERT_EQ(finished.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // The job is still parked-and-finishing or completed: its executing
  // thread was recorded before its request was submitted.
  EXPECT_EQ(finished.get(), request->executedOn);
}

}  // namespace
