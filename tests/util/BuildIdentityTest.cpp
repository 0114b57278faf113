#include "util/BuildIdentity.h"

#include <gtest/gtest.h>

#include <string>

#include "util/Version.h"

namespace {

TEST(BuildIdentityTest, TheTextsAreTheRevisionAndTheVersionWithItsPackedNumber) {
  // The checkout's revision when the build was configured (40 zeros
  // without git): 40 lower-case hexadecimal digits either way.
  const std::string revision = BuildRevisionText();
  EXPECT_EQ(revision.size(), 40u) << revision;
  EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos) << revision;
  // 4 << 24 | 1 << 16 | 1, from the running version's first three parts.
  EXPECT_EQ(Version::Current().ToString(3), "4.1.1");
  EXPECT_EQ(BuildVersionText(), "4.1.1.67174401");
}

}  // namespace
