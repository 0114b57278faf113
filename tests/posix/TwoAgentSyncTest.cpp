// Two built agents on one machine, in the test's own network namespace,
// keeping one folder over TCP with pre-shared-key TLS, found through known
// hosts: they agree on who starts the state sync and bring their folders to
// the same tree both ways. CI runs the smaller sizes; QM_TWO_AGENT_FULL=1 runs
// the full ones.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kTwoAgentSecret = kTestFolderSecret;
constexpr const char* kTwoAgentOtherSecret = kTestOtherFolderSecret;
constexpr uint64_t kMiB = 1048576;

bool TwoAgentFullSizes() {
  const char* full = getenv("QM_TWO_AGENT_FULL");
  return full != nullptr && std::string(full) == "1";
}

// The folder's received payload and network bytes ("down_transferred",
// "net_down_transferred") that a member's sync.dat holds; -1 when they cannot
// be read.
struct TwoAgentReceived {
  int64_t payload = -1;
  int64_t network = -1;
};

TwoAgentReceived TwoAgentDownTransferred(const AgentGroup::Member& member) {
  const ToolResult result = RunTool({"node", SourceDir() + "/tools/bencode-check.js",
                                     "folder-traffic", member.storage + "/sync.dat"});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  long long payload = -1;
  long long network = -1;
  if (sscanf(result.output.c_str(), "%lld %lld", &payload, &network) != 2) payload = network = -1;
  EXPECT_GE(payload, 0) << result.output;
  return {payload, network};
}

// The bytes of the folder's files under their own names (outside ".sync",
// download files left out).
uint64_t TwoAgentCompleteBytes(const std::string& folder) {
  const ToolResult result =
      RunTool({"sh", "-c",
               "find '" + folder + "' -path '" + folder +
                   "/.sync' -prune -o -type f ! -name '*.!sync' -printf '%s\\n' | "
                   "awk '{s+=$1} END {printf \"%d\\n\", s}'"});
  unsigned long long bytes = 0;
  if (sscanf(result.output.c_str(), "%llu", &bytes) != 1) bytes = 0;
  return bytes;
}

// Whether a download file stands anywhere under the folder: B is receiving.
bool TwoAgentReceiving(const std::string& folder) {
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator walk(folder, error), end;
       !error && walk != end; walk.increment(error)) {
    const std::string name = walk->path().filename().string();
    if (name.size() > 6 && name.compare(name.size() - 6, 6, ".!sync") == 0) return true;
  }
  return false;
}

// FileSums' lines of a folder by path, each path put under prefix
// ("./<prefix><path>").
std::map<std::string, std::string> TwoAgentSumsByPath(const std::string& folder,
                                                      const std::string& prefix = "") {
  std::map<std::string, std::string> sums;
  std::istringstream lines(AgentGroup::FileSums(folder));
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("  ./");
    if (at != std::string::npos) sums["./" + prefix + line.substr(at + 4)] = line.substr(0, at);
  }
  return sums;
}

std::string TwoAgentSha1(const std::string& path) {
  const std::string out = RunTool({"sha1sum", path}).output;
  return out.substr(0, out.find(' '));
}

// The sha1 sums of every file under the folder, ".sync" (the archive)
// included.
std::string TwoAgentAllSums(const std::string& folder) {
  return RunTool({"sh", "-c",
                  "find '" + folder + "' -type f ! -name '*.!sync' -print0 | xargs -0 -r sha1sum"})
      .output;
}

class TwoAgentSyncTest : public ::testing::Test {
 protected:
  TwoAgentSyncTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  std::string Host(const AgentGroup::Member& member) const {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  void Configure(const std::string& secretB = kTwoAgentSecret, bool bKnowsA = true,
                 const std::string& extraTop = "", const std::string& protocols = "tcp") {
    group_.WriteConfig(a_, {kTwoAgentSecret, {Host(b_)}, extraTop, "", protocols});
    group_.WriteConfig(
        b_, {secretB, bKnowsA ? std::vector<std::string>{Host(a_)} : std::vector<std::string>{},
             extraTop, "", protocols});
  }
  // Waits until member's newest "Found peer" line for peer over transport
  // names the address peer listens on; none of the lines may name member's
  // own (the address peer called, for a tunnel peer opened).
  void ExpectFoundWherePeerListens(const AgentGroup::Member& member, const AgentGroup::Member& peer,
                                   const std::string& transport) {
    const std::string id = peer.OwnId();
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::vector<std::string> found = member.FoundAll(id, transport);
          return !found.empty() && found.back() == Host(peer);
        },
        std::chrono::seconds(60)))
        << member.name << " names " << peer.name << " elsewhere\n"
        << Logs();
    for (const std::string& address : member.FoundAll(id, transport)) {
      EXPECT_NE(address, Host(member)) << member.name << " names itself for " << peer.name;
    }
  }
  void StartBoth() {
    ASSERT_TRUE(group_.Start(a_)) << a_.Log();
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  }
  // Waits (deadline in seconds) until the folders are equal; the difference
  // when they are not. Each check walks both trees (thousands of files in
  // some tests), so the checks come every half second, not ten a second.
  std::string WaitEqual(int seconds = 120) {
    std::string difference;
    WaitFor(
        [&] {
          difference = AgentGroup::FolderDifference(a_.folder, b_.folder);
          return difference.empty();
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(500));
    return difference;
  }
  // Waits until the member's newest log has finished count periodic scans
  // (every 5 s).
  bool WaitScans(const AgentGroup::Member& member, int count) {
    return WaitFor([&] { return member.Scans() >= count; }, std::chrono::seconds(120));
  }
  // Waits until each side has finished count more periodic scans than when
  // called: both sides scan meanwhile, counted from the same moment.
  bool WaitScansOfBoth(int count) {
    const int a = a_.Scans() + count;
    const int b = b_.Scans() + count;
    return WaitScans(a_, a) && WaitScans(b_, b);
  }
  std::string Logs() const { return "--- a ---\n" + a_.Log() + "\n--- b ---\n" + b_.Log(); }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
};

// Each agent finds the other over TCP; only the one whose id is the greater
// starts the state sync, and only TCP joins the two ports.
TEST_F(TwoAgentSyncTest, AgentsFindEachOtherAndTheGreaterIdSyncsState) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  StartBoth();
  ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  const std::string idA = a_.OwnId();
  const std::string idB = b_.OwnId();
  ASSERT_EQ(idA.size(), 40u) << Logs();
  ASSERT_EQ(idB.size(), 40u) << Logs();
  // Both tunnels' ends name the other agent where it listens, whichever
  // side opened the tunnel that carries the folder.
  ExpectFoundWherePeerListens(a_, b_, "TCP");
  ExpectFoundWherePeerListens(b_, a_, "TCP");
  AgentGroup::Member& greater = idA > idB ? a_ : b_;
  AgentGroup::Member& lesser = idA > idB ? b_ : a_;
  EXPECT_TRUE(group_.WaitForLog(greater, "Going to sync state with peer ")) << Logs();
  EXPECT_EQ(lesser.Log().find("Going to sync state with peer"), std::string::npos) << Logs();
  const std::string listening = RunTool({"ss", "-ltn"}).output;
  EXPECT_NE(listening.find(":" + std::to_string(a_.port) + " "), std::string::npos) << listening;
  EXPECT_NE(listening.find(":" + std::to_string(b_.port) + " "), std::string::npos) << listening;
  // A TCP connection joins the two agents' ports; the UDP sockets the uTP
  // managers bind on them join nothing.
  const std::string tcp = RunTool({"ss", "-tn", "state", "established"}).output;
  EXPECT_TRUE(tcp.find(":" + std::to_string(a_.port) + " ") != std::string::npos ||
              tcp.find(":" + std::to_string(b_.port) + " ") != std::string::npos)
      << tcp;
  const std::string udp = RunTool({"ss", "-uan", "state", "established"}).output;
  EXPECT_EQ(udp.find(":" + std::to_string(a_.port) + " "), std::string::npos) << udp;
  EXPECT_EQ(udp.find(":" + std::to_string(b_.port) + " "), std::string::npos) << udp;
  EXPECT_EQ(WaitEqual(), "") << Logs();
}

// Over uTP3 the same: an agent that accepted the other's tunnel names the
// other's address, not the one the other called (its own).
TEST_F(TwoAgentSyncTest, OverUtp3EachNamesTheOtherWhereItListens) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, "", "utp3");
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  StartBoth();
  ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  ExpectFoundWherePeerListens(a_, b_, "uTP3");
  ExpectFoundWherePeerListens(b_, a_, "uTP3");
  EXPECT_EQ(WaitEqual(), "") << Logs();
}

// A known host on one side is enough: the other learns the agent from its
// tunnel. The LAN pings are dropped, so that only A's known host can join
// the two (without it they never meet).
TEST_F(TwoAgentSyncTest, OneSideNamingTheOtherIsEnough) {
  ASSERT_TRUE(group_.Ready());
  ASSERT_TRUE(group_.DropLanDiscovery());
  Configure(kTwoAgentSecret, false);
  ASSERT_TRUE(WriteFileText(b_.folder + "/from-b.txt", "b\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/from-a.txt", "a\n"));
  StartBoth();
  EXPECT_EQ(WaitEqual(), "") << Logs();
}

// Without a console no tokens exist: requiring them refuses every link.
TEST_F(TwoAgentSyncTest, RequiredConsoleTokensRefuseEveryLink) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  for (const AgentGroup::Member* member : {&a_, &b_}) {
    RunTool({"sed", "-i",
             "s/\"net.tls.require_mc_tokens\": false/\"net.tls.require_mc_tokens\": true/",
             member->config});
  }
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  StartBoth();
  EXPECT_TRUE(group_.WaitForLog(a_, "older KEX disabled by policy")) << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "older KEX disabled by policy")) << Logs();
  EXPECT_NE(access((b_.folder + "/one.txt").c_str(), F_OK), 0);
}

// B starts empty; every kind of entry arrives, small files by direct
// transfers and large ones by the peer wire protocol. The largest file is
// one whose pieces are above the 32 KiB minimum (a piece of a 1024th of
// the file): 40 MiB in CI (64 KiB pieces), 100 MiB with QM_TWO_AGENT_FULL=1.
TEST_F(TwoAgentSyncTest, AnInitialSyncCarriesEveryKindOfEntry) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  const bool full = TwoAgentFullSizes();
  const uint64_t largest = (full ? 100 : 40) * kMiB;
  const std::vector<uint64_t> sizes = {0,     1,        1023, 1024,     1025,      32767,  32768,
                                       32769, kMiB - 1, kMiB, kMiB + 1, 10 * kMiB, largest};
  uint32_t seed = 1;
  for (uint64_t size : sizes) {
    WriteSeededFile(a_.folder + "/sizes/f" + std::to_string(size), size, seed++);
  }
  RunTool({"mkdir", "-p", a_.folder + "/empty/one", a_.folder + "/d1/d2/d3/d4/d5"});
  ASSERT_TRUE(WriteFileText(a_.folder + "/d1/d2/d3/d4/d5/deep.txt", "deep\n"));
  RunTool({"mkdir", "-p", a_.folder + "/Grüße"});
  ASSERT_TRUE(WriteFileText(a_.folder + "/Grüße/ファイル 1.txt", "utf-8\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/with space.txt", "space\n"));
  const int smallFiles = full ? 20000 : 2000;
  for (int i = 0; i < smallFiles; ++i) {
    WriteSeededFile(a_.folder + "/small/s" + std::to_string(i % 20) + "/f" + std::to_string(i),
                    10000, seed++);
  }
  StartBoth();
  EXPECT_EQ(WaitEqual(full ? 600 : 240), "") << Logs();
  EXPECT_TRUE(group_.WaitForLog(a_, "up_diff:0 down_diff:0")) << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "up_diff:0 down_diff:0")) << Logs();
  EXPECT_TRUE(WaitFor([&] {
    return (a_.Log() + b_.Log()).find("recognized incoming DirectTorrentV3 connection") !=
           std::string::npos;
  }));
  // Both paths carried data: a file of 1 MiB came as a direct transfer, one
  // byte more over the peer wire protocol.
  EXPECT_TRUE(group_.WaitForLog(b_, "/sizes/f" + std::to_string(kMiB) +
                                        "]: removing direct torrent for file: work complete"));
  EXPECT_TRUE(group_.WaitForLog(
      b_, "/sizes/f" + std::to_string(kMiB + 1) + "]: removing torrent for file: "));
  const std::string received = b_.Log();
  EXPECT_EQ(received.find("/sizes/f" + std::to_string(kMiB + 1) + "]: removing direct torrent"),
            std::string::npos);
  struct stat st {};
  EXPECT_EQ(stat((b_.folder + "/empty/one").c_str(), &st), 0);
}

// How long each kind of change of a batch took to stand complete on the
// other side, polled from the moment the batch is on disk; each must be
// there within 45 s. The seconds go to record as "arrival_<kind>_<tag>".
void TwoAgentTimeArrivals(const AgentGroup::Member& from, const AgentGroup::Member& to,
                          const std::string& tag,
                          const std::function<void(const std::string&, double)>& record) {
  struct stat st {};
  const auto exists = [&](const std::string& path) { return stat(path.c_str(), &st) == 0; };
  const auto same = [&](const std::string& name) {
    struct stat there {};
    struct stat here {};
    return stat((from.folder + name).c_str(), &here) == 0 &&
           stat((to.folder + name).c_str(), &there) == 0 && here.st_size == there.st_size &&
           here.st_mtime == there.st_mtime &&
           TwoAgentSha1(from.folder + name) == TwoAgentSha1(to.folder + name);
  };
  struct Arrival {
    const char* kind;
    std::function<bool()> arrived;
    double seconds = -1;
  };
  std::vector<Arrival> kinds = {
      {"create", [&] { return same("/new-" + tag + ".txt"); }},
      {"append", [&] { return same("/big"); }},
      {"overwrite", [&] { return same("/mid"); }},
      {"delete", [&] { return !exists(to.folder + "/gone.txt"); }},
      {"folder_with_file", [&] { return same("/made-" + tag + "/in.txt"); }},
      {"rm_r_100_files", [&] { return !exists(to.folder + "/tree"); }},
      {"rename_file",
       [&] { return same("/new-name-" + tag + ".txt") && !exists(to.folder + "/old-name.txt"); }},
      {"rename_folder",
       [&] {
         return same("/new-folder-" + tag + "/inside.txt") && !exists(to.folder + "/old-folder");
       }},
  };
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::seconds(45);
  size_t pending = kinds.size();
  while (pending != 0 && std::chrono::steady_clock::now() < deadline) {
    for (Arrival& kind : kinds) {
      if (kind.seconds >= 0 || !kind.arrived()) continue;
      kind.seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      --pending;
    }
    if (pending != 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  for (const Arrival& kind : kinds) {
    EXPECT_GE(kind.seconds, 0) << kind.kind << " not complete on " << to.name << " within 45 s";
    record(std::string("arrival_") + kind.kind + "_" + tag, kind.seconds);
  }
}

// Changes on each side in turn, each batch waited on as one (a new file, an
// append, an overwrite inside a file, a deletion, a new folder with a file,
// a folder of 100 files removed, a file and a folder renamed): the folders
// end equal and the old content of every replaced or deleted file is in the
// receiver's archive.
TEST_F(TwoAgentSyncTest, ChangesTravelBothWays) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  WriteSeededFile(a_.folder + "/big", 20 * kMiB, 1);
  WriteSeededFile(a_.folder + "/mid", 10 * kMiB, 2);
  for (int i = 0; i < 100; ++i) {
    WriteSeededFile(a_.folder + "/tree/f" + std::to_string(i), 1000, 10 + i);
  }
  ASSERT_TRUE(WriteFileText(a_.folder + "/gone.txt", "to be deleted\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/old-name.txt", "renamed\n"));
  RunTool({"mkdir", "-p", a_.folder + "/old-folder"});
  ASSERT_TRUE(WriteFileText(a_.folder + "/old-folder/inside.txt", "inside\n"));
  StartBoth();
  ASSERT_EQ(WaitEqual(120), "") << Logs();
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));

  for (int side = 0; side < 2; ++side) {
    AgentGroup::Member& from = side == 0 ? a_ : b_;
    AgentGroup::Member& to = side == 0 ? b_ : a_;
    const std::string tag = std::to_string(side);
    const std::string midBefore = TwoAgentSha1(from.folder + "/mid");
    const std::string goneBefore = TwoAgentSha1(from.folder + "/gone.txt");
    group_.ResetCounters();
    ASSERT_TRUE(WriteFileText(from.folder + "/new-" + tag + ".txt", "new\n"));
    {
      std::ofstream append(from.folder + "/big", std::ios::binary | std::ios::app);
      std::string mebibyte(kMiB, static_cast<char>('a' + side));
      append << mebibyte;
    }
    OverwriteSeeded(from.folder + "/mid", 5 * kMiB, kMiB, 99 + side);
    unlink((from.folder + "/gone.txt").c_str());
    RunTool({"mkdir", "-p", from.folder + "/made-" + tag});
    ASSERT_TRUE(WriteFileText(from.folder + "/made-" + tag + "/in.txt", "in\n"));
    RunTool({"rm", "-r", from.folder + "/tree"});
    RunTool({"mv", from.folder + "/old-name.txt", from.folder + "/new-name-" + tag + ".txt"});
    RunTool({"mv", from.folder + "/old-folder", from.folder + "/new-folder-" + tag});
    TwoAgentTimeArrivals(from, to, tag, [](const std::string& name, double seconds) {
      RecordProperty(name, std::to_string(seconds));
    });
    ASSERT_EQ(WaitEqual(), "") << "side " << side << "\n" << Logs();
    // What the batch moved, for the record: the bound on the changed bytes
    // is the delta test's (a changed file still travels whole).
    RecordProperty("bytes_to_" + to.name, std::to_string(group_.BytesTo(to)));
    const std::string archive = AgentGroup::ArchiveSums(to.folder);
    EXPECT_NE(archive.find(midBefore), std::string::npos) << archive;
    EXPECT_NE(archive.find(goneBefore), std::string::npos) << archive;
    // Put back what the next side changes.
    if (side == 0) {
      ASSERT_TRUE(WriteFileText(b_.folder + "/gone.txt", "to be deleted by b\n"));
      ASSERT_TRUE(WriteFileText(b_.folder + "/old-name.txt", "renamed by b\n"));
      RunTool({"mkdir", "-p", b_.folder + "/old-folder"});
      ASSERT_TRUE(WriteFileText(b_.folder + "/old-folder/inside.txt", "inside b\n"));
      for (int i = 0; i < 100; ++i) {
        WriteSeededFile(b_.folder + "/tree/f" + std::to_string(i), 1000, 200 + i);
      }
      ASSERT_EQ(WaitEqual(), "") << Logs();
    }
  }
}

// A rename of a file and of a folder on A is recognised there by the files'
// identities, which "fs_query_file_id" turns on (off by default: a rename is
// then a deletion and a new file): A does not hash the renamed files again,
// and B takes the renamed files' content from the old versions its deletions
// just archived, so no file data crosses the wire.
TEST_F(TwoAgentSyncTest, ARenameIsNotHashedAgainWhereItHappened) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, ", \"fs_query_file_id\": true");
  WriteSeededFile(a_.folder + "/mid", 10 * kMiB, 3);
  RunTool({"mkdir", "-p", a_.folder + "/dir"});
  WriteSeededFile(a_.folder + "/dir/inner", 4 * kMiB, 4);
  StartBoth();
  ASSERT_EQ(WaitEqual(120), "") << Logs();
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  RunTool({"mv", a_.folder + "/mid", a_.folder + "/mid-renamed"});
  RunTool({"mv", a_.folder + "/dir", a_.folder + "/dir-renamed"});
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const uint64_t wire = group_.BytesTo(a_) + group_.BytesTo(b_);
  RecordProperty("rename_bytes", std::to_string(wire));
  EXPECT_LT(wire, kMiB) << "the renamed 14 MiB travelled again";
  EXPECT_TRUE(group_.WaitForLog(b_, "mid-renamed\" with hash ")) << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, ", file will be moved from trash"));
  EXPECT_TRUE(group_.WaitForLog(a_, "processing file renaming \"" + a_.folder + "/mid\" -> \"" +
                                        a_.folder + "/mid-renamed\""));
  const std::string log = a_.Log();
  EXPECT_EQ(log.find("/mid-renamed\"]: indexing started"), std::string::npos);
  EXPECT_EQ(log.find("/dir-renamed/inner\"]: indexing started"), std::string::npos);
}

// A conflict keeps both contents. With B stopped, f changes on both sides;
// a version's time is when its agent found the change, not the file's
// modification time (a minute earlier on A here): B finds its change after
// its start, a second or more after A indexed its own, so B's content wins
// and A's is in A's archive. g changes on both sides at the same
// modification time: both sides end with one of the two contents and the
// other is in the archive of the side that had it.
TEST_F(TwoAgentSyncTest, AConflictKeepsBothContents) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  ASSERT_TRUE(WriteFileText(a_.folder + "/f", "original f\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/g", "original g\n"));
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  ASSERT_EQ(group_.Stop(b_), 0) << Logs();
  const std::string indexed = a_.folder + "/f\"]: indexing complete";
  const auto count = [](const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t indexedBefore = count(a_.Log(), indexed);
  ASSERT_TRUE(WriteFileText(a_.folder + "/f", "X from a\n"));
  ASSERT_TRUE(WriteFileText(b_.folder + "/f", "Y from b\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/g", "X of g from a\n"));
  ASSERT_TRUE(WriteFileText(b_.folder + "/g", "Y of g from b\n"));
  const std::string x = TwoAgentSha1(a_.folder + "/f");
  const std::string xg = TwoAgentSha1(a_.folder + "/g");
  const std::string yg = TwoAgentSha1(b_.folder + "/g");
  struct stat st {};
  ASSERT_EQ(stat((a_.folder + "/f").c_str(), &st), 0);
  const std::string later = "@" + std::to_string(st.st_mtime + 60);
  const std::string same = "@" + std::to_string(st.st_mtime);
  RunTool({"touch", "-d", later, b_.folder + "/f"});
  RunTool({"touch", "-d", same, a_.folder + "/g", b_.folder + "/g"});
  // A's rescan must have taken its f before B starts: otherwise which side
  // found its change later depends on how soon A's scan came round.
  ASSERT_TRUE(
      WaitFor([&] { return count(a_.Log(), indexed) > indexedBefore; }, std::chrono::seconds(60)))
      << a_.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  ASSERT_TRUE(group_.Start(b_));
  ASSERT_EQ(WaitEqual(), "") << Logs();
  EXPECT_EQ(ReadFileText(a_.folder + "/f"), "Y from b\n");
  EXPECT_NE(AgentGroup::ArchiveSums(a_.folder).find(x), std::string::npos)
      << AgentGroup::ArchiveSums(a_.folder);
  const std::string kept = TwoAgentSha1(a_.folder + "/g");
  ASSERT_TRUE(kept == xg || kept == yg) << ReadFileText(a_.folder + "/g");
  AgentGroup::Member& loser = kept == xg ? b_ : a_;
  const std::string lost = kept == xg ? yg : xg;
  EXPECT_NE(AgentGroup::ArchiveSums(loser.folder).find(lost), std::string::npos)
      << loser.name << "'s archive: " << AgentGroup::ArchiveSums(loser.folder);
}

// A side with the read-only secret receives and never sends: what changes
// on it stays there through three of its rescans and one of A's after them,
// and A's next change still reaches it.
TEST_F(TwoAgentSyncTest, AReadOnlySideOnlyReceives) {
  ASSERT_TRUE(group_.Ready());
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  const std::string readOnly = key->GetSecret()->DeriveReadOnly().Text();
  Configure(readOnly);
  ASSERT_TRUE(WriteFileText(a_.folder + "/a.txt", "a\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/keep.txt", "keep\n"));
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const std::string before = AgentGroup::FileSums(a_.folder);
  const int scansB = b_.Scans();
  ASSERT_TRUE(WriteFileText(b_.folder + "/made-on-b.txt", "b\n"));
  ASSERT_TRUE(WriteFileText(b_.folder + "/a.txt", "changed on b\n"));
  unlink((b_.folder + "/keep.txt").c_str());
  ASSERT_TRUE(WaitScans(b_, scansB + 4)) << Logs();
  ASSERT_TRUE(WaitScans(a_, a_.Scans() + 1)) << Logs();
  EXPECT_EQ(AgentGroup::FileSums(a_.folder), before);
  ASSERT_TRUE(WriteFileText(a_.folder + "/later.txt", "later\n"));
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(b_.folder + "/later.txt") == "later\n"; },
                      std::chrono::seconds(45)))
      << Logs();
}

// An agent with the read-only secret made to offer its changes anyway (the
// debug options' switch that forges write access) cannot change A's files:
// A refuses its changed entry, whose signature is not the read-write key's,
// with one line however often B offers it again, keeps the file and its
// archive as they were, and still sends B its own next change.
TEST_F(TwoAgentSyncTest, AForgedReadOnlyPeersChangeIsRefused) {
  ASSERT_TRUE(group_.Ready());
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  Configure(key->GetSecret()->DeriveReadOnly().Text());
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  {
    // SyncFilesController::kForgeWriteAccessFeature, in the mask's hex form.
    const ScopedEnv features("QUORVEX_SYNC_DEBUG_FEATURES", "20000");
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  }
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const std::string sums = AgentGroup::FileSums(a_.folder);
  const std::string archive = AgentGroup::ArchiveSums(a_.folder);
  ASSERT_TRUE(WriteFileText(b_.folder + "/one.txt", "forged on b\n"));
  const auto count = [](const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  };
  // Each merge that brings the entry checks it again (a debug line each).
  EXPECT_TRUE(
      WaitFor([&] { return count(a_.Log(), "failed to verify signature of remote file") >= 2; },
              std::chrono::seconds(50)))
      << Logs();
  EXPECT_TRUE(group_.WaitForLog(a_, "one.txt\" and 0 more since the last such line"));
  const std::string log = a_.Log();
  EXPECT_EQ(count(log, "refused changes not signed with the folder's read-write key: "), 1u) << log;
  EXPECT_EQ(ReadFileText(a_.folder + "/one.txt"), "one\n");
  EXPECT_EQ(AgentGroup::FileSums(a_.folder), sums);
  EXPECT_EQ(AgentGroup::ArchiveSums(a_.folder), archive);
  ASSERT_TRUE(WriteFileText(a_.folder + "/later.txt", "later\n"));
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(b_.folder + "/later.txt") == "later\n"; },
                      std::chrono::seconds(45)))
      << Logs();
}

// A read-only agent with the defaults (file signing off) takes only what the
// read-write key signed: a forged read-only peer B offering a changed, a new,
// a deleted, a renamed file and a deleted folder changes nothing at the
// read-only C, whose folder and archive stay as they were, while A's next
// change still reaches C. A's entries pass through C with their signatures:
// a read-only D that joins later and reaches only C gets A's content alone.
TEST_F(TwoAgentSyncTest, AForgedReadOnlyPeersChangesReachNoOtherReader) {
  ASSERT_TRUE(group_.Ready());
  AgentGroup::Member& c = group_.Add("c");
  AgentGroup::Member& d = group_.Add("d");
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  const std::string readOnly = key->GetSecret()->DeriveReadOnly().Text();
  group_.WriteConfig(a_, {kTwoAgentSecret, {Host(b_), Host(c)}, "", "", "tcp"});
  group_.WriteConfig(b_, {readOnly, {Host(a_), Host(c)}, "", "", "tcp"});
  group_.WriteConfig(c, {readOnly, {Host(a_), Host(b_)}, "", "", "tcp"});
  group_.WriteConfig(d, {readOnly, {Host(c)}, "", "", "tcp"});
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/two.txt", "two\n"));
  ASSERT_TRUE(WriteFileText(a_.folder + "/four.txt", "four\n"));
  ASSERT_EQ(mkdir((a_.folder + "/dir").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(a_.folder + "/dir/three.txt", "three\n"));
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  ASSERT_TRUE(group_.Start(c)) << c.Log();
  {
    // SyncFilesController::kForgeWriteAccessFeature, in the mask's hex form.
    const ScopedEnv features("QUORVEX_SYNC_DEBUG_FEATURES", "20000");
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  }
  const auto logs = [&] { return Logs() + "\n--- c ---\n" + c.Log() + "\n--- d ---\n" + d.Log(); };
  ASSERT_EQ(WaitEqual(), "") << logs();
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, c.folder).empty(); },
                      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << logs();
  const std::string sums = AgentGroup::FileSums(c.folder);
  const std::string archive = AgentGroup::ArchiveSums(c.folder);
  ASSERT_TRUE(WriteFileText(b_.folder + "/one.txt", "forged on b\n"));
  ASSERT_TRUE(WriteFileText(b_.folder + "/planted.sh", "#!/bin/sh\n"));
  ASSERT_EQ(unlink((b_.folder + "/two.txt").c_str()), 0);
  ASSERT_EQ(rename((b_.folder + "/four.txt").c_str(), (b_.folder + "/renamed.txt").c_str()), 0);
  std::filesystem::remove_all(b_.folder + "/dir");
  EXPECT_TRUE(WaitFor(
      [&] {
        return c.Log().find("refused changes not signed with the folder's read-write key: ") !=
               std::string::npos;
      },
      std::chrono::seconds(60)))
      << logs();
  ASSERT_TRUE(WaitScans(b_, b_.Scans() + 2)) << logs();
  ASSERT_TRUE(WaitScans(c, c.Scans() + 2)) << logs();
  EXPECT_EQ(AgentGroup::FileSums(c.folder), sums) << logs();
  EXPECT_EQ(AgentGroup::ArchiveSums(c.folder), archive) << logs();
  ASSERT_TRUE(WriteFileText(a_.folder + "/later.txt", "later\n"));
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(c.folder + "/later.txt") == "later\n"; },
                      std::chrono::seconds(45)))
      << logs();
  // D reaches C alone: what C holds must carry A's signatures.
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
  ASSERT_TRUE(group_.Start(d)) << d.Log();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, d.folder).empty(); },
                      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << AgentGroup::FolderDifference(a_.folder, d.folder) << logs();
}

// With ACLs kept (POSIX ACL mode 1), the access rights of A's folder root
// reach the roots of a read-write B and of a read-only C, which checks A's
// signature with the public key A's "id" gave it.
TEST_F(TwoAgentSyncTest, TheRootsAccessRightsReachThePeers) {
  ASSERT_TRUE(group_.Ready());
  AgentGroup::Member& c = group_.Add("c");
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  const std::string aclMode = ", \"posix_fs_acl_mode\": 1";
  Configure(kTwoAgentSecret, true, aclMode);
  group_.WriteConfig(c,
                     {key->GetSecret()->DeriveReadOnly().Text(), {Host(a_)}, aclMode, "", "tcp"});
  const auto modeOf = [](const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 ? (status.st_mode & 07777) : 0u;
  };
  for (const AgentGroup::Member* member : {&a_, &b_, &c}) {
    ASSERT_EQ(chmod(member->folder.c_str(), 0755), 0);
  }
  ASSERT_TRUE(WriteFileText(a_.folder + "/one.txt", "one\n"));
  StartBoth();
  ASSERT_TRUE(group_.Start(c)) << c.Log();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, c.folder).empty(); },
                      std::chrono::seconds(60)))
      << AgentGroup::FolderDifference(a_.folder, c.folder) << "\n--- c ---\n"
      << c.Log();
  ASSERT_EQ(chmod(a_.folder.c_str(), 0750), 0);
  for (const AgentGroup::Member* member : {&b_, &c}) {
    EXPECT_TRUE(WaitFor([&] { return modeOf(member->folder) == 0750u; }, std::chrono::seconds(60)))
        << member->name << ": " << std::oct << modeOf(member->folder) << "\n"
        << Logs() << "\n--- c ---\n"
        << c.Log();
  }
  EXPECT_EQ(modeOf(a_.folder), 0750u);
}

// With disk reads preferred to the network, a change inside a large file
// moves its changed pieces only: the old version gives the rest. CI's file
// is 64 MiB, about five times the bound on what may move, so that a whole file
// sent again fails it; QM_TWO_AGENT_FULL=1 takes 1 GiB.
TEST_F(TwoAgentSyncTest, AChangeInsideALargeFileMovesOnlyItsPieces) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, ", \"prefer_net_over_disk_operations\": false");
  const bool full = TwoAgentFullSizes();
  const uint64_t size = full ? 1024 * kMiB : 64 * kMiB;
  WriteSeededFile(a_.folder + "/large", size, 7);
  StartBoth();
  ASSERT_EQ(WaitEqual(full ? 600 : 240), "") << Logs();
  // B's own counters, as its sync.dat holds them after an orderly stop,
  // around a run that receives the change.
  ASSERT_EQ(group_.Stop(b_), 0);
  const TwoAgentReceived before = TwoAgentDownTransferred(b_);
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  ASSERT_TRUE(group_.Start(b_));
  OverwriteSeeded(a_.folder + "/large", size / 2 + 12345, 4 * kMiB, 8);
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const uint64_t toB = group_.BytesTo(b_);
  const uint64_t moved = group_.BytesTo(a_) + toB;
  ASSERT_EQ(group_.Stop(b_), 0);
  const TwoAgentReceived after = TwoAgentDownTransferred(b_);
  const int64_t network = after.network - before.network;
  std::printf(
      "a 4 MiB change of a %llu MiB file moved %llu bytes, %llu of them to B; B counted "
      "%lld payload and %lld network bytes received\n",
      static_cast<unsigned long long>(size / kMiB), static_cast<unsigned long long>(moved),
      static_cast<unsigned long long>(toB), static_cast<long long>(after.payload - before.payload),
      static_cast<long long>(network));
  // The change, two pieces at its edges (pieces are at most 4 MiB here) and
  // 1 MiB of messages.
  EXPECT_LE(moved, 4 * kMiB + 2 * 4 * kMiB + kMiB);
  EXPECT_GE(after.payload - before.payload, static_cast<int64_t>(4 * kMiB));
  // B's own count of what its connections received is the wire's, within
  // 10 % (the wire's figure holds the IP and TCP headers too).
  EXPECT_NEAR(static_cast<double>(network), static_cast<double>(toB), 0.1 * toB);
}

// SIGKILL at random moments while B receives a large file and small files,
// new ones from A each time (every other kill once B holds a download file),
// then the same with A killed: after each restart
// the folders are equal and A's files are what A wrote, no download file is
// left, and at the end every database of both agents is intact. CI kills
// each side 3 times during batches with a 32 MiB file (two kills at random
// moments of a batch and one while B receives); QM_TWO_AGENT_FULL=1 kills 20
// times with a 100 MiB one. The moments span the same share of a
// batch's indexing and transfer at either size. The state notification every
// 2 s rather than 10 lets a batch's transfer start within the kills' span.
TEST_F(TwoAgentSyncTest, KillNineLosesNothing) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, ", \"state_notify_interval\": 2");
  const std::string bigFile = group_.Work() / "big";
  const uint64_t bigMiB = TwoAgentFullSizes() ? 100 : 32;
  WriteSeededFile(bigFile, bigMiB * kMiB, 3);
  StartBoth();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  const uint32_t seed = static_cast<uint32_t>(time(nullptr));
  std::mt19937 random(seed);
  const int rounds = TwoAgentFullSizes() ? 20 : 3;
  // A's files as the test wrote them, each batch added as it is written: A's
  // whole folder is summed once a round, after the restart, and a change
  // the agents made to an earlier batch at any time still shows.
  std::map<std::string, std::string> sumsA = TwoAgentSumsByPath(a_.folder);
  for (int side = 0; side < 2; ++side) {
    AgentGroup::Member& victim = side == 0 ? b_ : a_;
    for (int round = 0; round < rounds; ++round) {
      const std::string batch =
          a_.folder + "/round-" + std::to_string(side) + "-" + std::to_string(round);
      RunTool({"mkdir", "-p", batch + "/small"});
      RunTool({"cp", bigFile, batch + "/big"});
      for (int i = 0; i < 20; ++i) {
        WriteSeededFile(batch + "/small/f" + std::to_string(i), 10000,
                        1000 * static_cast<uint32_t>(side * rounds + round) + i);
      }
      const std::string batchName = batch.substr(a_.folder.size() + 1);
      const std::map<std::string, std::string> batchSums =
          TwoAgentSumsByPath(batch, batchName + "/");
      ASSERT_EQ(batchSums.size(), 21u) << AgentGroup::FileSums(batch);
      sumsA.insert(batchSums.begin(), batchSums.end());
      // Even rounds: a random moment of the batch's indexing and transfer,
      // which mostly falls before B has any of it. Odd rounds: a random
      // moment once B holds a download file, so that the kill lands while B
      // receives (if the batch arrived before it was seen, the kill follows).
      bool receiving = false;
      if (round % 2 == 0) {
        usleep(static_cast<useconds_t>(500000 + random() % (80000 * bigMiB)));
      } else {
        receiving = WaitFor([&] { return TwoAgentReceiving(b_.folder); }, std::chrono::seconds(60));
        usleep(static_cast<useconds_t>(random() % 100000));
      }
      ASSERT_TRUE(group_.Kill(victim)) << Logs();
      // What B still lacked when the victim died, against what then moved.
      const uint64_t missing =
          TwoAgentCompleteBytes(a_.folder) -
          std::min(TwoAgentCompleteBytes(a_.folder), TwoAgentCompleteBytes(b_.folder));
      group_.ResetCounters();
      ASSERT_TRUE(group_.Start(victim));
      ASSERT_EQ(WaitEqual(120), "")
          << "seed " << seed << " side " << side << " round " << round << "\n"
          << Logs();
      std::printf("kill of %s, round %d%s: %llu bytes missing, %llu moved to B after the restart\n",
                  victim.name.c_str(), round, receiving ? " (while B received)" : "",
                  static_cast<unsigned long long>(missing),
                  static_cast<unsigned long long>(group_.BytesTo(b_)));
      EXPECT_EQ(RunTool({"sh", "-c", "find '" + b_.folder + "' -name '*.!sync'"}).output, "");
      EXPECT_EQ(TwoAgentSumsByPath(a_.folder), sumsA) << "seed " << seed;
    }
  }
  ASSERT_EQ(group_.Stop(a_), 0);
  ASSERT_EQ(group_.Stop(b_), 0);
  const std::string check =
      RunTool({"sh", "-c",
               "for d in '" + a_.storage + "'/*.db '" + b_.storage +
                   "'/*.db; do sqlite3 \"$d\" 'PRAGMA integrity_check'; done"})
          .output;
  EXPECT_NE(check.find("ok"), std::string::npos) << check;
  EXPECT_EQ(check.find_first_not_of("ok\n"), std::string::npos) << check;
}

// B holds A's entries but none of their files (its downloads held off),
// scans its folder twice and stops; the files then reach the folder behind
// its back, as a kill that lost a run's completions leaves them. The
// restart's scan hashes the 256 MiB file first, so the small files' downloads
// mostly come before the scan reaches them: each keeps the file it finds in
// place, and its download file goes too (left, it stayed until the next
// start). The count of such downloads is printed: a run where the scan won
// every race shows nothing, and cannot fail.
TEST_F(TwoAgentSyncTest, DownloadsOfFilesAlreadyInPlaceLeaveNoDownloadFile) {
  ASSERT_TRUE(group_.Ready());
  const std::string heldOff = ", \"max_active_downloads\": 0";
  group_.WriteConfig(a_, {kTwoAgentSecret, {Host(b_)}, "", "", "tcp"});
  group_.WriteConfig(b_, {kTwoAgentSecret, {Host(a_)}, heldOff, "", "tcp"});
  WriteSeededFile(a_.folder + "/large", 256 * kMiB, 9);
  for (int i = 0; i < 40; ++i) {
    WriteSeededFile(a_.folder + "/small/f" + std::to_string(i), 10000, 500 + i);
  }
  StartBoth();
  ASSERT_TRUE(WaitFor([&] { return CountOf(b_.Log(), "got file from remote") >= 41u; },
                      std::chrono::seconds(120)))
      << Logs();
  ASSERT_TRUE(WaitScansOfBoth(2)) << Logs();
  ASSERT_EQ(group_.Stop(b_), 0);
  ASSERT_EQ(RunTool({"cp", "-pR", a_.folder + "/small", a_.folder + "/large", b_.folder}).exitCode,
            0);
  group_.WriteConfig(b_, {kTwoAgentSecret, {Host(a_)}, "", "", "tcp"});
  ASSERT_TRUE(group_.Start(b_));
  ASSERT_TRUE(WaitScansOfBoth(3)) << Logs();
  // A download still running has its file; a left one stays for good.
  const auto leftDownloads = [&] {
    return RunTool({"sh", "-c", "find '" + b_.folder + "' -name '*.!sync'"}).output;
  };
  WaitFor([&] { return leftDownloads().empty(); }, std::chrono::seconds(60));
  std::printf("%zu files downloaded again found in place\n",
              CountOf(b_.Log(), "found original file while trying to fix suffix on file"));
  EXPECT_EQ(leftDownloads(), "") << b_.Log();
  EXPECT_EQ(AgentGroup::FolderDifference(a_.folder, b_.folder), "");
}

// Download files left in B's preferences folder while it runs, as downloads
// that ended without their move into place leave them, go with its next
// scans, without a restart: that of a file B holds and one that names no
// file. That of a file whose download is still to come (B's downloads are
// held off) stays.
TEST_F(TwoAgentSyncTest, LeftDownloadFilesGoWhileTheAgentRuns) {
  ASSERT_TRUE(group_.Ready());
  group_.WriteConfig(a_, {kTwoAgentSecret, {Host(b_)}, "", "", "tcp"});
  group_.WriteConfig(b_, {kTwoAgentSecret, {Host(a_)}, ", \"max_active_downloads\": 0", "", "tcp"});
  WriteSeededFile(a_.folder + "/to come", 100000, 31);
  WriteSeededFile(b_.folder + "/own", 100000, 32);
  StartBoth();
  ASSERT_TRUE(WaitFor([&] { return CountOf(b_.Log(), "got file from remote") >= 1u; },
                      std::chrono::seconds(120)))
      << Logs();
  ASSERT_TRUE(WaitScansOfBoth(1)) << Logs();
  // A file's download file is named by the upper-case SHA-1 of its path with
  // a zero byte after each name.
  const auto downloadOf = [&](const std::string& path) {
    const ToolResult digest =
        RunTool({"sh", "-c", "printf '%s\\0' " + ShellQuoted(path) + " | sha1sum | tr a-f A-F"});
    return b_.folder + "/.sync/" + digest.output.substr(0, 40) + ".!sync";
  };
  const struct {
    std::string path;
    bool stays;
  } left[] = {
      {downloadOf("own"), false},
      {b_.folder + "/.sync/" + std::string(40, 'A') + ".!sync", false},
      {downloadOf("to come"), true},
  };
  for (const auto& file : left) ASSERT_TRUE(WriteFileText(file.path, "left behind")) << file.path;
  const auto gone = [&] {
    for (const auto& file : left) {
      if (!file.stays && PathExists(file.path)) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(gone, std::chrono::seconds(60))) << b_.Log();
  ASSERT_TRUE(WaitScansOfBoth(1)) << Logs();
  for (const auto& file : left) EXPECT_EQ(PathExists(file.path), file.stays) << file.path;
  EXPECT_EQ(group_.Stop(a_), 0);
  EXPECT_EQ(group_.Stop(b_), 0);
}

// After a full sync, a restart of both hashes nothing and moves no file data
// over two rescans of each.
TEST_F(TwoAgentSyncTest, ARestartAfterAFullSyncMovesNothing) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  WriteSeededFile(a_.folder + "/big", 8 * kMiB, 4);
  for (int i = 0; i < 50; ++i) {
    WriteSeededFile(a_.folder + "/small/f" + std::to_string(i), 10000, 400 + i);
  }
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  // Each side has scanned what it received.
  ASSERT_TRUE(WaitScansOfBoth(2)) << Logs();
  ASSERT_EQ(group_.Stop(a_), 0);
  ASSERT_EQ(group_.Stop(b_), 0);
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  StartBoth();
  ASSERT_TRUE(group_.WaitForLog(a_, "Found peer ")) << Logs();
  ASSERT_TRUE(group_.WaitForLog(b_, "Found peer ")) << Logs();
  ASSERT_TRUE(WaitScansOfBoth(2)) << Logs();
  EXPECT_LT(group_.BytesTo(a_) + group_.BytesTo(b_), kMiB);
  EXPECT_EQ((a_.Log() + b_.Log()).find("indexing complete"), std::string::npos) << Logs();
  EXPECT_EQ(AgentGroup::FolderDifference(a_.folder, b_.folder), "");
}

// Whether every direction of the captured connections of the ports carried TLS
// handshake records (ChangeCipherSpec and Finished among them) and alerts,
// and nothing else: no application data, no plain tunnel bytes. Each
// direction that carried more is named; then "directions: <count>".
std::string TwoAgentHandshakesOnly(const std::string& capture, const std::vector<int>& ports) {
  std::vector<std::string> command = {"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                      capture};
  for (const int port : ports) command.push_back(std::to_string(port));
  const std::string json = RunTool(command).output;
  return RunTool({"python3", "-c", R"(
import json, sys
directions = json.loads(sys.argv[1])
for d in directions:
    kinds = set(d["tls_before"]) | set(d["tls_after"])
    if d["plain_from"] is not None or not kinds <= {20, 21, 22}:
        print("more than a handshake: %s > %s, records %s then %s, plain from %s" % (
            d["source"], d["destination"], d["tls_before"], d["tls_after"], d["plain_from"]))
print("directions: %d" % len(directions))
)",
                  json})
      .output;
}

// An agent with another folder's secret gets nothing and gives nothing: A's
// folder stays as it was, and the capture of B's attempts and of a TLS
// client with a random key holds only handshakes and alerts. The client is
// refused; one with the folder's key completes its handshake.
TEST_F(TwoAgentSyncTest, StrangersGetNothing) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentOtherSecret);
  ASSERT_TRUE(WriteFileText(a_.folder + "/private.txt", "private\n"));
  ASSERT_TRUE(WriteFileText(b_.folder + "/stranger.txt", "the stranger's\n"));
  const std::string aBefore = AgentGroup::FileSums(a_.folder);
  const std::string capture = group_.Work() / "strangers.pcap";
  ASSERT_TRUE(group_.StartCapture(capture));
  StartBoth();
  EXPECT_TRUE(group_.WaitForLog(a_, "unknown shareID")) << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "unknown shareID")) << Logs();

  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  const std::string keyHex = LowerHex(psk.keyMaterial.data(), psk.keyMaterial.size());
  std::string randomHex;
  std::mt19937 random(5);
  for (int i = 0; i < 32; ++i) {
    const uint8_t byte = static_cast<uint8_t>(random());
    randomHex += LowerHex(&byte, 1);
  }
  const auto client = [&](const std::string& hex) {
    return RunTool({"sh", "-c",
                    "echo | timeout 10 openssl s_client -tls1_2 -cipher PSK -psk " + hex +
                        " -psk_identity " + psk.identity + " -connect " + Host(a_) + " 2>&1"})
        .output;
  };
  const std::string refused = client(randomHex);
  EXPECT_NE(refused.find("alert"), std::string::npos) << refused;
  EXPECT_TRUE(group_.WaitForLog(a_, "connection with a peer has been aborted, direction 1"));
  group_.StopCapture();
  // The client with the key sends application data once its handshake is
  // done: after the capture.
  const std::string accepted = client(keyHex);
  EXPECT_NE(accepted.find("Cipher is"), std::string::npos) << accepted;

  EXPECT_NE(access((b_.folder + "/private.txt").c_str(), F_OK), 0);
  EXPECT_EQ(AgentGroup::FileSums(a_.folder), aBefore) << Logs();
  const std::string summary = TwoAgentHandshakesOnly(capture, {a_.port, b_.port});
  EXPECT_EQ(summary.find("more than a handshake"), std::string::npos) << summary;
  // At least B's connection to A and the client's, each way.
  const size_t count = summary.rfind("directions: ");
  ASSERT_NE(count, std::string::npos) << summary;
  EXPECT_GE(std::stoi(summary.substr(count + 12)), 4) << summary;
}

// A capture of the whole initial sync holds only TLS records, application
// data only after the handshake, and no file content, name, secret or key
// bytes anywhere.
TEST_F(TwoAgentSyncTest, NothingTravelsInTheClear) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  const std::string canary = "canary text that must never be seen on the wire 0x5EC7E7";
  RunTool({"mkdir", "-p", a_.folder + "/canary-folder-name-91"});
  ASSERT_TRUE(WriteFileText(a_.folder + "/quarterly-canary-report.txt", canary));
  WriteSeededFile(a_.folder + "/canary-folder-name-91/nested-canary-file.bin", 3 * kMiB, 11);
  WriteSeededFile(a_.folder + "/canary-small-file.bin", 4000, 12);
  const std::string capture = group_.Work() / "tunnel.pcap";
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  ASSERT_TRUE(group_.StartCapture(capture));
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  // The capture holds at least the IP bytes the firewall counted between
  // the two (tcpdump may still be writing them).
  struct stat st {};
  EXPECT_TRUE(WaitFor(
      [&] {
        return stat(capture.c_str(), &st) == 0 &&
               static_cast<uint64_t>(st.st_size) >= group_.BytesTo(a_) + group_.BytesTo(b_);
      },
      std::chrono::seconds(30)))
      << st.st_size << " bytes captured of " << group_.BytesTo(a_) + group_.BytesTo(b_);
  group_.StopCapture();

  // Every direction between the two ports parses as TLS records to its end
  // and carries application data only after its ChangeCipherSpec record.
  const std::string json = RunTool({"python3", SourceDir() + "/tools/two-agent/capture-check.py",
                                    capture, std::to_string(a_.port), std::to_string(b_.port)})
                               .output;
  const std::string summary = RunTool({"python3", "-c", R"(
import json, sys
directions = json.loads(sys.argv[1])
for d in directions:
    if d["plain_from"] is not None or 23 in d["tls_before"]:
        print("not sealed: %s > %s, plain from %s, records before the switch %s" % (
            d["source"], d["destination"], d["plain_from"], d["tls_before"]))
print("directions: %d" % len(directions))
)",
                                       json})
                                  .output;
  EXPECT_EQ(summary.find("not sealed"), std::string::npos) << summary;
  EXPECT_EQ(summary.find("directions: 0"), std::string::npos) << json;
  EXPECT_NE(summary.find("directions: "), std::string::npos) << json;

  std::vector<std::string> forbidden = {canary,
                                        "quarterly-canary-report",
                                        "canary-folder-name-91",
                                        "nested-canary-file",
                                        "canary-small-file",
                                        kTwoAgentSecret};
  std::mt19937 random(13);
  for (const char* file :
       {"canary-folder-name-91/nested-canary-file.bin", "canary-small-file.bin"}) {
    const std::string bytes = ReadFileText(a_.folder + "/" + file);
    forbidden.push_back(bytes.substr(random() % (bytes.size() - 64), 64));
  }
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTwoAgentSecret, 2);
  ASSERT_TRUE(key);
  const FolderKey::LegacyPsk psk = key->GetLegacyPsk();
  forbidden.emplace_back(reinterpret_cast<const char*>(psk.keyMaterial.data()),
                         psk.keyMaterial.size());
  const std::string captured = ReadFileText(capture);
  ASSERT_GT(captured.size(), 3 * kMiB);
  for (size_t i = 0; i < forbidden.size(); ++i) {
    EXPECT_EQ(captured.find(forbidden[i]), std::string::npos) << "forbidden string " << i;
  }
}

// A file renamed over another while its agent was killed. A's database
// keeps old.bin (an orderly stop saved it) but not F.bin, made after the
// first save of A's next start (entries are saved every db_save_interval).
// After the kill and "mv old.bin F.bin", A's scan finds F.bin new, with
// old.bin's modification time of an hour ago and a new event id, and old.bin
// gone. B takes both: the merge and the apply job order the two versions of
// F.bin alike, so the one the merge chose is inserted, and B's F.bin goes to
// its archive.
TEST_F(TwoAgentSyncTest, AFileRenamedOverAnotherWhileKilledReachesThePeer) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, ", \"db_save_interval\": 3600");
  WriteSeededFile(a_.folder + "/old.bin", 200000, 22);
  RunTool({"touch", "-d", "@" + std::to_string(time(nullptr) - 3600), a_.folder + "/old.bin"});
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  ASSERT_EQ(group_.Stop(a_), 0) << Logs();
  ASSERT_TRUE(group_.Start(a_)) << Logs();
  ASSERT_TRUE(group_.WaitForLog(a_, "\"SaveFileEntriesTask\" finished")) << Logs();
  WriteSeededFile(a_.folder + "/F.bin", 100000, 21);
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const std::string replaced = TwoAgentSha1(b_.folder + "/F.bin");
  const std::string moved = TwoAgentSha1(a_.folder + "/old.bin");
  ASSERT_TRUE(group_.Kill(a_)) << Logs();
  RunTool({"mv", a_.folder + "/old.bin", a_.folder + "/F.bin"});
  ASSERT_TRUE(group_.Start(a_)) << Logs();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  EXPECT_EQ(TwoAgentSha1(b_.folder + "/F.bin"), moved);
  EXPECT_FALSE(PathExists(b_.folder + "/old.bin")) << Logs();
  EXPECT_NE(AgentGroup::ArchiveSums(b_.folder).find(replaced), std::string::npos)
      << AgentGroup::ArchiveSums(b_.folder);
}

// A file renamed over another of the same size and modification second is
// beyond the scan's size and time check: A's entry keeps the hashes of the
// bytes that were there. B, which never had the file, asks for it; its
// pieces fail their hashes, A's check of a reported piece finds its own copy
// changed, indexes the file again, and the new version reaches B.
TEST_F(TwoAgentSyncTest, ASameSizeFileRenamedOverAnotherWithinItsSecondStillArrives) {
  ASSERT_TRUE(group_.Ready());
  Configure();
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  WriteSeededFile(a_.folder + "/target.bin", 300000, 51);
  WriteSeededFile(a_.folder + "/source.bin", 300000, 52);
  const std::string second = "@" + std::to_string(time(nullptr) - 60);
  RunTool({"touch", "-d", second, a_.folder + "/target.bin", a_.folder + "/source.bin"});
  ASSERT_TRUE(WaitScans(a_, a_.Scans() + 2)) << a_.Log();
  const std::string moved = TwoAgentSha1(a_.folder + "/source.bin");
  RunTool({"mv", a_.folder + "/source.bin", a_.folder + "/target.bin"});
  ASSERT_TRUE(WaitScans(a_, a_.Scans() + 1)) << a_.Log();
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  ASSERT_EQ(WaitEqual(90), "") << Logs();
  EXPECT_EQ(TwoAgentSha1(b_.folder + "/target.bin"), moved);
  EXPECT_FALSE(PathExists(b_.folder + "/source.bin"));
}

// Eight files change on both sides within one second while B is killed: the
// same size, modification times that differ below the second. B's first scan
// after its start indexes them, then has thousands of new files to index, and
// the merge (state notifications every second) brings A's versions meanwhile.
// B's bytes differ from A's versions: B must not take them for A's. Each pair
// resolves as any conflict: both sides end with one content and the other is
// kept in an archive or as a conflict copy. The order of two versions of the
// same second falls to their digests, so eight files see both outcomes.
TEST_F(TwoAgentSyncTest, TwoChangesWithinOneSecondDuringALongFirstScanBothSurvive) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, ", \"state_notify_interval\": 1");
  constexpr int kFiles = 8;
  const auto name = [](int i) { return "/F" + std::to_string(i) + ".bin"; };
  for (int i = 0; i < kFiles; ++i) WriteSeededFile(a_.folder + name(i), 132888, 31 + i);
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  ASSERT_TRUE(WaitScans(b_, b_.Scans() + 1)) << Logs();
  ASSERT_TRUE(group_.Kill(b_)) << Logs();
  for (int i = 0; i < 3000; ++i) {
    WriteSeededFile(b_.folder + "/many/d" + std::to_string(i % 30) + "/f" + std::to_string(i), 1000,
                    1000 + i);
  }
  const std::string second = std::to_string(time(nullptr));
  std::vector<std::pair<std::string, std::string>> versions;
  for (int i = 0; i < kFiles; ++i) {
    OverwriteSeeded(a_.folder + name(i), 66000, 4, 100 + i);
    OverwriteSeeded(b_.folder + name(i), 66000, 4, 200 + i);
    RunTool({"touch", "-d", "@" + second + ".1", a_.folder + name(i)});
    RunTool({"touch", "-d", "@" + second + ".7", b_.folder + name(i)});
    versions.emplace_back(TwoAgentSha1(a_.folder + name(i)), TwoAgentSha1(b_.folder + name(i)));
    ASSERT_NE(versions.back().first, versions.back().second);
  }
  // A has its versions indexed before B comes back.
  ASSERT_TRUE(WaitScans(a_, a_.Scans() + 2)) << Logs();
  ASSERT_TRUE(group_.Start(b_)) << Logs();
  ASSERT_EQ(WaitEqual(240), "") << Logs();
  const std::string everything = AgentGroup::FileSums(a_.folder) +
                                 AgentGroup::ArchiveSums(a_.folder) +
                                 AgentGroup::ArchiveSums(b_.folder);
  for (int i = 0; i < kFiles; ++i) {
    const auto& [fromA, fromB] = versions[i];
    const std::string kept = TwoAgentSha1(a_.folder + name(i));
    ASSERT_TRUE(kept == fromA || kept == fromB) << name(i) << "\n" << Logs();
    const std::string& lost = kept == fromA ? fromB : fromA;
    EXPECT_NE(everything.find(lost), std::string::npos)
        << name(i) << ": the losing version " << lost << " is kept nowhere:\n"
        << everything;
  }
}

// B's folder on a small file system of its own (a mount namespace of the
// test's): the files that do not fit wait for space, and meanwhile the folder
// says so with the drive's free space and is not idle; once the file system
// is larger they all come, and a large file changed after them, without a
// restart, and the folder is idle again.
TEST_F(TwoAgentSyncTest, FilesRefusedForSpaceWaitAndComeOnceTheDriveHasRoom) {
  ASSERT_TRUE(group_.Ready());
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
  for (uint32_t i = 0; i < 5; ++i) {
    WriteSeededFile(a_.folder + "/f" + std::to_string(i), 6 * kMiB, i + 1);
  }
  Configure(kTwoAgentSecret, true, R"(, "client_api_enabled": true)");
  b_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(b_))};
  StartBoth();
  const auto waitsForSpace = [&] {
    return LocalApi::Call(b_, "/api?method=get_folders")
               .body.find("Not enough free space on the drive") != std::string::npos;
  };
  const auto idleIs = [&](char value) {
    return LocalApi::Call(b_, "/api?method=get_folders")
               .body.find(std::string("\"idle\":") + value) != std::string::npos;
  };
  EXPECT_TRUE(WaitFor(waitsForSpace, std::chrono::seconds(120))) << Logs();
  // A sync stopped for space is not one done, however long it waits.
  EXPECT_TRUE(WaitScans(b_, b_.Scans() + 1)) << Logs();
  EXPECT_TRUE(waitsForSpace());
  EXPECT_TRUE(idleIs('0')) << LocalApi::Call(b_, "/api?method=get_folders").body;
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0)
      << strerror(errno);
  EXPECT_EQ(WaitEqual(60), "") << Logs();
  EXPECT_TRUE(WaitFor([&] { return !waitsForSpace(); }, std::chrono::seconds(30)))
      << LocalApi::Call(b_, "/api?method=get_folders").body;
  EXPECT_TRUE(WaitFor([&] { return idleIs('1'); }, std::chrono::seconds(30)))
      << LocalApi::Call(b_, "/api?method=get_folders").body;
  OverwriteSeeded(a_.folder + "/f0", 0, 6 * kMiB, 9);
  EXPECT_EQ(WaitEqual(60), "") << Logs();
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
  umount2(b_.folder.c_str(), MNT_DETACH);
}

// B's folder on a file system of its own that another program fills after
// B last read its free space: B starts a large download that the drive
// cannot hold, the write fails for want of space and the folder says so;
// once the room is back the file comes within half a minute, without a
// restart.
TEST_F(TwoAgentSyncTest, ADownloadThatRanOutOfSpaceGoesOnOnceTheDriveHasRoom) {
  ASSERT_TRUE(group_.Ready());
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
  WriteSeededFile(a_.folder + "/large", 24 * kMiB, 3);
  // The agent's own folder is never synced: a filler there stays on B.
  ASSERT_EQ(mkdir((b_.folder + "/.sync").c_str(), 0755), 0);
  Configure(kTwoAgentSecret, true, R"(, "client_api_enabled": true)");
  b_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(b_))};
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();
  // Each save of the state file reads the drive again at the next tick, and
  // how the start's saves fall into ticks differs with the machine's load:
  // once the first scan is done and a reading follows the last save, and
  // stays the last over a tick, the next is a minute away.
  const std::string reading = "SYS_RES: drive \"" + b_.folder + "\"";
  const auto lastReadingAfterLastSave = [&] {
    const std::string log = b_.Log();
    const size_t lastReading = log.rfind(reading);
    const size_t lastSave = log.rfind("Saving config to sync.dat");
    if (lastReading == std::string::npos) return std::string::npos;
    return lastSave == std::string::npos || lastReading > lastSave ? lastReading
                                                                   : std::string::npos;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        if (b_.Scans() < 1) return false;
        const size_t settled = lastReadingAfterLastSave();
        if (settled == std::string::npos) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        return lastReadingAfterLastSave() == settled;
      },
      std::chrono::seconds(60)))
      << b_.Log();
  // Less than the file needs is left.
  const std::string fill = b_.folder + "/.sync/fill";
  const ToolResult filled = RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=1M", "count=48"});
  ASSERT_EQ(filled.exitCode, 0) << filled.output;
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  EXPECT_TRUE(WaitFor(
      [&] {
        return LocalApi::Call(b_, "/api?method=get_folders")
                   .body.find("Not enough free space on the drive") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << Logs();
  EXPECT_TRUE(group_.WaitForLog(b_, "No space left on device")) << Logs();
  ASSERT_EQ(unlink(fill.c_str()), 0);
  // Not at the next full reading of the drive, a minute on.
  EXPECT_EQ(WaitEqual(30), "") << Logs();
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
  umount2(b_.folder.c_str(), MNT_DETACH);
}

// A file that a hot rescan finds reaches the peer at once, whichever side
// finds it: the side that only notifies sends its tree's real hash, not the
// pending marker, and the side told merges at once. Neither may wait for
// its state interval or the next full rescan (600 s each here, so that a
// wait shows): the file is there before the finder has ended three more
// hot rescans, which come at their interval of 2 s.
TEST_F(TwoAgentSyncTest, AHotRescanBringsANewFileToThePeerAtOnce) {
  ASSERT_TRUE(group_.Ready());
  Configure(kTwoAgentSecret, true, R"(,
  "state_notify_interval": 600)");
  for (const AgentGroup::Member* member : {&a_, &b_}) {
    std::string text = ReadFileText(member->config);
    const std::string intervals =
        "\"folder_rescan_interval\": 5,\n  \"folder_rescan_interval_hot\": 0";
    ASSERT_NE(text.find(intervals), std::string::npos) << text;
    text.replace(text.find(intervals), intervals.size(),
                 "\"folder_rescan_interval\": 600, \"folder_rescan_interval_hot\": 2");
    ASSERT_TRUE(WriteFileText(member->config, text));
  }
  ASSERT_TRUE(WriteFileText(a_.folder + "/seed.txt", "seed\n"));
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  for (int round = 0; round < 2; ++round) {
    for (AgentGroup::Member* from : {&a_, &b_}) {
      AgentGroup::Member& to = from == &a_ ? b_ : a_;
      const std::string name = "/hot-" + from->name + std::to_string(round) + ".txt";
      SCOPED_TRACE(name);
      const int scansBefore = from->Scans();
      const auto written = std::chrono::steady_clock::now();
      ASSERT_TRUE(WriteFileText(from->folder + name, name));
      int scansAtArrival = 0;
      ASSERT_TRUE(WaitFor(
          [&] {
            scansAtArrival = from->Scans();
            return ReadFileText(to.folder + name) == name;
          },
          std::chrono::seconds(120), std::chrono::milliseconds(50)))
          << Logs();
      const auto took = std::chrono::steady_clock::now() - written;
      std::cout << name << " arrived after "
                << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, "
                << scansAtArrival - scansBefore << " hot rescans of " << from->name << "\n";
      EXPECT_LE(scansAtArrival - scansBefore, 3) << Logs();
    }
  }
  // No notify carried the pending marker (0x01, then zeros) for a root
  // hash; the agent with the smaller id sent some.
  int notifies = 0;
  for (const AgentGroup::Member* member : {&a_, &b_}) {
    std::istringstream lines(member->Log());
    for (std::string line; std::getline(lines, line);) {
      const size_t root = line.find(" - root:");
      if (line.find("Going to send state notify") == std::string::npos ||
          root == std::string::npos) {
        continue;
      }
      ++notifies;
      const std::string hash = line.substr(root + 8, line.find(' ', root + 8) - root - 8);
      EXPECT_FALSE(hash.size() > 2 && hash.compare(0, 2, "01") == 0 &&
                   hash.find_first_not_of('0', 2) == std::string::npos)
          << member->name << ": " << line;
    }
  }
  EXPECT_GT(notifies, 0);
}

// B's folder on a file system of its own that refuses every write for
// 30 s (remounted read-only: the kernel's answer to a disk that failed) while
// A's new files come: B's writes fail, the folder is not idle while the
// files wait, and once the file system takes writes again they all arrive
// within a minute, without a restart. Before, a failed write waited
// reset_file_error_interval and longer after each failure, and the folder
// said it was idle meanwhile.
TEST_F(TwoAgentSyncTest, FilesWhoseWritesFailedComeSoonAfterTheDiskTakesWritesAgain) {
  ASSERT_TRUE(group_.Ready());
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", 0, "size=256m"), 0) << strerror(errno);
  WriteSeededFile(a_.folder + "/first", 100000, 1);
  Configure(kTwoAgentSecret, true, R"(, "client_api_enabled": true)");
  b_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(b_))};
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const auto idleIs = [&](char value) {
    return LocalApi::Call(b_, "/api?method=get_folders")
               .body.find(std::string("\"idle\":") + value) != std::string::npos;
  };
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=256m"), 0)
      << strerror(errno);
  const auto refusing = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < 3; ++i) {
    WriteSeededFile(a_.folder + "/new" + std::to_string(i), 2 * kMiB, 10 + i);
  }
  // B has tried and failed; from then on the folder is not idle until the
  // files are in.
  const std::string failed = "Error downloading file " + b_.folder + "/new";
  EXPECT_TRUE(
      WaitFor([&] { return b_.Log().find(failed) != std::string::npos; }, std::chrono::seconds(30)))
      << Logs();
  bool idleMeanwhile = false;
  std::string idleSeen;
  while (std::chrono::steady_clock::now() - refusing < std::chrono::seconds(30)) {
    if (!idleMeanwhile && idleIs('1')) {
      idleMeanwhile = true;
      idleSeen = LocalApi::Call(b_, "/api?method=get_folders").body;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_FALSE(idleMeanwhile) << "the folder said it was idle with files missing: " << idleSeen;
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", MS_REMOUNT, "size=256m"), 0)
      << strerror(errno);
  const auto writable = std::chrono::steady_clock::now();
  EXPECT_EQ(WaitEqual(60), "") << Logs();
  printf("The files arrived %.1f s after the disk took writes again\n",
         std::chrono::duration<double>(std::chrono::steady_clock::now() - writable).count());
  EXPECT_TRUE(WaitFor([&] { return idleIs('1'); }, std::chrono::seconds(30)))
      << LocalApi::Call(b_, "/api?method=get_folders").body;
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
  umount2(b_.folder.c_str(), MNT_DETACH);
}

}  // namespace

// With the archive off, an edit of a file both sides hold replaces the
// peer's version, from either side in turn, within a few rescans; the old
// copy never comes back as a newer local version, and the receiving side
// is not idle while it holds the old bytes after the sender's change was
// indexed and announced.
TEST_F(TwoAgentSyncTest, WithoutTheArchiveEditsOnEachSideReplaceThePeersVersion) {
  ASSERT_TRUE(group_.Ready());
  for (AgentGroup::Member* member : {&a_, &b_}) {
    member->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*member))};
  }
  for (AgentGroup::Member* member : {&a_, &b_}) {
    AgentGroup::Member& peer = member == &a_ ? b_ : a_;
    group_.WriteConfig(*member, {kTwoAgentSecret,
                                 {Host(peer)},
                                 ", \"state_notify_interval\": 2, \"client_api_enabled\": true",
                                 ", \"use_sync_trash\": false"});
  }
  ASSERT_TRUE(WriteFileText(a_.folder + "/X.txt", "first version by a\n"));
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  const auto idle = [](const AgentGroup::Member& member) {
    return LocalApi::Eval(LocalApi::Call(member, "/api?method=get_folders").body, "v[0]['idle']");
  };
  ASSERT_TRUE(WaitFor([&] { return idle(a_) == "1" && idle(b_) == "1"; }, std::chrono::seconds(60)))
      << LocalApi::Call(a_, "/api?method=get_folders").body;
  const std::string edits[] = {"b's edit\n", "an edit by a, longer than b's\n",
                               "b again, other bytes\n", "a\n"};
  for (size_t round = 0; round < std::size(edits); ++round) {
    AgentGroup::Member& from = round % 2 == 0 ? b_ : a_;
    AgentGroup::Member& to = round % 2 == 0 ? a_ : b_;
    ASSERT_TRUE(WriteFileText(from.folder + "/X.txt", edits[round]));
    // Once the sender has indexed the edit and the receiver has scanned
    // since, a receiver still without it must say it is not done.
    const int sender = from.Scans() + 2;
    int receiver = -1;
    bool idleWithOldBytes = false;
    const bool arrived = WaitFor(
        [&] {
          const bool there = ReadFileText(to.folder + "/X.txt") == edits[round];
          if (there) return true;
          if (receiver < 0 && from.Scans() >= sender) receiver = to.Scans() + 2;
          if (receiver >= 0 && to.Scans() >= receiver && idle(to) == "1" &&
              ReadFileText(to.folder + "/X.txt") != edits[round]) {
            idleWithOldBytes = true;
          }
          return false;
        },
        std::chrono::seconds(45), std::chrono::milliseconds(500));
    ASSERT_TRUE(arrived) << "round " << round << ": " << from.name << "'s edit never reached "
                         << to.name << "\n"
                         << Logs();
    EXPECT_FALSE(idleWithOldBytes)
        << "round " << round << ": " << to.name << " idle while holding the old version";
    // Neither side takes its old bytes for a newer version afterwards.
    ASSERT_TRUE(WaitScansOfBoth(2)) << Logs();
    EXPECT_EQ(ReadFileText(from.folder + "/X.txt"), edits[round]) << "round " << round;
    EXPECT_EQ(ReadFileText(to.folder + "/X.txt"), edits[round]) << "round " << round;
  }
  EXPECT_TRUE(WaitFor([&] { return idle(a_) == "1" && idle(b_) == "1"; }, std::chrono::seconds(60)))
      << Logs();
  for (const AgentGroup::Member* member : {&a_, &b_}) {
    EXPECT_EQ(
        RunTool({"sh", "-c", "find '" + member->folder + "/.sync' -name 'X*' -type f"}).output, "")
        << member->name << " archived with the archive off";
  }
}

// A file B received whole by a direct download (written at its place, no
// download file), then rewritten there by B's user with another size: B is
// killed before its next scan and long before its periodic save, and
// started again. The user's bytes are a change to send, never the
// download's leftover to replace, whether B archives or not.
TEST_F(TwoAgentSyncTest, AUsersWriteOverAWholeDirectDownloadSurvivesAKill) {
  ASSERT_TRUE(group_.Ready());
  bool started = false;
  for (const bool archive : {false, true}) {
    const std::string name = std::string("direct-") + (archive ? "archived" : "plain") + ".bin";
    for (AgentGroup::Member* member : {&a_, &b_}) {
      AgentGroup::Member& peer = member == &a_ ? b_ : a_;
      group_.WriteConfig(*member,
                         {kTwoAgentSecret,
                          {Host(peer)},
                          ", \"db_save_interval\": 3600, \"direct_torrent_use_suffix\": false",
                          std::string(", \"use_sync_trash\": ") + (archive ? "true" : "false")});
      if (started) {
        ASSERT_EQ(group_.Stop(*member), 0) << Logs();
      }
    }
    StartBoth();
    started = true;
    WriteSeededFile(a_.folder + "/" + name, 10000, archive ? 71 : 72);
    ASSERT_EQ(WaitEqual(), "") << Logs();
    const std::string user = "the user's own bytes on b, of another size\n";
    // Right after a scan: the next is seconds away.
    ASSERT_TRUE(WaitScans(b_, b_.Scans() + 1)) << Logs();
    ASSERT_TRUE(WriteFileText(b_.folder + "/" + name, user));
    ASSERT_TRUE(group_.Kill(b_)) << Logs();
    ASSERT_TRUE(group_.Start(b_)) << Logs();
    EXPECT_TRUE(WaitFor([&] { return ReadFileText(a_.folder + "/" + name) == user; },
                        std::chrono::seconds(60)))
        << (archive ? "archive on" : "archive off") << ": the user's write never reached a\n"
        << Logs();
    EXPECT_EQ(ReadFileText(b_.folder + "/" + name), user);
  }
}

// B's user writes new bytes of the same size into files B received and puts
// their times back (touch -r) between B's scans; A then rewrites two of them
// (one small enough for a direct download, one that comes through a download
// file) and deletes the third. By size and times B's files are the versions
// B indexed; by their change time they are not, so B keeps each as a change
// of its own and sends it. The user's bytes stand in both folders once they
// agree, with the archive off or on.
TEST_F(TwoAgentSyncTest, AnEditThatKeepsSizeAndTimesSurvivesThePeersUpdateAndDelete) {
  ASSERT_TRUE(group_.Ready());
  bool started = false;
  for (const bool archive : {false, true}) {
    for (AgentGroup::Member* member : {&a_, &b_}) {
      AgentGroup::Member& peer = member == &a_ ? b_ : a_;
      // B finds changes only by what it does itself: no rescan in the test's
      // time.
      const std::string rescans = member == &b_ ? ", \"folder_rescan_interval\": 86400, "
                                                  "\"enable_file_system_notifications\": false"
                                                : "";
      group_.WriteConfig(*member,
                         {kTwoAgentSecret,
                          {Host(peer)},
                          rescans + ", \"direct_torrent_max_file_size\": 262144",
                          std::string(", \"use_sync_trash\": ") + (archive ? "true" : "false")});
      if (started) {
        ASSERT_EQ(group_.Stop(*member), 0) << Logs();
      }
    }
    const std::string round = archive ? "archived-" : "plain-";
    const struct {
      std::string name;
      uint64_t size;
      bool deletedByA;
    } files[] = {{round + "direct.bin", 20000, false},
                 {round + "suffix.bin", 1500000, false},
                 {round + "deleted.bin", 20000, true}};
    uint32_t seed = archive ? 300 : 200;
    for (const auto& file : files) WriteSeededFile(a_.folder + "/" + file.name, file.size, ++seed);
    StartBoth();
    started = true;
    ASSERT_EQ(WaitEqual(), "") << Logs();
    std::vector<std::string> users;
    for (const auto& file : files) {
      const std::string path = b_.folder + "/" + file.name;
      const std::string reference = group_.Work().Path() + "/reference";
      ASSERT_EQ(RunTool({"cp", "-p", path, reference}).exitCode, 0);
      WriteSeededFile(path, file.size, ++seed);
      ASSERT_EQ(RunTool({"touch", "-r", reference, path}).exitCode, 0);
      users.push_back(TwoAgentSha1(path));
    }
    for (const auto& file : files) {
      if (file.deletedByA) {
        ASSERT_EQ(unlink((a_.folder + "/" + file.name).c_str()), 0);
      } else {
        WriteSeededFile(a_.folder + "/" + file.name, file.size, ++seed);
      }
    }
    ASSERT_TRUE(WriteFileText(a_.folder + "/" + round + "control", "after a's changes\n"));
    std::string difference;
    EXPECT_TRUE(WaitFor(
        [&] {
          if (!std::filesystem::exists(b_.folder + "/" + round + "control")) return false;
          difference = AgentGroup::FolderDifference(a_.folder, b_.folder);
          return difference.empty();
        },
        std::chrono::seconds(90), std::chrono::milliseconds(500)))
        << difference << "\n"
        << Logs();
    for (size_t i = 0; i < std::size(files); ++i) {
      for (const AgentGroup::Member* member : {&a_, &b_}) {
        const std::map<std::string, std::string> sums = TwoAgentSumsByPath(member->folder);
        const bool standing = std::any_of(sums.begin(), sums.end(),
                                          [&](const auto& sum) { return sum.second == users[i]; });
        EXPECT_TRUE(standing)
            << (archive ? "archive on: " : "archive off: ") << "b's user's bytes of "
            << files[i].name << " stand in no file of " << member->name << "; anywhere: "
            << ((TwoAgentAllSums(a_.folder) + TwoAgentAllSums(b_.folder)).find(users[i]) !=
                std::string::npos);
      }
    }
  }
}

// While B is down, A renames one folder and removes another; B's user then
// overwrites a file in each and makes a new one beside it. Those are newer
// than A's change: once B is back they stand in a folder of both agents and
// the two agree, with the archive off or on.
TEST_F(TwoAgentSyncTest, NewerChangesInAFolderThePeerRemovedOrRenamedStay) {
  ASSERT_TRUE(group_.Ready());
  bool started = false;
  for (const bool archive : {false, true}) {
    for (AgentGroup::Member* member : {&a_, &b_}) {
      AgentGroup::Member& peer = member == &a_ ? b_ : a_;
      group_.WriteConfig(*member,
                         {kTwoAgentSecret,
                          {Host(peer)},
                          "",
                          std::string(", \"use_sync_trash\": ") + (archive ? "true" : "false")});
      if (started) {
        ASSERT_EQ(group_.Stop(*member), 0) << Logs();
      }
    }
    const std::string round = archive ? "archived-" : "plain-";
    const std::string renamed = round + "renamed";
    const std::string removed = round + "removed";
    uint32_t seed = archive ? 500 : 400;
    for (const std::string& folder : {renamed, removed}) {
      WriteSeededFile(a_.folder + "/" + folder + "/f0", 20000, ++seed);
    }
    StartBoth();
    started = true;
    ASSERT_EQ(WaitEqual(), "") << Logs();
    ASSERT_EQ(group_.Stop(b_), 0) << Logs();
    ASSERT_EQ(
        rename((a_.folder + "/" + renamed).c_str(), (a_.folder + "/" + renamed + "-moved").c_str()),
        0);
    std::filesystem::remove_all(a_.folder + "/" + removed);
    ASSERT_TRUE(WaitScans(a_, a_.Scans() + 2)) << a_.Log();
    // B's changes come in a later second than A's.
    const time_t changed = time(nullptr);
    ASSERT_TRUE(WaitFor([&] { return time(nullptr) > changed; }, std::chrono::seconds(5)));
    std::vector<std::string> users;
    for (const std::string& folder : {renamed, removed}) {
      WriteSeededFile(b_.folder + "/" + folder + "/f0", 30000, ++seed);
      WriteSeededFile(b_.folder + "/" + folder + "/new", 25000, ++seed);
      users.push_back(TwoAgentSha1(b_.folder + "/" + folder + "/f0"));
      users.push_back(TwoAgentSha1(b_.folder + "/" + folder + "/new"));
    }
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
    EXPECT_EQ(WaitEqual(90), "") << Logs();
    for (const std::string& user : users) {
      for (const AgentGroup::Member* member : {&a_, &b_}) {
        const std::map<std::string, std::string> sums = TwoAgentSumsByPath(member->folder);
        EXPECT_TRUE(std::any_of(sums.begin(), sums.end(),
                                [&](const auto& sum) { return sum.second == user; }))
            << (archive ? "archive on: " : "archive off: ") << "b's bytes " << user
            << " stand in no file of " << member->name << "; anywhere: "
            << ((TwoAgentAllSums(a_.folder) + TwoAgentAllSums(b_.folder)).find(user) !=
                std::string::npos);
      }
    }
    // A's rename stands too.
    EXPECT_TRUE(std::filesystem::exists(b_.folder + "/" + renamed + "-moved/f0"));
  }
}

// A's user removing a folder (rmdir, only while it stands empty) as often as
// it appears, from another thread, until the test ends the watch.
class FolderRemover {
 public:
  explicit FolderRemover(std::string folder)
      : folder_(std::move(folder)), thread_([this] {
          while (watching_) {
            if (rmdir(folder_.c_str()) == 0) ++removals_;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FolderRemover() { End(); }
  FolderRemover(const FolderRemover&) = delete;
  FolderRemover& operator=(const FolderRemover&) = delete;
  void End() {
    watching_ = false;
    if (thread_.joinable()) thread_.join();
  }
  int Removals() const { return removals_; }

 private:
  std::string folder_;
  std::atomic<bool> watching_{true};
  std::atomic<int> removals_{0};
  std::thread thread_;
};

// While B is down A removes D, and B's user makes a new file in it. A takes
// B's file and makes D again for it; A's user removes D each time it stands
// there, before the file is in it. Nothing of the file ever stood on A, so A
// publishes no deletion of it (archive off: one would remove it from B too):
// B keeps it, and once A's user leaves D alone it comes back to A.
TEST_F(TwoAgentSyncTest, AFileThatNeverStoodHereOutlivesTheRemovalsOfTheFolderMadeForIt) {
  ASSERT_TRUE(group_.Ready());
  for (AgentGroup::Member* member : {&a_, &b_}) {
    AgentGroup::Member& peer = member == &a_ ? b_ : a_;
    group_.WriteConfig(*member, {kTwoAgentSecret, {Host(peer)}, "", ", \"use_sync_trash\": false"});
  }
  WriteSeededFile(a_.folder + "/D/f", 1000, 601);
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  ASSERT_EQ(group_.Stop(b_), 0) << Logs();
  std::filesystem::remove_all(a_.folder + "/D");
  ASSERT_TRUE(WaitScans(a_, a_.Scans() + 2)) << a_.Log();
  // B's file comes in a later second than A's removal.
  const time_t removed = time(nullptr);
  ASSERT_TRUE(WaitFor([&] { return time(nullptr) > removed; }, std::chrono::seconds(5)));
  WriteSeededFile(b_.folder + "/D/new", 200000, 602);
  const std::string bytes = TwoAgentSha1(b_.folder + "/D/new");
  const std::string aNew = a_.folder + "/D/new";
  const std::string bNew = b_.folder + "/D/new";
  {
    FolderRemover user(a_.folder + "/D");
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
    // Three removals of the folder made again, or the file gone from B, or
    // on A after all (it was in the folder before the user came).
    WaitFor(
        [&] {
          return user.Removals() >= 3 || !std::filesystem::exists(bNew) ||
                 std::filesystem::exists(aNew);
        },
        std::chrono::seconds(90), std::chrono::milliseconds(100));
    user.End();
    EXPECT_GE(user.Removals(), 1) << Logs();
  }
  EXPECT_TRUE(WaitFor([&] { return TwoAgentSha1(aNew) == bytes && TwoAgentSha1(bNew) == bytes; },
                      std::chrono::seconds(90), std::chrono::milliseconds(250)))
      << "b's file: a " << std::filesystem::exists(aNew) << ", b " << std::filesystem::exists(bNew)
      << "\n"
      << Logs();
  EXPECT_EQ(CountOf(a_.Log(), "processing entry removal \"" + aNew + "\""), 0u)
      << LinesWith(a_.Log(), "processing entry removal");
  EXPECT_EQ(WaitEqual(60), "") << Logs();
}

// B writes a file into a folder both hold; A's user removes the folder while
// A is still downloading the file (rates held down, so that it takes a few
// seconds). The file never stood on A: its deletion is not published, B
// keeps it and A takes it again, in the folder made again for it; A's own
// file in the folder, which stood there, goes from both.
TEST_F(TwoAgentSyncTest, AFileStillDownloadingOutlivesTheRemovalOfItsFolder) {
  ASSERT_TRUE(group_.Ready());
  for (AgentGroup::Member* member : {&a_, &b_}) {
    AgentGroup::Member& peer = member == &a_ ? b_ : a_;
    group_.WriteConfig(*member, {kTwoAgentSecret,
                                 {Host(peer)},
                                 ", \"rate_limit_local_peers\": true, \"upload_limit\": 256",
                                 ", \"use_sync_trash\": false"});
  }
  WriteSeededFile(a_.folder + "/D/f", 1000, 611);
  StartBoth();
  ASSERT_EQ(WaitEqual(), "") << Logs();
  WriteSeededFile(b_.folder + "/D/big", 2 * kMiB, 612);
  const std::string bytes = TwoAgentSha1(b_.folder + "/D/big");
  // The download has begun: part of it stands in a download file of A's.
  const std::string aFolder = a_.folder + "/D";
  const auto downloading = [&] {
    std::error_code error;
    for (std::filesystem::recursive_directory_iterator item(a_.folder, error), end;
         !error && item != end; item.increment(error)) {
      if (item->path().string().ends_with(".!sync") && item->is_regular_file(error) &&
          item->file_size(error) > 0) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(downloading, std::chrono::seconds(60), std::chrono::milliseconds(20)))
      << Logs();
  ASSERT_FALSE(std::filesystem::exists(aFolder + "/big")) << "downloaded before the removal";
  std::filesystem::remove_all(aFolder);
  EXPECT_TRUE(WaitFor(
      [&] {
        return TwoAgentSha1(aFolder + "/big") == bytes &&
               TwoAgentSha1(b_.folder + "/D/big") == bytes;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(250)))
      << "b's file: a " << std::filesystem::exists(aFolder + "/big") << ", b "
      << std::filesystem::exists(b_.folder + "/D/big") << "\n"
      << Logs();
  EXPECT_EQ(CountOf(a_.Log(), "processing entry removal \"" + aFolder + "/big\""), 0u)
      << LinesWith(a_.Log(), "processing entry removal");
  EXPECT_EQ(WaitEqual(60), "") << Logs();
  EXPECT_FALSE(std::filesystem::exists(aFolder + "/f"));
  EXPECT_FALSE(std::filesystem::exists(b_.folder + "/D/f"));
}
