#include "core/NetworkChange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "net/util/SockAddr.h"
#include "statistics/Stat.h"

namespace {

// A reload that notes the type it was started for, then stays running for
// passesLeft passes of the loop.
QM_COROUTINE NetworkChange::CoreCoroutine NotedReload(std::vector<int>& started,
                                                      NetworkState::ConnectionType type,
                                                      int& passesLeft) {
  started.push_back(type);
  for (; passesLeft > 0; --passesLeft) co_await std::suspend_always{};
}

// A network change on its own, with a fake reload; the test drives the core
// loop's passes itself under the core lock.
class NetworkChangeTest : public testing::Test {
 protected:
  NetworkChangeTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().ClearMessageQueue();
  }
  ~NetworkChangeTest() override { SyncMessageThread::Instance().ClearMessageQueue(); }

  // Passes until done holds; false when it never does.
  template <typename Condition>
  bool PumpUntil(Condition done) {
    for (int pass = 0; pass < 100; ++pass) {
      if (done()) return true;
      SyncMessageThread::Instance().PumpMessages();
    }
    return done();
  }

  ScopedCoreLock coreLock_;
  std::vector<int> started_;
  int passesLeft_ = 0;
  std::atomic<bool> stopping_{false};
  NetworkChange change_{[this](CoUtil::Scheduler&, NetworkState::ConnectionType type) {
                          return NotedReload(started_, type, passesLeft_);
                        },
                        stopping_};
};

TEST_F(NetworkChangeTest, OneChangeAtATimeAndARequestMadeMeanwhileRunsAfterIt) {
  passesLeft_ = 3;
  ASSERT_TRUE(change_.Change(NetworkState::NO_NETWORK));
  ASSERT_TRUE(PumpUntil([&] { return !started_.empty(); }));
  EXPECT_TRUE(change_.IsRunning());
  EXPECT_FALSE(change_.Change(NetworkState::WIRED_NETWORK)) << "refused while one runs";

  change_.Schedule(NetworkState::WIRED_NETWORK);
  ASSERT_TRUE(PumpUntil([&] { return started_.size() == 2 && !change_.IsRunning(); }));
  EXPECT_EQ(started_, (std::vector<int>{NetworkState::NO_NETWORK, NetworkState::WIRED_NETWORK}));

  // A finished task is replaced by the next change.
  ASSERT_TRUE(change_.Change(NetworkState::WIRED_NETWORK));
  ASSERT_TRUE(PumpUntil([&] { return started_.size() == 3 && !change_.IsRunning(); }));
}

TEST_F(NetworkChangeTest, AStoppingOwnerStartsNoChangeAndTakesNoPacket) {
  const std::string text = std::string("TEMRI") + '\0' + "d1:ai1ee";
  const auto* packet = reinterpret_cast<const uint8_t*>(text.data());
  const SockAddr source(0x0A000001u, 3838);
  const SockAddr local(0xEFC00000u, 0);

  stopping_.store(true);
  EXPECT_FALSE(change_.Change(NetworkState::WIRED_NETWORK));
  change_.Schedule(NetworkState::WIRED_NETWORK);
  PumpUntil([] { return false; });
  EXPECT_TRUE(started_.empty());
  EXPECT_FALSE(change_.IsRunning());
  EXPECT_FALSE(change_.OnLanPacket(source, local, packet, text.size()));

  // While the transfers are stopped even unrecognised bytes are not looked
  // at; once they run again, they are counted.
  stopping_.store(false);
  change_.SetTransfersStopped(true);
  const int64_t unknownBefore = Stat::Instance().Counter("direct").load();
  EXPECT_FALSE(change_.OnLanPacket(source, local, packet, text.size()));
  EXPECT_FALSE(change_.OnLanPacket(source, local, packet, 4));
  EXPECT_EQ(Stat::Instance().Counter("direct").load(), unknownBefore);
  EXPECT_EQ(NetworkChange::GetQueuedLanPackets(), 0);
  change_.SetTransfersStopped(false);
  EXPECT_FALSE(change_.OnLanPacket(source, local, packet, 4));
  EXPECT_EQ(Stat::Instance().Counter("direct").load(), unknownBefore + 4);
}

}  // namespace
