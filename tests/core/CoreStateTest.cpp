#include "core/CoreState.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/NoPriorityPeersOnlineError.h"
#include "support/CoreErrorRecorder.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"

namespace {

constexpr SYNC_ERROR kCode = SE_CONFIG_DECRYPT_FAILED;
constexpr SYNC_ERROR kOther = SE_SETTINGS_NO_ACCESS;

class CoreStateTest : public testing::Test {
 protected:
  CoreStateTest() {
    CoreClock::Update();
    changes_ = state_.Connect([this](CoreState::Event) { ++events_; });
  }
  ~CoreStateTest() override { state_.Disconnect(changes_); }

  ScopedCoreLock coreLock_;
  CoreState state_;
  uint64_t changes_ = 0;
  int events_ = 0;
  CoreErrorRecorder activated_;
};

TEST_F(CoreStateTest, AnEntryIsPendingUntilItsDelayThenActiveAndKeepsItsFirstForm) {
  LogCapture log(0x8000);
  state_.AddError(BaseCoreError::kError, kCode, "first text", 0, 7);
  state_.AddError(BaseCoreError::kWarning, kCode, "second text", 0, 0);
  EXPECT_TRUE(state_.IsErrorActive(kCode, false)) << "pending counts as registered";
  EXPECT_TRUE(state_.GetErrors(false).empty()) << "pending is not listed";
  EXPECT_EQ(state_.ActiveErrorCount(), 0u);

  state_.Update();
  const std::vector<CoreErrorInfo> errors = state_.GetErrors(false);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, BaseCoreError::kError);
  EXPECT_EQ(errors[0].message, "first text");
  EXPECT_EQ(errors[0].priority, 7);
  EXPECT_EQ(state_.ActiveErrorCount(), 1u);
  EXPECT_EQ(events_, 1);
  EXPECT_EQ(activated_.codes, std::vector<SYNC_ERROR>{kCode});
  EXPECT_TRUE(
      log.Contains("CoreState: activated error - code: 1000000036925, message: \"first text\""));
  log.Clear();
  state_.Update();
  EXPECT_FALSE(log.Contains("activated")) << "activated once";

  state_.RemoveError(kCode, 0);
  EXPECT_FALSE(state_.IsErrorActive(kCode, false));
  EXPECT_EQ(events_, 2);
  EXPECT_TRUE(log.Contains("CoreState: removed error - code: 1000000036925"));
  state_.RemoveError(kCode, 0);  // absorbed
}

// Passes run once a second; the entry shows at the first one that is at
// least its delay after it was made, and not a second earlier.
TEST_F(CoreStateTest, ADelayedEntryBecomesActiveAtTheFirstPassAfterItsDelay) {
  FakeMonotonicSeconds clock;
  state_.AddError(BaseCoreError::kError, kCode, "", 5, 0);
  clock.Advance(1);
  state_.AddError(std::make_shared<NoPriorityPeersOnlineError>(false));
  for (int second = 1; second < 5; ++second) {
    state_.Update();
    EXPECT_FALSE(state_.GetError(kCode)->active) << second;
    clock.Advance(1);
  }
  state_.Update();
  EXPECT_TRUE(state_.GetError(kCode)->active);
  EXPECT_FALSE(state_.GetError(SE_NO_PRIORITY_PEERS_ONLINE)->active) << "made a second later";
  EXPECT_EQ(activated_.codes, std::vector<SYNC_ERROR>{kCode});
  clock.Advance(1);
  state_.Update();
  EXPECT_TRUE(state_.GetError(SE_NO_PRIORITY_PEERS_ONLINE)->active);
  EXPECT_EQ(state_.ActiveErrorCount(), 2u);
}

TEST_F(CoreStateTest, APendingEntryRemovedAtOnceLeavesNoTrace) {
  LogCapture log(0x8000);
  state_.AddError(BaseCoreError::kWarning, kCode, "", 3600, 0);
  state_.Update();
  EXPECT_TRUE(state_.GetErrors(false).empty()) << "its delay has not passed";
  log.Clear();
  state_.RemoveError(kCode, 0);
  state_.Update();
  EXPECT_FALSE(state_.IsErrorActive(kCode, false));
  EXPECT_EQ(events_, 0);
  EXPECT_TRUE(activated_.codes.empty());
  EXPECT_EQ(log.Count(), 0u);
}

TEST_F(CoreStateTest, DelayedRemovalKeepsItsFirstTimeAndAnAddCancelsIt) {
  state_.AddError(BaseCoreError::kError, kCode, "", 0, 0);
  state_.Update();
  state_.RemoveError(kCode, 30);
  const int64_t firstTime = state_.GetError(kCode)->expire_time;
  state_.RemoveError(kCode, 2);
  EXPECT_EQ(state_.GetError(kCode)->expire_time, firstTime);
  state_.AddError(BaseCoreError::kWarning, kCode, "", 0, 0);
  EXPECT_FALSE(state_.GetError(kCode)->expiring);

  // A removal time already reached takes effect at the next update.
  state_.RemoveError(kCode, 1);
  state_.GetError(kCode)->expire_time -= 10;
  state_.Update();
  EXPECT_FALSE(state_.IsErrorActive(kCode, false));
  EXPECT_EQ(events_, 2);
  EXPECT_EQ(state_.ActiveErrorCount(), 0u);
}

TEST_F(CoreStateTest, ListsInCodeOrderAndRejectsUnknownKinds) {
  LogCapture log(0x80000000u);
  state_.AddError(BaseCoreError::kWarning, kOther, "", 0, 0);
  state_.Update();
  state_.AddError(BaseCoreError::kError, kCode, "", 0, 0);
  state_.AddError(3, SE_NO_ERROR, "no such kind", 0, 0);
  EXPECT_TRUE(log.Contains("assert failed"));
  state_.Update();
  const std::vector<CoreErrorInfo> errors = state_.GetErrors(false);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_LT(errors[0].code, errors[1].code);
  EXPECT_EQ(state_.ActiveErrorCount(), 1u);
  EXPECT_EQ(state_.ActiveWarningCount(), 1u);
}

// Told of an activation, it removes the entry and the code it names.
class RemovingListener final : public SyncCoreListener {
 public:
  RemovingListener(CoreState& state, SYNC_ERROR alsoRemove) : state_(state), also_(alsoRemove) {
    ListenerList<SyncCoreListener*>::Entry(this, "RemovingListener").Register();
  }
  ~RemovingListener() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  void OnCoreError(std::shared_ptr<BaseCoreError> error) override {
    state_.RemoveError(error->code, 0);
    state_.RemoveError(also_, 0);
  }

 private:
  CoreState& state_;
  SYNC_ERROR also_;
};

TEST_F(CoreStateTest, ListenersMayRemoveEntriesWhileTheUpdateTellsThem) {
  RemovingListener listener(state_, kCode);
  state_.AddError(BaseCoreError::kError, kOther, "", 0, 0);
  state_.AddError(BaseCoreError::kError, kCode, "", 0, 0);
  state_.Update();
  EXPECT_FALSE(state_.IsErrorActive(kOther, false));
  EXPECT_FALSE(state_.IsErrorActive(kCode, false));
  EXPECT_EQ(activated_.codes, std::vector<SYNC_ERROR>{kOther}) << "kCode went before its turn";
  EXPECT_EQ(state_.ActiveErrorCount(), 0u);
  EXPECT_EQ(events_, 2) << "activated, then removed";
}

TEST(CoreState, QueriesWithoutTheCoreLockAreReported) {
  LogCapture log(0x80000000u);
  CoreState state;
  std::thread([&state] { state.GetErrors(false); }).join();
  EXPECT_TRUE(log.Contains("assert failed"));
}

}  // namespace
