#include "support/NetTopology.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <regex>
#include <sstream>

#include "support/WaitFor.h"
#include "util/linux/ProcessHandle.h"

namespace {

constexpr const char* kNetTopologyPrefix = "qmnet";
constexpr const char* kNetTopologyTable = "inet qmnet";

// The processes in the named namespace, each held by a handle opened before
// it was seen there: a signal through it reaches that process or, once it has
// ended and its id is another's, none.
std::vector<int> NetNamespaceHandles(const std::string& name) {
  std::vector<int> handles;
  struct stat space {};
  if (stat(("/run/netns/" + name).c_str(), &space) != 0) return handles;
  for (const pid_t pid : NetNamespacePids(name)) {
    const int handle = OpenProcessHandle(pid);
    if (handle < 0) continue;
    struct stat in {};
    // Still there after its namespace was read: what was read was its.
    if (stat(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), &in) == 0 &&
        in.st_dev == space.st_dev && in.st_ino == space.st_ino &&
        SignalProcessHandle(handle, 0) == 0) {
      handles.push_back(handle);
    } else {
      close(handle);
    }
  }
  return handles;
}

bool HandleEnded(int handle) {
  pollfd ended{handle, POLLIN, 0};
  return poll(&ended, 1, 0) != 0;
}

// Ends each process and closes its handle: SIGTERM, and SIGKILL to those
// still running after 5 s.
void NetTopologyEnd(const std::vector<int>& handles) {
  for (const int handle : handles) SignalProcessHandle(handle, SIGTERM);
  const auto allEnded = [&] { return std::all_of(handles.begin(), handles.end(), HandleEnded); };
  if (!WaitFor(allEnded, std::chrono::seconds(5))) {
    for (const int handle : handles) SignalProcessHandle(handle, SIGKILL);
    WaitFor(allEnded, std::chrono::seconds(5));
  }
  for (const int handle : handles) close(handle);
}

void NetTopologyDelete(const std::string& name) {
  NetTopologyEnd(NetNamespaceHandles(name));
  RunTool({"ip", "netns", "del", name});
}

// Namespaces of test processes that have ended without deleting them.
void NetTopologySweepLeftovers() {
  static const std::regex kOurs(std::string("^") + kNetTopologyPrefix + "([0-9]+)-.*");
  std::istringstream lines(RunTool({"ip", "netns", "list"}).output);
  for (std::string line; std::getline(lines, line);) {
    const std::string name = line.substr(0, line.find(' '));
    std::smatch match;
    if (!std::regex_match(name, match, kOurs)) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(match[1].str()));
    if (!ProcessRunning(owner)) NetTopologyDelete(name);
  }
}

// The pid a file holds, once it holds one of a running process.
pid_t NetTopologyWaitPid(const std::string& path) {
  pid_t pid = 0;
  WaitFor(
      [&] {
        pid = static_cast<pid_t>(std::atol(ReadFileText(path).c_str()));
        return ProcessRunning(pid);
      },
      std::chrono::seconds(10));
  return ProcessRunning(pid) ? pid : 0;
}

}  // namespace

std::vector<pid_t> NetNamespacePids(const std::string& name) {
  std::vector<pid_t> pids;
  std::istringstream lines(RunTool({"ip", "netns", "pids", name}).output);
  for (long pid = 0; lines >> pid;) pids.push_back(static_cast<pid_t>(pid));
  return pids;
}

bool ProcessRunning(pid_t pid) {
  if (pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH)) return false;
  const std::string stat = ReadFileText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

NetTopology::NetTopology(const std::string& label)
    : prefix_([&label] {
        static int made = 0;
        return std::string(kNetTopologyPrefix) + std::to_string(getpid()) + "-" + label +
               std::to_string(++made) + "-";
      }()) {
  NetTopologySweepLeftovers();
}

NetTopology::~NetTopology() {
  TearDown();
}

void NetTopology::TearDown() {
  for (auto node = nodes_.rbegin(); node != nodes_.rend(); ++node) {
    NetTopologyDelete(Namespace(*node));
  }
  nodes_.clear();
}

std::string NetTopology::Namespace(const std::string& node) const {
  return prefix_ + node;
}

std::vector<std::string> NetTopology::In(const std::string& node,
                                         const std::vector<std::string>& command) const {
  std::vector<std::string> full = {"ip", "netns", "exec", Namespace(node)};
  full.insert(full.end(), command.begin(), command.end());
  return full;
}

ToolResult NetTopology::Run(const std::string& node,
                            const std::vector<std::string>& command) const {
  return RunTool(In(node, command));
}

bool NetTopology::StepHere(const std::vector<std::string>& command) {
  const ToolResult result = RunTool(command);
  if (result.exitCode == 0) return true;
  std::string text;
  for (const std::string& word : command) text += word + " ";
  ADD_FAILURE() << "network set-up step failed (" << result.exitCode << "): " << text
                << result.output;
  ready_ = false;
  return false;
}

bool NetTopology::Step(const std::string& node, const std::vector<std::string>& command) {
  return StepHere(In(node, command));
}

bool NetTopology::AddNamespace(const std::string& node) {
  if (std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end()) {
    ADD_FAILURE() << "two nodes named " << node;
    ready_ = false;
    return false;
  }
  if (!StepHere({"ip", "netns", "add", Namespace(node)})) return false;
  nodes_.push_back(node);
  return Step(node, {"ip", "link", "set", "lo", "up"});
}

void NetTopology::AddSegment(const std::string& segment, const std::string& network) {
  if (!AddNamespace(segment)) return;
  const int number = static_cast<int>(segments_.size()) + 1;
  segments_[segment].number = number;
  segments_[segment].network = network.empty() ? "10.0." + std::to_string(number) : network;
  // Without snooping the bridge floods every multicast group, as a plain
  // switch does.
  Step(segment, {"ip", "link", "add", "br0", "type", "bridge", "mcast_snooping", "0"}) &&
      Step(segment, {"ip", "link", "set", "br0", "up"});
}

std::string NetTopology::Subnet(const std::string& segment) const {
  const auto found = segments_.find(segment);
  return found == segments_.end() ? "" : found->second.network + ".0/24";
}

std::string NetTopology::Address(const std::string& host) const {
  const auto found = hosts_.find(host);
  return found == hosts_.end() ? "" : found->second.address;
}

std::string NetTopology::Address6(const std::string& host) const {
  const auto found = hosts_.find(host);
  return found == hosts_.end() ? "" : found->second.address6;
}

std::string NetTopology::RouterAddress(const std::string& router,
                                       const std::string& segment) const {
  const auto found = routerAddresses_.find(router);
  if (found == routerAddresses_.end()) return "";
  const auto address = found->second.find(segment);
  return address == found->second.end() ? "" : address->second;
}

void NetTopology::AddHost(const std::string& host, const std::string& segment) {
  const auto found = segments_.find(segment);
  if (found == segments_.end()) {
    ADD_FAILURE() << "no segment " << segment;
    ready_ = false;
    return;
  }
  if (!AddNamespace(host)) return;
  Segment& joined = found->second;
  const int number = joined.nextHost++;
  const std::string address = joined.network + "." + std::to_string(number);
  hosts_[host] = {segment, address, number, ""};
  const bool wired = StepHere({"ip", "link", "add", "eth0", "netns", Namespace(host), "type",
                               "veth", "peer", "name", host, "netns", Namespace(segment)}) &&
                     Step(segment, {"ip", "link", "set", "dev", host, "master", "br0", "up"}) &&
                     Step(host, {"ip", "addr", "add", address + "/24", "dev", "eth0"}) &&
                     Step(host, {"ip", "link", "set", "eth0", "up"});
  if (wired && !joined.router.empty()) RouteThroughRouter(host);
}

void NetTopology::AddIpv6(const std::string& host) {
  const auto found = hosts_.find(host);
  if (found == hosts_.end()) {
    ADD_FAILURE() << "no host " << host;
    ready_ = false;
    return;
  }
  std::ostringstream address;
  address << "fd00:0:" << std::hex << segments_[found->second.segment].number
          << "::" << found->second.number;
  // Without duplicate detection the address serves at once.
  if (Step(host, {"ip", "-6", "addr", "add", address.str() + "/64", "dev", "eth0", "nodad"})) {
    found->second.address6 = address.str();
  }
}

void NetTopology::RouteThroughRouter(const std::string& host) {
  const Host& placed = hosts_[host];
  Step(host, {"ip", "route", "add", "default", "via",
              RouterAddress(segments_[placed.segment].router, placed.segment)});
}

void NetTopology::AddRouter(const std::string& router, const std::vector<std::string>& segments) {
  if (!AddNamespace(router)) return;
  for (size_t i = 0; i < segments.size(); ++i) {
    const auto found = segments_.find(segments[i]);
    if (found == segments_.end()) {
      ADD_FAILURE() << "no segment " << segments[i];
      ready_ = false;
      return;
    }
    const std::string port = "s" + std::to_string(i);
    const std::string address = found->second.network + ".1";
    if (!StepHere({"ip", "link", "add", port, "netns", Namespace(router), "type", "veth", "peer",
                   "name", router, "netns", Namespace(segments[i])}) ||
        !Step(segments[i], {"ip", "link", "set", "dev", router, "master", "br0", "up"}) ||
        !Step(router, {"ip", "addr", "add", address + "/24", "dev", port}) ||
        !Step(router, {"ip", "link", "set", "dev", port, "up"})) {
      return;
    }
    routerAddresses_[router][segments[i]] = address;
    found->second.router = router;
  }
  if (!Step(router, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) return;
  for (const auto& [host, placed] : hosts_) {
    if (std::find(segments.begin(), segments.end(), placed.segment) != segments.end()) {
      RouteThroughRouter(host);
    }
  }
}

void NetTopology::DelayWire(const std::string& host,
                            const std::vector<std::string>& wirefilterOptions) {
  const auto found = hosts_.find(host);
  if (found == hosts_.end()) {
    ADD_FAILURE() << "no host " << host;
    ready_ = false;
    return;
  }
  const std::string& segment = found->second.segment;
  const std::string bridge = "d" + host;
  const std::string tapA = "ta" + host;
  const std::string tapB = "tb" + host;
  // Without snooping the bridge passes IPv6 neighbour discovery's multicast
  // like the segment's bridge.
  const bool wired =
      Step(segment, {"ip", "link", "add", bridge, "type", "bridge", "mcast_snooping", "0"}) &&
      Step(segment, {"ip", "link", "set", "dev", host, "nomaster"}) &&
      Step(segment, {"ip", "link", "set", "dev", host, "master", bridge}) &&
      Step(segment, {"ip", "tuntap", "add", "dev", tapA, "mode", "tap"}) &&
      Step(segment, {"ip", "tuntap", "add", "dev", tapB, "mode", "tap"}) &&
      Step(segment, {"ip", "link", "set", "dev", tapA, "master", bridge, "up"}) &&
      Step(segment, {"ip", "link", "set", "dev", tapB, "master", "br0", "up"}) &&
      Step(segment, {"ip", "link", "set", "dev", bridge, "up"});
  if (!wired) return;
  const std::string folder = work_ / ("vde-" + host);
  const std::string switchPidFile = work_ / ("vde-" + host + ".pid");
  const std::string filterPidFiles = work_ / ("wirefilter-" + host);
  // Each with its output in a file of its own: a daemon holding the pipe
  // of RunTool would keep it waiting.
  if (!Step(segment, {"sh", "-c",
                      "vde_switch --daemon --hub --tap " + tapA + " --sock " + ShellQuoted(folder) +
                          " --pidfile " + ShellQuoted(switchPidFile) + " </dev/null >" +
                          ShellQuoted(work_ / ("vde-" + host + ".log")) + " 2>&1"})) {
    return;
  }
  const pid_t switchPid = NetTopologyWaitPid(switchPidFile);
  if (switchPid == 0 ||
      !WaitFor([&] { return PathExists(folder + "/ctl"); }, std::chrono::seconds(10))) {
    ADD_FAILURE() << "the vde switch of " << host
                  << " did not start: " << ReadFileText(work_ / ("vde-" + host + ".log"));
    ready_ = false;
    return;
  }
  // wirefilter ends when its standard input does: a sleep feeds it. The
  // shell leads a session of its own, so its group holds the three.
  std::string filter = "wirefilter -v " + ShellQuoted(folder + ":tap://" + tapB);
  for (const std::string& option : wirefilterOptions) filter += " " + ShellQuoted(option);
  const std::string inner = "echo $$ >" + ShellQuoted(filterPidFiles + ".shell") +
                            "; sleep infinity | " + filter + " & echo $! >" +
                            ShellQuoted(filterPidFiles + ".pid") + "; wait";
  if (!Step(segment, {"sh", "-c",
                      "setsid -f sh -c " + ShellQuoted(inner) + " </dev/null >" +
                          ShellQuoted(filterPidFiles + ".log") + " 2>&1"})) {
    return;
  }
  // They run in the segment's namespace, which ends them with it.
  const pid_t shell = NetTopologyWaitPid(filterPidFiles + ".shell");
  const pid_t filterPid = NetTopologyWaitPid(filterPidFiles + ".pid");
  if (shell == 0 || filterPid == 0 || !WaitFor([&] {
        return ReadFileText(filterPidFiles + ".log").find("starting") != std::string::npos;
      })) {
    ADD_FAILURE() << "the wirefilter of " << host
                  << " did not start: " << ReadFileText(filterPidFiles + ".log");
    ready_ = false;
  }
}

bool NetTopology::EnsureChain(const std::string& node, const std::string& chain,
                              const std::string& hook, int priority) {
  const std::string key = node + " " + chain;
  if (std::find(chains_.begin(), chains_.end(), key) != chains_.end()) return true;
  if (!Step(node, {"nft", std::string("add table ") + kNetTopologyTable}) ||
      !Step(node, {"nft", std::string("add chain ") + kNetTopologyTable + " " + chain +
                              " { type filter hook " + hook + " priority " +
                              std::to_string(priority) + "; policy accept; }"})) {
    return false;
  }
  chains_.push_back(key);
  return true;
}

void NetTopology::AddLoss(const std::string& host, int percent) {
  const std::string drop =
      "meta l4proto { tcp, udp } numgen random mod 100 < " + std::to_string(percent) + " drop";
  for (const auto& [name, placed] : hosts_) {
    if (!EnsureChain(name, "loss", "input", -10)) return;
    std::vector<std::string> rules = {drop};
    if (name != host) {
      rules = {"ip saddr " + Address(host) + " " + drop};
      if (!Address6(host).empty()) rules.push_back("ip6 saddr " + Address6(host) + " " + drop);
    }
    for (const std::string& rule : rules) {
      if (!Step(name, {"nft", std::string("add rule ") + kNetTopologyTable + " loss " + rule})) {
        return;
      }
    }
  }
}

void NetTopology::AddCountedRule(const std::string& node, const std::string& hook,
                                 const std::string& counter, const std::string& match,
                                 const std::string& verdict, int priority) {
  const std::string chain = priority == 0 ? hook : hook + "_" + std::to_string(priority);
  if (!EnsureChain(node, chain, hook, priority)) return;
  Step(node, {"nft", std::string("add counter ") + kNetTopologyTable + " " + counter}) &&
      Step(node, {"nft", std::string("add rule ") + kNetTopologyTable + " " + chain + " " + match +
                             " counter name " + counter + (verdict.empty() ? "" : " " + verdict)});
}

void NetTopology::ClearRules(const std::string& node, const std::string& hook, int priority) {
  const std::string chain = priority == 0 ? hook : hook + "_" + std::to_string(priority);
  Step(node, {"nft", std::string("flush chain ") + kNetTopologyTable + " " + chain});
}

NftCounts NetTopology::Counter(const std::string& node, const std::string& counter) const {
  const ToolResult listed =
      Run(node, {"nft", std::string("list counter ") + kNetTopologyTable + " " + counter});
  static const std::regex kCounts("packets ([0-9]+) bytes ([0-9]+)");
  std::smatch match;
  NftCounts counts;
  if (listed.exitCode != 0 || !std::regex_search(listed.output, match, kCounts)) {
    ADD_FAILURE() << "no counter " << counter << " on " << node << ": " << listed.output;
    return counts;
  }
  counts.read = true;
  counts.packets = std::stoull(match[1].str());
  counts.bytes = std::stoull(match[2].str());
  return counts;
}
