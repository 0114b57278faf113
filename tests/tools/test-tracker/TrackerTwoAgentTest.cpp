// Two built agents of one share on 127.0.0.1 that know nothing of each other
// (no known hosts, no LAN discovery) and a test tracker listed in their
// folder configuration: the tracker's peer lists are how they meet.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/SyncSecret.h"
#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TcpTestChain.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

struct TrackerAgentSide {
  std::string name;
  std::string peerId;
  uint16_t port = 0;
  std::unique_ptr<RunningProgram> program;
  std::chrono::steady_clock::time_point launched;
  bool started = false;
};

class TrackerTwoAgentTest : public ::testing::Test {
 protected:
  TrackerTwoAgentTest()
      : home_("HOME", work_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {
    // With loopback alone an agent has no LAN address to announce, and it
    // does not call the loopback address the tracker saw the other at: a
    // veth pair gives the namespace a LAN address for both.
    if (EnterOwnNetNamespace()) {
      for (const std::vector<std::string>& step :
           {std::vector<std::string>{"ip", "link", "add", "qmlan0", "type", "veth", "peer", "name",
                                     "qmlan1"},
            std::vector<std::string>{"ip", "addr", "add", "10.203.0.1/24", "dev", "qmlan0"},
            std::vector<std::string>{"ip", "link", "set", "qmlan0", "up"},
            std::vector<std::string>{"ip", "link", "set", "qmlan1", "up"}}) {
        EXPECT_EQ(RunTool(step).exitCode, 0) << step[1] << " " << step[2];
      }
    }
    a_.name = "a";
    a_.peerId = "2001010101010101010101010101010101010101";
    b_.name = "b";
    b_.peerId = "2002020202020202020202020202020202020202";
    secretPath_ = work_.Write("secret", SyncSecret::GenerateNew().Text() + "\n");
    chmod(secretPath_.c_str(), 0600);
  }
  // A failed test says whether each agent still ran and what it printed
  // (a sanitizer's report goes there, not to its log).
  void TearDown() override {
    if (!HasFailure()) return;
    for (TrackerAgentSide* side : {&a_, &b_}) {
      if (!side->program) continue;
      printf("--- %s: %s; its output:\n%s\n", side->name.c_str(),
             side->program->IsRunning() ? "running" : "ended",
             ReadFileText(work_ / (side->name + "/output")).c_str());
    }
  }
  ~TrackerTwoAgentTest() override {
    for (TrackerAgentSide* side : {&a_, &b_}) {
      if (side->program) side->program->Stop();
    }
    if (tracker_) tracker_->Stop();
  }

  // The tracker on a free loopback port, with switches; its output file.
  uint16_t StartTracker(const std::vector<std::string>& switches = {}) {
    trackerPort_ = TcpTestFreePort();
    std::vector<std::string> arguments = {QM_TEST_TRACKER_PROGRAM, "--bind", "127.0.0.1", "--port",
                                          std::to_string(trackerPort_)};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    tracker_ = std::make_unique<RunningProgram>(arguments, work_.Path(), TrackerOutput());
    WaitFor([&] { return ReadFileText(TrackerOutput()).find("listening ") != std::string::npos; },
            std::chrono::seconds(30));
    return trackerPort_;
  }
  std::string TrackerOutput() const { return work_ / "tracker.out"; }

  // The agent with the tracker as its folders' only way to the other: its
  // own port announced as its outside port, since loopback addresses are
  // never announced. extra: more settings, each followed by a comma.
  void Launch(TrackerAgentSide& side, const std::string& extra = "") {
    side.port = TcpTestFreePort();
    const std::string folder = work_ / side.name;
    mkdir(folder.c_str(), 0700);
    std::string text = R"({"management_server": {"host": "127.0.0.1:8443"}, "use_upnp": false,)";
    text += R"( "listening_port": )" + std::to_string(side.port) + ",";
    text += R"( "external_port": )" + std::to_string(side.port) + ",";
    text += R"( "net.tls.require_mc_tokens": false,)";
    text += R"( "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",)";
    text += R"( "tunnel_protocols": "tcp", "folder_defaults.lan_discovery_mode": 0,)";
    text += extra;
    text += R"( "folder_config": {"trackers": [{"addr": "127.0.0.1:)" +
            std::to_string(trackerPort_) + R"("}]}})";
    ASSERT_TRUE(WriteFileText(folder + "/sync.conf", text));
    const std::string storage = folder + "/storage";
    mkdir(storage.c_str(), 0700);
    side.program = std::make_unique<RunningProgram>(
        std::vector<std::string>{QM_TWO_AGENT_PROGRAM, "--nodaemon", "--storage", storage, "--log",
                                 LogPath(side), "--config", folder + "/sync.conf",
                                 "--two-secret-file", secretPath_, "--two-peer-id", side.peerId},
        work_.Path(), folder + "/output");
    side.launched = std::chrono::steady_clock::now();
    side.started = false;
  }
  std::string LogPath(const TrackerAgentSide& side) const {
    return work_ / (side.name + "/agent.log");
  }
  std::string Log(const TrackerAgentSide& side) const { return ReadFileText(LogPath(side)); }
  // Waits for text in side's log: a minute, plus twice the longest time an
  // agent of this run took from its launch to the first text waited for,
  // since an agent's start (its key store probes the TPM tools, which may
  // take their whole time-out) is as slow for every agent of a loaded run.
  bool WaitForText(TrackerAgentSide& side, const std::string& text) {
    const bool found = WaitFor([&] { return Log(side).find(text) != std::string::npos; },
                               std::chrono::seconds(60) + 2 * startBaseline_);
    if (found && !side.started) {
      side.started = true;
      startBaseline_ =
          std::max(startBaseline_, std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - side.launched));
    }
    return found;
  }

  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  std::string secretPath_;
  uint16_t trackerPort_ = 0;
  std::chrono::milliseconds startBaseline_{0};
  std::unique_ptr<RunningProgram> tracker_;
  TrackerAgentSide a_;
  TrackerAgentSide b_;
};

TEST_F(TrackerTwoAgentTest,
       AgentsThatOnlyShareATrackerFindEachOtherAndStillReachEachOtherWithoutIt) {
  ASSERT_NE(StartTracker(), 0);
  Launch(a_);
  // The first announcer hears of nobody; the second of the first, and the
  // first of the second at its next request (or the second's tunnel).
  ASSERT_TRUE(WaitForText(a_, "]: Got list of 0 peers")) << Log(a_);
  Launch(b_);
  EXPECT_TRUE(WaitForText(b_, "]: Got list of 1 peers")) << Log(b_);
  EXPECT_TRUE(WaitForText(a_, "TwoAgent: OnPeerFound " + std::string(b_.peerId)))
      << Log(a_) << ReadFileText(TrackerOutput());
  EXPECT_TRUE(WaitForText(b_, "TwoAgent: OnPeerFound " + std::string(a_.peerId))) << Log(b_);
  // Both announced over TCP; the tracker saw their requests.
  const std::string frames = ReadFileText(TrackerOutput());
  EXPECT_NE(frames.find("frame tcp 127.0.0.1:"), std::string::npos) << frames;

  // The tracker goes: its connection closes, and the agents still reach
  // each other (each tunnel they make again needs no tracker).
  tracker_->Kill();
  EXPECT_TRUE(
      WaitForText(a_, "closing connection to 127.0.0.1:" + std::to_string(trackerPort_) + "/TCP"))
      << Log(a_);
  // Reached: the last word of both on the peer is that it was found.
  for (TrackerAgentSide* side : {&a_, &b_}) {
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string log = Log(*side);
          const size_t found = log.rfind("TwoAgent: OnPeerFound");
          const size_t lost = log.rfind("TwoAgent: OnPeerLost");
          return found != std::string::npos && (lost == std::string::npos || lost < found);
        },
        std::chrono::seconds(30)))
        << side->name;
  }
}

// A hostile tracker against a built agent, with every log line written: a
// reply above the tracker bound is read as a sample of its entries within
// the bound; a list of 5,000 peers, or of 5,000 elements that are no peer,
// is read up to its bound and writes a bounded number of lines, and nothing
// of it reaches an assertion.
TEST_F(TrackerTwoAgentTest, AHostileTrackersRepliesCostABoundedReadAndNoAssertions) {
  const struct {
    std::vector<std::string> switches;
    std::vector<std::string> lines;
  } kCases[] = {
      {{"--huge-reply", "2"},
       {"over the bound: reading a sample of its peers in ", "]: Got list of 0 peers"}},
      {{"--many-peers", "5000"},
       {"]: Got list of 5000 peers", "]: reading 4096 peers of the list from peer ",
        "more lines about this list left out"}},
      {{"--malformed-peers", "5000"},
       {"]: Got list of 5000 peers", " - no 20-byte id, skipped",
        "more lines about this list left out"}},
  };
  int run = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.switches.front());
    ASSERT_NE(StartTracker(c.switches), 0);
    // A folder of its own for each run: a log of its own.
    TrackerAgentSide side;
    side.name = "hostile" + std::to_string(++run);
    side.peerId = a_.peerId;
    Launch(side);
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(WaitForText(side, line)) << line;
    }
    const std::string log = Log(side);
    size_t entryLines = 0;
    for (size_t at = log.find("]: Peer "); at != std::string::npos;
         at = log.find("]: Peer ", at + 1)) {
      ++entryLines;
    }
    EXPECT_LE(entryLines, 64u);
    EXPECT_EQ(log.find("assert failed"), std::string::npos);
    EXPECT_EQ(log.find("received packet with invalid size"), std::string::npos);
    side.program->Stop();
    tracker_->Stop();
    tracker_.reset();
  }
}

// The real announcers listed first, then 3,300 elements that are no peer
// (an empty dictionary, an integer, a "p" of 3 bytes in turn): about 20 KB,
// over the agents' bound of 16 KB. The reply is read whole as a sample
// within the bound, which holds every entry of the list (the elements that
// are no entry take no place), keeps its share and brings the real peer;
// the connection stays.
TEST_F(TrackerTwoAgentTest, AReplyOverTheBoundStillBringsTheRealPeer) {
  ASSERT_NE(StartTracker({"--many-peers", "0", "--real-at", "0", "--malformed-peers", "3300"}), 0);
  const std::string bound = R"( "tracker_max_reply_size": 16384,)";
  Launch(a_, bound);
  ASSERT_TRUE(WaitForText(a_, "] requesting peers for [")) << Log(a_);
  Launch(b_, bound);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitForText(b_, "TwoAgent: OnPeerFound " + std::string(a_.peerId)))
      << Log(b_) << ReadFileText(TrackerOutput());
  printf("met %.1f s after B's start\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  EXPECT_NE(Log(b_).find("over the bound: reading a sample of its peers in "), std::string::npos);
  for (TrackerAgentSide* side : {&a_, &b_}) {
    const std::string log = Log(*side);
    EXPECT_EQ(log.find("received packet with invalid size"), std::string::npos);
    EXPECT_EQ(log.find("closing connection to 127.0.0.1:" + std::to_string(trackerPort_) + "/TCP"),
              std::string::npos);
    EXPECT_EQ(log.find("assert failed"), std::string::npos);
  }
}

}  // namespace
