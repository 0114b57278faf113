// The built qm-transport-cat at both ends of a uTP or uTP2 connection across
// the test link: two hosts, the sender's wire 25 ms each way at 100 Mbit/s
// with a 625,000-byte queue, without loss, with 1 % and 5 % loss each way,
// and with a delay of 25 +/- 10 ms that reorders and duplicates 2 %, while
// python3 sends the listener malformed datagrams; and a receiver killed with
// SIGKILL mid-transfer. Root only (named network namespaces).
//
// The sizes keep the run short enough for CI; QM_LINK_FULL_SIZES=1 moves
// 100 MiB over each generation without loss, 100 MiB (UTP2) and 8 MiB
// (generation 1) at 1 %, 16 MiB and 2 MiB at 5 %, and 32 MiB each through
// the reordering wire.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "posix/UtpTestLink.h"
#include "support/NetTopology.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/TimeBase.h"

namespace {

constexpr int kTestLinkPort = 7301;

class OlderUtpTestLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "named network namespaces need root";
  }
};

// Each transfer arrives whole (the receiver's "received" line equals the
// sender's "sent" line), both programs end cleanly, and the flood running
// meanwhile is answered by nothing but the resets the stacks give a packet
// of no connection (and by both stacks, so it reached them).
TEST_F(OlderUtpTestLinkTest, TransfersArriveWholeThroughLossAndAMalformedFlood) {
  const bool full = TestLinkFullSizes();
  struct Case {
    int lossPercent;
    bool reorder;
    const char* transport;
    uint64_t kib;
  };
  constexpr uint64_t kMiB = 1024;
  // Generation 1 stalls at each loss (a time-out, then its window grows
  // again from one packet), so its lossy and reordered cases are the
  // smallest: alone 1 MiB at 1 % took 32 s, in a loaded whole run over 180.
  const Case cases[] = {
      {0, false, "utp2", (full ? 100 : 8) * kMiB}, {0, false, "utp", (full ? 100 : 4) * kMiB},
      {1, false, "utp2", (full ? 100 : 8) * kMiB}, {1, false, "utp", full ? 8 * kMiB : 512},
      {5, false, "utp2", (full ? 16 : 2) * kMiB},  {5, false, "utp", full ? 2 * kMiB : 128},
      {0, true, "utp2", (full ? 32 : 4) * kMiB},   {0, true, "utp", full ? 32 * kMiB : 512},
  };
  struct Link {
    const char* name;
    int lossPercent;
    bool reorder;
  };
  for (const Link& link : {Link{"clean", 0, false}, Link{"loss1", 1, false},
                           Link{"loss5", 5, false}, Link{"reorder", 0, true}}) {
    NetTopology net(link.name);
    BuildTestLink(net, link.lossPercent, link.reorder ? TestLinkReorderingWire() : TestLinkWire());
    ASSERT_TRUE(net.Ready());
    for (const Case& c : cases) {
      if (c.lossPercent != link.lossPercent || c.reorder != link.reorder) continue;
      const std::string name = std::string(c.transport) + "-" + link.name;
      SCOPED_TRACE(name);
      const std::string data = net.Work() / (name + ".bin");
      WriteTestLinkData(data, c.kib, 0x9E3779B97F4A7C15ull + c.kib);
      TestLinkCat receiver(net, "receiver", name + "-receiver",
                           TestLinkListener(net, kTestLinkPort), "</dev/null >/dev/null");
      ASSERT_TRUE(WaitFor([&] { return receiver.Says("listening on"); })) << receiver.Log();
      const std::string stop = net.Work() / (name + ".stop");
      const std::string floodOutput = net.Work() / (name + "-flood.output");
      RunningProgram flood(
          net.In("sender", {"python3", SourceDir() + "/tests/support/utp-datagrams.py", "flood",
                            net.Address("receiver"), std::to_string(kTestLinkPort), stop}),
          net.Work().Path(), floodOutput);
      const int64_t startNs = GetMonotonicNanoseconds();
      TestLinkCat sender(net, "sender", name + "-sender",
                         "--connect " + net.Address("receiver") + ":" +
                             std::to_string(kTestLinkPort) + " --transport " + c.transport,
                         "<'" + data + "' >/dev/null");
      const bool ended = WaitFor([&] { return !sender.IsRunning() && !receiver.IsRunning(); },
                                 std::chrono::seconds(full ? 3600 : 180));
      const double seconds = TestLinkSecondsSince(startNs);
      std::ofstream(stop).put('\n');
      ASSERT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(30)));
      ASSERT_TRUE(ended) << sender.Log() << receiver.Log();
      const std::string sent = sender.Summary(true);
      EXPECT_EQ(sent.substr(0, sent.find(' ')), std::to_string(c.kib << 10)) << sender.Log();
      EXPECT_EQ(receiver.Summary(false), sent) << receiver.Log();
      EXPECT_FALSE(sender.Says("transport-cat: error")) << sender.Log();
      EXPECT_FALSE(receiver.Says("transport-cat: error")) << receiver.Log();

      int rounds = -1, floodSent = -1, gen1Resets = -1, utp2Resets = -1, other = -1;
      const std::string floodText = ReadFileText(floodOutput);
      ASSERT_EQ(sscanf(floodText.c_str(),
                       "rounds %d sent %d answers gen1-resets %d utp2-resets %d other %d", &rounds,
                       &floodSent, &gen1Resets, &utp2Resets, &other),
                5)
          << floodText;
      EXPECT_EQ(other, 0) << floodText;
      EXPECT_GT(gen1Resets, 0) << floodText;
      EXPECT_GT(utp2Resets, 0) << floodText;
      // Each round holds two packets of no connection per stack (one with a
      // selective acknowledgement or hole list past its end, which the
      // stacks reset before reading it); generation 1 answers one
      // connection id and sequence number once per 10 s. A wire that
      // duplicates can deliver each of them twice.
      const int most = (link.reorder ? 4 : 2) * rounds;
      EXPECT_LE(gen1Resets, most) << floodText;
      EXPECT_LE(utp2Resets, most) << floodText;
      std::printf("%s: %llu KiB in %.1f s (%.1f Mbit/s); flood: %s", name.c_str(),
                  static_cast<unsigned long long>(c.kib), seconds,
                  static_cast<double>(c.kib << 10) * 8 / seconds / 1e6, floodText.c_str());
    }
  }
}

// A receiver killed with SIGKILL while the sender streams across the link:
// left dead, the sender gives up with the stack's time-out within 45 s (its
// time-outs double from 1 s); restarted at once on its port, the new
// receiver resets the sender's next packet and the sender fails with
// "connection declined".
TEST_F(OlderUtpTestLinkTest, ReceiverKilledMidTransferFailsTheSender) {
  struct Case {
    const char* transport;
    bool restart;
    const char* error;
  };
  const Case cases[] = {
      {"utp", false, "SE_NET_UTP_ERROR  error: timeout"},
      {"utp2", false, "SE_NET_UTP2_ERROR  error: timeout"},
      {"utp", true, "SE_NET_UTP_ERROR  error: connection declined"},
      {"utp2", true, "SE_NET_UTP2_ERROR  error: connection declined"},
  };
  NetTopology net("kill");
  BuildTestLink(net, 0);
  ASSERT_TRUE(net.Ready());
  struct Run {
    std::string name;
    int port = 0;
    std::string received;
    std::unique_ptr<TestLinkCat> receiver;
    std::unique_ptr<TestLinkCat> sender;
    std::unique_ptr<TestLinkCat> restarted;
    double failedAfter = -1;
  };
  std::vector<Run> runs(sizeof(cases) / sizeof(cases[0]));
  // Generation 1 steps back for UTP2 on a shared link (its delay target),
  // so its transfers get under way before UTP2's begin.
  for (const char* phase : {"utp", "utp2"}) {
    for (size_t i = 0; i < runs.size(); ++i) {
      if (std::string(cases[i].transport) != phase) continue;
      Run& run = runs[i];
      run.name = std::string(cases[i].transport) + (cases[i].restart ? "-restarted" : "-dead");
      run.port = kTestLinkPort + static_cast<int>(i);
      run.received = net.Work() / (run.name + ".out");
      run.receiver = std::make_unique<TestLinkCat>(net, "receiver", run.name + "-receiver",
                                                   TestLinkListener(net, run.port),
                                                   "</dev/null >'" + run.received + "'");
      ASSERT_TRUE(WaitFor([&] { return run.receiver->Says("listening on"); }))
          << run.receiver->Log();
      run.sender = std::make_unique<TestLinkCat>(
          net, "sender", run.name + "-sender",
          "--connect " + net.Address("receiver") + ":" + std::to_string(run.port) +
              " --transport " + cases[i].transport,
          // Input that never ends: no sender can have written and closed
          // everything before its receiver dies.
          "</dev/zero >/dev/null");
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      if (std::string(cases[i].transport) != phase) continue;
      ASSERT_TRUE(WaitFor([&] { return TestLinkFileSize(runs[i].received) >= (1u << 20); },
                          std::chrono::seconds(60)))
          << runs[i].name << ": " << runs[i].sender->Log();
    }
  }
  const int64_t killedNs = GetMonotonicNanoseconds();
  for (size_t i = 0; i < runs.size(); ++i) {
    runs[i].receiver->Kill();
    if (cases[i].restart) {
      runs[i].restarted = std::make_unique<TestLinkCat>(net, "receiver", runs[i].name + "-again",
                                                        TestLinkListener(net, runs[i].port),
                                                        "</dev/null >/dev/null");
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
      std::chrono::seconds(90)));
  for (size_t i = 0; i < runs.size(); ++i) {
    const Run& run = runs[i];
    EXPECT_TRUE(run.sender->Says(std::string("transport-cat: error ") + cases[i].error))
        << run.name << ": " << run.sender->Log();
    EXPECT_GE(run.failedAfter, 0) << run.name;
    EXPECT_LE(run.failedAfter, 45) << run.name;
    std::printf("%s: the sender failed %.1f s after the kill\n", run.name.c_str(), run.failedAfter);
  }
}

}  // namespace
