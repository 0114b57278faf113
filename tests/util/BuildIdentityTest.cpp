#include "util/BuildIdentity.h"

#include <gtest/gtest.h>

#include "util/Version.h"

namespace {

TEST(BuildIdentityTest, TheTextsAreTheRevisionAndTheVersionWithItsPackedNumber) {
  EXPECT_EQ(BuildRevisionText(), "a0b108d8087f652fa82912dcaa90796e877d7fea");
  // 4 << 24 | 1 << 16 | 1, from the running version's first three parts.
  EXPECT_EQ(Version::Current().ToString(3), "4.1.1");
  EXPECT_EQ(BuildVersionText(), "4.1.1.67174401");
}

}  // namespace
