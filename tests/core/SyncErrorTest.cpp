#include "core/SyncError.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SyncError, MessagesFallBackToTheName) {
  const struct {
    SYNC_ERROR code;
    const char* message;
  } kCases[] = {
      {SE_NO_ERROR, ""},
      {SE_INVALID_ERROR, "SE_INVALID_ERROR"},
      {SE_SM_TAGS_CONDITION, "SE_SM_TAGS_CONDITION"},
      {SE_NO_NETWORK, "No network connection"},
      {SE_RUNNING_OUT_OF_FREE_SPACE,
       "Disk with storage is almost full. Quorvex Marlund Agent may fail to save its database "
       "files"},
      {1000000000021, ""},
  };
  for (const auto& c : kCases) EXPECT_STREQ(SyncErrorToMessage(c.code), c.message) << c.code;
}

TEST(SyncError, DetailFollowsTheMessage) {
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, ""),
            "No connection to Management Console");
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_NO_MANAGEMENT_SERVER_CONNECTION, "timed out"),
            "No connection to Management Console: timed out");
  EXPECT_EQ(SyncErrorToMessageWithDetail(SE_STUCK_JOBS_ACTIVITY_ERROR, "\nA"),
            "Agent underperforms on a certain operation: \nA");
}

}  // namespace
