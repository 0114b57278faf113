#include "net/http/HttpMessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "fs/Worker.h"
#include "fs/WorkerPool.h"
#include "net/http/HttpMsgThreadConfig.h"
#include "support/WaitFor.h"
#include "util/ThreadTimer.h"

namespace {

// The worker pool the thread registers its completion queue with.
class HttpThreadFixture : public ::testing::Test {
 protected:
  HttpThreadFixture() {
    workers_->SetDefaultCompletionQueue(static_cast<int32_t>(workers_->RegisterQueue([] {})));
    context_->workers = workers_;
  }
  ~HttpThreadFixture() override { workers_->Stop(); }

  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 1);
  std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
};

TEST_F(HttpThreadFixture, TasksRunInTheOrderTheyEnteredAndPostedOnesRunNextPass) {
  HttpMessageThread thread(context_);
  std::mutex mutex;
  std::vector<int> posted;
  std::vector<int> ran;
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; ++p) {
    posters.emplace_back([&, p] {
      for (int i = 0; i < 200; ++i) {
        // The number is taken and the task posted under one lock, so the
        // list shows the order of entry.
        std::lock_guard<std::mutex> hold(mutex);
        const int number = p * 1000 + i;
        posted.push_back(number);
        ASSERT_TRUE(thread.Post([&, number] { ran.push_back(number); }));
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  // A task that posts another: the new one runs after the batch it came in.
  // The thread is held in a task of its own while both enter, so that they
  // form one batch whenever the thread takes its queue.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> order{0};
  std::atomic<int> inner{-1};
  std::atomic<int> sibling{-1};
  ASSERT_TRUE(thread.Post([opened] { opened.wait(); }));
  thread.Post([&] { thread.Post([&] { inner = order++; }); });
  thread.Post([&] { sibling = order++; });
  gate.set_value();
  ASSERT_TRUE(WaitFor([&] { return inner.load() >= 0; }));
  EXPECT_LT(sibling.load(), inner.load());
  thread.Stop();
  std::lock_guard<std::mutex> hold(mutex);
  EXPECT_EQ(ran, posted);
}

TEST_F(HttpThreadFixture, StopRunsWhatWasQueuedAndRefusesLaterTasks) {
  HttpMsgThreadConfig config(context_);
  EXPECT_TRUE(config.IsRunning());
  EXPECT_FALSE(config.IsOwnThread());
  std::atomic<bool> onThread{false};
  std::atomic<int> count{0};
  config.PostFunction([&] { onThread = config.IsOwnThread(); });
  for (int i = 0; i < 50; ++i) {
    config.PostFunction([&] {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++count;
    });
  }
  HttpMessageThread thread(context_);
  thread.Post([] { std::this_thread::sleep_for(std::chrono::milliseconds(20)); });
  std::atomic<int> queued{0};
  for (int i = 0; i < 20; ++i) thread.Post([&] { ++queued; });
  thread.Stop();
  EXPECT_EQ(queued.load(), 20);
  EXPECT_FALSE(thread.IsRunning());
  bool ranLate = false;
  EXPECT_FALSE(thread.Post([&] { ranLate = true; }));
  EXPECT_TRUE(WaitFor([&] { return count.load() == 50; }));
  EXPECT_TRUE(onThread.load());
}

// A job that completes into a queue of the thread's choosing.
class CountedJob final : public Worker::Job {
 public:
  CountedJob(std::atomic<int>* completed, std::thread::id* where)
      : completed_(completed), where_(where) {}
  bool Execute() override { return true; }
  bool Complete() override {
    *where_ = std::this_thread::get_id();
    ++*completed_;
    return true;
  }

 private:
  std::atomic<int>* completed_;
  std::thread::id* where_;
};

TEST_F(HttpThreadFixture, AnIdleThreadFiresTimersAndCompletesJobs) {
  HttpMsgThreadConfig config(context_);
  HttpMessageThread thread(context_);
  std::atomic<int> fired{0};
  auto timer = std::make_shared<FineThreadTimer>([&] { ++fired; }, 30, 30);
  // Added from another thread, fired by the thread alone.
  config.AddTimer(timer);
  EXPECT_TRUE(WaitFor([&] { return fired.load() >= 3; }));
  std::promise<std::thread::id> configThread;
  ASSERT_TRUE(config.PostFunction([&] { configThread.set_value(std::this_thread::get_id()); }));
  EXPECT_NE(configThread.get_future().get(), std::this_thread::get_id());

  std::atomic<int> completed{0};
  std::thread::id where;
  std::promise<std::thread::id> threadId;
  ASSERT_TRUE(thread.Post([&] { threadId.set_value(std::this_thread::get_id()); }));
  const std::thread::id expected = threadId.get_future().get();
  std::unique_ptr<Worker::Job> job = std::make_unique<CountedJob>(&completed, &where);
  workers_->Dispatch(job, thread.CompletionQueue());
  EXPECT_TRUE(WaitFor([&] { return completed.load() == 1; }));
  // Read once the counter says the job completed.
  EXPECT_EQ(where, expected);
  thread.Stop();
}

}  // namespace
