// Built agents of one "ha" cluster in the test's own network namespace: each
// is given the folder and the cluster through its local API, finds the other
// members on the LAN, and the members elect one leader over their election
// links; the folder's transfers link over the members' tunnels as well.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/ClusterLeads.h"
#include "support/LocalApiClient.h"
#include "support/NetTopology.h"
#include "support/ResidentMemory.h"
#include "support/RunningProgram.h"
#include "support/TestConsole.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;

constexpr const char* kFolderSecret = kTestClusterFolderSecret;
constexpr const char* kClusterSecret = kTestClusterSecret;
// The members' "raft_hb_sec".
constexpr int kHeartbeatSeconds = 2;
// Their lease at that heartbeat: the shortest election timeout, 7 s.
constexpr int kLeaseSeconds = 7;

// QM_CLUSTER_FULL=1 asks for the full forms of the longer tests, by hand;
// CI runs shorter ones.
bool ClusterFullForms() {
  const char* full = getenv("QM_CLUSTER_FULL");
  return full != nullptr && std::string(full) == "1";
}
// How long a test stops a leader with SIGSTOP: 30 s in the full forms, in CI
// 15 s, over twice the lease and longer than the longest election timeout.
std::chrono::seconds LeaderStop() {
  return std::chrono::seconds(ClusterFullForms() ? 30 : 2 * kLeaseSeconds + 1);
}

using Lead = ClusterLead;

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// The cluster peer id a member took for the folder (40 hex digits), or "".
std::string ClusterIdOf(const AgentGroup::Member& member) {
  const std::string said = "change local peerid to ";
  const std::string log = member.Log();
  const size_t at = log.find(said);
  return at == std::string::npos ? std::string() : log.substr(at + said.size(), 40);
}

// A holder of the folder's read-only secret only, announcing announcedId to
// target (its one known host) over the folder's tunnels, and sending the
// script's requests (lines "<command> <data in hex>") repeat times on a
// cluster link once it connects. Its port and storage are a group member's,
// never started; stopped when it goes.
class FolderPeerAttacker {
 public:
  FolderPeerAttacker(AgentGroup& group, const AgentGroup::Member& target,
                     const std::string& announcedId, const std::string& script, uint64_t repeat)
      : work_(group.Work().Path() + "/attacker-files") {
    AgentGroup::Member& spot = group.Add("attacker");
    std::filesystem::create_directories(work_);
    const std::string readOnly =
        FolderKey::FromSecretString(Secrets::String(std::string(kFolderSecret)), 2)
            ->GetSecret()
            ->DeriveReadOnly()
            .Text();
    std::ofstream(work_ + "/secret") << readOnly << "\n";
    std::ofstream(work_ + "/script") << script;
    std::ofstream(work_ + "/sync.conf")
        << R"({"device_name": "attacker", "listening_port": )" << spot.port
        << R"(, "net.tls.require_mc_tokens": false, "use_upnp": false,)"
        << R"( "management_server": {"host": "127.0.0.1:8443"}, "tunnel_protocols": "tcp",)"
        << R"( "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",)"
        << R"( "folder_defaults.known_hosts": "127.0.0.1:)" << target.port << "\"}\n";
    program_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{QM_TWO_AGENT_PROGRAM, "--nodaemon", "--storage", spot.storage,
                                 "--config", work_ + "/sync.conf", "--log", work_ + "/sync.log",
                                 "--two-secret-file", work_ + "/secret", "--two-peer-id",
                                 announcedId, "--two-cluster-script", work_ + "/script",
                                 "--two-cluster-repeat", std::to_string(repeat)},
        work_, work_ + "/output");
  }
  std::string Log() const {
    std::string text;
    for (const char* name : {"/sync.log", "/output"}) {
      std::ifstream file(work_ + name);
      text += std::string((std::istreambuf_iterator<char>(file)), {});
    }
    return text;
  }

 private:
  std::string work_;
  std::unique_ptr<RunningProgram> program_;
};

class AgentClusterElectionTest : public ::testing::Test {
 protected:
  AgentClusterElectionTest() = default;
  // ownNamespaces: each member in a network namespace of its own on one
  // bridge, so that the test can cut one off (root only; else the test is
  // skipped).
  explicit AgentClusterElectionTest(bool ownNamespaces)
      : net(ownNamespaces && geteuid() == 0 ? MakeNetwork() : nullptr),
        ownNamespaces_(ownNamespaces) {}
  void SetUp() override {
    if (ownNamespaces_ && net == nullptr) {
      GTEST_SKIP() << "named network namespaces need root";
    }
    if (net != nullptr) {
      ASSERT_TRUE(net->Ready());
    }
  }
  static std::unique_ptr<NetTopology> MakeNetwork() {
    auto topology = std::make_unique<NetTopology>("cluster");
    topology->AddSegment("lan");
    for (const char* name : {"a", "b", "c", "console"}) topology->AddHost(name, "lan");
    return topology;
  }

  // The members started (memberNames), each given the folder and the cluster; extraTop
  // goes into each one's configuration. With ownStorage each member's
  // folder is a tmpfs of its own, mounted in a mount namespace of the
  // member's (nothing is left mounted when it ends). type is the cluster's
  // kind, folderParams go into each add_folder call ("&key=value").
  void StartCluster(const std::string& extraTop = "", bool ownStorage = false,
                    const std::string& type = "ha", const std::string& folderParams = "");
  // The election's lines of every member's newest log, then its last few
  // lines whatever they say (whether the member still ran), for a
  // failure's message (whole logs run to megabytes).
  std::string Logs() const {
    constexpr size_t kLastLines = 8;
    std::string text;
    for (AgentGroup::Member* member : members) {
      text += "--- " + member->name + " ---\n";
      std::istringstream lines(member->Log());
      std::deque<std::string> last;
      for (std::string line; std::getline(lines, line);) {
        if (line.find("CL[") != std::string::npos || line.find("CT[") != std::string::npos ||
            line.find("storage") != std::string::npos)
          text += line.substr(0, 200) + "\n";
        last.push_back(line.substr(0, 200));
        if (last.size() > kLastLines) last.pop_front();
      }
      text += "--- " + member->name + ", last lines ---\n";
      for (const std::string& line : last) text += line + "\n";
    }
    return text;
  }
  size_t Leads(const AgentGroup::Member& member) const {
    return Count(member.Log(), "taking the lead");
  }
  size_t Leaders() const {
    size_t count = 0;
    for (AgentGroup::Member* member : members) count += Leads(*member) != 0;
    return count;
  }

  // Every lead of every start of every member.
  std::vector<Lead> AllLeads() const {
    std::vector<Lead> leads;
    for (AgentGroup::Member* member : members) {
      for (int start = 1; start <= member->starts; ++start) {
        const bool running = start == member->starts && member->program->IsRunning();
        const std::vector<Lead> some =
            ClusterLeadsOf(member->name + "#" + std::to_string(start), member->Log(start), running);
        leads.insert(leads.end(), some.begin(), some.end());
      }
    }
    return leads;
  }
  // "" when no two leads overlap; else the two.
  std::string OverlappingLeads() const { return OverlappingClusterLeads(AllLeads()); }
  // The members whose newest start leads now.
  std::vector<AgentGroup::Member*> Leading() const {
    std::vector<AgentGroup::Member*> leading;
    for (AgentGroup::Member* member : members) {
      if (!member->program->IsRunning()) continue;
      for (const Lead& lead : ClusterLeadsOf(member->name, member->Log(), true))
        if (lead.to == std::numeric_limits<double>::infinity()) leading.push_back(member);
    }
    return leading;
  }
  // The state file holds the folder and its cluster once it was saved after
  // the folder came.
  bool SavedAfterCluster(const AgentGroup::Member& member) const {
    const std::string log = member.Log();
    const size_t added = log.find("using cluster");
    return added != std::string::npos &&
           log.find("Saving config to sync.dat", added) != std::string::npos;
  }

  // The lowest cluster peer id dials both others, the next one the last;
  // and a request to keep a copy is taken only from a peer the folder has
  // found, so each member must have found both others first.
  bool GatewayLinksReady() const {
    size_t dialed = 0;
    for (AgentGroup::Member* member : members) {
      const std::string log = member->Log();
      dialed += Count(log, "]: opening connection ");
      std::set<std::string> found;
      for (size_t at = log.find("]: Found peer "); at != std::string::npos;
           at = log.find("]: Found peer ", at + 1))
        found.insert(log.substr(at + 14, 40));
      if (found.size() < members.size() - 1) return false;
    }
    return dialed >= 3;
  }

  // The topology goes after the agents that run in it.
  std::unique_ptr<NetTopology> net;
  AgentGroup group{QM_AGENT_PROGRAM};
  std::vector<AgentGroup::Member*> members;
  // The names of the members StartCluster starts.
  std::vector<std::string> memberNames = {"a", "b", "c"};
  // How StartCluster starts each member when it gives no storage of its own.
  std::vector<std::string> memberLauncher;

 private:
  bool ownNamespaces_ = false;
};

void AgentClusterElectionTest::StartCluster(const std::string& extraTop, bool ownStorage,
                                            const std::string& type,
                                            const std::string& folderParams) {
  ASSERT_TRUE(group.Ready());
  for (const std::string& name : memberNames)
    members.push_back(&group.Add(name, net != nullptr ? net->Namespace(name) : ""));
  for (AgentGroup::Member* member : members) {
    AgentGroup::FolderConfig config;
    config.extraTop =
        R"(, "client_api_enabled": true, "agree_to_EULA": "yes", "raft_hb_sec": 2, "webui": {"listen": "127.0.0.1:0"})" +
        extraTop;
    group.WriteConfig(*member, config);
    member->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*member))};
    member->launcher = memberLauncher;
    if (ownStorage)
      member->launcher = {"unshare",
                          "--mount",
                          "--propagation",
                          "private",
                          "sh",
                          "-c",
                          "mount -t tmpfs -o size=64m tmpfs \"$0\" && exec \"$@\"",
                          member->folder};
    ASSERT_TRUE(group.Start(*member)) << member->Output();
  }
  std::string agents;
  for (AgentGroup::Member* member : members) {
    ASSERT_TRUE(WaitFor([&] { return Call(*member, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << member->Log();
    ASSERT_TRUE(WaitFor([&] { return !member->OwnId().empty(); }, std::chrono::seconds(30)));
    agents += std::string(agents.empty() ? "" : ",") + "\"" + member->OwnId() + "\"";
  }
  const std::string info = std::string(R"({"secret":")") + kClusterSecret + R"(","type":")" + type +
                           R"(","v":1,"name":"group","agents":[)" + agents + "]}";
  for (AgentGroup::Member* member : members) {
    const std::string added =
        Call(*member, "/api?method=add_folder&dir=" + Encoded(member->folder) + "&secret=" +
                          kFolderSecret + "&cluster_info=" + Encoded(info) + folderParams)
            .body;
    ASSERT_EQ(Eval(added, "v.get('error', 0)"), "0") << added;
  }
}

TEST_F(AgentClusterElectionTest, MembersOfOneClusterElectExactlyOneLeader) {
  StartCluster();
  ASSERT_FALSE(HasFatalFailure());
  const auto logs = [&] { return Logs(); };
  const auto leaders = [&] { return Leaders(); };
  // No member approves anything for the longest election timeout and three
  // heartbeats after it starts; then a candidacy or two.
  EXPECT_TRUE(WaitFor([&] { return leaders() >= 1; }, std::chrono::seconds(120))) << logs();
  EXPECT_EQ(leaders(), 1u) << logs();
  // Each member linked to both others, and the two that do not lead follow.
  size_t followers = 0;
  for (AgentGroup::Member* member : members) {
    EXPECT_TRUE(WaitFor([&] { return Count(member->Log(), "]: got connection ") >= 2; }))
        << member->name;
    if (Count(member->Log(), "taking the lead") == 0)
      followers += WaitFor([&] { return Count(member->Log(), "following new leader") != 0; },
                           std::chrono::seconds(30));
  }
  EXPECT_EQ(followers, 2u) << logs();
  // The folder's transfers link over command 21 too, and the leader checks
  // that both followers see its storage: one file system for all three
  // here, so the disk and device ids agree.
  AgentGroup::Member* leader = nullptr;
  for (AgentGroup::Member* member : members)
    if (Leads(*member) != 0) leader = member;
  ASSERT_NE(leader, nullptr);
  EXPECT_TRUE(WaitFor([&] { return Count(leader->Log(), "]: storage probe succeeded on ") == 2; },
                      std::chrono::seconds(60)))
      << logs();
  for (AgentGroup::Member* member : members) {
    if (member == leader) continue;
    EXPECT_TRUE(WaitFor(
        [&] {
          return Count(member->Log(), "]: same storage check complete with err=\n") +
                     Count(member->Log(), "]: same storage check complete with err=\r") ==
                 1;
        },
        std::chrono::seconds(30)))
        << member->name << "\n"
        << logs();
  }
}

// A holder of the folder's read-only secret learns the members' cluster ids
// from their announcements; announcing the leader's and sending a follower
// a probe of a file no member made over the folder's tunnel, it makes the
// follower fail nothing: the link came over no tunnel of the cluster's
// secret, so it is closed and counted, and the follower keeps its storage.
TEST_F(AgentClusterElectionTest, AProbeInTheLeadersNameFromAFolderPeerChangesNothing) {
  StartCluster();
  ASSERT_FALSE(HasFatalFailure());
  AgentGroup::Member* leader = nullptr;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (AgentGroup::Member* member : members)
          if (Count(member->Log(), "]: storage probe succeeded on ") == 2) leader = member;
        return leader != nullptr;
      },
      std::chrono::seconds(180)))
      << Logs();
  AgentGroup::Member* follower = members[0] == leader ? members[1] : members[0];
  const std::string complete = "]: same storage check complete with err=";
  ASSERT_TRUE(
      WaitFor([&] { return Count(follower->Log(), complete) == 1; }, std::chrono::seconds(30)))
      << Logs();
  const std::string leaderId = ClusterIdOf(*leader);
  ASSERT_EQ(leaderId.size(), 40u);

  // The attacker: the leader's cluster id, the follower as its known host,
  // one probe (request 9) of a file no member made, on a different disk.
  const std::string forged = ".qmprobe-forged";
  const std::string probe =
      "d7:diskdevi7e6:diskidi7e5:probe" + std::to_string(forged.size()) + ":" + forged + "e";
  const size_t before = follower->Log().size();
  {
    FolderPeerAttacker attacker(group, *follower, leaderId, "9 " + Hex(probe) + "\n", 1);
    const auto attackerLog = [&] { return attacker.Log(); };
    ASSERT_TRUE(WaitFor([&] { return Count(attackerLog(), "TwoAgent: cluster link opened") != 0; },
                        std::chrono::seconds(60)))
        << attackerLog();
    // The refusal is the follower's answer; today's follower took the probe
    // and failed its check instead.
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string log = follower->Log().substr(before);
          return log.find("came over no tunnel of the cluster's secret") != std::string::npos ||
                 log.find(complete) != std::string::npos;
        },
        std::chrono::seconds(60)))
        << Logs();
    // Time for a probe taken to be checked (the follower's task runs every
    // second).
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  const std::string after = follower->Log().substr(before);
  EXPECT_NE(after.find("came over no tunnel of the cluster's secret"), std::string::npos) << Logs();
  EXPECT_EQ(Count(after, complete), 0u) << Logs();
  EXPECT_EQ(Count(after, "Storage path is misconfigured for High Availability group"), 0u)
      << Logs();
  EXPECT_EQ(Count(follower->Log(), "same storage check failed"), 0u) << Logs();
}

// Each member's folder on a file system of its own: the leader's probe is
// not found by either follower, whose check fails with "different storage"
// and raises the folder's storage error; the leader hears it of both.
TEST_F(AgentClusterElectionTest, MembersOnDifferentStoragesFailTheSameStorageCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  StartCluster("", true);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* leader = Leading().at(0);
  EXPECT_TRUE(WaitFor([&] { return Count(leader->Log(), "]: storage probe failed on ") == 2; },
                      std::chrono::seconds(60)))
      << Logs();
  EXPECT_EQ(Count(leader->Log(), "]: storage probe succeeded on "), 0u) << Logs();
  for (AgentGroup::Member* member : members) {
    if (member == leader) continue;
    // The leader hears of the failure as soon as the follower answers; the
    // follower writes its own line of it a moment later.
    const char* complete = "]: same storage check complete with err=different storage";
    EXPECT_TRUE(
        WaitFor([&] { return Count(member->Log(), complete) != 0; }, std::chrono::seconds(30)))
        << member->name << "\n"
        << Logs();
    EXPECT_TRUE(group.WaitForLog(*member, "]: same storage check failed, probe=")) << member->name;
    EXPECT_TRUE(
        group.WaitForLog(*member, "Storage path is misconfigured for High Availability group"))
        << member->name;
    EXPECT_EQ(Count(member->Log(), complete), 1u) << member->name << "\n" << Logs();
  }
}

// A gateway cluster ("gws") of selective folders, which download nothing
// unless selected: a file added at one member is kept by both others, which
// the member asks to keep a copy of each complete file.
TEST_F(AgentClusterElectionTest, GatewayMembersKeepCopiesOfEachOthersFiles) {
  StartCluster("", false, "gws", "&selective_sync=1");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return GatewayLinksReady(); }, std::chrono::seconds(90))) << Logs();
  const std::string content(200000, 'k');
  {
    std::ofstream file(members[0]->folder + "/kept.bin", std::ios::binary);
    file << content;
  }
  for (size_t i = 1; i < members.size(); ++i) {
    const std::string path = members[i]->folder + "/kept.bin";
    EXPECT_TRUE(WaitFor(
        [&] {
          std::ifstream file(path, std::ios::binary);
          const std::string read((std::istreambuf_iterator<char>(file)), {});
          return read == content;
        },
        std::chrono::seconds(120)))
        << members[i]->name << "\n"
        << Logs();
  }
}

// A holder of the folder's read-only secret announcing a gateway member's
// cluster id floods another member with requests to keep copies of files
// no member has: each a well-formed entry of its own path with 120 KB of
// fields no reader knows, which an entry keeps as it came. The link came
// over no tunnel of the cluster's secret, so it is refused and counted, and
// the member's memory stays flat; a member that took the entries held them
// for an hour, 300 MB of them here.
TEST_F(AgentClusterElectionTest, AKeepCopyFloodFromAFolderPeerLeavesAMembersMemoryFlat) {
  memberLauncher = {"env", "ASAN_OPTIONS=" + FreedMemoryReturnedAsanOptions()};
  StartCluster("", false, "gws", "&selective_sync=1");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return GatewayLinksReady(); }, std::chrono::seconds(90))) << Logs();
  AgentGroup::Member& target = *members[0];
  const std::string memberId = ClusterIdOf(*members[1]);
  ASSERT_EQ(memberId.size(), 40u);

  // Request 8: an empty file "flood-<round>" created by a made-up owner; the
  // owner joins the folder's table of ids as any entry's does.
  constexpr uint64_t kEntries = 2500;
  constexpr size_t kJunk = 120000;
  const std::string owner(20, 'o');
  const std::string name = "flood-@@ROUND@";
  const std::string entry = "d4:maind4:junk" + std::to_string(kJunk) + ":" +
                            std::string(kJunk, 'j') + "5:mtimei1700000000e5:owner20:" + owner +
                            "4:pathl" + std::to_string(name.size()) + ":" + name +
                            "e4:sizei0e5:statei1e4:timei1700000000e4:typei1eee";
  // Settled first: the members' links, scans and first selections.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int64_t before = ResidentMemoryKiB(std::to_string(target.program->GetPid()));
  ASSERT_GT(before, 0);
  const size_t logged = target.Log().size();
  // Under the 64 MiB the pending table may hold at most, with room for the
  // link's buffers; the entries themselves are 300 MB.
  constexpr int64_t kLimitKiB = 96 * 1024;
  int64_t grown = 0;
  {
    FolderPeerAttacker attacker(group, target, memberId, "8 " + Hex(entry) + "\n", kEntries);
    ASSERT_TRUE(WaitFor([&] { return Count(attacker.Log(), "TwoAgent: cluster link opened") != 0; },
                        std::chrono::seconds(60)))
        << attacker.Log();
    // A member that takes the entries grows past the limit within seconds;
    // one that refuses the link stays flat for the whole wait.
    WaitFor(
        [&] {
          grown = ResidentMemoryKiB(std::to_string(target.program->GetPid())) - before;
          return grown > kLimitKiB;
        },
        std::chrono::seconds(40));
    const std::string sent = attacker.Log();
    std::cout << "member grew by " << grown / 1024 << " MiB; attacker: "
              << (sent.find("TwoAgent: cluster link sent ") != std::string::npos
                      ? sent.substr(sent.find("TwoAgent: cluster link sent "), 40)
                      : std::string("no send line"))
              << "\n";
  }
  EXPECT_LE(grown, kLimitKiB) << Logs();
  EXPECT_TRUE(WaitFor([&] {
    return target.Log().substr(logged).find("came over no tunnel of the cluster's secret") !=
           std::string::npos;
  })) << Logs();
  // Still flat once the attacker has gone.
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_LE(ResidentMemoryKiB(std::to_string(target.program->GetPid())) - before, kLimitKiB);
}

// A leader stopped for 30 seconds (15 s in CI: LeaderStop) leads nothing when
// it resumes: its last approval is too old, it gives up, and the three elect
// again.
TEST_F(AgentClusterElectionTest, APausedLeaderGivesUpWhenItResumes) {
  StartCluster();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leaders() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* leader = nullptr;
  for (AgentGroup::Member* member : members)
    if (Leads(*member) != 0) leader = member;
  ASSERT_NE(leader, nullptr);
  // Its heartbeats go on for a while first.
  ASSERT_TRUE(WaitFor([&] { return Count(leader->Log(), "sending leader heartbeat") >= 3; },
                      std::chrono::seconds(60)));
  ASSERT_TRUE(leader->program->Signal(SIGSTOP));
  std::this_thread::sleep_for(LeaderStop());
  // It gives up by itself or follows a newer term of another member.
  const auto gaveUp = [&] {
    return Count(leader->Log(), "giving up leadership") +
           Count(leader->Log(), "switch to follower");
  };
  const size_t before = gaveUp();
  // The leads counted before the resume: without a witness the two others
  // cannot elect while it is stopped, and once it resumes and approves
  // their waiting candidate, a lead can start within milliseconds.
  size_t total = 0;
  for (AgentGroup::Member* member : members) total += Leads(*member);
  ASSERT_TRUE(leader->program->Signal(SIGCONT));
  EXPECT_TRUE(WaitFor([&] { return gaveUp() > before; }, std::chrono::seconds(60))) << Logs();
  // Then a member takes the lead again.
  EXPECT_TRUE(WaitFor(
      [&] {
        size_t now = 0;
        for (AgentGroup::Member* member : members) now += Leads(*member);
        return now > total;
      },
      std::chrono::seconds(120)))
      << Logs();
}

// With the console as witness, a leader stopped with SIGSTOP for 30 seconds,
// five times over (CI stops it twice for 15 s: LeaderStop): the two others
// elect one of them meanwhile (two members and the witness make the quorum);
// the stopped one comes back a follower and takes nothing back, and the
// leader of the moment of the resume keeps the lead for the 10 seconds after
// it. The stopped one once took the lead back 0.6 s after its resume:
// the election timer it armed on the first heartbeat it read counted from
// the core's second of before the stop.
TEST_F(AgentClusterElectionTest, AStoppedLeaderResumedTakesNoLeadBack) {
  TestConsole console(
      R"({"witness":true,"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})");
  ASSERT_TRUE(console.Started());
  StartCluster(R"(, "management_server": {"host": ")" + console.Address() + R"("})");
  ASSERT_FALSE(HasFatalFailure());
  const auto now = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const auto rejoined = [](const AgentGroup::Member& member) {
    return Count(member.Log(), "rejoining as a follower");
  };
  const int rounds = ClusterFullForms() ? 5 : 2;
  for (int round = 1; round <= rounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120)))
        << Logs();
    AgentGroup::Member* stopped = Leading().at(0);
    const size_t beats = Count(stopped->Log(), "sending leader heartbeat");
    ASSERT_TRUE(
        WaitFor([&] { return Count(stopped->Log(), "sending leader heartbeat") >= beats + 2; },
                std::chrono::seconds(60)));
    const size_t rejoinedBefore = rejoined(*stopped);
    const double stop = now();
    ASSERT_TRUE(stopped->program->Signal(SIGSTOP));
    std::this_thread::sleep_for(LeaderStop());
    // The stop lasts at least until another member leads.
    AgentGroup::Member* next = nullptr;
    const bool replaced = WaitFor(
        [&] {
          for (AgentGroup::Member* member : members) {
            if (member == stopped) continue;
            for (const Lead& lead : ClusterLeadsOf(member->name, member->Log(), true))
              if (lead.from > stop && lead.to == std::numeric_limits<double>::infinity())
                next = member;
          }
          return next != nullptr;
        },
        std::chrono::seconds(90));
    const double resumed = now();
    const auto watchedUntil = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ASSERT_TRUE(stopped->program->Signal(SIGCONT));
    ASSERT_TRUE(replaced) << Logs();
    EXPECT_TRUE(
        WaitFor([&] { return rejoined(*stopped) > rejoinedBefore; }, std::chrono::seconds(30)))
        << Logs();
    std::this_thread::sleep_until(watchedUntil);
    // It sent no heartbeat as a leader once resumed (before it heard of the
    // new leader, the lead it held before the stop seemed its own still).
    std::istringstream lines(stopped->Log());
    for (std::string line; std::getline(lines, line);) {
      if (ClusterLogLineTime(line) >= resumed) {
        EXPECT_EQ(line.find("sending leader heartbeat"), std::string::npos) << line;
      }
    }
    // No lead began after the resume, and the one of then goes on.
    for (AgentGroup::Member* member : members)
      for (const Lead& lead : ClusterLeadsOf(member->name, member->Log(), true))
        EXPECT_LT(lead.from, resumed)
            << member->name << " took the lead " << lead.from - resumed << " s after the resume\n"
            << Logs();
    EXPECT_EQ(Leading(), std::vector<AgentGroup::Member*>{next}) << Logs();
  }
}

// A member killed with SIGKILL comes back from its state file alone (the
// folder and its cluster, no new add_folder), first a follower that voted for
// the leader, then the leader itself; at no moment do two members lead, and
// after each return exactly one leads.
TEST_F(AgentClusterElectionTest, MembersKilledAndRestartedNeverMakeASecondLeader) {
  StartCluster();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  for (AgentGroup::Member* member : members)
    ASSERT_TRUE(WaitFor([&] { return SavedAfterCluster(*member); }, std::chrono::seconds(60)))
        << member->name << "\n"
        << member->Log();
  for (const bool killLeader : {false, true}) {
    SCOPED_TRACE(killLeader ? "the leader killed" : "a follower killed");
    AgentGroup::Member* leader = Leading().at(0);
    AgentGroup::Member* victim = leader;
    if (!killLeader) {
      for (AgentGroup::Member* member : members)
        if (member != leader) victim = member;
      // It approved the leader's term: it follows it.
      ASSERT_TRUE(WaitFor([&] { return Count(victim->Log(), "following new leader") != 0; },
                          std::chrono::seconds(30)))
          << Logs();
    }
    ASSERT_TRUE(group.Kill(*victim));
    // Long enough for the leader's approvals to lapse without the victim.
    std::this_thread::sleep_for(std::chrono::seconds(3 * kHeartbeatSeconds));
    ASSERT_TRUE(group.Start(*victim)) << victim->Output();
    // Back from its state: the folder, the cluster and both links.
    EXPECT_TRUE(WaitFor([&] { return Count(victim->Log(), "using cluster") != 0; },
                        std::chrono::seconds(60)))
        << victim->Log();
    EXPECT_TRUE(group.WaitForLog(*victim, "]: init v=1"));
    EXPECT_EQ(Count(victim->Log(), "]: init v=1"), 1u) << victim->Log();
    EXPECT_TRUE(WaitFor([&] { return Count(victim->Log(), "]: got connection ") >= 2; },
                        std::chrono::seconds(90)))
        << Logs();
    EXPECT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(180)))
        << Logs();
    EXPECT_EQ(OverlappingLeads(), "") << Logs();
  }
  // A while of steady heartbeats: still one.
  std::this_thread::sleep_for(std::chrono::seconds(10));
  EXPECT_EQ(Leading().size(), 1u) << Logs();
  EXPECT_EQ(OverlappingLeads(), "") << Logs();
}

// With the console, each member's status report names the cluster: the
// leader's as "leader" with the configuration version and its election
// term, the others' as "follower".
TEST_F(AgentClusterElectionTest, TheStatusReportsNameTheLeaderWithItsTerms) {
  TestConsole console(
      R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})");
  ASSERT_TRUE(console.Started());
  StartCluster(R"(, "management_server": {"host": ")" + console.Address() + R"("})");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leaders() == 1; }, std::chrono::seconds(120))) << Logs();
  const auto reported = [&](const std::string& role) {
    std::set<int> connections;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "status" || frame.text.find(R"("uid":"group")") == std::string::npos ||
          frame.text.find(R"("cl_role":")" + role + R"(")") == std::string::npos)
        continue;
      if (role == "leader" && (frame.text.find(R"("clv":1)") == std::string::npos ||
                               frame.text.find(R"("elv":)") == std::string::npos))
        continue;
      connections.insert(frame.connection);
    }
    return connections.size();
  };
  EXPECT_TRUE(WaitFor([&] { return reported("leader") == 1; }, std::chrono::seconds(60))) << Logs();
  EXPECT_TRUE(WaitFor([&] { return reported("follower") >= 2; }, std::chrono::seconds(60)))
      << Logs();
}

// The test console backs one agent per election term: a leader killed with
// SIGKILL is replaced by one of the two others (two members and the witness
// make the quorum), and after it comes back there is still one leader. Once
// it failed one run in five beside eight busy loops: after the kill the
// candidate logged "will be the leader in 3 heartbeats" and then neither
// survivor logged anything for minutes (a leader-elect logs a heartbeat at
// its next second, so their core passes had stopped); should that come
// back, the failure's message ends with each member's last lines.
TEST_F(AgentClusterElectionTest, WithTheConsoleAsWitnessAKilledLeaderIsReplaced) {
  TestConsole console(
      R"({"witness":true,"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})");
  ASSERT_TRUE(console.Started());
  StartCluster(R"(, "management_server": {"host": ")" + console.Address() + R"("})");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* old = Leading().at(0);
  ASSERT_TRUE(WaitFor([&] { return Count(old->Log(), "sending leader heartbeat") >= 3; },
                      std::chrono::seconds(60)));
  EXPECT_GT(console.Frames().size(), 0u);
  const double killed =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  ASSERT_TRUE(group.Kill(*old));
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* next = Leading().at(0);
  EXPECT_NE(next, old);
  double took = -1;
  for (const Lead& lead : ClusterLeadsOf(next->name, next->Log(), true))
    if (lead.from > killed) took = lead.from - killed;
  // The longest election timeout and three heartbeats, with room for two
  // split rounds on a loaded machine.
  const double bound = 3.0 * (11 + 3 * kHeartbeatSeconds);
  EXPECT_GE(took, 0.0) << Logs();
  EXPECT_LE(took, bound) << Logs();
  std::cout << "new leader " << took << " s after the SIGKILL\n";
  // The console named the agent it backed before in "prev": the new leader
  // sought the killed one's approval at the witness's word too.
  std::string oldTag = old->OwnId().substr(36);
  for (char& c : oldTag) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(group.WaitForLog(*next, "]: peer 0000 requires approval from " + oldTag + " too"))
      << Logs();
  ASSERT_TRUE(group.Start(*old)) << old->Output();
  EXPECT_TRUE(WaitFor([&] { return Count(old->Log(), "]: got connection ") >= 2; },
                      std::chrono::seconds(90)))
      << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(5 * kHeartbeatSeconds));
  EXPECT_EQ(Leading().size(), 1u) << Logs();
  EXPECT_EQ(OverlappingLeads(), "") << Logs();
}

// Members each in a network namespace of its own, the test console as
// witness in one more on the same bridge: the leader cut off from both
// others by their input hooks (and its own), not from the console, gives
// up, the two others elect one of them with the console's backing, and once
// the cut heals the old leader follows it; at no moment do two members
// lead.
class AgentClusterPartitionTest : public AgentClusterElectionTest {
 protected:
  AgentClusterPartitionTest() : AgentClusterElectionTest(true) {}

  // What host receives from the others is dropped on its input hook.
  void Cut(const std::string& host, const std::vector<std::string>& from) {
    for (const std::string& other : from)
      net->AddCountedRule(host, "input", "cut_" + other, "ip saddr " + net->Address(other), "drop");
  }
  double Now() const {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
};

TEST_F(AgentClusterPartitionTest, ALeaderCutOffIsReplacedAndRejoinsAsAFollower) {
  TestConsole console(
      R"({"witness":true,"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})",
      net->In("console", {}), net->Address("console"));
  ASSERT_TRUE(console.Started());
  StartCluster(R"(, "management_server": {"host": ")" + console.Address() + R"("})");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* old = Leading().at(0);
  ASSERT_TRUE(WaitFor([&] { return Count(old->Log(), "sending leader heartbeat") >= 3; },
                      std::chrono::seconds(60)));
  std::vector<std::string> others;
  for (AgentGroup::Member* member : members)
    if (member != old) others.push_back(member->name);
  const double cut = Now();
  Cut(old->name, others);
  for (const std::string& other : others) Cut(other, {old->name});
  ASSERT_FALSE(HasFatalFailure());

  // One of the two others leads, the old one no longer does.
  const auto newLeader = [&]() -> AgentGroup::Member* {
    for (AgentGroup::Member* member : Leading())
      if (member != old) return member;
    return nullptr;
  };
  ASSERT_TRUE(WaitFor([&] { return newLeader() != nullptr; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* next = newLeader();
  double took = -1;
  for (const Lead& lead : ClusterLeadsOf(next->name, next->Log(), true))
    if (lead.from > cut) took = lead.from - cut;
  // The longest election timeout and three heartbeats, with room for two
  // split rounds on a loaded machine.
  const double bound = 3.0 * (11 + 3 * kHeartbeatSeconds);
  EXPECT_GE(took, 0.0) << Logs();
  EXPECT_LE(took, bound) << Logs();
  std::cout << "new leader " << took << " s after the cut\n";
  // The old leader gave up before (log times on one host clock).
  EXPECT_EQ(OverlappingLeads(), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(30))) << Logs();
  // A while cut off: it never leads again alone.
  std::this_thread::sleep_for(std::chrono::seconds(5 * kHeartbeatSeconds));
  EXPECT_EQ(Leading(), std::vector<AgentGroup::Member*>{next}) << Logs();

  // Healed: the old leader follows the new one, which keeps the lead.
  const size_t followedBefore = Count(old->Log(), "following new leader");
  for (AgentGroup::Member* member : members) net->ClearRules(member->name, "input");
  EXPECT_TRUE(WaitFor([&] { return Count(old->Log(), "following new leader") > followedBefore; },
                      std::chrono::seconds(90)))
      << Logs();
  std::this_thread::sleep_for(std::chrono::seconds(5 * kHeartbeatSeconds));
  EXPECT_EQ(Leading().size(), 1u) << Logs();
  EXPECT_EQ(OverlappingLeads(), "") << Logs();
}

// Two members apart from their start, each reaching the console as witness:
// each is a candidate whose own vote and the witness's make the quorum, and
// the console backs one agent a term. Exactly one leads and the other, still
// standing, never does. (That a member cut off follows the leader once it
// reaches it again is ALeaderCutOffIsReplacedAndRejoinsAsAFollower's.)
TEST_F(AgentClusterPartitionTest, TwoCandidatesApartAreDecidedByTheWitness) {
  TestConsole console(
      R"({"witness":true,"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})",
      net->In("console", {}), net->Address("console"));
  ASSERT_TRUE(console.Started());
  memberNames = {"a", "b"};
  Cut("a", {"b"});
  Cut("b", {"a"});
  ASSERT_FALSE(HasFatalFailure());
  StartCluster(R"(, "management_server": {"host": ")" + console.Address() + R"("})");
  ASSERT_FALSE(HasFatalFailure());
  // Both stand and ask the witness.
  const auto askers = [&] {
    std::set<std::string> peers;
    for (const TestConsole::Frame& frame : console.Received())
      if (frame.type == "electClusterLeader") peers.insert(frame.peer);
    return peers.size();
  };
  EXPECT_TRUE(WaitFor([&] { return askers() == 2; }, std::chrono::seconds(120))) << Logs();
  ASSERT_TRUE(WaitFor([&] { return Leading().size() == 1; }, std::chrono::seconds(120))) << Logs();
  AgentGroup::Member* leader = Leading().at(0);
  AgentGroup::Member* other = members[0] == leader ? members[1] : members[0];
  EXPECT_EQ(Count(other->Log(), "]: got connection "), 0u) << "the two were not apart";
  // The other stands again and again meanwhile, and never leads.
  EXPECT_TRUE(WaitFor([&] { return Count(other->Log(), "]: candidate term=") >= 3; },
                      std::chrono::seconds(90)))
      << Logs();
  EXPECT_EQ(Leading(), std::vector<AgentGroup::Member*>{leader}) << Logs();
  EXPECT_EQ(Leads(*other), 0u) << Logs();
  EXPECT_EQ(OverlappingLeads(), "") << Logs();
}

}  // namespace
