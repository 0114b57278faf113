#include "util/Version.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace {

TEST(VersionTest, ComparesPartByPart) {
  const Version current = Version::Current();
  EXPECT_TRUE(current > Version(4, 1, 1, 2448));
  EXPECT_TRUE(current < Version(4, 1, 2, 0));
  EXPECT_TRUE(Version(4, 1, 1, 2448) < current);
  EXPECT_TRUE(current == Version(4, 1, 1, 2449));
  EXPECT_FALSE(current < current);
  EXPECT_FALSE(current > current);
  // Parts compare as unsigned numbers.
  EXPECT_TRUE(Version(4, 0x80000000u, 0, 0) > Version(4, 1, 0, 0));
  Version shortForm;
  shortForm.Parse("4.1");
  EXPECT_TRUE(shortForm < Version(4, 1, 0, 1));
}

TEST(VersionTest, WritesTheAskedParts) {
  EXPECT_EQ(Version::Current().ToString(4), "4.1.1.2449");
  EXPECT_EQ(Version::Current().ToString(2), "4.1");
  EXPECT_EQ(Version::Current().ToString(1), "4");
  EXPECT_EQ(Version(1, 2, 3, 4).ToString(3), "1.2.3");
  EXPECT_EQ(Version(4294967295u, 0, 0, 1).ToString(4), "4294967295.0.0.1");
}

TEST(VersionTest, AnotherPartCountIsReportedAndEmpty) {
  LogCapture capture(0);
  EXPECT_EQ(Version::Current().ToString(0), "");
  EXPECT_EQ(Version::Current().ToString(5), "");
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(capture.Contains("assert failed"));
}

struct ParseCase {
  const char* text;
  int read;
  Version version;
};

TEST(VersionTest, ParseReadsTheLeadingParts) {
  const ParseCase cases[] = {
      {"4.1.1.2449", 4, Version(4, 1, 1, 2449)},
      {"4.1", 2, Version(4, 1, 0, 0)},
      {"10.0.x", 2, Version(10, 0, 0, 0)},
      {"  7.2", 2, Version(7, 2, 0, 0)},
      {"1.2.3.4.5", 4, Version(1, 2, 3, 4)},
      {"4294967295.1", 2, Version(4294967295u, 1, 0, 0)},
      {"4294967296.1", 0, Version()},
      {"3.99999999999999999999", 1, Version(3, 0, 0, 0)},
      {"v4.1", 0, Version()},
      {"", -1, Version()},
      {"   ", -1, Version()},
  };
  for (const ParseCase& c : cases) {
    Version version(9, 9, 9, 9);
    EXPECT_EQ(version.Parse(c.text), c.read) << c.text;
    EXPECT_EQ(version, c.version) << c.text;
  }
}

}  // namespace
