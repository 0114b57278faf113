#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

// A default agent probes its gateway (UPnP, NAT-PMP) and pings the LAN as
// soon as its network starts, so tests start it only inside a network
// namespace of their own, never in the machine's: the namespace this test
// program started in.

// Moves the calling thread, and every program it starts from then on, into a
// new network namespace with only loopback up: as root directly, else inside
// a user namespace that maps this user to root. Fails the test and returns
// false when that is impossible.
bool EnterOwnNetNamespace();

// Why arguments may not be run from here: "" unless a word of them (or of a
// shell command among them) names the agent or a tool that starts its
// network, and that program would run in the machine's network namespace
// (the caller's, or the one "ip netns exec <name>" names). The programs
// that start children (RunningProgram, RunTool) refuse such a start.
std::string AgentStartRefusal(const std::vector<std::string>& arguments);

// Enters a namespace of the program's own before its first test
// (support/OwnNetworkTests.h registers it).
class OwnNetNamespaceEnvironment : public ::testing::Environment {
 public:
  void SetUp() override;
};

// The names of the network links the calling thread sees, a line each.
std::string NetworkLinkNames();
