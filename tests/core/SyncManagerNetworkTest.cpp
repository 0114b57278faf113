#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "net/util/SockAddr.h"
#include "statistics/Stat.h"
#include "support/LogCapture.h"

namespace {

constexpr int64_t kNetworkNow = 946300000;

// A core manager whose core thread does not run: the test drives the loop's
// passes itself under the core lock.
class SyncManagerNetworkTest : public testing::Test {
 protected:
  SyncManagerNetworkTest() : log_(0xFFFFFFFF), manager_(*SyncManager::Create()) {
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().ClearMessageQueue();
    CoreClock::seconds.store(kNetworkNow);
    // Core errors take their time from the cached wall clock; one of 0 is
    // no time at all and such an entry never counts.
    CoreClock::wallTime.store(kNetworkNow);
  }
  ~SyncManagerNetworkTest() override {
    SyncMessageThread::Instance().ClearMessageQueue();
    SyncManager::Destroy();
  }

  // Passes until the change task has finished; false when it never does.
  bool RunChange() {
    ScopedCoreLock lock;
    for (int pass = 0; pass < 100; ++pass) {
      SyncMessageThread::Instance().PumpMessages();
      if (pass > 0 && !manager_.IsNetworkChangeRunning()) return true;
    }
    return false;
  }

  std::string Joined() const {
    std::string text;
    for (const std::string& line : log_.Lines()) text += line + "\n";
    return text;
  }

  static std::vector<uint8_t> Packet(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
  }

  LogCapture log_;
  SyncManager& manager_;
  SockAddr source_{0x0A000001u, 3838};
  SockAddr local_{0xEFC00000u, 0};
};

TEST_F(SyncManagerNetworkTest, AChangeToNoNetworkStopsTheTransfersAndRaisesNoNetwork) {
  {
    ScopedCoreLock lock;
    ASSERT_TRUE(manager_.ChangeNetwork(NetworkState::NO_NETWORK));
  }
  ASSERT_TRUE(RunChange());
  {
    ScopedCoreLock lock;
    EXPECT_FALSE(manager_.IsNetworkChangeRunning());
    EXPECT_TRUE(manager_.ChangeNetwork(NetworkState::NO_NETWORK)) << "a finished task is replaced";
  }
  ASSERT_TRUE(RunChange());
  EXPECT_TRUE(log_.Contains("We are about network reload"));
  EXPECT_TRUE(log_.Contains("Network reloaded"));
  ScopedCoreLock lock;
  EXPECT_TRUE(manager_.GetStopState().IsSuspended(SuspendState::kNetworkChange));
  EXPECT_TRUE(
      log_.Contains("added pending error - code: 1000000000012, message: \"No network "
                    "connection\""))
      << Joined();

  EXPECT_NE(manager_.GetCoreState().GetError(SE_NO_NETWORK), nullptr);
  // Back on a network: the transfers start again and the error goes.
  ASSERT_TRUE(manager_.ChangeNetwork(NetworkState::WIRED_NETWORK));
  ASSERT_TRUE(RunChange());
  EXPECT_TRUE(manager_.GetStopState().IsEmpty());
  EXPECT_EQ(manager_.GetCoreState().GetError(SE_NO_NETWORK), nullptr);
  EXPECT_TRUE(log_.Contains("ScheduledBaseCoTask: \"SyncManager::ChangeNetwork\" finished"));
}

TEST_F(SyncManagerNetworkTest, AChangeAskedForWhileOneRunsWaitsAndRunsAfterIt) {
  ScopedCoreLock lock;
  manager_.ScheduleNetworkChange(NetworkState::NO_NETWORK);
  SyncMessageThread::Instance().PumpMessages();
  ASSERT_TRUE(manager_.IsNetworkChangeRunning());
  manager_.ScheduleNetworkChange(NetworkState::WIRED_NETWORK);
  for (int pass = 0; pass < 100 && log_.Lines().size() < 1000; ++pass) {
    SyncMessageThread::Instance().PumpMessages();
  }
  size_t reloads = 0;
  for (const std::string& line : log_.Lines())
    reloads += line.find("Network reloaded") != std::string::npos;
  EXPECT_EQ(reloads, 2u);
  // The second change, to a network, ran last.
  EXPECT_TRUE(manager_.GetStopState().IsEmpty());
}

TEST_F(SyncManagerNetworkTest, TheDefaultTimeoutIsTheAgentsSettingElse30) {
  EXPECT_EQ(manager_.GetNetDefaultTimeout(), 30);
  ASSERT_TRUE(manager_.GetRunContext()->settings->SetValueFromText(
      TransferSettings::kNetDefaultTimeout, "45"));
  EXPECT_EQ(manager_.GetNetDefaultTimeout(), 45);
}

TEST_F(SyncManagerNetworkTest, LanIntakeTakesSyncPacketsAndBoundsWhatWaits) {
  const std::vector<uint8_t> packet = Packet(std::string("TEMRI") + '\0' + "d1:ai1ee");
  const std::vector<uint8_t> shortBytes = Packet("TEMR");
  const int64_t unknownBefore = Stat::Instance().Counter("direct").load();
  EXPECT_FALSE(manager_.OnLanPacket(source_, local_, shortBytes.data(), shortBytes.size()));
  EXPECT_EQ(Stat::Instance().Counter("direct").load(), unknownBefore + 4);

  // A flood: what the core thread has not taken yet stays bounded.
  const uint64_t droppedBefore = SyncManager::GetDroppedLanPackets();
  int taken = 0;
  for (int i = 0; i < SyncManager::kMaxQueuedLanPackets + 1000; ++i) {
    taken += manager_.OnLanPacket(source_, local_, packet.data(), packet.size());
  }
  EXPECT_EQ(taken, SyncManager::kMaxQueuedLanPackets);
  EXPECT_EQ(SyncManager::GetQueuedLanPackets(), SyncManager::kMaxQueuedLanPackets);
  EXPECT_EQ(SyncManager::GetDroppedLanPackets(), droppedBefore + 1000);
  EXPECT_LE(log_.Count(), 1u) << "drops are logged at a low rate";

  // Once the core thread has run them, packets are taken again.
  {
    ScopedCoreLock lock;
    SyncMessageThread::Instance().PumpMessages();
  }
  EXPECT_EQ(SyncManager::GetQueuedLanPackets(), 0);
  EXPECT_TRUE(manager_.OnLanPacket(source_, local_, packet.data(), packet.size()));
  // Dropped with the queue, a packet no longer counts as waiting.
  SyncMessageThread::Instance().ClearMessageQueue();
  EXPECT_EQ(SyncManager::GetQueuedLanPackets(), 0);

  // While the transfers are stopped nothing is taken, nor counted.
  manager_.Stop(SuspendState::kUser, 0);
  EXPECT_FALSE(manager_.OnLanPacket(source_, local_, packet.data(), packet.size()));
  EXPECT_FALSE(manager_.OnLanPacket(source_, local_, shortBytes.data(), shortBytes.size()));
  EXPECT_EQ(Stat::Instance().Counter("direct").load(), unknownBefore + 4);
  manager_.Start(SuspendState::kUser);
  EXPECT_TRUE(manager_.OnLanPacket(source_, local_, packet.data(), packet.size()));
}

}  // namespace
