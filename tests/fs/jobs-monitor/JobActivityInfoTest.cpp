/*
 * Checks the table that gives each job activity its number, short name and description, and the
 * functions that build display texts from it. The other activity tests rely on these numbers and
 * texts, for example 6 for hashing.
 */
#include "fs/jobs-monitor/JobActivityInfo.h"

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"

namespace {

TEST(JobActivityInfo, TheTableHoldsActivitiesOneToFifteenInNumberOrder) {
  int32_t expected = 1;
  for (const JobActivityInfo::Record& record : JobActivityInfo::GetTable()) {
    EXPECT_EQ(record.activity, expected);
    // Compares addresses, so Get must return the table's own row and not an equal copy.
    EXPECT_EQ(&JobActivityInfo::Get(record.activity), &record);
    ++expected;
  }
  // Fifteen rows take expected from 1 to 16; a shorter or longer table ends elsewhere.
  EXPECT_EQ(expected, 16);
  EXPECT_STREQ(JobActivityInfo::Get(6).name, "hashing");
  EXPECT_STREQ(JobActivityInfo::Get(14).name, "mt");
  EXPECT_STREQ(JobActivityInfo::Get(15).description, "Processing torrent file");
  EXPECT_TRUE(JobActivityInfo::Exists(15));
  EXPECT_FALSE(JobActivityInfo::Exists(0));
  EXPECT_FALSE(JobActivityInfo::Exists(16));
  EXPECT_FALSE(JobActivityInfo::Exists(-1));
}

TEST(JobActivityInfo, AnActivityOutsideTheTableAssertsAndHasEmptyTexts) {
  for (int32_t activity : {0, 16}) {
    // A new capture for each activity, so the assert logged for 0 cannot pass for the one due for
    // 16.
    LogCapture capture;
    const JobActivityInfo::Record& record = JobActivityInfo::Get(activity);
    EXPECT_STREQ(record.name, "");
    EXPECT_STREQ(record.description, "");
    EXPECT_TRUE(capture.Contains("assert failed")) << activity;
  }
}

TEST(JobActivityInfo, DescriptionsAndPendingDetailsFollowTheActivitysFormat) {
  struct Case {
    std::string got;
    const char* expected;
  };
  // An offset of 0 is dropped from the text, while a script's duration is written even then.
  // 5000000000 is above the 32-bit range, so a count cut to 32 bits would show. 1536 bytes / 1024
  // gives 1.5 kB.
  const Case cases[] = {
      {JobActivityInfo::FormatPathOffset("a/b", 0), "a/b"},
      {JobActivityInfo::FormatPathOffset("a/b", 4096), "a/b offset: 4096"},
      // The script's own format, also for a value of 0.
      {JobActivityInfo::FormatDescription(5, "x.sh", 12), "x.sh duration: 12"},
      {JobActivityInfo::FormatDescription(5, "x.sh", 0), "x.sh duration: 0"},
      {JobActivityInfo::FormatDescription(6, "f.bin", 0), "f.bin"},
      {JobActivityInfo::FormatDescription(6, "f.bin", 10), "f.bin offset: 10"},
      {JobActivityInfo::FormatWithActivity(6, "f.bin offset: 10"),
       "Hashing file: f.bin offset: 10"},
      {JobActivityInfo::FormatPendingDetail(1, 0), "-"},
      {JobActivityInfo::FormatPendingDetail(9, 0), "-"},
      {JobActivityInfo::FormatPendingDetail(1, 3), "pending: 3"},
      {JobActivityInfo::FormatPendingDetail(6, 5000000000), "pending: 5000000000"},
      // A transfer's queue is bytes, in 1024-based units.
      {JobActivityInfo::FormatPendingDetail(9, 1536), "in queue: 1.5 kB"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);
}

}  // namespace
