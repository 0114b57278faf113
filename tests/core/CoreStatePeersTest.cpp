#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "api/ListenerList.h"
#include "core/NoPriorityPeersOnlineError.h"
#include "core/NoSharedLocksServerOnlineError.h"
#include "core/RunContext.h"
#include "core/TransferRegistryFixture.h"
#include "core/TransferSettings.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "orx/ManagedClient.h"

namespace {

class LocksStrategy final : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  bool UsesSharedLocks() const override { return true; }
};

class CoreStatePeersTest : public TransferRegistryFixture {
 protected:
  CoreState& State() { return manager_->GetCoreState(); }
  std::shared_ptr<NoPriorityPeersOnlineError> PriorityEntry() {
    return CoreErrorCast<NoPriorityPeersOnlineError>(State().GetError(SE_NO_PRIORITY_PEERS_ONLINE));
  }
  std::shared_ptr<NoSharedLocksServerOnlineError> LocksEntry() {
    return CoreErrorCast<NoSharedLocksServerOnlineError>(
        State().GetError(SE_SL_SERVER_CONNECTION_LOST));
  }
  // A folder that needs a shared-locks server, two configured, one reached.
  TestTransfer* AddLockedFolder(uint64_t id) {
    TestTransfer* folder = AddFolder(id, 0);
    folder->filesController = std::make_shared<SyncFilesController>();
    folder->filesController->initialized = true;
    folder->filesController->strategy = std::make_shared<LocksStrategy>(*folder->filesController);
    folder->locksServersConfigured = 2;
    folder->locksServersReached = 1;
    return folder;
  }
};

TEST_F(CoreStatePeersTest, PriorityPeersOfSeveralFoldersOrOneFolderWithSeveral) {
  TestTransfer* first = AddFolder(1, 0);
  TestTransfer* second = AddFolder(2, 0);
  first->priorityPeersConfigured = second->priorityPeersConfigured = 1;
  State().RefreshPeerErrors();
  ASSERT_TRUE(PriorityEntry());
  EXPECT_FALSE(PriorityEntry()->IsSeveralServers());

  TestTransfer* third = AddFolder(3, 5);
  third->priorityPeersConfigured = 3;
  third->priorityPeersConnected = 0;
  first->priorityPeersConnected = 1;
  const auto entry = PriorityEntry();
  EXPECT_TRUE(State().IsErrorActive(SE_NO_PRIORITY_PEERS_ONLINE, true));
  EXPECT_EQ(PriorityEntry(), entry) << "changed in place";
  EXPECT_TRUE(entry->IsSeveralServers());

  third->priorityPeersConnected = 1;
  State().RefreshPeerErrors();
  EXPECT_FALSE(PriorityEntry()->IsSeveralServers()) << "the second folder still has none";
  second->priorityPeersConnected = 1;
  State().RefreshPeerErrors();
  EXPECT_FALSE(PriorityEntry()) << "somebody is connected in every folder";
}

TEST_F(CoreStatePeersTest, ExpiredJobsAreNoFoldersOfThePeerChecks) {
  TestTransfer* job = AddJob(1, 0);
  job->priorityPeersConfigured = 1;
  State().RefreshPeerErrors();
  EXPECT_TRUE(PriorityEntry());
  job->jobState = BaseTransfer::kJobStateExpired;
  State().RefreshPeerErrors();
  EXPECT_FALSE(PriorityEntry());
}

TEST_F(CoreStatePeersTest, SharedLocksEntryNamesTheFoldersAccessAndFollowsIt) {
  TestTransfer* folder = AddLockedFolder(1);
  folder->filesController->initialized = false;
  State().RefreshPeerErrors();
  EXPECT_FALSE(LocksEntry()) << "a controller that is not ready says nothing";

  folder->filesController->initialized = true;
  State().SecondsTick();
  ASSERT_TRUE(LocksEntry());
  EXPECT_EQ(LocksEntry()->GetAccess(), 1) << "the agent's default";
  const auto first = LocksEntry();
  State().RefreshPeerErrors();
  EXPECT_EQ(LocksEntry(), first) << "the same access keeps the entry";

  folder->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
  ASSERT_TRUE(folder->settings->SetValueFromText(
      TransferSettings::kSharedLocksAllowedAccessWhenNoServer, "4"));
  State().RefreshPeerErrors();
  ASSERT_TRUE(LocksEntry());
  EXPECT_NE(LocksEntry(), first);
  EXPECT_EQ(LocksEntry()->GetAccess(), 4);

  folder->locksServersReached = 2;
  State().RefreshPeerErrors();
  EXPECT_FALSE(LocksEntry());
}

TEST_F(CoreStatePeersTest, CoreStateIsARegisteredCoreListener) {
  EXPECT_TRUE(ListenerList<SyncCoreListener*>::Core().Contains(&State()));
  ListenerList<SyncCoreListener*>::Core().Fire(
      &SyncCoreListener::OnManagementConnectionStateChanged,
      static_cast<int>(ManagedClient::CONNECTING), std::string());
  EXPECT_TRUE(State().IsErrorActive(SE_NO_MANAGEMENT_SERVER_CONNECTION, false));
}

}  // namespace
