// Two or three built agents keeping one folder, each in a network namespace
// of its own on one bridge, under a plan of random steps that
// tools/convergence/convergence.py makes from a seed: operations on every
// folder (new files, changes in the middle, appends, truncations, deletions,
// renames of files and folders, a rename onto a file, one file changed on two
// agents at once; names with spaces and UTF-8), SIGKILL and restarts, cuts and
// losses between agents. Then every cut heals, and within a deadline every
// folder must hold the same tree (names, contents and modification times),
// and still after two more scans of each agent, and every content that any agent held just before
// the healing must be in some folder or archive, and no download file may stay. CI runs a few seeds
// at small sizes, two seeds taken from the commit under test (printed with the line that runs them
// again) and the fixed plans of tools/convergence/cases; QM_CONVERGE_SEEDS=<count> runs that many
// seeds by hand (tools/README.md says how), each in a process of its own, several at once. A
// failing seed prints how to run it again and the steps it took.

#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentGroup.h"
#include "support/NetTopology.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/BuildIdentity.h"

namespace {

constexpr const char* kConvergenceSecret = kTestFolderSecret;
constexpr uint64_t kConvergenceMiB = 1048576;
// The chain of the plan's cuts and losses on each host's input hook.
constexpr int kConvergenceCutPriority = -5;
// The SHA-1 of no bytes: empty files are not archived, so they are not
// looked for.
constexpr const char* kConvergenceEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
// Scans of every agent that a convergence must outlast.
constexpr int kConvergenceSettleScans = 2;
// The bound on waits for an agent's scans once the folders are equal.
constexpr auto kConvergenceSettleDeadline = std::chrono::seconds(60);
// Folders are compared whole: not more often than this.
constexpr auto kConvergenceCompareInterval = std::chrono::milliseconds(500);
constexpr const char* kConvergenceOneRunTest =
    "RandomConvergenceTest.TheSeedOrPlanOfTheEnvironment";
// The result line of each run, which the runs by hand read from their
// children.
constexpr const char* kConvergenceResultTag = "[ converge ] ";

std::string ConvergenceScript() {
  return SourceDir() + "/tools/convergence/convergence.py";
}

std::string ConvergenceEnvText(const char* name, const std::string& otherwise) {
  const char* value = getenv(name);
  return value != nullptr && *value != '\0' ? value : otherwise;
}

long ConvergenceEnvNumber(const char* name, long otherwise) {
  const std::string text = ConvergenceEnvText(name, "");
  return text.empty() ? otherwise : strtol(text.c_str(), nullptr, 10);
}

std::string ConvergenceThisProgram() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof(path) - 1);
  return length > 0 ? std::string(path, static_cast<size_t>(length)) : "posix_tests";
}

std::vector<std::string> ConvergenceLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The words of a step up to its comment (the runner's own steps quote
// nothing; a file operation's first word is all the runner reads of it).
std::vector<std::string> ConvergenceWords(const std::string& line) {
  std::vector<std::string> words;
  std::istringstream in(line);
  for (std::string word; in >> word && word[0] != '#';) words.push_back(word);
  return words;
}

// The wall-clock time as the agents' logs show it, to find a step there.
std::string ConvergenceClock() {
  const auto now = std::chrono::system_clock::now();
  const time_t seconds = std::chrono::system_clock::to_time_t(now);
  const long millis = static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
  tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  snprintf(text, sizeof(text), "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec,
           millis);
  return text;
}

double ConvergenceSecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// sha1sum's lines of a folder, path to SHA-1 (download files left out).
std::map<std::string, std::string> ConvergenceSums(const std::string& sums) {
  std::map<std::string, std::string> byPath;
  for (const std::string& line : ConvergenceLines(sums)) {
    if (line.size() < 43) continue;
    const std::string path = line.substr(42);
    if (path.size() >= 6 && path.compare(path.size() - 6, 6, ".!sync") == 0) continue;
    byPath[path] = line.substr(0, 40);
  }
  return byPath;
}

// What one run is: a seed's plan or a plan's file, and its sizes and deadline.
struct ConvergenceSettings {
  unsigned seed = 0;
  std::string planFile;  // instead of the seed's plan
  int agents = 2;
  int rounds = 12;
  uint64_t maxSize = 8 * kConvergenceMiB;
  int deadlineSeconds = 90;
  // The folders' archive; without it a replaced or deleted content is gone
  // by design, so only the convergence, the removed paths and the download
  // files are checked.
  bool archive = true;

  // The environment that runs it again.
  std::string Environment() const {
    std::string text = planFile.empty() ? "QM_CONVERGE_SEED=" + std::to_string(seed) +
                                              " QM_CONVERGE_AGENTS=" + std::to_string(agents) +
                                              " QM_CONVERGE_ROUNDS=" + std::to_string(rounds)
                                        : "QM_CONVERGE_PLAN=" + planFile;
    return "QM_SOURCE_DIR=" + SourceDir() + " " + text +
           " QM_CONVERGE_MAX_SIZE=" + std::to_string(maxSize) +
           " QM_CONVERGE_DEADLINE=" + std::to_string(deadlineSeconds) +
           (archive ? "" : " QM_CONVERGE_ARCHIVE=0");
  }
  std::string Name() const {
    if (!planFile.empty()) {
      const std::string file = planFile.substr(planFile.rfind('/') + 1);
      return file.substr(0, file.find('.'));
    }
    return "seed " + std::to_string(seed) + " agents " + std::to_string(agents);
  }
};

// The sizes, rounds and deadline of QM_CONVERGE_ROUNDS, _MAX_SIZE and
// _DEADLINE, over the defaults.
ConvergenceSettings ConvergenceSettingsOfTheEnvironment(unsigned seed, int agents) {
  ConvergenceSettings settings;
  settings.seed = seed;
  settings.agents = agents;
  settings.rounds = static_cast<int>(ConvergenceEnvNumber("QM_CONVERGE_ROUNDS", settings.rounds));
  settings.maxSize = static_cast<uint64_t>(
      ConvergenceEnvNumber("QM_CONVERGE_MAX_SIZE", static_cast<long>(settings.maxSize)));
  settings.deadlineSeconds =
      static_cast<int>(ConvergenceEnvNumber("QM_CONVERGE_DEADLINE", settings.deadlineSeconds));
  settings.archive = ConvergenceEnvNumber("QM_CONVERGE_ARCHIVE", 1) != 0;
  return settings;
}

// One run of a plan, from the networks' set-up to the last check. One test
// thread owns it.
class ConvergenceRun {
 public:
  explicit ConvergenceRun(ConvergenceSettings settings) : settings_(std::move(settings)) {}

  // The steps, the final healing and the checks; true when the folders
  // converged and nothing was lost.
  bool Run() {
    if (!LoadPlan() || !SetUp()) return false;
    for (size_t index = 0; index < plan_.size() && failure_.empty();) {
      index = Step(index);
      CheckStillRunning();
    }
    if (failure_.empty()) Finish();
    return failure_.empty();
  }

  const std::string& Failure() const { return failure_; }
  double Seconds() const { return seconds_; }
  double FirstSyncSeconds() const { return firstSyncSeconds_; }

  // What a failure shows: how to run it again and the steps as they went.
  std::string Report() const {
    std::string text = "run it again: " + settings_.Environment() + " " + ConvergenceThisProgram() +
                       " --gtest_filter=" + kConvergenceOneRunTest + "\n";
    if (!kept_.empty()) text += "logs and listings kept in " + kept_ + "\n";
    text += "the steps as they went (file operations as done: a plan of their own):\n";
    for (const std::string& line : trace_) text += "  " + line + "\n";
    return text;
  }

  // Copies the logs and the folders' listings into folder/<name>.
  void Keep(const std::string& folder) {
    std::string name = settings_.Name();
    std::replace(name.begin(), name.end(), ' ', '-');
    kept_ = folder + "/" + name;
    RunTool({"mkdir", "-p", kept_});
    WriteFileText(kept_ + "/steps.plan", [this] {
      std::string steps;
      for (const std::string& line : trace_) steps += line + "\n";
      return steps;
    }());
    for (const auto& [memberName, member] : members_) {
      WriteFileText(kept_ + "/" + memberName + ".sums",
                    AgentGroup::FileSums(member->folder) + "--- archive ---\n" +
                        AgentGroup::ArchiveSums(member->folder));
      for (int start = 1; start <= member->starts; ++start) {
        RunTool(
            {"sh", "-c",
             "gzip -c " + ShellQuoted(member->LogPath(start)) + " > " +
                 ShellQuoted(kept_ + "/" + memberName + "-" + std::to_string(start) + ".log.gz") +
                 "; cp " + ShellQuoted(member->LogPath(start) + ".output") + " " +
                 ShellQuoted(kept_) + " 2>/dev/null"});
      }
    }
  }

 private:
  bool Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why;
    return false;
  }

  void Trace(const std::string& line) { trace_.push_back(line + "  # " + ConvergenceClock()); }

  bool LoadPlan() {
    std::string text;
    if (!settings_.planFile.empty()) {
      text = ReadFileText(settings_.planFile);
      if (text.empty()) return Fail("no plan in " + settings_.planFile);
    } else {
      const ToolResult made =
          RunTool({"python3", ConvergenceScript(), "plan", "--seed", std::to_string(settings_.seed),
                   "--agents", std::to_string(settings_.agents), "--rounds",
                   std::to_string(settings_.rounds)});
      if (made.exitCode != 0) return Fail("no plan for the seed: " + made.output);
      text = made.output;
    }
    plan_ = ConvergenceLines(text);
    // The agents the plan names in its "agents" step, before every other.
    for (const std::string& line : plan_) {
      const std::vector<std::string> words = ConvergenceWords(line);
      if (words.empty()) continue;
      if (words[0] == "agents" && words.size() == 2) agents_ = std::stoi(words[1]);
      break;
    }
    if (agents_ < 2 || agents_ > 3) return Fail("the plan names no \"agents 2\" or \"agents 3\"");
    return true;
  }

  bool SetUp() {
    if (geteuid() != 0) return Fail("named network namespaces need root");
    net_ = std::make_unique<NetTopology>("conv");
    net_->AddSegment("lan");
    const std::string names = std::string("ABC").substr(0, static_cast<size_t>(agents_));
    for (const char name : names) net_->AddHost(std::string(1, name), "lan");
    if (!net_->Ready()) return Fail("the networks could not be set up");
    group_ = std::make_unique<AgentGroup>(QM_AGENT_PROGRAM);
    if (!group_->Ready()) return Fail("the test's namespace could not be set up");
    for (const char name : names) {
      const std::string host(1, name);
      members_[host] = &group_->Add(host, net_->Namespace(host));
    }
    Configure(protocols_);
    return true;
  }

  // Every member knows the others' addresses; lost links show within
  // seconds.
  void Configure(const std::string& protocols) {
    for (const auto& [name, member] : members_) {
      AgentGroup::FolderConfig config;
      config.secret = kConvergenceSecret;
      for (const auto& [otherName, other] : members_) {
        if (other != member) {
          config.knownHosts.push_back(net_->Address(otherName) + ":" + std::to_string(other->port));
        }
      }
      config.extraTop = R"(, "net_default_timeout": 10)";
      if (!settings_.archive) config.extraFolder = R"(, "use_sync_trash": false)";
      config.tunnelProtocols = protocols;
      group_->WriteConfig(*member, config);
    }
  }

  AgentGroup::Member* Member(const std::string& name) {
    const auto found = members_.find(name);
    return found == members_.end() ? nullptr : found->second;
  }

  // Carries out the step at index (with the file operations that follow it
  // in one batch); the index of the next step.
  size_t Step(size_t index) {
    const std::string& line = plan_[index];
    const std::vector<std::string> words = ConvergenceWords(line);
    if (words.empty()) return index + 1;
    if (Member(words[0]) != nullptr) return FileOperations(index);
    Trace(line);
    const std::string& verb = words[0];
    AgentGroup::Member* first = words.size() > 1 ? Member(words[1]) : nullptr;
    AgentGroup::Member* second = words.size() > 2 ? Member(words[2]) : nullptr;
    if (verb == "agents" && words.size() == 2) {
      // Read before the set-up.
    } else if (verb == "protocols" && words.size() == 2) {
      protocols_ = words[1];
      Configure(protocols_);
    } else if (verb == "start" && first != nullptr && words.size() == 2) {
      if (!group_->Start(*first)) Fail(first->name + " did not start:\n" + Tail(*first));
      running_.insert(first->name);
    } else if ((verb == "stop" || verb == "kill") && first != nullptr && words.size() == 2) {
      running_.erase(first->name);
      if (verb == "kill") {
        group_->Kill(*first);
      } else {
        group_->Stop(*first);
      }
    } else if (verb == "cut" && first != nullptr && second != nullptr && words.size() == 3) {
      Drop(*first, *second, "cut", "");
      Drop(*second, *first, "cut", "");
    } else if (verb == "lose" && first != nullptr && second != nullptr && words.size() == 4) {
      const std::string share = "numgen random mod 100 < " + std::to_string(std::stoi(words[3]));
      Drop(*first, *second, "lose", share);
      Drop(*second, *first, "lose", share);
    } else if (verb == "heal" && words.size() == 1) {
      Heal();
    } else if (verb == "sleep" && words.size() == 2) {
      std::this_thread::sleep_for(
          std::chrono::milliseconds(static_cast<long>(std::stod(words[1]) * 1000)));
    } else if (verb == "equal" && words.size() == 2) {
      const auto start = std::chrono::steady_clock::now();
      std::string difference;
      if (!WaitFor(
              [&] {
                difference = Difference();
                return difference.empty();
              },
              std::chrono::seconds(std::stoi(words[1])), kConvergenceCompareInterval)) {
        Fail("not equal within " + words[1] + " s at step " + std::to_string(index + 1) + ":\n" +
             difference + Diagnosis());
      }
      if (firstSyncSeconds_ < 0) firstSyncSeconds_ = ConvergenceSecondsSince(start);
    } else if (verb == "absent" && words.size() == 2) {
      // The runner's own steps are split at spaces with quotes kept: a quoted
      // path would match no folder's, and the check would pass unseen.
      if (words[1].find_first_of("'\"") != std::string::npos) Fail("a quoted path in: " + line);
      absent_.push_back(words[1]);
    } else if ((verb == "present" || verb == "kept") && words.size() == 2) {
      if (words[1].find_first_of("'\"") != std::string::npos) Fail("a quoted path in: " + line);
      std::string sum;
      for (const auto& [name, member] : members_) {
        const std::map<std::string, std::string> sums =
            ConvergenceSums(AgentGroup::FileSums(member->folder));
        const auto found = sums.find("./" + words[1]);
        if (found != sums.end()) sum = found->second;
      }
      if (sum.empty())
        Fail("no folder holds " + words[1] + " at step " + std::to_string(index + 1));
      (verb == "present" ? present_ : keptContents_)[words[1]] = sum;
    } else if (verb == "archive" && words.size() == 2 && (words[1] == "off" || words[1] == "on")) {
      settings_.archive = words[1] == "on";
      Configure(protocols_);
    } else if (verb == "scans" && first != nullptr && words.size() == 3) {
      const int wanted = first->Scans() + std::stoi(words[2]);
      if (!WaitFor([&] { return first->Scans() >= wanted; }, kConvergenceSettleDeadline,
                   kConvergenceCompareInterval)) {
        Fail(first->name + " did not finish " + words[2] + " more scans");
      }
    } else {
      Fail("not a step: " + line);
    }
    return index + 1;
  }

  // The file operations from index on, up to the next step of another kind,
  // carried out by the driver in one batch; the index after them.
  size_t FileOperations(size_t index) {
    std::vector<std::string> command = {"python3",
                                        ConvergenceScript(),
                                        "apply",
                                        "--seed",
                                        std::to_string(settings_.seed),
                                        "--step",
                                        std::to_string(index + 1),
                                        "--max-size",
                                        std::to_string(settings_.maxSize)};
    for (const auto& [name, member] : members_) {
      command.push_back("--folder");
      command.push_back(name + "=" + member->folder);
    }
    size_t next = index;
    for (; next < plan_.size(); ++next) {
      const std::vector<std::string> words = ConvergenceWords(plan_[next]);
      if (words.empty()) continue;
      if (Member(words[0]) == nullptr) break;
      command.push_back(plan_[next]);
    }
    trace_.push_back("# " + ConvergenceClock() + ": the driver, for steps " +
                     std::to_string(index + 1) + " to " + std::to_string(next));
    const ToolResult done = RunTool(command);
    for (const std::string& line : ConvergenceLines(done.output)) trace_.push_back(line);
    if (done.exitCode != 0) Fail("the driver failed at step " + std::to_string(index + 1));
    return next;
  }

  // Drops what reaches to from from (all of it, or the share that match
  // selects).
  void Drop(const AgentGroup::Member& to, const AgentGroup::Member& from, const std::string& kind,
            const std::string& share) {
    net_->AddCountedRule(to.name, "input", kind + "_from_" + from.name,
                         "ip saddr " + net_->Address(from.name) +
                             (share.empty() ? "" : " meta l4proto { tcp, udp } " + share),
                         "drop", kConvergenceCutPriority);
    ruled_.insert(to.name);
  }

  void Heal() {
    for (const std::string& name : ruled_) net_->ClearRules(name, "input", kConvergenceCutPriority);
    ruled_.clear();
  }

  // An agent the plan keeps running must not have ended by itself (a crash,
  // a sanitizer's report).
  void CheckStillRunning() {
    for (const std::string& name : running_) {
      AgentGroup::Member& member = *members_[name];
      if (!member.program || !member.program->IsRunning()) {
        Fail(name + " ended by itself:\n" + Tail(member));
        return;
      }
    }
  }

  // The end of the member's newest output and log.
  static std::string Tail(const AgentGroup::Member& member) {
    const std::string output = ReadFileText(member.LogPath(member.starts) + ".output");
    const std::string log = member.Log();
    const auto last = [](const std::string& text, size_t bytes) {
      return text.size() > bytes ? text.substr(text.size() - bytes) : text;
    };
    return "--- output ---\n" + last(output, 8000) + "\n--- log ---\n" + last(log, 4000);
  }

  // "" when every folder holds what the first holds; else what differs.
  std::string Difference() const {
    const AgentGroup::Member* first = members_.begin()->second;
    std::string difference;
    for (const auto& [name, member] : members_) {
      if (member == first) continue;
      const std::string found = AgentGroup::FolderDifference(first->folder, member->folder);
      if (!found.empty()) difference += first->name + " and " + name + ": " + found + "\n";
    }
    return difference;
  }

  // Waits until the folders are equal and stay so over two more scans of
  // every agent, within the deadline from start; seconds_ holds the time
  // from start to the equality that stayed.
  bool WaitConverged(std::chrono::steady_clock::time_point start, std::string& difference) {
    const auto end = start + std::chrono::seconds(settings_.deadlineSeconds);
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !WaitFor(
                                   [&] {
                                     difference = Difference();
                                     return difference.empty();
                                   },
                                   left, kConvergenceCompareInterval)) {
        seconds_ = -1;
        return false;
      }
      seconds_ = ConvergenceSecondsSince(start);
      std::map<std::string, int> scans;
      for (const auto& [name, member] : members_) {
        scans[name] = member->Scans();
        settleLogFrom_[name] = member->Log().size();
      }
      WaitFor(
          [&] {
            for (const auto& [name, member] : members_) {
              if (member->Scans() < scans[name] + kConvergenceSettleScans) return false;
            }
            return true;
          },
          kConvergenceSettleDeadline, kConvergenceCompareInterval);
      difference = Difference();
      if (difference.empty()) return true;
      Trace("# equal after " + std::to_string(seconds_) + " s, but not two scans later");
    }
  }

  // Every content held before the healing, the empty one aside: the SHA-1
  // and where it was.
  std::map<std::string, std::string> HeldContents() const {
    std::map<std::string, std::string> held;
    for (const auto& [name, member] : members_) {
      for (const auto& [path, sha1] : ConvergenceSums(AgentGroup::FileSums(member->folder))) {
        if (sha1 != kConvergenceEmptySha1) held.emplace(sha1, name + ":" + path);
      }
    }
    return held;
  }

  std::string LostContents(const std::map<std::string, std::string>& held) const {
    std::set<std::string> kept;
    for (const auto& [name, member] : members_) {
      for (const std::string& sums :
           {AgentGroup::FileSums(member->folder), AgentGroup::ArchiveSums(member->folder)}) {
        for (const std::string& line : ConvergenceLines(sums)) kept.insert(line.substr(0, 40));
      }
    }
    std::string lost;
    for (const auto& [sha1, where] : held) {
      if (kept.count(sha1) == 0) lost += "  " + sha1 + " (held at " + where + ")\n";
    }
    return lost;
  }

  // The healing and the checks after the plan's last step.
  void Finish() {
    const std::map<std::string, std::string> held = HeldContents();
    Trace("heal  # the final healing");
    Heal();
    for (const auto& [name, member] : members_) {
      if (running_.count(name) == 0) {
        Trace("start " + name + "  # the final check runs every agent");
        if (!group_->Start(*member)) Fail(name + " did not start:\n" + Tail(*member));
        running_.insert(name);
      }
    }
    const auto healed = std::chrono::steady_clock::now();
    std::string difference;
    const bool converged = WaitConverged(healed, difference);
    CheckStillRunning();
    if (!failure_.empty()) return;
    if (!converged) {
      Fail("not equal within " + std::to_string(settings_.deadlineSeconds) +
           " s after the healing:\n" + difference + Diagnosis());
      return;
    }
    Trace("# equal " + std::to_string(seconds_) + " s after the healing");
    const std::string lost = settings_.archive ? LostContents(held) : std::string();
    if (!lost.empty()) {
      Fail("contents held before the healing are in no folder and no archive:\n" + lost);
      return;
    }
    const std::string back = AbsentPathsFound();
    if (!back.empty()) {
      Fail("paths the plan removed are back:\n" + back + Diagnosis());
      return;
    }
    const std::string gone = PresentPathsMissing();
    if (!gone.empty()) {
      Fail("contents the plan keeps are gone from their paths:\n" + gone + Diagnosis());
      return;
    }
    const std::string waiting = EntriesWaitingForGood();
    if (!waiting.empty()) {
      Fail("entries wait for a disk operation that never comes:\n" + waiting);
      return;
    }
    const std::string left = DownloadFilesLeft();
    if (!left.empty()) {
      Fail("download files that no download owns stay after the convergence:\n" + left);
      return;
    }
    for (const auto& [name, member] : members_) {
      const int code = group_->Stop(*member);
      if (code != 0) {
        Fail(name + " did not stop cleanly (" + std::to_string(code) + "):\n" + Tail(*member));
      }
    }
    running_.clear();
  }

  // The plan's "absent" paths that some folder holds after the convergence:
  // a removal or rename that an agent forgot comes back from its peers.
  std::string AbsentPathsFound() const {
    std::string text;
    for (const std::string& path : absent_) {
      for (const auto& [name, member] : members_) {
        if (PathExists(member->folder + "/" + path)) text += name + " holds " + path + "\n";
      }
    }
    return text;
  }

  // The plan's "present" paths that some folder lacks, or holds with other
  // bytes than the plan's step found there, after the convergence: a change
  // that went with a peer's removal.
  std::string PresentPathsMissing() const {
    std::string text;
    for (const auto& [name, member] : members_) {
      const std::map<std::string, std::string> sums =
          ConvergenceSums(AgentGroup::FileSums(member->folder));
      for (const auto& [path, sum] : present_) {
        const auto found = sums.find("./" + path);
        if (found == sums.end()) {
          text += name + " lacks " + path + "\n";
        } else if (found->second != sum) {
          text += name + " holds " + path + " as " + found->second + ", not " + sum + "\n";
        }
      }
      for (const auto& kept : keptContents_) {
        const bool standing = std::any_of(
            sums.begin(), sums.end(), [&](const auto& held) { return held.second == kept.second; });
        if (!standing) {
          text += name + " holds " + kept.first + "'s bytes " + kept.second + " in no file\n";
        }
      }
    }
    return text;
  }

  // The download files in the folders' preferences folders once the folders
  // are equal: no download is left to own them, and each agent's scans clear
  // them. Waits for that within the settling deadline.
  std::string DownloadFilesLeft() const {
    std::string found;
    WaitFor(
        [&] {
          found.clear();
          for (const auto& [name, member] : members_) {
            found += RunTool({"find", member->folder + "/.sync", "-maxdepth", "1", "-name",
                              "*.!sync", "-printf", name + ": %f %s bytes\n"})
                         .output;
          }
          return found.empty();
        },
        kConvergenceSettleDeadline, kConvergenceCompareInterval);
    return found;
  }

  // The entries that a scan skipped as waiting for their creation on disk
  // in both scans after the folders were equal: with the folders equal,
  // nothing is to come that would create them.
  std::string EntriesWaitingForGood() const {
    const std::string kSkipped = " - error creating on disk";
    std::string text;
    for (const auto& [name, member] : members_) {
      const auto from = settleLogFrom_.find(name);
      const std::string log = member->Log();
      if (from == settleLogFrom_.end() || from->second > log.size()) continue;
      std::map<std::string, int> skipped;
      for (const std::string& line : ConvergenceLines(log.substr(from->second))) {
        const size_t at = line.find("skipping file ");
        if (at != std::string::npos && line.find(kSkipped) != std::string::npos)
          ++skipped[line.substr(at)];
      }
      for (const auto& [line, count] : skipped) {
        if (count >= kConvergenceSettleScans) text += name + ": " + line + "\n";
      }
    }
    return text;
  }

  // For each path the folders disagree on (ten at most): what it is in each
  // folder, and the last lines of each agent's logs that name it.
  std::string Diagnosis() const {
    std::map<std::string, std::map<std::string, std::string>> byPath;
    for (const auto& [name, member] : members_) {
      for (const auto& [path, sha1] : ConvergenceSums(AgentGroup::FileSums(member->folder))) {
        byPath[path][name] = sha1;
      }
    }
    std::string text;
    int shown = 0;
    for (const auto& [path, sums] : byPath) {
      std::set<std::string> distinct;
      for (const auto& [name, sha1] : sums) distinct.insert(sha1);
      if (sums.size() == members_.size() && distinct.size() == 1) continue;
      if (++shown > 10) break;
      text += "--- " + path + ":";
      for (const auto& [name, member] : members_) {
        const auto found = sums.find(name);
        text += " " + name + " " + (found == sums.end() ? "none" : found->second.substr(0, 12));
      }
      text += "\n";
      const std::string leaf = path.substr(path.rfind('/') + 1);
      for (const auto& [name, member] : members_) {
        std::vector<std::string> lines;
        for (int start = 1; start <= member->starts; ++start) {
          for (const std::string& line : ConvergenceLines(member->Log(start))) {
            if (line.find(leaf) != std::string::npos) {
              lines.push_back(name + "-" + std::to_string(start) + ": " + line.substr(0, 400));
            }
          }
        }
        const size_t from = lines.size() > 12 ? lines.size() - 12 : 0;
        for (size_t i = from; i < lines.size(); ++i) text += lines[i] + "\n";
      }
    }
    return text;
  }

  // The plan's "archive" step changes it before the agents start.
  ConvergenceSettings settings_;
  std::string protocols_ = "tcp";
  std::vector<std::string> plan_;
  int agents_ = 0;
  // The topology goes after the agents that run in it.
  std::unique_ptr<NetTopology> net_;
  std::unique_ptr<AgentGroup> group_;
  std::map<std::string, AgentGroup::Member*> members_;
  std::set<std::string> running_;    // started by the plan and not stopped since
  std::set<std::string> ruled_;      // hosts with cuts or losses
  std::vector<std::string> absent_;  // paths no folder may hold at the end
  // Paths every folder must hold at the end, with the SHA-1 found there at
  // the plan's step.
  std::map<std::string, std::string> present_;
  std::map<std::string, std::string> keptContents_;  // "kept": by contents, at any path
  std::vector<std::string> trace_;
  std::string failure_;
  std::string kept_;
  double seconds_ = -1;
  double firstSyncSeconds_ = -1;
  // Where each agent's log stood when the folders were last found equal.
  std::map<std::string, size_t> settleLogFrom_;
};

// Runs one plan in this process and prints its result line; fails the test
// with the report when it did not converge.
void ConvergenceRunAndExpect(const ConvergenceSettings& settings) {
  ConvergenceRun run(settings);
  const bool converged = run.Run();
  // A failed run keeps its logs whole (the report quotes only their last
  // lines naming a path): where QM_CONVERGE_KEEP says, else below the build
  // folder, so that a failure in the suite can still be read afterwards.
  const char* binary = getenv("QM_BINARY_DIR");
  const std::string keep = ConvergenceEnvText(
      "QM_CONVERGE_KEEP", binary != nullptr ? std::string(binary) + "/kept-logs/convergence" : "");
  if (!converged && !keep.empty()) run.Keep(keep);
  std::printf("%s%s: %s %.1f s after the healing (first sync %.1f s)\n", kConvergenceResultTag,
              settings.Name().c_str(), converged ? "converged" : "FAILED", run.Seconds(),
              run.FirstSyncSeconds());
  ::testing::Test::RecordProperty("convergence_seconds", std::to_string(run.Seconds()));
  EXPECT_TRUE(converged) << settings.Name() << ": " << run.Failure() << "\n" << run.Report();
}

struct ConvergenceCiSeed {
  unsigned seed;
  int agents;
};

void PrintTo(const ConvergenceCiSeed& seed, std::ostream* out) {
  *out << "seed " << seed.seed << ", " << seed.agents << " agents";
}

// The seeds CI runs, at small sizes and few rounds, for plans that hold
// every kind of step (seed 8 over uTP3): each takes about a minute.
const ConvergenceCiSeed kConvergenceCiSeeds[] = {{7, 2}, {8, 2}, {1, 3}};

class RandomConvergenceSeedTest : public ::testing::TestWithParam<ConvergenceCiSeed> {};

TEST_P(RandomConvergenceSeedTest, FoldersConvergeAndLoseNothing) {
  ConvergenceSettings settings;
  settings.seed = GetParam().seed;
  settings.agents = GetParam().agents;
  settings.rounds = 6;
  settings.maxSize = 2 * kConvergenceMiB;
  ConvergenceRunAndExpect(settings);
}

INSTANTIATE_TEST_SUITE_P(Ci, RandomConvergenceSeedTest, ::testing::ValuesIn(kConvergenceCiSeeds),
                         [](const ::testing::TestParamInfo<ConvergenceCiSeed>& info) {
                           return "Seed" + std::to_string(info.param.seed) + "With" +
                                  std::to_string(info.param.agents) + "Agents";
                         });

// Two seeds of the commit under test, from its revision's first digits: every
// commit tries plans that no earlier one ran. The run prints its seed and the
// environment that runs it again by hand; a build without a revision (all
// zeros) runs the same two each time.
ConvergenceCiSeed ConvergenceCommitSeed(int which) {
  const unsigned long digits = strtoul(BuildRevisionText().substr(0, 8).c_str(), nullptr, 16);
  const unsigned long spread = which == 0 ? digits : digits / 90000;
  return {static_cast<unsigned>(10000 + spread % 90000), 2};
}

class RandomConvergenceCommitSeedTest : public ::testing::TestWithParam<int> {};

TEST_P(RandomConvergenceCommitSeedTest, FoldersConvergeAndLoseNothing) {
  const ConvergenceCiSeed seed = ConvergenceCommitSeed(GetParam());
  ConvergenceSettings settings;
  settings.seed = seed.seed;
  settings.agents = seed.agents;
  settings.rounds = 6;
  settings.maxSize = 2 * kConvergenceMiB;
  std::printf("%sthe commit's seed %u of %s, again by hand: %s\n", kConvergenceResultTag,
              settings.seed, BuildRevisionText().c_str(), settings.Environment().c_str());
  ConvergenceRunAndExpect(settings);
}

INSTANTIATE_TEST_SUITE_P(Commit, RandomConvergenceCommitSeedTest, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param == 0 ? std::string("First") : std::string("Second");
                         });

// The fixed plans of tools/convergence/cases: scenarios that once left the
// folders different.
const char* const kConvergenceCases[] = {"delete-just-before-a-kill",
                                         "renamed-over-while-down",
                                         "rename-just-before-a-kill",
                                         "same-size-rename-in-one-second",
                                         "same-size-rename-just-before-a-kill",
                                         "same-size-rename-saved-before-a-scan",
                                         "two-contents-one-path",
                                         "own-file-gone-with-its-record",
                                         "own-version-nobody-holds",
                                         "own-version-renamed-over-and-changed",
                                         "folder-made-under-a-renamed-folder",
                                         "folder-made-under-a-renamed-folder-of-three",
                                         "renamed-onto-in-a-folder-the-peer-renamed",
                                         "new-file-in-a-folder-the-peer-removed",
                                         "file-at-the-name-of-a-removed-folder",
                                         "file-at-the-name-of-a-removed-folder-of-three",
                                         "file-at-the-name-of-a-folder-removed-in-one-batch",
                                         "conflict-name-held-by-a-peers-file",
                                         "folder-removed-as-its-downloads-end"};

class RandomConvergenceCaseTest : public ::testing::TestWithParam<const char*> {};

TEST_P(RandomConvergenceCaseTest, FoldersConvergeAndLoseNothing) {
  ConvergenceSettings settings;
  settings.planFile = SourceDir() + "/tools/convergence/cases/" + GetParam() + ".plan";
  ConvergenceRunAndExpect(settings);
}

// "two-contents-one-path": "TwoContentsOnePath".
std::string ConvergenceCaseName(const ::testing::TestParamInfo<const char*>& info) {
  std::string name;
  bool upper = true;
  for (const char* c = info.param; *c != '\0'; ++c) {
    if (*c == '-') {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(toupper(*c)) : *c;
    upper = false;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Fixed, RandomConvergenceCaseTest, ::testing::ValuesIn(kConvergenceCases),
                         ConvergenceCaseName);

// One seed (QM_CONVERGE_SEED, with QM_CONVERGE_AGENTS, _ROUNDS, _MAX_SIZE and
// _DEADLINE) or one plan file (QM_CONVERGE_PLAN): a failure's report says
// which; the runs by hand start it once per seed.
TEST(RandomConvergenceTest, TheSeedOrPlanOfTheEnvironment) {
  const std::string plan = ConvergenceEnvText("QM_CONVERGE_PLAN", "");
  const std::string seed = ConvergenceEnvText("QM_CONVERGE_SEED", "");
  if (plan.empty() && seed.empty()) {
    GTEST_SKIP() << "QM_CONVERGE_SEED or QM_CONVERGE_PLAN names the run";
  }
  ConvergenceSettings settings = ConvergenceSettingsOfTheEnvironment(
      static_cast<unsigned>(strtoul(seed.c_str(), nullptr, 10)),
      static_cast<int>(ConvergenceEnvNumber("QM_CONVERGE_AGENTS", 2)));
  settings.planFile = plan;
  ConvergenceRunAndExpect(settings);
}

// One run by hand's seed, in a process of its own.
struct ConvergenceByHandRun {
  unsigned seed = 0;
  std::unique_ptr<RunningProgram> program;
  std::string output;
  std::chrono::steady_clock::time_point started;
};

// QM_CONVERGE_SEEDS seeds from QM_CONVERGE_FIRST_SEED (1) with the number of
// agents given, QM_CONVERGE_JOBS (3) at once, each in a child process of its
// own (with its own networks); prints how many converged, the median and
// the longest convergence and, for each failure, its child's report. Logs of
// failed seeds go to QM_CONVERGE_KEEP (a folder it names otherwise).
void ConvergenceRunSeedsByHand(int agents) {
  const long count = ConvergenceEnvNumber("QM_CONVERGE_SEEDS", 0);
  if (count <= 0) GTEST_SKIP() << "QM_CONVERGE_SEEDS=<count> runs that many seeds";
  const unsigned first = static_cast<unsigned>(ConvergenceEnvNumber("QM_CONVERGE_FIRST_SEED", 1));
  const long jobs = std::max(1L, ConvergenceEnvNumber("QM_CONVERGE_JOBS", 3));
  const std::string keep =
      ConvergenceEnvText("QM_CONVERGE_KEEP", "/tmp/qm-convergence-" + std::to_string(getpid()));
  RunTool({"mkdir", "-p", keep});
  const ConvergenceSettings settings = ConvergenceSettingsOfTheEnvironment(0, agents);
  std::printf("%ld seeds from %u with %d agents, %ld at once; failed seeds' logs go to %s\n", count,
              first, settings.agents, jobs, keep.c_str());
  std::vector<ConvergenceByHandRun> waiting;
  for (long i = 0; i < count; ++i) {
    waiting.emplace_back();
    waiting.back().seed = first + static_cast<unsigned>(i);
  }
  std::vector<ConvergenceByHandRun> running;
  std::vector<double> times;
  std::vector<std::string> failures;
  const auto finish = [&](ConvergenceByHandRun& run) {
    const std::string output = ReadFileText(run.output);
    const size_t at = output.find(kConvergenceResultTag);
    const std::string result =
        at == std::string::npos ? "no result" : output.substr(at, output.find('\n', at) - at);
    std::printf("%s\n", result.c_str());
    std::fflush(stdout);
    double seconds = -1;
    const size_t converged = result.find(": converged ");
    if (converged != std::string::npos &&
        sscanf(result.c_str() + converged, ": converged %lf", &seconds) == 1) {
      times.push_back(seconds);
      return;
    }
    WriteFileText(keep + "/seed-" + std::to_string(run.seed) + ".output", output);
    const size_t failure = output.find("Failure");
    failures.push_back(
        "seed " + std::to_string(run.seed) + ": " +
        (failure == std::string::npos ? output.substr(0, 4000) : output.substr(failure, 6000)));
  };
  // Each child bounds its own waits; this bounds a child that hangs anyway.
  const auto childDeadline = std::chrono::minutes(30);
  while (!waiting.empty() || !running.empty()) {
    while (!waiting.empty() && static_cast<long>(running.size()) < jobs) {
      ConvergenceByHandRun run = std::move(waiting.front());
      waiting.erase(waiting.begin());
      ConvergenceSettings child = settings;
      child.seed = run.seed;
      std::vector<std::string> command = {"env", "QM_CONVERGE_KEEP=" + keep};
      for (const std::string& word : ConvergenceWords(child.Environment())) command.push_back(word);
      command.push_back(ConvergenceThisProgram());
      command.push_back(std::string("--gtest_filter=") + kConvergenceOneRunTest);
      run.output = keep + "/seed-" + std::to_string(run.seed) + ".running";
      run.started = std::chrono::steady_clock::now();
      run.program = std::make_unique<RunningProgram>(command, "", run.output);
      running.push_back(std::move(run));
    }
    WaitFor(
        [&] {
          return std::any_of(running.begin(), running.end(), [&](ConvergenceByHandRun& run) {
            return !run.program->IsRunning() ||
                   std::chrono::steady_clock::now() - run.started > childDeadline;
          });
        },
        childDeadline, kConvergenceCompareInterval);
    for (auto it = running.begin(); it != running.end();) {
      if (it->program->IsRunning() &&
          std::chrono::steady_clock::now() - it->started <= childDeadline) {
        ++it;
        continue;
      }
      it->program->Kill();
      finish(*it);
      unlink(it->output.c_str());
      it = running.erase(it);
    }
  }
  std::sort(times.begin(), times.end());
  const double median = times.empty() ? -1
                        : times.size() % 2 == 1
                            ? times[times.size() / 2]
                            : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
  std::printf(
      "%s%zu of %ld seeds with %d agents converged; after the healing median %.1f s, "
      "max %.1f s\n",
      kConvergenceResultTag, times.size(), count, settings.agents, median,
      times.empty() ? -1 : times.back());
  for (const std::string& failure : failures) std::printf("%s\n", failure.c_str());
  EXPECT_EQ(static_cast<long>(times.size()), count)
      << failures.size() << " seeds failed; outputs and logs in " << keep;
}

TEST(RandomConvergenceTest, ManySeedsWithTwoAgents) {
  ConvergenceRunSeedsByHand(2);
}

TEST(RandomConvergenceTest, ManySeedsWithThreeAgents) {
  ConvergenceRunSeedsByHand(3);
}

}  // namespace
