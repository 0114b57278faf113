#include <gtest/gtest.h>

#include <cerrno>
#include <memory>

#include "core/AgentTagsConditionError.h"
#include "core/CoreClock.h"
#include "core/CoreErrorFreeSpace.h"
#include "core/NoPriorityPeersOnlineError.h"
#include "core/NoSharedLocksServerOnlineError.h"
#include "core/SettingsFilesError.h"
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
  EXPECT_EQ(error.kind, BaseCoreError::kError);
  EXPECT_EQ(error.delay, 5);
  EXPECT_EQ(error.GetMessage(),
            "Can't load/save the settings file. Restart required. Permission denied(13)");
  EXPECT_FALSE(error.IsActive()) << "no file yet";

  error.AddFile("sync.dat");
  error.removalScheduled = true;
  error.removalTime = GetMonotonicSeconds() - 1;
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
    EXPECT_EQ(error.priority, 129);
    EXPECT_EQ(error.code, SE_SL_SERVER_CONNECTION_LOST);
    EXPECT_FALSE(error.HasExtraInfo());
  }
}

TEST_F(CoreErrorClassesTest, PriorityPeersMessageFollowsTheFlagAndCarriesTheHelpAddress) {
  NoPriorityPeersOnlineError error(false);
  EXPECT_EQ(error.priority, 128);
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
  error.lastUpdated = 1;
  error.SetScope(2);
  EXPECT_EQ(error.lastUpdated, 1) << "the same scope is no update";
  error.SetScope(8);
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(error.GetScope(), 2);
  error.SetScope(3);
  EXPECT_EQ(error.GetScope(), 3);
  EXPECT_EQ(error.lastUpdated, CachedWallClockSeconds());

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

}  // namespace
