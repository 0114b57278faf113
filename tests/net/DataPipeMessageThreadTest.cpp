#include "net/DataPipeMessageThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/RunningMessageThread.h"
#include "../support/WaitFor.h"
#include "core/SyncError.h"
#include "net/ConnectionPool.h"
#include "net/SocketDataPipe.h"
#include "util/TimeBase.h"

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMessageThreadStart = 100;

// What the destructor of a message-thread pipe saw.
struct MessageThreadDeletion {
  std::atomic<int> count{0};
  std::thread::id thread;
  bool offOwnThread = false;
};

class MessageThreadTop : public DataPipeMessageThread {
 public:
  MessageThreadTop(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                   MessageThreadDeletion* deletion)
      : DataPipeMessageThread(pool, config), deletion_(deletion) {}
  ~MessageThreadTop() override {
    deletion_->thread = std::this_thread::get_id();
    deletion_->offOwnThread = IsDeletedOffOwnThread();
    deletion_->count++;
  }

 private:
  MessageThreadDeletion* deletion_;
};

// A socket end without a descriptor, with its own activity record.
class MessageThreadEnd : public SocketDataPipe {
 public:
  explicit MessageThreadEnd(ConnectionPool* pool)
      : SocketDataPipe(pool, SockAddr(), TRANSPORT::TCP, false) {
    StartActivityClock();
  }
  void OnPollEvents() override {}
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}
};

// A thread of the test's own: posted functions wait until the test runs
// them, or are refused.
class QueuedConfig : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    std::lock_guard<std::mutex> hold(mutex_);
    if (refuse_) return false;
    queued_.push_back(std::move(function));
    ++posted_;
    return true;
  }
  void RunQueued() {
    std::vector<std::function<void()>> taken;
    {
      std::lock_guard<std::mutex> hold(mutex_);
      taken.swap(queued_);
    }
    for (auto& function : taken) function();
  }
  int Posted() {
    std::lock_guard<std::mutex> hold(mutex_);
    return posted_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::function<void()>> queued_;
  int posted_ = 0;
  bool refuse_ = false;
};

int64_t MessageThreadNowSecond() {
  return static_cast<int64_t>(GetMonotonicMicroseconds() / 1000000);
}

// A top pipe over a socket end on a pool driven by hand.
class DataPipeMessageThreadTest : public ::testing::Test {
 protected:
  DataPipeMessageThreadTest()
      : pool_("tcp", 0, false, kMessageThreadStart),
        end_(new MessageThreadEnd(&pool_)),
        top_(new MessageThreadTop(&pool_, config_, &deletion_)) {
    top_->BindWithNext(end_);
    top_->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  }
  ~DataPipeMessageThreadTest() override {
    if (deletion_.count == 0 && top_->GetState() <= DataPipe::kError) top_->Close();
    for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) {
      pool_.RunPostedFunctions();
      config_.RunQueued();
    }
  }

  void Pass() { pool_.RunPostedFunctions(); }
  bool InSlot(int64_t k) const {
    const auto& slot = const_cast<ConnectionPool&>(pool_).GetTimerWheel().SlotAt(k);
    return std::find(slot.begin(), slot.end(), top_) != slot.end();
  }

  QueuedConfig config_;
  ConnectionPool pool_;
  MessageThreadDeletion deletion_;
  MessageThreadEnd* end_;
  MessageThreadTop* top_;
};

TEST_F(DataPipeMessageThreadTest, ARepeatedClosedReportPostsNoSecondDeletion) {
  EXPECT_EQ(config_.Users(), 1);
  top_->Close();
  Pass();  // the end's close completion reports closed to the top
  EXPECT_EQ(top_->GetState(), DataPipe::kClosed);
  EXPECT_EQ(config_.Posted(), 1);
  EXPECT_EQ(deletion_.count, 0) << "the deletion waits for the config's thread";
  top_->DataPipeOnState(nullptr, DataPipe::kClosed, DataPipeError());
  EXPECT_EQ(config_.Posted(), 1);
  config_.RunQueued();
  EXPECT_EQ(deletion_.count, 1);
  EXPECT_EQ(deletion_.thread, std::this_thread::get_id());
  EXPECT_EQ(config_.Users(), 0);
  EXPECT_EQ(pool_.PipeCount(), 0);
}

TEST_F(DataPipeMessageThreadTest, TimeoutsCountFromTheTouchOrFromTheLastActivity) {
  // Not linked to the end's record yet: the touch goes to the record that
  // arming links it to.
  end_->SetActivityTime(kMessageThreadStart - 10);
  top_->SetTimeoutMT(30s, true);
  EXPECT_FALSE(top_->IsTimeoutArmed()) << "posted, not run";
  Pass();
  EXPECT_TRUE(top_->IsTimeoutArmed());
  EXPECT_EQ(end_->GetActivityTime(), kMessageThreadStart);
  EXPECT_TRUE(InSlot(30));

  end_->SetActivityTime(kMessageThreadStart - 10);
  top_->SetTimeoutMT(30s, false);
  Pass();
  EXPECT_EQ(end_->GetActivityTime(), kMessageThreadStart - 10);
  EXPECT_FALSE(InSlot(30));
  EXPECT_TRUE(InSlot(20));

  top_->ResetTimeoutMT();
  Pass();
  EXPECT_FALSE(top_->IsTimeoutArmed());
  EXPECT_FALSE(InSlot(20));
  // Unarmed: nothing to take out of the wheel.
  top_->ResetTimeoutMT();
  Pass();
  EXPECT_FALSE(top_->IsTimeoutArmed());

  // Idle longer than the time-out already: raised at once.
  end_->SetActivityTime(kMessageThreadStart - 40);
  top_->SetTimeoutMT(30s, false);
  Pass();
  EXPECT_FALSE(top_->IsTimeoutArmed());
  EXPECT_EQ(top_->GetState(), DataPipe::kError);
  EXPECT_EQ(top_->GetError().code, SE_NET_TIMEOUT);
  // A pipe in error takes no time-out.
  top_->SetTimeoutMT(30s, true);
  Pass();
  EXPECT_FALSE(top_->IsTimeoutArmed());
}

// A socket that closes by itself takes the chain down from below: the top's
// time-out must leave the wheel then, not wait for the deletion, which runs
// later on the owner's thread.
TEST_F(DataPipeMessageThreadTest, AChainClosingFromBelowEndsTheTopsTimeout) {
  top_->SetTimeoutMT(30s, true);
  Pass();
  ASSERT_TRUE(top_->IsTimeoutArmed());
  end_->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  Pass();
  ASSERT_EQ(top_->GetState(), DataPipe::kClosed);
  EXPECT_FALSE(top_->IsTimeoutArmed());
  EXPECT_FALSE(InSlot(30));
  EXPECT_EQ(deletion_.count, 0);
  config_.RunQueued();
  EXPECT_EQ(deletion_.count, 1);
  EXPECT_EQ(pool_.PipeCount(), 0);
}

// The owner's thread posts work that walks the chain (a read hold, say)
// while the chain closes below it: what comes due once the chain closed,
// before the owner's thread deleted the top or after, runs on nothing; what
// came before runs.
TEST_F(DataPipeMessageThreadTest, WorkPostedOnTheTopRunsOnlyUntilItsChainClosed) {
  std::vector<std::string> ran;
  const auto post = [&](const std::string& name) {
    top_->RunInNetworkThread([this, &ran, name] {
      ran.push_back(name + (top_->GetBottomPipe() == end_ ? " over the end" : " alone"));
    });
  };
  post("before");
  Pass();
  end_->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  post("behind the close");
  Pass();
  ASSERT_EQ(top_->GetState(), DataPipe::kClosed);
  post("after the close");
  Pass();
  post("before the deletion");
  config_.RunQueued();
  ASSERT_EQ(deletion_.count, 1);
  Pass();
  EXPECT_EQ(ran, (std::vector<std::string>{"before over the end"}));
}

TEST_F(DataPipeMessageThreadTest, LogWritesOnlyWithBothBitsOfTheNetworkDetailMask) {
  const struct {
    uint32_t mask;
    size_t lines;
  } cases[] = {
      {0x80000000u, 0}, {0x20000000u, 0}, {0x00000001u, 0}, {0x20000001u, 1}, {0xFFFFFFFFu, 1}};
  for (const auto& c : cases) {
    LogCapture capture(c.mask);
    top_->Log("hello world");
    const std::vector<std::string> lines = capture.Lines();
    ASSERT_EQ(lines.size(), c.lines) << std::hex << c.mask;
    if (c.lines == 0) continue;
    const std::string& line = lines[0];
    EXPECT_EQ(line.rfind(top_->ClassName() + "[", 0), 0u) << line;
    EXPECT_NE(line.find("(anonymous namespace)::MessageThreadTop["), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 14), "]: hello world") << line;
  }
}

TEST_F(DataPipeMessageThreadTest, TheOwnersReleaseLetsGoOfTheOwnerReferenceAtOnce) {
  auto owner = std::make_shared<int>(1);
  top_->SetOwnerRef(owner);
  std::weak_ptr<int> watch = owner;
  owner.reset();
  EXPECT_FALSE(watch.expired());
  top_->DeletePipePtr();
  EXPECT_TRUE(watch.expired()) << "before the network thread has run anything";
  for (int i = 0; i < 3; ++i) Pass();
  config_.RunQueued();
  EXPECT_EQ(deletion_.count, 1);
}

// The owner's thread can write to a chain whose start is still queued on the
// network thread (an accepted chain handed over before its start ran) or to a
// pipe it has released: neither may stop the process. The unstarted chain
// fails, once, instead of losing the bytes unseen; the released pipe drops
// them. Nothing reaches the write queue either way.
TEST_F(DataPipeMessageThreadTest, WritesToAnUnstartedOrReleasedPipeEndThereWithoutStopping) {
  auto* end = new MessageThreadEnd(&pool_);
  MessageThreadDeletion deletion;
  auto* unstarted = new MessageThreadTop(&pool_, config_, &deletion);
  unstarted->BindWithNext(end);
  ASSERT_EQ(unstarted->GetState(), DataPipe::kInitial);
  for (int i = 0; i < 3; ++i) unstarted->SendMT(unstarted->AllocSendSpan(64, 8));
  EXPECT_FALSE(pool_.GetWriteQueue().Scan(end));
  Pass();
  EXPECT_EQ(unstarted->GetState(), DataPipe::kError);
  EXPECT_EQ(unstarted->GetError().code, SE_NET_STREAM_ERROR);
  EXPECT_NE(unstarted->GetError().ToString().find("written before the chain started"),
            std::string::npos)
      << unstarted->GetError().ToString();
  unstarted->DeletePipePtr();

  top_->DeletePipePtr();
  top_->SendMT(top_->AllocSendSpan(64, 8));
  EXPECT_FALSE(pool_.GetWriteQueue().Scan(end_));
  for (int i = 0; i < 4 && pool_.PipeCount() != 0; ++i) {
    Pass();
    config_.RunQueued();
  }
  EXPECT_EQ(deletion.count, 1);
  EXPECT_EQ(deletion_.count, 1);
  EXPECT_EQ(pool_.PipeCount(), 0);
}

// The default config on the real core thread: a pipe released there is
// deleted there; once the core thread has stopped, a pipe is deleted on its
// network thread instead of being leaked.
TEST(DataPipeMessageThreadDefaultTest,
     DeletionRunsOnTheCoreThreadOrOnTheNetworkThreadOnceItIsGone) {
  DataPipeMessageThreadConfig& config = DataPipeMessageThreadConfig::Default();
  EXPECT_EQ(&config, &DataPipeMessageThreadConfig::Default());
  const int32_t usersBefore = config.Users();
  ConnectionPool pool("tcp", 0, false, MessageThreadNowSecond());
  pool.StartNetworkThread();
  std::thread::id networkThread;
  pool.WaitThreadTask([&] { networkThread = std::this_thread::get_id(); });

  auto startChain = [&](MessageThreadDeletion* deletion) {
    auto* end = new MessageThreadEnd(&pool);
    auto* top = new MessageThreadTop(&pool, config, deletion);
    top->BindWithNext(end);
    top->StackInitialized();
    EXPECT_TRUE(WaitFor([&] {
      bool started = false;
      pool.WaitThreadTask([&] { started = end->IsStarted(); });
      return started;
    }));
    return top;
  };

  RunningMessageThread core;
  std::thread::id coreThread;
  ASSERT_TRUE(core.RunAndWait([&] { coreThread = std::this_thread::get_id(); }));
  bool ownOnCore = false;
  ASSERT_TRUE(core.RunAndWait([&] { ownOnCore = config.IsOwnThread(); }));
  EXPECT_TRUE(ownOnCore);
  EXPECT_FALSE(config.IsOwnThread());
  bool ownOnNetwork = true;
  pool.WaitThreadTask([&] { ownOnNetwork = config.IsOwnThread(); });
  EXPECT_FALSE(ownOnNetwork);
  EXPECT_TRUE(config.IsRunning());

  MessageThreadDeletion first;
  DataPipe* top = startChain(&first);
  EXPECT_EQ(config.Users(), usersBefore + 1);
  ASSERT_TRUE(core.RunAndWait([&] { top->DeletePipePtr(); }));
  ASSERT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
  EXPECT_EQ(first.count, 1);
  EXPECT_EQ(first.thread, coreThread);
  EXPECT_FALSE(first.offOwnThread);

  MessageThreadDeletion second;
  top = startChain(&second);
  core.Stop();
  EXPECT_FALSE(config.IsRunning());
  top->DeletePipePtr();
  ASSERT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
  EXPECT_EQ(second.count, 1);
  EXPECT_EQ(second.thread, networkThread);
  EXPECT_TRUE(second.offOwnThread);
  EXPECT_EQ(config.Users(), usersBefore);
  EXPECT_TRUE(pool.Stop());
}

}  // namespace
