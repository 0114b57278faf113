#pragma once

// Included by one file of each test program whose tests start network
// services (the LAN discovery's pings, the port mappers' searches, name
// lookups): every test of the program then runs in a network namespace of
// its own with only loopback up, and none of their packets leaves on the
// machine's interfaces.
#include <gtest/gtest.h>

#include "support/OwnNetNamespace.h"

namespace {

const ::testing::Environment* const kOwnNetwork =
    ::testing::AddGlobalTestEnvironment(new OwnNetNamespaceEnvironment);

TEST(OwnNetworkTest, TheTestsSeeLoopbackAlone) {
  EXPECT_EQ(NetworkLinkNames(), "lo\n");
}

}  // namespace
