/*
 * Checks that the network state stays one wired record whatever type a caller suggests, and that a
 * posted change takes effect only when the core's messages are pumped. Posting logs the suggestion
 * at once; the event runs later, in passes the test makes itself. The message thread, core manager
 * and peer id are shared by the whole process, so the fixture empties the queue around each test
 * and puts the id back. Results are read mostly from captured log lines.
 */
#include "net/NetworkState.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SettingsFixture.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "support/LogCapture.h"

namespace {

TEST(NetworkState, OneWiredRecordForEveryThread) {
  NetworkState* seen[2] = {nullptr, nullptr};
  std::thread first([&seen] { seen[0] = &NetworkState::GetInstance(); });
  std::thread second([&seen] { seen[1] = &NetworkState::GetInstance(); });
  // Each thread writes its own slot, and the joins make both writes visible before the comparison.
  first.join();
  second.join();
  EXPECT_EQ(seen[0], seen[1]);
  const NetworkState::Record record = NetworkState::Get();
  EXPECT_EQ(record.type, NetworkState::WIRED_NETWORK);
  EXPECT_TRUE(NetworkState::IsWifiOrWired(record));
}

TEST(NetworkState, TypeNames) {
  const struct {
    int32_t type;
    const char* name;
  } kCases[] = {{0, "NO_NETWORK"},    {1, "MOBILE_NETWORK"}, {2, "WIFI_NETWORK"},
                {3, "WIRED_NETWORK"}, {7, "UNKNOWN"},        {-1, "UNKNOWN"}};
  // Values on both sides of the named range 0 to 3 must give UNKNOWN.
  for (const auto& c : kCases) EXPECT_STREQ(NetworkState::ConnectionTypeName(c.type), c.name);
}

// A started core manager whose core thread does not run: the test runs its
// passes under the core lock.
class NetworkChangeMessageTest : public SettingsFixture {
 protected:
  NetworkChangeMessageTest() : log_(0xFFFFFFFFu) {}

  void SetUp() override {
    SettingsFixture::SetUp();
    Settings::MarkLoaded();
    UpdateCachedClocks();
    savedPeerId_ = PeerID::GetCurrent();
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().ClearMessageQueue();
  }
  void TearDown() override {
    // Emptied before the manager is destroyed, so no leftover message can run once it is gone.
    SyncMessageThread::Instance().ClearMessageQueue();
    SyncManager::Destroy();
    PeerID::SetCurrent(savedPeerId_);
    SettingsFixture::TearDown();
  }

  void StartManager() {
    SyncManager* manager = SyncManager::Create();
    ASSERT_TRUE(manager->LoadStateFile());
    ScopedCoreLock lock;
    manager->ApplyState();
    ASSERT_TRUE(SyncManager::IsStarted());
  }

  // Passes of the core thread until the network change has run.
  void RunCorePasses() {
    ScopedCoreLock lock;
    // The bound ends the loop when no reload comes: the test without a started core uses all 100
    // passes.
    for (int pass = 0; pass < 100 && !log_.Contains("Network reloaded"); ++pass) {
      SyncMessageThread::Instance().PumpMessages();
    }
  }

  LogCapture log_;
  PeerID savedPeerId_;
};

TEST_F(NetworkChangeMessageTest, TheSuggestionIsLoggedAndTheCoreIsToldTheRecordsKind) {
  StartManager();
  // Posted from another thread, as the settings apply does.
  std::thread poster([] { NetworkState::PostNetworkChanged(NetworkState::MOBILE_NETWORK); });
  poster.join();
  EXPECT_TRUE(log_.Contains("Posting message to change network to MOBILE_NETWORK"));
  // The message is queued by now, but no pass has run it.
  EXPECT_FALSE(log_.Contains("Got network change event"));
  RunCorePasses();
  EXPECT_TRUE(log_.Contains("Got network change event (suggested type: MOBILE_NETWORK)"));
  EXPECT_TRUE(log_.Contains("Network reloaded"));
  EXPECT_EQ(NetworkState::Get().type, NetworkState::WIRED_NETWORK);
  EXPECT_EQ(NetworkState::Get().name, "");

  // A suggestion of no network changes nothing either: the core reloads with
  // the wired record and raises no "No network connection".
  log_.Clear();
  // Without the clear, the first change's "Network reloaded" would end RunCorePasses before its
  // first pass.
  NetworkState::PostNetworkChanged(NetworkState::NO_NETWORK);
  RunCorePasses();
  EXPECT_TRUE(log_.Contains("Got network change event (suggested type: NO_NETWORK)"));
  ASSERT_TRUE(log_.Contains("Network reloaded"));
  EXPECT_EQ(NetworkState::Get().type, NetworkState::WIRED_NETWORK);
  // Taken only now, since RunCorePasses takes the core lock itself.
  ScopedCoreLock lock;
  EXPECT_EQ(SyncManager::Instance()->GetCoreState().GetError(SE_NO_NETWORK), nullptr);
}

TEST_F(NetworkChangeMessageTest, BeforeTheCoreHasStartedAChangeOnlyLogs) {
  NetworkState::PostNetworkChanged(NetworkState::WIRED_NETWORK);
  RunCorePasses();
  EXPECT_TRUE(log_.Contains("Got network change event (suggested type: WIRED_NETWORK)"));
  EXPECT_FALSE(log_.Contains("We are about network reload"));
}

}  // namespace
