#include "logging/OldLogFile.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct NameCase {
  const char* fileName;
  bool parsed;
  const char* name;
  int64_t time;
  bool compressed;
};

class OldLogFileParseTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(OldLogFileParseTest, ReadsArchiveAndPendingNames) {
  const NameCase& c = GetParam();
  const std::unique_ptr<OldLogFile> entry = OldLogFile::Parse(c.fileName);
  ASSERT_EQ(entry != nullptr, c.parsed) << c.fileName;
  if (!c.parsed) return;
  EXPECT_EQ(entry->name, c.name);
  EXPECT_EQ(entry->time, c.time);
  EXPECT_EQ(entry->compressed, c.compressed);
  // The name it stands for is the name it was read from.
  EXPECT_EQ(entry->FileName(), c.fileName);
}

INSTANTIATE_TEST_SUITE_P(
    Names, OldLogFileParseTest,
    ::testing::Values(
        NameCase{"sync.log.1700000000.zip", true, "sync.log", 1700000000, true},
        NameCase{"sync.log.1700000000.zip.logtozip", true, "sync.log", 1700000000, false},
        NameCase{"my log.0.zip", true, "my log", 0, true},
        NameCase{"sync.log.-5.zip", true, "sync.log", -5, true},
        NameCase{"sync.log.9223372036854775807.zip", true, "sync.log", INT64_MAX, true},
        NameCase{"sync.log.-9223372036854775808.zip", true, "sync.log", INT64_MIN, true},
        NameCase{"sync.log", false, "", 0, false},
        NameCase{"sync.log.logtozip", false, "", 0, false},
        NameCase{"1700000000.zip", false, "", 0, false},
        NameCase{"sync.log..zip", false, "", 0, false},
        NameCase{"sync.log.-.zip", false, "", 0, false},
        NameCase{"sync.log.12a.zip", false, "", 0, false},
        NameCase{"sync.log.+12.zip", false, "", 0, false},
        NameCase{"sync.log.9223372036854775808.zip", false, "", 0, false},
        NameCase{"sync.log.1700000000.zip.tmp", false, "", 0, false}));

}  // namespace
