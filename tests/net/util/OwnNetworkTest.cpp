#include <gtest/gtest.h>

#include "support/OwnNetNamespace.h"

// This program's tests start network services: they run in a network
// namespace of its own.
namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetNamespaceEnvironment);

TEST(OwnNetworkTest, TheTestsSeeLoopbackAlone) {
  EXPECT_EQ(NetworkLinkNames(), "lo\n");
}

}  // namespace
