// The test networks of several segments prove their links before agents run
// on them: round trips through the router and the delayed wire, the share of
// datagrams a lossy wire drops, and that everything they start goes again.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/NetTopology.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kProbePort = "5555";
constexpr int kProbeTrips = 50;

std::string ProbeScript() {
  return SourceDir() + "/tests/support/udp-probe.py";
}

// A probe server (echo or count) running in a node, once it says it is bound.
std::unique_ptr<RunningProgram> StartProbeServer(const NetTopology& net, const std::string& node,
                                                 const std::vector<std::string>& mode,
                                                 const std::string& output) {
  std::vector<std::string> command = {"python3", ProbeScript()};
  command.insert(command.end(), mode.begin(), mode.end());
  auto program = std::make_unique<RunningProgram>(net.In(node, command), net.Work().Path(), output);
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFileText(output).find("ready") != std::string::npos || !program->IsRunning();
      },
      std::chrono::seconds(20)))
      << ReadFileText(output);
  return program;
}

// The datagrams the node's UDP sockets dropped for want of receive buffer
// (its namespace's own counters).
long long UdpReceiveBufferErrors(const NetTopology& net, const std::string& node) {
  const ToolResult snmp = net.Run(node, {"cat", "/proc/net/snmp"});
  const size_t names = snmp.output.find("Udp: ");
  const size_t values = snmp.output.find("Udp: ", names + 1);
  if (names == std::string::npos || values == std::string::npos) {
    ADD_FAILURE() << snmp.output;
    return 0;
  }
  std::istringstream nameWords(snmp.output.substr(names, snmp.output.find('\n', names) - names));
  std::istringstream valueWords(snmp.output.substr(values));
  std::string name;
  std::string value;
  while (nameWords >> name && valueWords >> value) {
    if (name == "RcvbufErrors") return std::stoll(value);
  }
  ADD_FAILURE() << snmp.output;
  return 0;
}

struct ProbeRoundTrip {
  double min = -1;
  double median = -1;
  double max = -1;
  int answered = 0;
};

// Round trips of kProbeTrips datagrams, one at a time, from one host to an
// echo on another.
ProbeRoundTrip MeasureRoundTrip(const NetTopology& net, const std::string& from,
                                const std::string& to) {
  const std::string output = net.Work() / ("echo-" + to + ".output");
  const std::unique_ptr<RunningProgram> echo =
      StartProbeServer(net, to, {"echo", kProbePort}, output);
  const ToolResult result = net.Run(from, {"python3", ProbeScript(), "ping", net.Address(to),
                                           kProbePort, std::to_string(kProbeTrips)});
  ProbeRoundTrip trip;
  EXPECT_EQ(sscanf(result.output.c_str(), "rtt min %lf median %lf max %lf answered %d", &trip.min,
                   &trip.median, &trip.max, &trip.answered),
            4)
      << result.output;
  echo->Stop();
  std::printf("round trip %s to %s: min %.2f median %.2f max %.2f ms, %d of %d answered\n",
              from.c_str(), to.c_str(), trip.min, trip.median, trip.max, trip.answered,
              kProbeTrips);
  return trip;
}

// The two segments of agents and the router between them, C's wire 25 ms
// each way (segment WAN holds no host in these tests).
void BuildTwoLans(NetTopology& net, const std::vector<std::string>& wirefilterOptions) {
  net.AddSegment("lan1");
  net.AddSegment("lan2");
  net.AddSegment("wan");
  net.AddHost("A", "lan1");
  net.AddHost("B", "lan1");
  net.AddHost("C", "lan2");
  net.AddRouter("X", {"lan1", "lan2", "wan"});
  net.DelayWire("C", wirefilterOptions);
}

class NetTopologyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
};

TEST_F(NetTopologyTest, TheDelayedWireAndTheRouterGiveTheirRoundTrips) {
  NetTopology net("trip");
  BuildTwoLans(net, {"-d", "25"});
  ASSERT_TRUE(net.Ready());
  EXPECT_EQ(net.Subnet("lan2"), "10.0.2.0/24");
  EXPECT_EQ(net.Address("C"), "10.0.2.10");
  EXPECT_EQ(net.RouterAddress("X", "lan1"), "10.0.1.1");
  // Through X and C's wire: 25 ms each way.
  const ProbeRoundTrip far = MeasureRoundTrip(net, "A", "C");
  EXPECT_EQ(far.answered, kProbeTrips);
  EXPECT_GE(far.median, 50.0);
  EXPECT_LE(far.median, 60.0);
  // Within LAN1: a bridge and two veth pairs.
  const ProbeRoundTrip near = MeasureRoundTrip(net, "A", "B");
  EXPECT_EQ(near.answered, kProbeTrips);
  EXPECT_LT(near.median, 5.0);
}

TEST_F(NetTopologyTest, TheTwoHostLinkHasItsRoundTrip) {
  // The sender's wire behind 25 ms each way, at 100 Mbit/s with a channel of
  // 50 ms, towards a receiver on the same segment.
  NetTopology net("pair");
  net.AddSegment("net");
  net.AddHost("sender", "net");
  net.AddHost("receiver", "net");
  net.DelayWire("sender", {"-d", "25", "-b", "12500000", "-c", "625000"});
  ASSERT_TRUE(net.Ready());
  const ProbeRoundTrip trip = MeasureRoundTrip(net, "sender", "receiver");
  EXPECT_EQ(trip.answered, kProbeTrips);
  // Judged by the fastest trip: a loaded machine only lengthens trips (a
  // median of 54.7 ms beside a full test run), while a wire that delayed
  // twice, one way only or behind its own queue shows in every trip.
  // wirefilter releases a packet up to about a millisecond early (49.4 ms
  // seen); python3 adds up to about 2 ms.
  EXPECT_GE(trip.min, 48.0);
  EXPECT_LE(trip.min, 52.5);
}

// The loss rule is judged on what reached C: the datagrams counted before it
// and after it. What the wire or a busy receiver lose on a loaded machine is
// counted apart (the wire's by the sender's count, the socket's by C's UDP
// receive-buffer errors), so that it never passes for the rule's loss.
TEST_F(NetTopologyTest, OnePercentLossDropsAboutOneDatagramInAHundred) {
  NetTopology net("loss");
  BuildTwoLans(net, {"-d", "25"});
  net.AddLoss("C", 1);
  const std::string probes = "udp dport " + std::string(kProbePort);
  // Before the loss chain (its priority is -10) and after it.
  net.AddCountedRule("C", "input", "probe_arrived", probes, "", -20);
  net.AddCountedRule("C", "input", "probe_in", probes);
  ASSERT_TRUE(net.Ready());
  const std::string output = net.Work() / "count.output";
  const std::unique_ptr<RunningProgram> counter =
      StartProbeServer(net, "C", {"count", kProbePort, "3"}, output);
  const ToolResult sent = net.Run(
      "A", {"python3", ProbeScript(), "send", net.Address("C"), kProbePort, "10000", "0.5"});
  EXPECT_EQ(sent.output.rfind("sent 10000 in ", 0), 0u) << sent.output;
  ASSERT_TRUE(WaitFor([&] { return !counter->IsRunning(); }, std::chrono::seconds(30)));
  int received = -1;
  int distinct = -1;
  ASSERT_EQ(
      sscanf(ReadFileText(output).c_str(), "ready\nreceived %d distinct %d", &received, &distinct),
      2)
      << ReadFileText(output);
  const NftCounts arrived = net.Counter("C", "probe_arrived");
  const NftCounts passed = net.Counter("C", "probe_in");
  ASSERT_TRUE(arrived.read && passed.read);
  const long long socketDrops = UdpReceiveBufferErrors(net, "C");
  std::printf("A %s s; %llu of 10000 reached C, %llu passed the loss rule, C received %d (%d "
              "distinct), %lld dropped by its socket\n",
              sent.output.substr(0, sent.output.find('\n')).c_str(),
              static_cast<unsigned long long>(arrived.packets),
              static_cast<unsigned long long>(passed.packets), received, distinct, socketDrops);
  // The wire through the router loses little even when the machine is busy;
  // the figure below needs enough datagrams to mean something.
  ASSERT_GE(arrived.packets, 5000u);
  // 1 % of n, within five standard deviations (sqrt(n * 0.01 * 0.99)).
  const double n = static_cast<double>(arrived.packets);
  const double dropped = n - static_cast<double>(passed.packets);
  const double spread = 5 * std::sqrt(n * 0.01 * 0.99);
  EXPECT_GE(dropped, n * 0.01 - spread);
  EXPECT_LE(dropped, n * 0.01 + spread);
  EXPECT_EQ(distinct, received);
  EXPECT_EQ(static_cast<long long>(passed.packets), received + socketDrops);
  EXPECT_EQ(passed.bytes, passed.packets * (20 + 8 + 64));
}

// The processes of the namespace's vde link and the namespaces' names.
struct TopologyTraces {
  std::vector<pid_t> pids;
  std::vector<std::string> namespaces;
};

TEST_F(NetTopologyTest, ARouterRuleBlocksOneSegmentFromAnotherExceptOneHost) {
  NetTopology net("block");
  net.AddSegment("lan1");
  net.AddSegment("lan2");
  net.AddHost("A", "lan1");
  net.AddHost("R", "lan1");
  net.AddHost("C", "lan2");
  net.AddRouter("X", {"lan1", "lan2"});
  const std::string across = "ip saddr != " + net.Address("R") +
                             " ip daddr != " + net.Address("R") + " ip saddr { " +
                             net.Subnet("lan1") + ", " + net.Subnet("lan2") + " } ip daddr { " +
                             net.Subnet("lan1") + ", " + net.Subnet("lan2") + " }";
  net.AddCountedRule("X", "forward", "blocked", across, "drop");
  // Counted after the blocking chain: what it let through.
  net.AddCountedRule("X", "forward", "passed_other", across, "", 10);
  net.AddCountedRule("X", "forward", "passed_r", "ip saddr " + net.Address("R"), "", 10);
  ASSERT_TRUE(net.Ready());
  const std::string output = net.Work() / "count.output";
  const std::unique_ptr<RunningProgram> counter =
      StartProbeServer(net, "C", {"count", kProbePort, "2"}, output);
  for (const char* from : {"A", "R"}) {
    const ToolResult sent =
        net.Run(from, {"python3", ProbeScript(), "send", net.Address("C"), kProbePort, "100", "1"});
    EXPECT_EQ(sent.output.rfind("sent 100 in ", 0), 0u) << from << ": " << sent.output;
  }
  ASSERT_TRUE(WaitFor([&] { return !counter->IsRunning(); }, std::chrono::seconds(30)));
  EXPECT_EQ(ReadFileText(output), "ready\nreceived 100 distinct 100\n");
  EXPECT_EQ(net.Counter("X", "blocked").packets, 100u);
  EXPECT_EQ(net.Counter("X", "passed_other").packets, 0u);
  EXPECT_EQ(net.Counter("X", "passed_r").packets, 100u);
}

bool TopologyNamespaceExists(const std::string& name) {
  return PathExists("/run/netns/" + name);
}

TEST_F(NetTopologyTest, ItsProcessesStopAndItsNamespacesGoAlsoAfterAFailedStep) {
  TopologyTraces traces;
  {
    NetTopology net("gone");
    net.AddSegment("net");
    net.AddHost("a", "net");
    net.DelayWire("a", {"-d", "1"});
    ASSERT_TRUE(net.Ready());
    // A step that fails: the test fails, the rest is still torn down.
    EXPECT_NONFATAL_FAILURE(net.AddHost("b", "none"), "no segment none");
    EXPECT_FALSE(net.Ready());
    traces.namespaces = {net.Namespace("net"), net.Namespace("a")};
    // The vde switch, the shell, its sleep and the wirefilter.
    traces.pids = NetNamespacePids(net.Namespace("net"));
    EXPECT_EQ(traces.pids.size(), 4u);
    for (const std::string& name : traces.namespaces) EXPECT_TRUE(TopologyNamespaceExists(name));
  }
  for (const std::string& name : traces.namespaces) EXPECT_FALSE(TopologyNamespaceExists(name));
  for (pid_t pid : traces.pids) EXPECT_FALSE(ProcessRunning(pid)) << pid;
}

TEST_F(NetTopologyTest, WhatAnEndedTestLeftGoesAtTheNextStart) {
  // A namespace named as an ended test process's, with a program in it.
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  ASSERT_EQ(WaitForChild(ended), 0);
  const std::string left = "qmnet" + std::to_string(ended) + "-left1-a";
  ASSERT_EQ(RunTool({"ip", "netns", "add", left}).exitCode, 0);
  TempFolder work;
  RunningProgram sleeper({"ip", "netns", "exec", left, "sleep", "60"}, work.Path(),
                         work / "sleep.output");
  ASSERT_TRUE(
      WaitFor([&] { return NetNamespacePids(left).size() == 1; }, std::chrono::seconds(10)));
  // One of a running process (this one) stays.
  NetTopology mine("mine");
  mine.AddSegment("net");
  ASSERT_TRUE(mine.Ready());
  NetTopology next("next");
  EXPECT_FALSE(TopologyNamespaceExists(left));
  EXPECT_TRUE(WaitFor([&] { return !sleeper.IsRunning(); }, std::chrono::seconds(10)));
  EXPECT_TRUE(TopologyNamespaceExists(mine.Namespace("net")));
}

}  // namespace
