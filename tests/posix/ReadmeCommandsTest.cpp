// The README's user sections run as a reader runs them, so that the README
// cannot drift from the agent: every fenced block of the sections before
// "Testing, benchmarks and layout", in their order, all in one bash session
// (set -e, pipefail) from one work folder that stands for the checkout. A
// block announced as a file ("For example `a.conf`:") is written to that
// file; a block under a comment "<!-- not run by CI: <why> -->" is left out;
// every other block runs as it stands, with only "<password>" filled in. The
// program is found where the README names it (build/release/src/posix/
// marlund-agent, the built agent) and tools/ is the checkout's. The test has
// a network namespace of its own, so the README's fixed ports are free, and a
// mount namespace of its own in which /srv is a folder of the test's, so
// nothing reaches the machine's. A variable a block assigns must come out
// non-empty, no reply may hold a non-zero "error", and no agent the blocks
// started may be left running. The agents are quiet on the network, as the
// README's advice makes them: no example file turns on a contact with an
// outside host or leaves port mapping on, no socket of LAN discovery (UDP
// 3838), UPnP (1900) or NAT-PMP (5351) is ever seen, and nothing is sent
// towards any host but loopback, for which the namespace has a route to a
// dummy interface that counts what it is given.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/linux/ProcessHandle.h"

namespace readme_commands_test {
namespace {

constexpr const char* kUserSectionsEnd = "\n## Testing, benchmarks and layout\n";
constexpr const char* kNotRun = "<!-- not run by CI:";
const std::string kPassword = TestSecret("-Readme-Pass-4d1f");

struct Block {
  std::string heading;  // the "## " heading of its section
  std::string file;     // "" for a shell block
  std::string text;
  bool run = true;
};

// The fenced blocks of the README up to the end of its user sections, in
// their order.
std::vector<Block> UserBlocks(const std::string& readme) {
  std::vector<Block> blocks;
  const std::string text = readme.substr(0, readme.find(kUserSectionsEnd));
  static const std::regex kAnnouncedFile("`([A-Za-z0-9_.-]+)`:\\s*$");
  size_t at = 0;
  while ((at = text.find("\n```\n", at)) != std::string::npos) {
    const size_t body = at + 5;
    const size_t close = text.find("\n```\n", body - 1);
    if (close == std::string::npos) break;
    Block block;
    block.text = text.substr(body, close + 1 - body);
    const size_t heading = text.rfind("\n## ", at);
    if (heading != std::string::npos) {
      block.heading = text.substr(heading + 1, text.find('\n', heading + 1) - heading - 1);
    }
    // The lines before the block, past comments such as markers.
    std::string before = text.substr(0, at);
    while (true) {
      before.erase(before.find_last_not_of(" \n") + 1);
      const std::string line = before.substr(before.rfind('\n') + 1);
      if (line.rfind("<!--", 0) != 0) break;
      if (line.rfind(kNotRun, 0) == 0) block.run = false;
      before.erase(before.rfind('\n') == std::string::npos ? 0 : before.rfind('\n'));
    }
    std::smatch match;
    const std::string lastLine = before.substr(before.rfind('\n') + 1);
    if (std::regex_search(lastLine, match, kAnnouncedFile)) block.file = match[1];
    blocks.push_back(std::move(block));
    at = close + 5;
  }
  return blocks;
}

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Whether an agent still runs on storage: it holds the lock on its sync.pid
// until its very end (the id in the file outlives it and may be another's).
bool AgentHoldsStorage(const std::string& storage) {
  const int file = open((storage + "/sync.pid").c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const bool held = flock(file, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(file);
  return held;
}

// Kills the agent of storage: the process sync.pid names, held by a handle
// and signalled only when, after the handle was opened, it is seen holding
// that file open.
void KillStorageAgent(const std::string& storage) {
  const pid_t pid = static_cast<pid_t>(atoi(ReadFileText(storage + "/sync.pid").c_str()));
  const int handle = OpenProcessHandle(pid);
  if (handle < 0) return;
  std::error_code error;
  const std::filesystem::path file = std::filesystem::canonical(storage + "/sync.pid", error);
  bool holds = false;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error);
       !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code unread;
    holds |= std::filesystem::read_symlink(it->path(), unread) == file;
  }
  if (holds) SignalProcessHandle(handle, SIGKILL);
  close(handle);
}

// The storage folders below folder (those holding a sync.pid).
std::vector<std::string> StorageFolders(const std::string& folder) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    if (it->path().filename() == "sync.pid") found.push_back(it->path().parent_path());
  }
  return found;
}

// Every agent of those storage folders has ended (one still running after a
// minute is killed and fails the test).
void ExpectAgentsEnded(const std::vector<std::string>& storages) {
  for (const std::string& storage : storages) {
    const bool ended =
        WaitFor([&] { return !AgentHoldsStorage(storage); }, std::chrono::seconds(60));
    if (!ended) KillStorageAgent(storage);
    EXPECT_TRUE(ended) << storage << ": its agent still runs after the README's commands";
  }
}

// The work folder as a checkout: the program where the README names it, and
// the checkout's tools.
bool MakeCheckout(const TempFolder& work) {
  std::error_code error;
  std::filesystem::create_directories(work / "build/release/src/posix", error);
  std::filesystem::create_symlink(QM_AGENT_PROGRAM, work / "build/release/src/posix/marlund-agent",
                                  error);
  if (error) return false;
  std::filesystem::create_directory_symlink(SourceDir() + "/tools", work / "tools", error);
  return !error;
}

// /srv is the work folder's srv from now on, for this test program and what it
// starts alone.
std::string OwnSrv(const TempFolder& work) {
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("no mount namespace of our own: ") + strerror(errno);
  }
  // The machine's /srv (Debian's base files make it) is only covered.
  const std::string srv = work / "srv";
  if (mkdir(srv.c_str(), 0755) != 0 || mount(srv.c_str(), "/srv", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("no /srv of our own: ") + strerror(errno);
  }
  return std::string();
}

// A route to everywhere but loopback, through one end of a veth pair whose
// other end forwards nothing, and a counter of the TCP and UDP packets handed
// to it: a lookup, a connection or a datagram towards any outside host is
// counted instead of failing unseen.
std::string CountOutsideTraffic() {
  for (const std::vector<std::string>& command : std::vector<std::vector<std::string>>{
           {"ip", "link", "add", "qmoutside", "type", "veth", "peer", "name", "qmnowhere"},
           {"ip", "link", "set", "qmoutside", "up"},
           {"ip", "link", "set", "qmnowhere", "up"},
           {"ip", "addr", "add", "10.254.0.1/24", "dev", "qmoutside"},
           // No gateway: the way out stands, the gateway's port mapping has no one to ask.
           {"ip", "route", "add", "default", "dev", "qmoutside"},
           {"nft", "add table inet qmreadme"},
           {"nft", "add chain inet qmreadme out { type filter hook output priority 0; }"},
           {"nft",
            "add rule inet qmreadme out oifname != \"lo\" meta l4proto { tcp, udp } "
            "counter"}}) {
    const ToolResult result = RunTool(command);
    if (result.exitCode != 0) return command[0] + " " + command[1] + ": " + result.output;
  }
  return std::string();
}

// The bytes of TCP and UDP the namespace sent towards outside hosts.
std::string OutsideBytes() {
  const ToolResult listed = RunTool({"nft", "list", "chain", "inet", "qmreadme", "out"});
  std::smatch match;
  static const std::regex kBytes("bytes ([0-9]+)");
  return std::regex_search(listed.output, match, kBytes) ? match[1].str() : listed.output;
}

// The lines of the sampled socket lists (ss -Hanu) with one of the ports of
// LAN discovery, UPnP or NAT-PMP at either end.
std::string DiscoverySockets(const std::string& samples) {
  static const std::regex kPort(":(3838|1900|5351)\\s");
  std::string found;
  for (size_t line = 0; line < samples.size();) {
    const size_t next = samples.find('\n', line);
    const std::string one = samples.substr(line, next - line) + " ";
    if (std::regex_search(one, kPort) && found.find(one) == std::string::npos) found += one + "\n";
    line = next == std::string::npos ? samples.size() : next + 1;
  }
  return found;
}

TEST(ReadmeCommandsTest, TheUserSectionsRunInOrderAsWritten) {
  // Its own network namespace, so that the README's fixed ports are free.
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  const std::string readme = ReadFileText(SourceDir() + "/README.md");
  ASSERT_NE(readme.find(kUserSectionsEnd), std::string::npos);
  const std::vector<Block> blocks = UserBlocks(readme);
  const TempFolder work;
  ASSERT_TRUE(MakeCheckout(work));
  const std::string srv = OwnSrv(work);
  ASSERT_EQ(srv, "");
  ASSERT_EQ(CountOutsideTraffic(), "");

  // Every example configuration file keeps port mapping off and turns on no
  // contact with an outside host.
  for (const Block& block : blocks) {
    if (block.file.size() < 5 || block.file.compare(block.file.size() - 5, 5, ".conf") != 0) {
      continue;
    }
    SCOPED_TRACE(block.file);
    EXPECT_NE(block.text.find("\"use_upnp\": false"), std::string::npos) << block.text;
    EXPECT_EQ(block.text.find("\"check_for_updates\": true"), std::string::npos) << block.text;
    EXPECT_EQ(block.text.find("\"send_statistics\": true"), std::string::npos) << block.text;
  }

  // Background jobs (the test console, the S3 server) go with the session,
  // each by its job: bash signals only a job's processes that have not
  // ended, where a pid that ended may be another's by now.
  // The UDP sockets of the namespace, sampled twice a second throughout.
  std::string script =
      "exec 2>&1\nset -e -o pipefail\n"
      "trap 'for job in {1..64}; do kill %$job 2>/dev/null || true; done' EXIT\n"
      "(while :; do ss -Hanu >> " +
      (work / "udp-sockets") + "; sleep 0.5; done) &\n";
  static const std::regex kAssigned("^([A-Za-z_][A-Za-z0-9_]*)=\\$\\(");
  std::vector<std::string> assigned;
  size_t ran = 0;
  for (const Block& block : blocks) {
    const std::string text = Replaced(block.text, "<password>", kPassword);
    if (!block.file.empty()) {
      work.Write(block.file, text);
      continue;
    }
    if (!block.run) continue;
    ++ran;
    script += "echo '+++ " + block.heading.substr(3) + "'\n" + text;
    std::smatch match;
    for (size_t line = 0; line < text.size();) {
      const size_t next = text.find('\n', line);
      const std::string one = text.substr(line, next - line);
      if (std::regex_search(one, match, kAssigned)) assigned.push_back(match[1]);
      line = next == std::string::npos ? text.size() : next + 1;
    }
  }
  for (const std::string& name : assigned) {
    script += "test -n \"$" + name + "\" || { echo 'empty: " + name + "'; exit 1; }\n";
  }
  // Every user section with a command is among them.
  for (const char* heading :
       {"## Two agents on one machine", "## The local API and the web UI",
        "## Agents under a management console", "## Folders in cloud storage"}) {
    EXPECT_NE(script.find(std::string("+++ ") + (heading + 3)), std::string::npos) << heading;
  }
  EXPECT_GE(ran, 8u);

  const ToolResult result = RunTool({"bash", "-c", script}, work.Path());
  EXPECT_EQ(result.exitCode, 0) << script << "\n--- output:\n" << result.output;
  EXPECT_FALSE(std::regex_search(result.output, std::regex("\"error\":[1-9]"))) << result.output;
  const std::string samples = ReadFileText(work / "udp-sockets");
  EXPECT_FALSE(samples.empty());
  EXPECT_EQ(DiscoverySockets(samples), "");
  EXPECT_EQ(OutsideBytes(), "0");
  std::vector<std::string> storages = StorageFolders(work / "srv");
  for (const std::string& storage : StorageFolders(getenv("HOME"))) storages.push_back(storage);
  EXPECT_GE(storages.size(), 5u);
  ExpectAgentsEnded(storages);
  EXPECT_EQ(ReadFileText(work / "srv/b/projects/hello.txt"), "from agent-a\n");
  EXPECT_EQ(ReadFileText(work / "srv/api-b/projects/hello.txt"), "from agent-a\n");
  umount("/srv");
}

}  // namespace
}  // namespace readme_commands_test
