// Three built agents keeping one folder, each knowing the other two, in the
// test's own network namespace. When files change on all three at once, two
// merges that both bring entries meet on one agent, which applies the entries
// of one merge at a time: the other merge is ended at once and its peer asks
// again as soon as the folder is free, instead of waiting for the
// connection's time-out (30 s) or its next state interval (10 s).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kThreeWaySecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
constexpr int kThreeWayFilesPerAgent = 10;
// One entry a "files" message: a merge of a round's files takes ten
// exchanges, and so holds the folder long enough for another to meet it.
constexpr const char* kThreeWaySettings = ", \"merge_max_message_files\": 1";
// The bound on one round, far above a round that waits for nothing: a round
// past it is reported with its logs.
constexpr auto kThreeWayRoundDeadline = std::chrono::seconds(90);
// How much longer than the slowest round of two agents a round of three may
// take: files that one agent's scan just missed wait for its next one (the
// scans of a loaded sanitizer build come about every 10 s), and a merge left
// waiting for its connection's time-out takes 30 s.
constexpr double kThreeWaySlackSeconds = 12.0;
// The longest a merge of a round's files may take: one left waiting for an
// answer lasts until the connection's time-out, 30 s.
constexpr double kThreeWayMergeSeconds = 10.0;

std::string ThreeWayHost(const AgentGroup::Member& member) {
  return "127.0.0.1:" + std::to_string(member.port);
}

// A merge that this agent asked for or took, from its log: the seconds from
// its start to the end of the synchronisation with that peer.
struct ThreeWayLongestMerge {
  double seconds = 0;
  std::string peer;  // the short tag
  std::string end;   // the line that ended it
};

// The seconds of the day of a log line's "[YYYY-MM-DD HH:MM:SS.mmm]"; -1
// for a line without one.
double ThreeWayLineSeconds(const std::string& line) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (line.size() < 25 || line[0] != '[' ||
      sscanf(line.c_str() + 12, "%d:%d:%lf", &hours, &minutes, &seconds) != 3) {
    return -1;
  }
  return hours * 3600.0 + minutes * 60.0 + seconds;
}

// The longest of the log's merges: each starts at "Going to sync state with
// peer" (the asking side) or "has started merge request" (the answering
// side) and ends at the next "State sync finished" for the same peer.
ThreeWayLongestMerge ThreeWayLongestMergeOf(const std::string& log) {
  ThreeWayLongestMerge longest;
  std::map<std::string, double> started;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t tag = line.find("] [");
    const size_t sf = line.find("] SF[");
    if (sf == std::string::npos || tag == std::string::npos || tag < sf + 5 ||
        line.size() < tag + 10 || line.compare(tag + 7, 3, "]: ") != 0) {
      continue;
    }
    const std::string peer = line.substr(tag + 3, 4);
    const std::string text = line.substr(tag + 10);
    const double at = ThreeWayLineSeconds(line);
    if (text.rfind("Going to sync state with peer", 0) == 0 ||
        text.rfind("ConcurrentMergeController has started merge request", 0) == 0) {
      started[peer] = at;
    } else if (text.rfind("State sync finished", 0) == 0) {
      const auto found = started.find(peer);
      if (found == started.end()) continue;
      double seconds = at - found->second;
      if (seconds < 0) seconds += 86400;
      if (seconds > longest.seconds) longest = {seconds, peer, line};
      started.erase(found);
    }
  }
  return longest;
}

class AgentThreeWaySyncTest : public ::testing::Test {
 protected:
  AgentThreeWaySyncTest() : a_(group_.Add("a")), b_(group_.Add("b")), c_(group_.Add("c")) {}

  void Configure() {
    const std::vector<AgentGroup::Member*> all{&a_, &b_, &c_};
    for (AgentGroup::Member* member : all) {
      std::vector<std::string> hosts;
      for (const AgentGroup::Member* other : all) {
        if (other != member) hosts.push_back(ThreeWayHost(*other));
      }
      group_.WriteConfig(*member, {kThreeWaySecret, hosts, kThreeWaySettings, "", "tcp"});
    }
  }

  // Writes the round's files on every writer at once, then waits until
  // every member's folder holds the same tree with all of them; the seconds
  // it took, or -1 past the deadline.
  double Round(const std::vector<AgentGroup::Member*>& writers, int round) {
    const std::vector<AgentGroup::Member*> members{&a_, &b_, &c_};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kThreeWayFilesPerAgent; ++i) {
      for (const AgentGroup::Member* member : writers) {
        const std::string name =
            member->name + "-" + std::to_string(round) + "-" + std::to_string(i) + ".txt";
        EXPECT_TRUE(WriteFileText(member->folder + "/" + name, name + "\n"));
      }
    }
    const size_t files = writers.size() * kThreeWayFilesPerAgent;
    const std::string mark = "-" + std::to_string(round) + "-";
    const bool equal = WaitFor(
        [&] {
          for (const AgentGroup::Member* member : members) {
            if (member->program == nullptr || !member->program->IsRunning()) continue;
            if (CountOf(AgentGroup::FileSums(member->folder), mark) != files) return false;
            if (!AgentGroup::FolderDifference(writers[0]->folder, member->folder).empty()) {
              return false;
            }
          }
          return true;
        },
        kThreeWayRoundDeadline, std::chrono::milliseconds(100));
    return equal ? std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()
                 : -1;
  }

  std::string Logs() const {
    return "--- a ---\n" + a_.Log() + "\n--- b ---\n" + b_.Log() + "\n--- c ---\n" + c_.Log();
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
  AgentGroup::Member& c_;
};

// Rounds of 10 small files written on every agent at once: first two agents,
// which never meet two merges at once, then three, started together so that
// their scans find each round's files at the same moment and every agent
// meets two merges. No merge waits for a time-out, and each round of three
// converges within a few seconds of the slowest round of two.
TEST_F(AgentThreeWaySyncTest, FilesWrittenOnAllThreeAtOnceConvergeAsFastAsWithTwo) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  double slowestOfTwo = 0;
  for (int round = 0; round < 2; ++round) {
    const double seconds = Round({&a_, &b_}, round);
    ASSERT_GE(seconds, 0) << "two agents, round " << round << "\n" << Logs();
    std::printf("two agents, round %d: %.2f s\n", round, seconds);
    slowestOfTwo = std::max(slowestOfTwo, seconds);
  }
  ASSERT_EQ(group_.Stop(a_), 0) << a_.Log();
  ASSERT_EQ(group_.Stop(b_), 0) << b_.Log();
  for (AgentGroup::Member* member : {&a_, &b_, &c_}) {
    ASSERT_TRUE(group_.Start(*member)) << member->Log();
  }
  // Every agent has found both others and holds the first rounds' files.
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const AgentGroup::Member* member : {&a_, &b_, &c_}) {
          for (const AgentGroup::Member* other : {&a_, &b_, &c_}) {
            if (other != member && member->FoundAt(other->OwnId(), "TCP").empty()) return false;
          }
        }
        return AgentGroup::FolderDifference(a_.folder, c_.folder).empty();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << Logs();
  // The agent of the lowest id answers both others' merges; in the last
  // rounds only those two write, so that both push their files to it at
  // once.
  std::vector<AgentGroup::Member*> byId{&a_, &b_, &c_};
  std::sort(byId.begin(), byId.end(),
            [](const AgentGroup::Member* left, const AgentGroup::Member* right) {
              return left->OwnId() < right->OwnId();
            });
  for (int round = 2; round < 6; ++round) {
    const bool all = round < 4;
    const double seconds =
        Round(all ? byId : std::vector<AgentGroup::Member*>{byId[1], byId[2]}, round);
    const char* writers = all ? "all three write" : "the two that ask write";
    ASSERT_GE(seconds, 0) << "round " << round << ", " << writers << "\n" << Logs();
    std::printf("three agents, round %d, %s: %.2f s\n", round, writers, seconds);
    EXPECT_LE(seconds, slowestOfTwo + kThreeWaySlackSeconds)
        << "round " << round << ", " << writers << " (two agents: " << slowestOfTwo << " s)";
  }
  size_t turnedAway = 0;
  for (const AgentGroup::Member* member : {&a_, &b_, &c_}) {
    const std::string log = member->Log();
    turnedAway += CountOf(log, "when already doing exclusive merge with another peer") +
                  CountOf(log, "while processing previous merge, aborting");
    const ThreeWayLongestMerge longest = ThreeWayLongestMergeOf(log);
    EXPECT_LE(longest.seconds, kThreeWayMergeSeconds)
        << member->name << "'s merge with " << longest.peer << " ended at " << longest.end;
  }
  std::printf("merges turned away while another ran: %zu\n", turnedAway);
  EXPECT_EQ(group_.Stop(c_), 0);
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
}

}  // namespace
