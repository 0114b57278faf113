#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <set>
#include <vector>

#include "core/AgentTagsConditionError.h"
#include "core/CoreClock.h"
#include "core/CoreErrorFreeSpace.h"
#include "core/CoreWarningErrorsSet.h"
#include "core/CoreWarningMasterFolderError.h"
#include "core/NoPriorityPeersOnlineError.h"
#include "core/NoSharedLocksServerOnlineError.h"
#include "core/SettingsFilesError.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/TimeBase.h"

namespace {

class CoreErrorClassesTest : public testing::Test {
 protected:
  CoreErrorClassesTest() { CoreClock::Update(); }
};

TEST_F(CoreErrorClassesTest, SettingsFilesErrorLivesExactlyWhileAFileFails) {
  SettingsFilesError error(EACCES);
  EXPECT_EQ(error.code, SE_SETTINGS_NO_ACCESS);
  EXPECT_EQ(error.type, BaseCoreError::kError);
  EXPECT_EQ(error.delay, 5);
  EXPECT_EQ(error.GetMessage(),
            "Can't load/save the settings file. Restart required. Permission denied(13)");
  EXPECT_FALSE(error.IsActive()) << "no file yet";

  error.AddFile("sync.dat");
  error.expiring = true;
  error.expire_time = GetMonotonicSeconds() - 1;
  EXPECT_TRUE(error.IsActive()) << "a passed removal time does not end it";
  error.AddFile("sync.dat");
  error.RemoveFile("sync.dat");
  EXPECT_FALSE(error.IsActive()) << "the set holds each name once";
}

TEST_F(CoreErrorClassesTest, AgentTagsConditionMessagesFollowKeyOrder) {
  AgentTagsConditionError error;
  EXPECT_EQ(error.code, SE_SM_TAGS_CONDITION);
  EXPECT_EQ(error.delay, 5);
  EXPECT_FALSE(error.IsActive());
  EXPECT_EQ(error.GetMessage(), "");

  error.SetCondition("b", "second");
  error.SetCondition("a", "old");
  error.SetCondition("a", "first");
  EXPECT_TRUE(error.IsActive());
  EXPECT_EQ(error.GetMessage(), "first\nsecond");

  error.RemoveCondition("a");
  error.RemoveCondition("absent");
  EXPECT_EQ(error.GetMessage(), "second");
  error.RemoveCondition("b");
  EXPECT_FALSE(error.IsActive());
}

TEST_F(CoreErrorClassesTest, SharedLocksMessageNamesTheWidestAccess) {
  const struct {
    int32_t access;
    const char* word;
  } kCases[] = {{6, "full access"}, {4, "full access"}, {3, "read-write"},
                {1, "read-only"},   {0, "no access"},   {8, "no access"}};
  for (const auto& c : kCases) {
    NoSharedLocksServerOnlineError error(c.access);
    EXPECT_EQ(error.GetMessage(), std::string("The Agent cannot reach the file lock server, access "
                                              "to files: ") +
                                      c.word + ". Notify your IT team")
        << c.access;
    EXPECT_EQ(error.GetPriority(), 129);
    EXPECT_EQ(error.code, SE_SL_SERVER_CONNECTION_LOST);
    EXPECT_FALSE(error.HasExtraInfo());
  }
}

TEST_F(CoreErrorClassesTest, PriorityPeersMessageFollowsTheFlagAndCarriesTheHelpAddress) {
  NoPriorityPeersOnlineError error(false);
  EXPECT_EQ(error.GetPriority(), 128);
  EXPECT_EQ(error.delay, 5);
  EXPECT_EQ(error.GetMessage(), "The Agent cannot reach the configured main server");
  error.SetSeveralServers(true);
  EXPECT_EQ(error.GetMessage(), "The Agent cannot reach the configured main servers");

  ASSERT_TRUE(error.HasExtraInfo());
  BencEntity extra(BENC_DICT);
  extra.AsDict().InsertString("url", "kept");
  error.WriteExtraInfo(extra.AsDict());
  EXPECT_EQ(extra.AsDict().GetString("url"), "kept") << "an existing key keeps its value";
  BencEntity fresh(BENC_DICT);
  error.WriteExtraInfo(fresh.AsDict());
  const std::string url = fresh.AsDict().GetString("url");
  EXPECT_EQ(url.rfind("https://", 0), 0u);
  EXPECT_TRUE(url.ends_with("/error_SE_NO_PRIORITY_PEERS_ONLINE"));
}

TEST_F(CoreErrorClassesTest, FreeSpaceScopeIsCheckedAndAChangeCountsAsAnUpdate) {
  LogCapture log(0x80000000u);
  CoreErrorFreeSpace outOfRange(9, "full", 5);
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(outOfRange.GetScope(), 0);
  EXPECT_FALSE(outOfRange.IsActive());

  log.Clear();
  CoreErrorFreeSpace error(2, "full", 5);
  EXPECT_EQ(log.Count(), 0u);
  EXPECT_TRUE(error.IsActive());
  EXPECT_EQ(error.GetMessage(), "full");
  error.last_updated = 1;
  error.SetScope(2);
  EXPECT_EQ(error.last_updated, 1) << "the same scope is no update";
  error.SetScope(8);
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(error.GetScope(), 2);
  error.SetScope(3);
  EXPECT_EQ(error.GetScope(), 3);
  EXPECT_EQ(error.last_updated, CachedWallClockSeconds());

  ASSERT_TRUE(error.HasExtraInfo());
  BencEntity extra(BENC_DICT);
  error.WriteExtraInfo(extra.AsDict());
  EXPECT_EQ(extra.AsDict().GetInt("scope", -1), 3);
}

TEST_F(CoreErrorClassesTest, CastChecksCodeAndClass) {
  const std::shared_ptr<BaseCoreError> freeSpace = std::make_shared<CoreErrorFreeSpace>(1, "", 5);
  EXPECT_EQ(CoreErrorCast<CoreErrorFreeSpace>(freeSpace).get(), freeSpace.get());
  EXPECT_EQ(CoreErrorCast<SettingsFilesError>(freeSpace), nullptr);
  const std::shared_ptr<BaseCoreError> plain =
      std::make_shared<CoreError>(SE_RUNNING_OUT_OF_FREE_SPACE, "", 5);
  EXPECT_EQ(CoreErrorCast<CoreErrorFreeSpace>(plain), nullptr);
  EXPECT_EQ(CoreErrorCast<CoreErrorFreeSpace>(nullptr), nullptr);
}

TEST_F(CoreErrorClassesTest, BaseRuleNeedsAKnownTypeAnUpdateAndNoPassedExpiry) {
  FakeMonotonicSeconds clock;
  const struct {
    const char* name;
    int32_t type;
    int64_t lastUpdated;
    bool expiring;
    int64_t expireIn;
    bool active;
  } kCases[] = {
      {"error", 1, 100, false, 0, true},
      {"warning", 2, 100, false, 0, true},
      {"type 0", 0, 100, false, 0, false},
      {"type 3", 3, 100, false, 0, false},
      {"never updated", 1, 0, false, 0, false},
      {"expiring later", 1, 100, true, 1, true},
      {"expiring this second", 2, 100, true, 0, false},
      {"expired", 1, 100, true, -1, false},
      {"a past time without expiring", 1, 100, false, -1, true},
  };
  for (const auto& c : kCases) {
    BaseError error(static_cast<BaseError::ErrorType>(c.type));
    error.last_updated = c.lastUpdated;
    error.expiring = c.expiring;
    error.expire_time = clock.Now() + c.expireIn;
    EXPECT_EQ(error.IsActive(), c.active) << c.name;
  }
  BaseError fresh(BaseError::kWarning);
  EXPECT_TRUE(fresh.active);
  EXPECT_EQ(fresh.id, 0u);
  EXPECT_EQ(fresh.last_updated, CachedWallClockSeconds());
}

TEST_F(CoreErrorClassesTest, ACoreErrorStartsPendingWithItsClockAndNoPriority) {
  FakeMonotonicSeconds clock;
  const auto error = std::make_shared<CoreError>(SE_NO_NETWORK, "", 5);
  EXPECT_FALSE(error->active);
  EXPECT_EQ(error->created, clock.Now());
  EXPECT_EQ(error->delay, 5);
  EXPECT_EQ(error->GetPriority(), 0);
  EXPECT_EQ(error->GetMessage(), "No network connection");
  EXPECT_TRUE(error->IsActive()) << "active in the base rule; core state shows it after the delay";
}

TEST_F(CoreErrorClassesTest, AsCoreErrorAndAsCoreWarningAnswerOnlyForTheirKind) {
  const std::shared_ptr<BaseCoreError> error = std::make_shared<NoPriorityPeersOnlineError>(true);
  const std::shared_ptr<BaseCoreError> warning =
      std::make_shared<CoreWarning>(SE_NO_ONLINE_PEERS, "", 0);
  EXPECT_EQ(error->AsCoreError().get(), error.get());
  EXPECT_EQ(error->AsCoreWarning(), nullptr);
  EXPECT_EQ(warning->AsCoreWarning().get(), warning.get());
  EXPECT_EQ(warning->AsCoreError(), nullptr);
  EXPECT_EQ(error.use_count(), 1) << "the answers are copies that do not stay";

  // Without an owning shared pointer there is no object to hand out.
  CoreError unowned(SE_NO_NETWORK, "", 0);
  EXPECT_EQ(unowned.AsCoreError(), nullptr);
}

struct FolderErrorStub {
  SYNC_ERROR code;
};

std::deque<std::shared_ptr<FolderErrorStub>> FolderErrors(const std::vector<SYNC_ERROR>& codes) {
  std::deque<std::shared_ptr<FolderErrorStub>> errors;
  for (const SYNC_ERROR code : codes) errors.push_back(std::make_shared<FolderErrorStub>(FolderErrorStub{code}));
  return errors;
}

TEST_F(CoreErrorClassesTest, ErrorsSetListsEachCodeOnceAscending) {
  CoreWarningErrorsSet set(SE_NO_WARNING,
                           FolderErrors({1000000000005, 1000000000003, 1000000000005}), 0);
  EXPECT_EQ(set.type, BaseError::kWarning);
  EXPECT_TRUE(set.text.empty());
  EXPECT_TRUE(set.IsActive());
  ASSERT_TRUE(set.HasExtraInfo());
  BencEntity extra(BENC_DICT);
  set.WriteExtraInfo(extra.AsDict());
  const BencEntity* errors = extra.AsDict().Get("errors");
  ASSERT_NE(errors, nullptr);
  ASSERT_EQ(errors->AsList().GetCount(), 2u);
  EXPECT_EQ(errors->AsList().GetInt64(0, 0), 1000000000003);
  EXPECT_EQ(errors->AsList().GetInt64(1, 0), 1000000000005);

  // A new group replaces the old one; an empty group ends the warning.
  auto replaced = FolderErrors({1000000000100});
  replaced.push_back(nullptr);
  set.SetErrors(replaced);
  EXPECT_EQ(set.GetErrors(), std::set<SYNC_ERROR>{1000000000100});
  set.SetErrors(FolderErrors({}));
  EXPECT_FALSE(set.IsActive());
}

TEST_F(CoreErrorClassesTest, MasterFolderErrorCarriesItsCode) {
  const std::shared_ptr<BaseCoreError> master =
      std::make_shared<CoreWarningMasterFolderError>(FolderErrors({1000000000602}), 5);
  EXPECT_EQ(master->code, SE_MASTER_FOLDER_ERROR);
  EXPECT_EQ(master->delay, 5);
  EXPECT_NE(CoreErrorCast<CoreWarningMasterFolderError>(master), nullptr);
  EXPECT_EQ(CoreErrorCast<CoreErrorFreeSpace>(master), nullptr);
  EXPECT_EQ(master->AsCoreWarning().get(), master.get());
}

}  // namespace
