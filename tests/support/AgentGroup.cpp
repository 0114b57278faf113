#include "support/AgentGroup.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <utility>

#include "net/LANDiscovery.h"
#include "support/FolderWalk.h"
#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr int kAgentGroupFirstPort = 41000;
constexpr const char* kAgentGroupTable = "qmgroup";
constexpr const char* kAgentGroupNoLanTable = "qmnolan";
constexpr const char* kAgentGroupRateTable = "qmrate";

bool AgentGroupWriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

bool AgentGroupNft(const std::string& command) {
  return RunTool({"nft", command}).exitCode == 0;
}

// The table (family inet) with a chain "out" on the output hook.
bool AgentGroupOutputChain(const std::string& table) {
  return AgentGroupNft("add table " + table) &&
         AgentGroupNft("add chain " + table +
                       " out { type filter hook output priority 0; policy accept; }");
}

// The listing of what FolderDifference compares in a folder, by a shell.
std::string AgentGroupListing(const std::string& folder, const std::string& what) {
  const std::string files =
      "find . -path ./.sync -prune -o -type f -print0 | sort -z | xargs -0 -r ";
  return RunTool({"sh", "-c", "cd " + ShellQuoted(folder) + " && " + files + what}).output;
}

// Size and modification second of every regular file in a folder outside
// its top ".sync", by relative path: what FileSums and the times' listing
// see, read without a process. False when the walk met an error (a file
// gone meanwhile, a folder it may not read).
using AgentGroupFileStates = std::map<std::string, std::pair<uintmax_t, time_t>>;
bool AgentGroupFileStatesOf(const std::string& folder, AgentGroupFileStates& states) {
  return ForEachRegularFile(folder, [&](const std::string& relative, const struct stat& file) {
    states[relative] = {static_cast<uintmax_t>(file.st_size), file.st_mtim.tv_sec};
  });
}

// What differs between two folders' file states, at most a few lines; ""
// when they agree or either could not be read whole (the full comparison
// then decides).
std::string AgentGroupStatesDifference(const std::string& left, const std::string& right) {
  AgentGroupFileStates leftStates;
  AgentGroupFileStates rightStates;
  if (!AgentGroupFileStatesOf(left, leftStates) || !AgentGroupFileStatesOf(right, rightStates)) {
    return "";
  }
  std::string difference;
  int lines = 0;
  const auto note = [&](const std::string& line) {
    if (++lines <= 20) difference += line + "\n";
  };
  const auto describe = [](const std::pair<uintmax_t, time_t>& state) {
    return "size " + std::to_string(state.first) + " mtime " + std::to_string(state.second);
  };
  for (const auto& [path, state] : leftStates) {
    const auto other = rightStates.find(path);
    if (other == rightStates.end()) {
      note("only in " + left + ": " + path);
    } else if (other->second != state) {
      note(path + ": " + describe(state) + " against " + describe(other->second));
    }
  }
  for (const auto& [path, state] : rightStates) {
    if (leftStates.count(path) == 0) note("only in " + right + ": " + path);
  }
  if (lines > 20) difference += "(" + std::to_string(lines - 20) + " more)\n";
  return difference.empty() ? "" : "files' sizes and times:\n" + difference;
}

}  // namespace

std::string AgentGroup::Member::LogPath(int start) const {
  return storage + "/../" + name + "-" + std::to_string(start) + ".log";
}

std::string AgentGroup::Member::Log(int start) const {
  return ReadFileText(LogPath(start == 0 ? starts : start));
}

std::string AgentGroup::Member::Output(int start) const {
  return ReadFileText(LogPath(start == 0 ? starts : start) + ".output");
}

std::string AgentGroup::Member::OwnId() const {
  const std::string log = Log();
  for (const char* label : {"My new PeerID: ", "My PeerID: "}) {
    const size_t at = log.find(label);
    if (at != std::string::npos) return log.substr(at + std::string(label).size(), 40);
  }
  return "";
}

int AgentGroup::Member::Scans() const {
  const std::string log = Log();
  int count = 0;
  for (size_t at = log.find("finished periodic scan"); at != std::string::npos;
       at = log.find("finished periodic scan", at + 1)) {
    ++count;
  }
  return count;
}

std::string AgentGroup::Member::FoundAt(const std::string& id, const std::string& transport) const {
  const std::vector<std::string> all = FoundAll(id, transport);
  return all.empty() ? "" : all.front();
}

std::vector<std::string> AgentGroup::Member::FoundAll(const std::string& id,
                                                      const std::string& transport) const {
  // The first report of the peer while it is online says "Found peer <id>",
  // each later one (a new best tunnel, its listening port learnt) "peer <id>
  // now at".
  const std::string found = "]: Found peer " + id + " ";
  const std::string now = "]: peer " + id + " now at ";
  const std::string after = " transport:" + transport + " ";
  // An address the peer's connection came from says so after it.
  const std::string connectionPort = " (its connection's port)";
  const std::string log = Log();
  std::vector<std::string> addresses;
  size_t at = 0;
  while (true) {
    const size_t nextFound = log.find(found, at);
    const size_t nextNow = log.find(now, at);
    if (nextFound == std::string::npos && nextNow == std::string::npos) break;
    const bool isFound = nextNow == std::string::npos || nextFound < nextNow;
    const size_t begin = isFound ? nextFound + found.size() : nextNow + now.size();
    at = begin;
    const size_t end = log.find(' ', begin);
    if (end == std::string::npos) continue;
    const size_t next = log.compare(end, connectionPort.size(), connectionPort) == 0
                            ? end + connectionPort.size()
                            : end;
    if (log.compare(next, after.size(), after) == 0) {
      addresses.push_back(log.substr(begin, end - begin));
    }
  }
  return addresses;
}

AgentGroup::AgentGroup(std::string program)
    : program_(std::move(program)),
      tmpdir_("TMPDIR", temporary_.Path().c_str()),
      homeEnv_("HOME", home_.Path().c_str()),
      noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
      debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {
  // As open to other users as the system's own, for tests that run a program as one.
  (void)chmod(temporary_.Path().c_str(), 01777);
  ready_ = EnterOwnNetNamespace();
}

AgentGroup::~AgentGroup() {
  StopCapture();
  // Killed, not stopped: a test that fails midway should not wait for
  // orderly shutdowns; tests stop what they check themselves.
  for (const std::unique_ptr<Member>& member : members_) {
    if (member->program) member->program->Kill();
  }
  if (hostsMounted_) umount2("/etc/hosts", MNT_DETACH);
  // Before the work folder goes with every log in it.
  ScanLogsForTestSecrets(work_.Path());
}

bool AgentGroup::UseHosts(const std::string& hosts) {
  const std::string file = work_ / "hosts";
  const bool ok = AgentGroupWriteFile(file, hosts) &&
                  RunTool({"ip", "addr", "add", "127.0.0.2/8", "dev", "lo"}).exitCode == 0 &&
                  unshare(CLONE_NEWNS) == 0 &&
                  mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount(file.c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
  hostsMounted_ = ok;
  EXPECT_TRUE(ok) << "the hosts file could not be put in place: " << strerror(errno);
  return ok;
}

AgentGroup::Member& AgentGroup::Add(const std::string& name, const std::string& netns) {
  auto member = std::make_unique<Member>();
  member->name = name;
  member->netns = netns;
  member->port = kAgentGroupFirstPort + static_cast<int>(members_.size());
  const std::string base = work_ / name;
  member->storage = base + "/storage";
  member->folder = base + "/folder";
  member->config = base + "/sync.conf";
  EXPECT_EQ(mkdir(base.c_str(), 0700), 0);
  EXPECT_EQ(mkdir(member->storage.c_str(), 0700), 0);
  EXPECT_EQ(mkdir(member->folder.c_str(), 0755), 0);
  members_.push_back(std::move(member));
  return *members_.back();
}

void AgentGroup::WriteConfig(Member& member, const FolderConfig& config) const {
  std::string hosts;
  for (const std::string& host : config.knownHosts) {
    hosts += std::string(hosts.empty() ? "" : ", ") + "\"" + host + "\"";
  }
  // No console: its tokens cannot be required, and the known-host peers'
  // all-zero ids would choose the password exchange the accepting side
  // refuses without one.
  std::string text = R"({
  "device_name": ")" +
                     member.name + R"(",
  "listening_port": )" +
                     std::to_string(member.port) + R"(,
  "management_server": {"host": ")" +
                     config.managementServer + R"("},
  "net.tls.require_mc_tokens": false,
  "tunnel_protocols": ")" +
                     config.tunnelProtocols + R"(",
  "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384")";
  // The agent keeps the first of two equal keys, so a default the test
  // names in its extra keys is left out rather than written before it.
  for (const auto& [key, value] :
       {std::pair<std::string, std::string>{"folder_rescan_interval", "5"},
        {"folder_rescan_interval_hot", "0"}}) {
    if (config.extraTop.find("\"" + key + "\"") == std::string::npos) {
      text += ",\n  \"" + key + "\": " + value;
    }
  }
  text += config.extraTop;
  // Without a secret the member keeps no folder of the file's: it keeps
  // the shares of its sync.dat (the file's folders would replace them).
  const std::string folders =
      config.secret.empty()
          ? std::string()
          : R"(,
  "shared_folders": [{"dir": ")" +
                member.folder + R"(", "secret": ")" + config.secret + R"(", "known_hosts": [)" +
                hosts + R"(],
    "search_lan": )" +
                std::string(config.searchLan ? "true" : "false") + R"(, "use_tracker": )" +
                std::string(config.useTracker ? "true" : "false") + R"(, "use_relay_server": )" +
                std::string(config.useRelay ? "true" : "false") + config.extraFolder + "}]";
  text += folders + "\n}\n";
  EXPECT_TRUE(AgentGroupWriteFile(member.config, text));
}

bool AgentGroup::Start(Member& member) {
  ++member.starts;
  const std::string log = member.LogPath(member.starts);
  std::vector<std::string> command;
  if (!member.netns.empty()) command = {"ip", "netns", "exec", member.netns};
  command.insert(command.end(), member.launcher.begin(), member.launcher.end());
  for (const std::string& word : {program_, std::string("--nodaemon"), std::string("--storage"),
                                  member.storage, std::string("--config"), member.config}) {
    command.push_back(word);
  }
  if (!member.logOnStandardError) {
    command.push_back("--log");
    command.push_back(log);
  }
  command.insert(command.end(), member.extraArguments.begin(), member.extraArguments.end());
  member.program = std::make_unique<RunningProgram>(command, member.storage, log + ".output");
  return member.program->Started() && member.program->IsRunning();
}

int AgentGroup::Stop(Member& member) {
  return member.program ? member.program->Stop() : -1;
}

bool AgentGroup::Kill(Member& member) {
  if (!member.program || !member.program->IsRunning()) return false;
  member.program->Kill();
  return true;
}

bool AgentGroup::WaitForLog(Member& member, const std::string& text,
                            std::chrono::milliseconds deadline) {
  const std::string path = member.LogPath(member.starts);
  WaitFor(
      [&] {
        return ReadFileText(path).find(text) != std::string::npos || !member.program ||
               !member.program->IsRunning();
      },
      deadline);
  const std::string log = ReadFileText(path);
  if (log.find(text) != std::string::npos) return true;
  // Every caller fails on this, and the member's log goes with the group:
  // what it did instead is told here, once for every test.
  const size_t kept = 8000;
  std::fprintf(stderr, "%s never logged \"%s\" (%s); the end of its log:\n%s\n",
               member.name.c_str(), text.c_str(),
               member.program && member.program->IsRunning() ? "still running" : "it ended",
               (log.size() > kept ? log.substr(log.size() - kept) : log).c_str());
  return false;
}

bool AgentGroup::DropLanDiscovery() {
  const std::string table = std::string("inet ") + kAgentGroupNoLanTable;
  const bool ok =
      AgentGroupOutputChain(table) && AgentGroupNft("add rule " + table + " out udp dport " +
                                                    std::to_string(LANDiscovery::kPort) + " drop");
  EXPECT_TRUE(ok) << "nft could not drop the LAN pings";
  return ok;
}

bool AgentGroup::LimitRate(const Member& from, const Member& to, int kibPerSecond) {
  const std::string table = std::string("inet ") + kAgentGroupRateTable;
  const std::string limit = " limit rate over " + std::to_string(kibPerSecond) +
                            " kbytes/second burst " + std::to_string(kibPerSecond / 4) +
                            " kbytes drop";
  // The data of a connection either opened: from the sender's port or to
  // the receiver's.
  const bool ok =
      AgentGroupOutputChain(table) &&
      AgentGroupNft("add rule " + table + " out meta l4proto { tcp, udp } th sport " +
                    std::to_string(from.port) + " th dport != " + std::to_string(from.port) +
                    limit) &&
      AgentGroupNft("add rule " + table + " out meta l4proto { tcp, udp } th dport " +
                    std::to_string(to.port) + " th sport != " + std::to_string(from.port) + limit);
  EXPECT_TRUE(ok) << "nft could not limit the rate";
  return ok;
}

bool AgentGroup::LiftRateLimits() {
  return AgentGroupNft(std::string("delete table inet ") + kAgentGroupRateTable);
}

bool AgentGroup::StartCounting(const std::vector<const Member*>& members) {
  // Exact for two members: every packet to or from a member's port is then
  // between these two.
  if (members.size() != 2) {
    ADD_FAILURE() << "the counters tell directions apart for two members only";
    return false;
  }
  counted_ = members;
  const std::string table = std::string("inet ") + kAgentGroupTable;
  bool ok = AgentGroupOutputChain(table);
  for (size_t i = 0; i < 2 && ok; ++i) {
    const Member& to = *members[i];
    const Member& from = *members[1 - i];
    const std::string counter = "to_" + to.name;
    ok = AgentGroupNft("add counter " + table + " " + counter) &&
         AgentGroupNft("add rule " + table + " out meta l4proto { tcp, udp } th dport " +
                       std::to_string(to.port) + " counter name " + counter) &&
         AgentGroupNft("add rule " + table + " out meta l4proto { tcp, udp } th sport " +
                       std::to_string(from.port) + " th dport != " + std::to_string(to.port) +
                       " counter name " + counter);
  }
  EXPECT_TRUE(ok) << "nft could not set up the counters";
  return ok;
}

uint64_t AgentGroup::BytesTo(const Member& to) const {
  const ToolResult listed =
      RunTool({"nft", "list", "counter", "inet", kAgentGroupTable, "to_" + to.name});
  static const std::regex kBytes("bytes ([0-9]+)");
  std::smatch match;
  if (listed.exitCode != 0 || !std::regex_search(listed.output, match, kBytes)) {
    ADD_FAILURE() << "no counter for " << to.name << ": " << listed.output;
    return 0;
  }
  return std::stoull(match[1].str());
}

void AgentGroup::ResetCounters() const {
  for (const Member* member : counted_) {
    AgentGroupNft(std::string("reset counter inet ") + kAgentGroupTable + " to_" + member->name);
  }
}

bool AgentGroup::StartCapture(const std::string& path) {
  capture_ = std::make_unique<PacketCapture>(std::vector<std::string>{}, "lo", path,
                                             work_ / "tcpdump.output");
  return capture_->Listening();
}

void AgentGroup::StopCapture() {
  if (capture_) capture_->Stop();
  capture_.reset();
}

std::string AgentGroup::FolderDifference(const std::string& left, const std::string& right) {
  // Waits poll this every few milliseconds while files still move: folders
  // whose files differ in name, size or second are told apart without a
  // process reading every byte of both trees each time.
  const std::string states = AgentGroupStatesDifference(left, right);
  if (!states.empty()) return states;
  const ToolResult diff = RunTool({"diff", "-r", "--exclude=.sync", left, right});
  if (diff.exitCode != 0) return "diff -r: " + diff.output;
  // diff compared every byte but those of folders named ".sync" below the
  // top, which the listings hold: only their files are summed again.
  const std::string nested =
      "find . -path ./.sync -prune -o -path '*/.sync/*' -type f -print0 | sort -z | "
      "xargs -0 -r sha1sum";
  const std::string leftSums =
      RunTool({"sh", "-c", "cd " + ShellQuoted(left) + " && " + nested}).output;
  const std::string rightSums =
      RunTool({"sh", "-c", "cd " + ShellQuoted(right) + " && " + nested}).output;
  if (leftSums != rightSums) return "sha1sum:\n" + leftSums + "--- against ---\n" + rightSums;
  const std::string leftTimes = AgentGroupListing(left, "stat -c '%n %Y'");
  const std::string rightTimes = AgentGroupListing(right, "stat -c '%n %Y'");
  if (leftTimes != rightTimes) return "times:\n" + leftTimes + "--- against ---\n" + rightTimes;
  return "";
}

std::string AgentGroup::FileSums(const std::string& folder) {
  return AgentGroupListing(folder, "sha1sum");
}

std::string AgentGroup::ArchiveSums(const std::string& folder) {
  return RunTool({"sh", "-c",
                  "find " + ShellQuoted(folder + "/.sync/Archive") +
                      " -type f -print0 2>/dev/null | xargs -0 -r sha1sum"})
      .output;
}
