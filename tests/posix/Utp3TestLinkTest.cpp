// The built qm-transport-cat at both ends of a uTP3 connection across the
// test link: random bytes arrive whole at 0, 1 and 5 % loss each way, with
// the wire reordering and duplicating, and over the hosts' IPv6 addresses,
// while python3 sends the listener every malformed kind; 10,000 SYNs from
// one address cost the listener bounded memory while a connection opened
// meanwhile completes; connect requests forged from source port 0 leave a
// transfer going; a receiver killed with SIGKILL mid-transfer fails
// the sender. Root only (named network namespaces).
//
// The sizes keep the run short enough for CI; QM_LINK_FULL_SIZES=1 moves
// 100 MiB in each case.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "posix/UtpTestLink.h"
#include "support/NetTopology.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/WaitFor.h"
#include "util/Sanitizers.h"
#include "util/TimeBase.h"

namespace {

constexpr int kUtp3LinkPort = 7401;

std::string DatagramScript() {
  return SourceDir() + "/tests/support/utp-datagrams.py";
}

// "[a:b::c]:port" for IPv6, "a.b.c.d:port" otherwise.
std::string Endpoint(const std::string& address, int port) {
  const bool six = address.find(':') != std::string::npos;
  return (six ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The sum of the "unknown=" counts of the program's statistics lines.
uint64_t UnknownCounted(const std::string& log) {
  static const std::regex kUnknown("u3pkts=[0-9]+ unknown=([0-9]+)");
  uint64_t total = 0;
  for (auto it = std::sregex_iterator(log.begin(), log.end(), kUnknown);
       it != std::sregex_iterator(); ++it) {
    total += std::stoull((*it)[1].str());
  }
  return total;
}

class Utp3TestLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
};

struct Utp3LinkCase {
  const char* name;
  int lossPercent;
  bool reorder;  // the wire delays 25 to 35 ms, reorders and duplicates
  bool ipv6;
};

// Test names and failures show the case by its name.
void PrintTo(const Utp3LinkCase& c, std::ostream* out) {
  *out << c.name;
}

// One transfer per test, on a link of its own: CTest's time limit holds for
// each (at 5 % loss the tail of a transfer, without new data to measure
// the round trip by, took from 4 to 52 s for 8 MiB in a release build).
class Utp3TestLinkTransferTest : public Utp3TestLinkTest,
                                 public ::testing::WithParamInterface<Utp3LinkCase> {};

// The transfer arrives whole (the receiver's "received" line equals the
// sender's "sent" line) and both programs end cleanly. The flood running
// meanwhile is answered by nothing but the resets for its packets of no
// connection, one per round at most, and the receiver's statistics count
// its foreign datagrams as "unknown=" (at most those sent: the transfer's
// own packets are all uTP3).
TEST_P(Utp3TestLinkTransferTest, ArrivesWholeThroughAMalformedFlood) {
  const bool full = TestLinkFullSizes();
  const uint64_t mib = full ? 100 : 8;
  const Utp3LinkCase& c = GetParam();
  NetTopology net(std::string("u3") + c.name);
  if (c.reorder) {
    BuildTestLink(net, c.lossPercent, TestLinkReorderingWire(), c.ipv6);
  } else {
    BuildTestLink(net, c.lossPercent, TestLinkWire(), c.ipv6);
  }
  ASSERT_TRUE(net.Ready());
  const std::string name = c.name;
  const std::string target = c.ipv6 ? net.Address6("receiver") : net.Address("receiver");
  const std::string data = net.Work() / (name + ".bin");
  WriteTestLinkData(data, mib << 10, 0x9E3779B97F4A7C15ull + static_cast<uint64_t>(c.lossPercent));
  const std::string receiverLog = net.Work() / (name + "-receiver.trace");
  TestLinkCat receiver(net, "receiver", name + "-receiver",
                       "--listen " + Endpoint(target, kUtp3LinkPort) + " --transport utp3 --log '" +
                           receiverLog + "' --log-mask FFFFFFFF",
                       "</dev/null >/dev/null");
  ASSERT_TRUE(WaitFor([&] { return receiver.Says("listening on"); })) << receiver.Log();
  const std::string stop = net.Work() / (name + ".stop");
  const std::string floodOutput = net.Work() / (name + "-flood.output");
  RunningProgram flood(net.In("sender", {"python3", DatagramScript(), "utp3-flood", target,
                                         std::to_string(kUtp3LinkPort), stop}),
                       net.Work().Path(), floodOutput);
  const int64_t startNs = GetMonotonicNanoseconds();
  TestLinkCat sender(net, "sender", name + "-sender",
                     "--connect " + Endpoint(target, kUtp3LinkPort) + " --transport utp3",
                     "<'" + data + "' >/dev/null");
  const bool ended = WaitFor([&] { return !sender.IsRunning() && !receiver.IsRunning(); },
                             std::chrono::seconds(full ? 900 : 180));
  const double seconds = TestLinkSecondsSince(startNs);
  std::ofstream(stop).put('\n');
  ASSERT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(30)));
  ASSERT_TRUE(ended) << sender.Log() << receiver.Log();
  const std::string sent = sender.Summary(true);
  EXPECT_EQ(sent.substr(0, sent.find(' ')), std::to_string(mib << 20)) << sender.Log();
  EXPECT_EQ(receiver.Summary(false), sent) << receiver.Log();
  EXPECT_FALSE(sender.Says("transport-cat: error")) << sender.Log();
  EXPECT_FALSE(receiver.Says("transport-cat: error")) << receiver.Log();

  int rounds = -1, floodSent = -1, foreign = -1, resets = -1, other = -1;
  const std::string floodText = ReadFileText(floodOutput);
  ASSERT_EQ(
      sscanf(floodText.c_str(), "rounds %d sent %d foreign %d answers utp3-resets %d other %d",
             &rounds, &floodSent, &foreign, &resets, &other),
      5)
      << floodText;
  EXPECT_EQ(other, 0) << floodText;
  EXPECT_GT(resets, 0) << floodText;
  EXPECT_LE(resets, rounds) << floodText;
  const uint64_t unknown = UnknownCounted(ReadFileText(receiverLog));
  EXPECT_GT(unknown, 0u) << floodText;
  EXPECT_LE(unknown, static_cast<uint64_t>(foreign)) << floodText;
  std::printf("%s: %llu MiB in %.1f s (%.1f Mbit/s); unknown= %llu; flood: %s", name.c_str(),
              static_cast<unsigned long long>(mib), seconds,
              static_cast<double>(mib << 20) * 8 / seconds / 1e6,
              static_cast<unsigned long long>(unknown), floodText.c_str());
}

INSTANTIATE_TEST_SUITE_P(Utp3TestLink, Utp3TestLinkTransferTest,
                         ::testing::Values(Utp3LinkCase{"loss0", 0, false, false},
                                           Utp3LinkCase{"loss0ipv6", 0, false, true},
                                           Utp3LinkCase{"loss1", 1, false, false},
                                           Utp3LinkCase{"loss5", 5, false, false},
                                           Utp3LinkCase{"reorder", 0, true, false}),
                         [](const ::testing::TestParamInfo<Utp3LinkCase>& info) {
                           return std::string(info.param.name);
                         });

// 10,000 SYNs with distinct connection ids from a second address of the
// sender's host while the listener carries its connection: the listener's
// resident memory rises at most 64 MiB and is back within 16 MiB of the
// start 10 s after the flood (32 under the address sanitizer, whose
// allocator keeps part of what was freed), a connection opened meanwhile
// from the first address gets its SYN-ACK, and the listener's own
// connection ends with its data whole.
TEST_F(Utp3TestLinkTest, ASynFloodCostsBoundedMemoryWhileAConnectionCompletes) {
  NetTopology net("u3syn");
  BuildTestLink(net, 0);
  ASSERT_TRUE(net.Ready());
  // Half-open sockets are capped per source address: the flood's own
  // address leaves the first address its share.
  const std::string floodAddress = "10.0.1.200";
  ASSERT_EQ(net.Run("sender", {"ip", "addr", "add", floodAddress + "/24", "dev", "eth0"}).exitCode,
            0);
  const uint64_t bytes = 2u << 20;
  const std::string data = net.Work() / "syn.bin";
  WriteTestLinkData(data, bytes >> 10, 0x5EED);
  const std::string received = net.Work() / "syn.out";
  // Freed memory goes back at once in a sanitizer build too.
  TestLinkCat receiver(net, "receiver", "syn-receiver",
                       TestLinkListener(net, kUtp3LinkPort) + " --transport utp3",
                       "</dev/null >'" + received + "'",
                       "ASAN_OPTIONS=\"$ASAN_OPTIONS:quarantine_size_mb=0:"
                       "thread_local_quarantine_size_kb=0:detect_stack_use_after_return=0:"
                       "allocator_release_to_os_interval_ms=100\"");
  ASSERT_TRUE(WaitFor([&] { return receiver.Says("listening on"); })) << receiver.Log();
  // The listener's own connection (the first it accepts) carries its data;
  // the sender's input stays open until the test has measured, since the
  // listener ends with that connection.
  const std::string stop = net.Work() / "syn.stop";
  TestLinkCat sender(
      net, "sender", "syn-sender",
      "--connect " + Endpoint(net.Address("receiver"), kUtp3LinkPort) + " --transport utp3",
      ">/dev/null", "{ cat '" + data + "'; while [ ! -e '" + stop + "' ]; do sleep 0.1; done; } |");
  ASSERT_TRUE(WaitFor([&] { return TestLinkFileSize(received) >= bytes; }))
      << sender.Log() << receiver.Log();
  const std::string pid = std::to_string(receiver.Pid());
  const int64_t before = ResidentMemoryKiB(pid);
  ASSERT_GT(before, 0);
  const std::string floodOutput = net.Work() / "syn-flood.output";
  RunningProgram flood(
      net.In("sender", {"python3", DatagramScript(), "syns", net.Address("receiver"),
                        std::to_string(kUtp3LinkPort), "utp3", "10000", "0", floodAddress}),
      net.Work().Path(), floodOutput);
  const std::string otherOutput = net.Work() / "syn-other.output";
  RunningProgram other(
      net.In("sender", {"python3", DatagramScript(), "syn-retried", net.Address("receiver"),
                        std::to_string(kUtp3LinkPort), "utp3", "30", "12000"}),
      net.Work().Path(), otherOutput);
  // The peak: while the flood runs and for the 4.8 s its half-open sockets
  // live after it.
  int64_t peak = before;
  const int64_t startNs = GetMonotonicNanoseconds();
  int64_t floodEndNs = 0;
  while (TestLinkSecondsSince(startNs) < 150) {
    peak = std::max(peak, ResidentMemoryKiB(pid));
    if (floodEndNs == 0 && !flood.IsRunning()) floodEndNs = GetMonotonicNanoseconds();
    if (floodEndNs != 0 && TestLinkSecondsSince(floodEndNs) > 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(floodEndNs, 0) << "the flood did not end";
  while (TestLinkSecondsSince(floodEndNs) < 10) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(receiver.IsRunning()) << receiver.Log();
  const int64_t after = ResidentMemoryKiB(pid);
  std::ofstream(stop).put('\n');
  EXPECT_TRUE(WaitFor([&] { return !sender.IsRunning() && !receiver.IsRunning(); }))
      << sender.Log() << receiver.Log();
  const std::string sent = sender.Summary(true);
  EXPECT_EQ(sent.substr(0, sent.find(' ')), std::to_string(bytes)) << sender.Log();
  EXPECT_EQ(receiver.Summary(false), sent) << receiver.Log();
  EXPECT_FALSE(receiver.Says("transport-cat: error")) << receiver.Log();
  ASSERT_TRUE(WaitFor([&] { return !other.IsRunning(); }));
  // A client that asks again as a real one does is answered during the
  // flood or once its half-open sockets expire; the SYN-ACK repeats while
  // no third packet comes: one or more.
  int otherSent = -1, otherAccepted = -1;
  EXPECT_EQ(
      sscanf(ReadFileText(otherOutput).c_str(), "sent %d accepted %d", &otherSent, &otherAccepted),
      2)
      << ReadFileText(otherOutput);
  EXPECT_GE(otherAccepted, 1) << ReadFileText(otherOutput);
  const std::string floodText = ReadFileText(floodOutput);
  int floodSent = -1, accepted = -1, resets = -1, others = -1;
  ASSERT_EQ(sscanf(floodText.c_str(), "sent %d accepted %d reset %d other %d", &floodSent,
                   &accepted, &resets, &others),
            4)
      << floodText;
  EXPECT_EQ(floodSent, 10000);
  EXPECT_LE(peak - before, 64 * 1024) << floodText;
#if defined(QM_ADDRESS_SANITIZER)
  const int64_t settle = 32 * 1024;
#else
  const int64_t settle = 16 * 1024;
#endif
  EXPECT_LE(after - before, settle) << floodText;
  std::printf("VmRSS %lld KiB, peak +%lld KiB, 10 s after the flood +%lld KiB; flood: %s",
              static_cast<long long>(before), static_cast<long long>(peak - before),
              static_cast<long long>(after - before), floodText.c_str());
}

// Connect requests forged from source port 0 while the listener carries a
// transfer: the kernel refuses every reply to that port, and the transfer
// still ends whole with the refusals logged once a second at most, where
// each refused reply used to stop the send thread's batch for good.
TEST_F(Utp3TestLinkTest, RepliesToPortZeroLeaveTheTransferGoing) {
  NetTopology net("u3p0");
  BuildTestLink(net, 0);
  ASSERT_TRUE(net.Ready());
  const uint64_t bytes = 8u << 20;
  const std::string data = net.Work() / "p0.bin";
  WriteTestLinkData(data, bytes >> 10, 0x9070);
  const std::string received = net.Work() / "p0.out";
  const std::string receiverLog = net.Work() / "p0-receiver.trace";
  TestLinkCat receiver(
      net, "receiver", "p0-receiver",
      TestLinkListener(net, kUtp3LinkPort) + " --transport utp3 --log '" + receiverLog + "'",
      "</dev/null >'" + received + "'");
  ASSERT_TRUE(WaitFor([&] { return receiver.Says("listening on"); })) << receiver.Log();
  const int64_t startNs = GetMonotonicNanoseconds();
  TestLinkCat sender(
      net, "sender", "p0-sender",
      "--connect " + Endpoint(net.Address("receiver"), kUtp3LinkPort) + " --transport utp3",
      "<'" + data + "' >/dev/null");
  ASSERT_TRUE(WaitFor([&] { return TestLinkFileSize(received) >= (1u << 20); }))
      << sender.Log() << receiver.Log();
  const ToolResult forged =
      net.Run("sender", {"python3", DatagramScript(), "port-zero", net.Address("receiver"),
                         std::to_string(kUtp3LinkPort), "8"});
  ASSERT_EQ(forged.exitCode, 0) << forged.output;
  EXPECT_TRUE(WaitFor([&] { return !sender.IsRunning() && !receiver.IsRunning(); },
                      std::chrono::seconds(120)))
      << sender.Log() << receiver.Log();
  const double seconds = TestLinkSecondsSince(startNs);
  const std::string sent = sender.Summary(true);
  EXPECT_EQ(sent.substr(0, sent.find(' ')), std::to_string(bytes)) << sender.Log();
  EXPECT_EQ(receiver.Summary(false), sent) << receiver.Log();
  EXPECT_FALSE(receiver.Says("transport-cat: error")) << receiver.Log();
  const std::string log = ReadFileText(receiverLog);
  size_t refused = 0;
  for (size_t at = log.find("UDP: sendmsg failed"); at != std::string::npos;
       at = log.find("UDP: sendmsg failed", at + 1))
    ++refused;
  EXPECT_LE(refused, static_cast<size_t>(seconds) + 2) << "in " << seconds << " s";
}

// A receiver killed with SIGKILL while the sender streams across the link
// without loss: left dead, the sender gives up with the stack's time-out;
// restarted at once on its port, the new receiver resets the sender's next
// packet. The bounds are those of the loopback kill checks: they tell the
// stack's time-out and reset from a sender that never ends.
TEST_F(Utp3TestLinkTest, ReceiverKilledMidTransferFailsTheSender) {
  struct Case {
    const char* name;
    bool restart;
    const char* error;
    double bound;  // seconds after the kill
  };
  const Case cases[] = {
      {"dead", false, "transport-cat: error SE_NET_UTP3_ERROR  error: timeout", 90},
      {"restarted", true, "transport-cat: error SE_NET_UTP3_ERROR  error: connection reset by peer",
       30},
  };
  NetTopology net("u3kill");
  BuildTestLink(net, 0);
  ASSERT_TRUE(net.Ready());
  struct Run {
    int port = 0;
    std::string received;
    std::unique_ptr<TestLinkCat> receiver;
    std::unique_ptr<TestLinkCat> sender;
    std::unique_ptr<TestLinkCat> restarted;
    double failedAfter = -1;
  };
  std::vector<Run> runs(sizeof(cases) / sizeof(cases[0]));
  for (size_t i = 0; i < runs.size(); ++i) {
    Run& run = runs[i];
    run.port = kUtp3LinkPort + static_cast<int>(i);
    run.received = net.Work() / (std::string(cases[i].name) + ".out");
    run.receiver =
        std::make_unique<TestLinkCat>(net, "receiver", std::string(cases[i].name) + "-receiver",
                                      TestLinkListener(net, run.port) + " --transport utp3",
                                      "</dev/null >'" + run.received + "'");
    ASSERT_TRUE(WaitFor([&] { return run.receiver->Says("listening on"); })) << run.receiver->Log();
    // Input that never ends: no sender can have written and closed
    // everything before its receiver dies.
    run.sender = std::make_unique<TestLinkCat>(
        net, "sender", std::string(cases[i].name) + "-sender",
        "--connect " + Endpoint(net.Address("receiver"), run.port) + " --transport utp3",
        "</dev/zero >/dev/null");
  }
  for (size_t i = 0; i < runs.size(); ++i) {
    ASSERT_TRUE(WaitFor([&] { return TestLinkFileSize(runs[i].received) >= (1u << 20); }))
        << cases[i].name << ": " << runs[i].sender->Log();
  }
  const int64_t killedNs = GetMonotonicNanoseconds();
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].receiver->Kill();
    if (cases[i].restart) {
      runs[i].restarted = std::make_unique<TestLinkCat>(
          net, "receiver", std::string(cases[i].name) + "-again",
          TestLinkListener(net, runs[i].port) + " --transport utp3", "</dev/null >/dev/null");
    }
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        bool all = true;
        for (Run& run : runs) {
          if (run.failedAfter < 0 && !run.sender->IsRunning())
            run.failedAfter = TestLinkSecondsSince(killedNs);
          all = all && run.failedAfter >= 0;
        }
        return all;
      },
      std::chrono::seconds(150)));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    EXPECT_TRUE(run.sender->Says(cases[i].error)) << cases[i].name << ": " << run.sender->Log();
    EXPECT_GE(run.failedAfter, 0) << cases[i].name;
    EXPECT_LE(run.failedAfter, cases[i].bound) << cases[i].name;
    std::printf("%s: the sender failed %.1f s after the kill\n", cases[i].name, run.failedAfter);
  }
}

}  // namespace
