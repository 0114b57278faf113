#include "support/OwnNetNamespace.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "support/RunTool.h"

namespace {

// The programs that run the agent or start its network: the agent itself and
// the tools/ programs built on it.
const char* const kAgentPrograms[] = {"marlund-agent",  "qm-two-agent",  "qm-folder-host",
                                      "qm-transport-cat", "qm-cloud-copy", "qm-lock-client",
                                      "qm-lying-peer"};

struct NamespaceId {
  dev_t device = 0;
  ino_t inode = 0;
  bool known = false;
};

NamespaceId NamespaceOf(const std::string& path) {
  struct stat status {};
  if (stat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino, true};
}

// Read before main, so before any test has left the machine's namespace.
const NamespaceId kMachineNamespace = NamespaceOf("/proc/self/ns/net");

bool OwnNetNamespaceWriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool EnterNamespace() {
  if (unshare(CLONE_NEWNET) == 0) return true;
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
    ADD_FAILURE() << "no network namespace: " << strerror(errno);
    return false;
  }
  OwnNetNamespaceWriteFile("/proc/self/setgroups", "deny");
  return OwnNetNamespaceWriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") &&
         OwnNetNamespaceWriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// The program a word names, by the name of the file it resolves to (a
// symbolic link to the agent under another name is still the agent).
std::string ProgramName(const std::string& word) {
  std::string path = word;
  char resolved[PATH_MAX];
  if (word.find('/') != std::string::npos && realpath(word.c_str(), resolved) != nullptr) {
    path = resolved;
  }
  return path.substr(path.rfind('/') + 1);
}

bool NamesAgent(const std::string& argument) {
  // A shell command line among the arguments is split into its words.
  static const char kSeparators[] = " \t\n;&|()<>'\"`";
  for (size_t at = 0; at < argument.size();) {
    const size_t start = argument.find_first_not_of(kSeparators, at);
    if (start == std::string::npos) break;
    const size_t end = std::min(argument.find_first_of(kSeparators, start), argument.size());
    const std::string name = ProgramName(argument.substr(start, end - start));
    for (const char* agent : kAgentPrograms) {
      if (name == agent) return true;
    }
    at = end;
  }
  return false;
}

}  // namespace

bool EnterOwnNetNamespace() {
  const bool ready = EnterNamespace() && RunTool({"ip", "link", "set", "lo", "up"}).exitCode == 0;
  EXPECT_TRUE(ready) << "the test's network namespace could not be set up";
  // Outgoing connections take their source ports above the fixed ports the
  // tests listen on (41000 and up): a connection that took one of those
  // first (an agent's try of a console that is not there, a poll of a port
  // not yet listening) made the listener's bind fail. Where the namespace's
  // setting cannot be written (a user namespace), the kernel's range stays.
  if (ready) OwnNetNamespaceWriteFile("/proc/sys/net/ipv4/ip_local_port_range", "50000 60999\n");
  return ready;
}

std::string AgentStartRefusal(const std::vector<std::string>& arguments) {
  bool agent = false;
  for (const std::string& argument : arguments) agent = agent || NamesAgent(argument);
  if (!agent) return "";
  const bool named = arguments.size() > 3 && arguments[0] == "ip" && arguments[1] == "netns" &&
                     arguments[2] == "exec";
  const std::string path = named ? "/run/netns/" + arguments[3] : "/proc/thread-self/ns/net";
  const NamespaceId target = NamespaceOf(path);
  if (!kMachineNamespace.known || !target.known) return "the network namespace is unknown";
  if (target.device == kMachineNamespace.device && target.inode == kMachineNamespace.inode) {
    return "the agent would run in the machine's network namespace (EnterOwnNetNamespace, "
           "AgentGroup or NetTopology make one)";
  }
  return "";
}

void OwnNetNamespaceEnvironment::SetUp() {
  ASSERT_TRUE(EnterOwnNetNamespace());
}

std::string NetworkLinkNames() {
  return RunTool({"sh", "-c", "ip -o link show | awk -F': ' '{print $2}'"}).output;
}
