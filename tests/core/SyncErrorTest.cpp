#include "core/SyncError.h"

#include <gtest/gtest.h>

#include <string>

#include "core/ProxyRole.h"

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
      {SE_SM_DUPLICATE_FOLDER, "Selected folder is already added to Quorvex Marlund Agent."},
      {SE_SM_INVALID_SECRET,
       "This secret is invalid.\nPlease generate a new secret or enter the secret for your "
       "shared folder."},
      {SE_SM_NOT_INITIALIZED, "SE_SM_NOT_INITIALIZED"},
      {1000000000021, ""},
  };
  for (const auto& c : kCases) EXPECT_STREQ(SyncErrorToMessage(c.code), c.message) << c.code;
}

TEST(SyncError, TitledMessagesFollowTheProxyRole) {
  SetProxyRole(true);
  EXPECT_STREQ(SyncErrorToMessage(SE_SM_CHILD_NESTED_FOLDER),
               "This folder cannot be added to Quorvex Marlund Proxy. Its nested folder has "
               "conflicting Selective Sync mode within another job.");
  SetProxyRole(false);
  EXPECT_STREQ(SyncErrorToMessage(SE_SM_CHILD_NESTED_FOLDER),
               "This folder cannot be added to Quorvex Marlund Agent. Its nested folder has "
               "conflicting Selective Sync mode within another job.");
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
