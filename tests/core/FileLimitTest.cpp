#include "core/FileLimit.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "support/LogCapture.h"

namespace {

TEST(FileLimitTest, StartsFromTheLimitReadOrTheDefaultWhenTheReadFailed) {
  struct Case {
    int64_t read;
    int64_t starting;
    bool reported;
  };
  const Case cases[] = {
      {-1, kDefaultFileLimit, true},
      {0, 0, false},
      {4096, 4096, false},
      {INT64_MAX, INT64_MAX, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    LogCapture capture;
    EXPECT_EQ(StartingFileLimit(c.read), c.starting);
    EXPECT_EQ(capture.Contains("assert failed"), c.reported);
  }
  EXPECT_EQ(kDefaultFileLimit, 1024);
}

}  // namespace
