// Hostile clients against the built agent's web UI listener, in the test's
// own network namespace: a client that pipelines requests and never reads
// the answers, and many connections that each announce a 16 MiB body. The
// agent's resident memory stays within a bound, the answers are the right
// ones, and a well-behaved client is still served meanwhile.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "net/http/FailedLogins.h"
#include "net/http/Server.h"
#include "support/AgentStorageTest.h"
#include "support/ProcessCpuSeconds.h"
#include "support/ResidentMemory.h"
#include "support/RunAsNobody.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kPort = "8893";
constexpr const char* kRight = "admin:flood-test-pw";

class AgentHttpFloodTest : public AgentStorageTest {
 protected:
  // Freed memory goes back at once in a sanitizer build too, so that the
  // resident figure follows what the agent holds.
  AgentHttpFloodTest()
      : AgentStorageTest(QM_AGENT_PROGRAM),
        sanitizer_("ASAN_OPTIONS", FreedMemoryReturnedAsanOptions().c_str()) {}

  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  // extraTop: members of the configuration's top level, each followed by
  // ", ".
  // extraWebui: more of the "webui" object, each key led by a comma.
  RunningProgram StartAgent(const std::vector<std::string>& extra,
                            const std::string& listen = "127.0.0.1",
                            const std::string& extraTop = "", const std::string& extraWebui = "") {
    const std::string config = work_ / "sync.conf";
    EXPECT_TRUE(
        WriteFileText(config, std::string(R"({"management_server": {"host": "127.0.0.1:8443"}, )") +
                                  extraTop + R"("webui": {"listen": ")" + listen + ":" + kPort +
                                  R"(")" + extraWebui + "}}"));
    std::vector<std::string> arguments = {"--config", config};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Start(LogPath(), work_ / "output", arguments);
  }
  bool WaitListening(RunningProgram& agent) {
    return WaitFor([&] { return Stored("http.port") == kPort || !agent.IsRunning(); }) &&
           agent.IsRunning();
  }
  // A well-behaved client's status for path, within 30 s.
  static std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"curl", "-s",        "--max-time", "30",
                                          "-o",   "/dev/null", "-w",         "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(std::string("http://127.0.0.1:") + kPort + path);
    return RunTool(arguments).output;
  }
  // The flood script's run in the mode with its arguments after the agent's
  // address and pid; its output.
  // launcher: words in front of the script (another user's setpriv, who
  // gets the script's text, since the checkout may be closed to it, and
  // the system's python).
  std::string Flood(RunningProgram& agent, const std::vector<std::string>& arguments,
                    const std::string& name, const std::vector<std::string>& launcher = {}) {
    const std::string script = SourceDir() + "/tests/support/http-flood.py";
    std::vector<std::string> command = launcher;
    if (launcher.empty()) {
      command.insert(command.end(), {"python3", script});
    } else {
      command.insert(command.end(), {"/usr/bin/python3", "-c", ReadFileText(script)});
    }
    for (const std::string& word : {arguments[0], std::string("127.0.0.1"), std::string(kPort),
                                    std::to_string(agent.GetPid())}) {
      command.push_back(word);
    }
    command.insert(command.end(), arguments.begin() + 1, arguments.end());
    const std::string output = work_ / (name + ".output");
    flood_ = std::make_unique<RunningProgram>(command, work_.Path(), output);
    return output;
  }
  // The status of a login to a missing page ("404" when let in), from
  // that source address, answered within 1 s, by curl under launcher.
  static std::string LoginStatus(const std::vector<std::string>& launcher,
                                 const std::string& credentials, const std::string& from) {
    std::vector<std::string> command = launcher;
    command.insert(command.end(), {"curl", "-s", "--max-time", "1", "-o", "/dev/null", "-w",
                                   "%{http_code}", "--interface", from, "-u", credentials,
                                   std::string("http://127.0.0.1:") + kPort + "/gui/x"});
    return RunTool(command).output;
  }
  // The flood script's run in the mode, one run for each of users local
  // users of their own (uids from 20000), each with its arguments: more
  // parties than one, as one user's connections hold at most a share of
  // the server. Their outputs.
  std::vector<std::string> Crowd(RunningProgram& agent, const std::vector<std::string>& arguments,
                                 const std::string& name, int users) {
    std::vector<std::string> outputs;
    for (int user = 0; user < users; ++user) {
      const std::string uid = std::to_string(20000 + user);
      const std::vector<std::string> launcher = {"setpriv", "--reuid=" + uid, "--regid=" + uid,
                                                 "--clear-groups"};
      outputs.push_back(Flood(agent, arguments, name + "-" + uid, launcher));
      crowd_.push_back(std::move(flood_));
    }
    return outputs;
  }
  bool CrowdRunning() const {
    return std::all_of(crowd_.begin(), crowd_.end(),
                       [](const std::unique_ptr<RunningProgram>& run) { return run->IsRunning(); });
  }
  void StopCrowd() {
    for (const std::unique_ptr<RunningProgram>& run : crowd_) run->Stop();
  }
  // A login's status and seconds, as LoginStatus, answered within 10 s.
  static std::string TimedLogin(const std::vector<std::string>& launcher,
                                const std::string& credentials, const std::string& from,
                                double* seconds) {
    std::vector<std::string> command = launcher;
    command.insert(command.end(),
                   {"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w",
                    "%{http_code} %{time_total}", "--interface", from, "-u", credentials,
                    std::string("http://127.0.0.1:") + kPort + "/gui/x"});
    const std::string text = RunTool(command).output;
    *seconds = atof(text.c_str() + std::min<size_t>(text.size(), 4));
    return text.substr(0, 3);
  }
  // The slowest of a few right logins of the password holder (another
  // local user) and of the agent's own user before a flood: a machine
  // loaded by others widens the bounds with it.
  static double CallersBaseline() {
    double baseline = 0;
    for (int i = 0; i < 3; ++i) {
      for (const std::vector<std::string>& launcher : {AsNobody(), std::vector<std::string>()}) {
        double seconds = 0;
        EXPECT_EQ(TimedLogin(launcher, kRight, "127.0.0.1", &seconds), "404");
        baseline = std::max(baseline, seconds);
      }
    }
    return baseline;
  }
  // Asks the password holder and the agent's own user in turn, tries times
  // each while the crowd runs: each is answered every time (10 s ends a
  // hang: a caller kept out waits for a held connection's time-out or is
  // closed), and the median answer comes within bound, where one answer
  // that a machine shared with other runs stalls is not the server keeping
  // a caller out. Whether the crowd still ran when the last was asked.
  bool CallersAnsweredDuringTheCrowd(int tries, double bound) {
    const char* names[] = {"holder", "own user"};
    std::vector<double> seconds[2];
    int answered[2] = {0, 0};
    for (int i = 0; i < tries && CrowdRunning(); ++i) {
      for (int caller = 0; caller < 2; ++caller) {
        double took = 0;
        const std::vector<std::string> launcher =
            caller == 0 ? AsNobody() : std::vector<std::string>();
        answered[caller] += TimedLogin(launcher, kRight, "127.0.0.1", &took) == "404" ? 1 : 0;
        seconds[caller].push_back(took);
      }
    }
    const bool ran = CrowdRunning();
    for (int caller = 0; caller < 2; ++caller) {
      std::vector<double>& times = seconds[caller];
      std::sort(times.begin(), times.end());
      const double median = times.empty() ? 0 : times[times.size() / 2];
      std::printf("%s answered %d of %d, median %.3f s (bound %.3f s), slowest %.3f s\n",
                  names[caller], answered[caller], tries, median, bound,
                  times.empty() ? 0 : times.back());
      EXPECT_EQ(answered[caller], tries) << names[caller];
      EXPECT_LE(median, bound) << names[caller];
    }
    return ran;
  }
  static long long Field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + " ");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + name.size() + 1);
  }

  // The slow heads' flood: nobody's alone (users 0) or each of users
  // local users' of their own, heads each.
  struct HeadsFlood {
    bool preloaded = false;
    int users = 0;
    int heads = 500;
  };
  void SlowHeadsKeepNoCallerOut(const HeadsFlood& shape);

  ScopedEnv sanitizer_;
  std::unique_ptr<RunningProgram> flood_;
  std::vector<std::unique_ptr<RunningProgram>> crowd_;
};

// 100,000 pipelined requests whose answers are never read: the agent stops
// reading the connection while its answers wait, so its memory stays put,
// and another client is answered while the flood holds its connection.
TEST_F(AgentHttpFloodTest, PipelinedRequestsNeverReadCostAtMost64MiB) {
  RunningProgram agent = StartAgent({});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string output = Flood(agent, {"pipeline", "100000", "15"}, "pipeline");
  // The flood has filled what the agent lets it once its first seconds pass.
  ASSERT_FALSE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(5)));
  EXPECT_EQ(Curl("/gui/x"), "404");
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
  const std::string result = ReadFileText(output);
  std::printf("%s", result.c_str());
  const long long baseline = Field(result, "baseline_kib");
  ASSERT_GT(baseline, 0) << result;
  EXPECT_LT(Field(result, "peak_kib") - baseline, 64 * 1024) << result;
  EXPECT_GT(Field(result, "sent"), 0) << result;
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(Curl("/gui/x"), "404");
  EXPECT_EQ(agent.Stop(), 0);
}

// 100 connections that each announce a 16 MiB body, to a path no route
// takes and to web UI pages without the password they need: each is
// answered at the end of its head and closed, no body is read, and the
// agent's memory stays put. One address holds at most 64 such connections
// at once; the others are closed unanswered.
TEST_F(AgentHttpFloodTest, BodiesNobodyTakesAreNeverRead) {
  const std::string password = TestSecret("-flood-pw");
  RunningProgram agent = StartAgent({"--setting", "webui.password=" + password});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  for (const auto& [path, status] : {std::pair<std::string, int>{"/nowhere", 404},
                                     std::pair<std::string, int>{"/gui/?action=x", 401}}) {
    const std::string output =
        Flood(agent, {"bodies", "100", path, "20"}, "bodies-" + std::to_string(status));
    ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
    const std::string result = ReadFileText(output);
    std::printf("%s: %s", path.c_str(), result.c_str());
    const long long answered = Field(result, "status " + std::to_string(status));
    const long long closed = std::max(Field(result, "status 0"), 0LL);
    EXPECT_GE(answered, 1) << result;
    EXPECT_EQ(answered + closed, 100) << result;
    // What a connection's kernel buffers took before the close, never its
    // whole body: the agent reads nothing after the last answer (its
    // receive buffer is at most 10 MiB, the sender's held at 128 KiB).
    EXPECT_LT(Field(result, "largest_body_bytes"), 16LL * 1048576) << result;
    const long long baseline = Field(result, "baseline_kib");
    ASSERT_GT(baseline, 0) << result;
    EXPECT_LT(Field(result, "peak_kib") - baseline, 64 * 1024) << result;
  }
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(Curl("/gui/x", {"-u", "admin:" + password}), "404");
  EXPECT_EQ(agent.Stop(), 0);
}

// 4 s of asking for pages that do not exist, each under another name (some
// thousands): every one is answered 404, and the web UI archive's "Can't
// locate" line is counted, written about once a second with the count, not
// once a request.
TEST_F(AgentHttpFloodTest, MissingPagesAreCountedNotLoggedOneByOne) {
  RunningProgram agent = StartAgent({});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string output = Flood(agent, {"misses", "4"}, "misses");
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(300)));
  const std::string result = ReadFileText(output);
  std::printf("%s", result.c_str());
  EXPECT_GT(Field(result, "status 404"), 100) << result;
  EXPECT_EQ(result.find("status 2"), std::string::npos) << result;
  const size_t at = result.find("seconds ");
  ASSERT_NE(at, std::string::npos) << result;
  const double seconds = atof(result.c_str() + at + 8);
  ASSERT_TRUE(agent.IsRunning()) << Log();
  const std::string log = Log();
  size_t lines = 0;
  for (size_t from = log.find("Can't locate"); from != std::string::npos;
       from = log.find("Can't locate", from + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << seconds << " s";
  EXPECT_NE(log.find("names not found since the last such line"), std::string::npos)
      << seconds << " s";
  EXPECT_EQ(agent.Stop(), 0);
}

// The descriptors the process holds open.
size_t OpenDescriptors(int pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// The connections to port the process holds (accepted, and not closed by
// it), as its descriptors' sockets found open in the TCP tables of its
// network: established, or closed by the client only. Unlike a count of all
// its descriptors, no file it opens or closes meanwhile, nor a connection
// of another port, moves it.
size_t HeldConnections(int pid, const std::string& port) {
  std::set<std::string> sockets;
  for (const char* table : {"tcp", "tcp6"}) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const size_t colon = local.rfind(':');
      const bool open = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
      if (open && colon != std::string::npos &&
          std::stoul(local.substr(colon + 1), nullptr, 16) == std::stoul(port)) {
        sockets.insert("socket:[" + inode + "]");
      }
    }
  }
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code error;
    count += sockets.count(std::filesystem::read_symlink(entry.path(), error).string());
  }
  return count;
}

// The sockets the process holds descriptors of.
std::set<std::string> SocketsHeld(int pid) {
  std::set<std::string> sockets;
  std::error_code error;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (target.starts_with("socket:[")) sockets.insert(std::move(target));
  }
  return sockets;
}

// The connections to port that the process holds (as HeldConnections
// counts them) from addresses of 127.3.0.0/16, where the heads flood
// connects from, all at one moment: those it held before and after reading
// its TCP table, where a flood may open and close thousands a second, so
// that no two counted were held at different moments only.
size_t HeldFromTheHeads(int pid, const std::string& port) {
  const std::set<std::string> before = SocketsHeld(pid);
  std::set<std::string> listed;
  std::ifstream in("/proc/" + std::to_string(pid) + "/net/tcp");
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    const size_t colon = local.rfind(':');
    // The address as the kernel prints it, its bytes in reverse: 127.3
    // ends it.
    const bool fromHeads = remote.size() == 13 && remote.compare(4, 4, "037F") == 0;
    const bool open = state == "01" || state == "08";  // ESTABLISHED, CLOSE_WAIT
    if (open && fromHeads && colon != std::string::npos &&
        std::stoul(local.substr(colon + 1), nullptr, 16) == std::stoul(port)) {
      listed.insert("socket:[" + inode + "]");
    }
  }
  const std::set<std::string> after = SocketsHeld(pid);
  size_t held = 0;
  for (const std::string& socket : listed) {
    held += before.count(socket) != 0 && after.count(socket) != 0 ? 1 : 0;
  }
  return held;
}

// What the agent may spend on wrong guesses, in processor seconds per
// second the guesser spent making them. A guesser that closes at once:
// 1.1 to 2.7 times in the sanitizer build, also pinned to two cores beside
// two other floods; a hundred digests of each guess's party at accept take
// it to 4.4 to 5.1. One that reads each answer has each guess read, judged
// and answered, for less of its own time: 2.8 to 3.3 times, also on two
// busy cores; the sockets of answered connections left open a second after
// their answer went took it to 13.7, and a network loop woken at once by
// each answered socket whose guesser had gone to 5 to 6.3 on two busy cores.
constexpr double kAgentPerGuesserSecond = 4;
constexpr double kAgentPerReadingGuesserSecond = 7;

// Another local user floods the web UI with 25,000 connections that each
// send a wrong login and close, from addresses across 127/8, then 5,000
// that each read their answer's status line first: each is answered 401
// or 429 at once and closed, so the agent's descriptors and memory stay
// bounded, its log holds a few lines, and the processor time
// it spends on the guesses stays within a few times what the guesser spent
// making them (both count in processor seconds, which a loaded machine
// does not stretch as it does answers' times, while work the agent does
// for each guess shows whatever the machine); a right login from another
// address is answered throughout. Then 200 wrong logins from 127.0.0.1
// leave the agent's own user (by its socket) answered, never told to wait.
TEST_F(AgentHttpFloodTest, WrongLoginsCostTheGuesserNotTheAgent) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  ASSERT_EQ(RunTool({"ip", "addr", "add", "10.77.0.1/32", "dev", "lo"}).exitCode, 0);
  RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"}, "0.0.0.0");
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string right = std::string("http://10.77.0.1:") + kPort + "/gui/x";
  // The status of a right login from 10.77.0.1. 10 s only ends a hang.
  auto login = [&] {
    return RunTool({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                    "--interface", "10.77.0.1", "-u", kRight, right})
        .output;
  };
  ASSERT_EQ(login(), "404");
  const std::string pid = std::to_string(agent.GetPid());
  // What the agent spends idle and on each right login, to take from what
  // it spends during the flood.
  auto since = [](std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  };
  auto idleFrom = std::chrono::steady_clock::now();
  double cpuFrom = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idlePerSecond = (ProcessCpuSeconds(pid) - cpuFrom) / since(idleFrom);
  constexpr int kTimedLogins = 20;
  idleFrom = std::chrono::steady_clock::now();
  cpuFrom = ProcessCpuSeconds(pid);
  for (int i = 0; i < kTimedLogins; ++i) EXPECT_EQ(login(), "404");
  const double perLogin =
      std::max(0.0, ProcessCpuSeconds(pid) - cpuFrom - idlePerSecond * since(idleFrom)) /
      kTimedLogins;
  const size_t baselineFds = OpenDescriptors(agent.GetPid());
  const int64_t baselineKib = ResidentMemoryKiB(pid);
  size_t peakFds = baselineFds;
  int64_t peakKib = baselineKib;
  // Guessers of both kinds: one that closes each connection at once (the
  // agent may close it unread), and one that reads each answer, so that
  // every guess is judged.
  for (const bool reads : {false, true}) {
    SCOPED_TRACE(reads ? "reading each answer" : "closing at once");
    const std::string count = reads ? "5000" : "25000";
    std::vector<std::string> arguments = {"logins", count, "5000", "120"};
    if (reads) arguments.push_back("read");
    const auto floodFrom = std::chrono::steady_clock::now();
    const double cpuBefore = ProcessCpuSeconds(pid);
    const std::string output = Flood(agent, arguments, reads ? "reads" : "logins", AsNobody());
    int rightAnswers = 0;
    while (flood_->IsRunning()) {
      EXPECT_EQ(login(), "404") << "a right login during the flood";
      ++rightAnswers;
      peakFds = std::max(peakFds, OpenDescriptors(agent.GetPid()));
      peakKib = std::max(peakKib, ResidentMemoryKiB(pid));
    }
    // The guesses the agent took in before the guesser ended may still be
    // worked on: until a second passes at about the idle rate (three
    // minutes from the flood's start only end a hang).
    for (double last = ProcessCpuSeconds(pid);
         std::chrono::steady_clock::now() - floodFrom < std::chrono::seconds(180);) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      const double now = ProcessCpuSeconds(pid);
      if (now - last <= 2 * idlePerSecond + 0.02) break;
      last = now;
    }
    const double spent = ProcessCpuSeconds(pid) - cpuBefore - idlePerSecond * since(floodFrom) -
                         perLogin * rightAnswers;
    const std::string result = ReadFileText(output);
    const size_t cpuAt = result.find("cpu ");
    const double guesser = cpuAt == std::string::npos ? 0 : atof(result.c_str() + cpuAt + 4);
    std::printf(
        "%sthe agent spent %.2f processor seconds on them (%.3f a second idle, %.4f a right "
        "login), %.2f times the guesser's; right logins answered: %d, descriptors %zu -> %zu, "
        "memory %lld -> %lld KiB\n",
        result.c_str(), spent, idlePerSecond, perLogin, guesser > 0 ? spent / guesser : 0.0,
        rightAnswers, baselineFds, peakFds, static_cast<long long>(baselineKib),
        static_cast<long long>(peakKib));
    EXPECT_EQ(Field(result, "sent"), atoll(count.c_str())) << result;
    if (reads) {
      // The first guess is judged and the rest told to wait, each at once.
      EXPECT_EQ(
          std::max(0LL, Field(result, "status 401")) + std::max(0LL, Field(result, "status 429")),
          atoll(count.c_str()))
          << result;
    }
    EXPECT_GE(rightAnswers, 1);
    EXPECT_GT(guesser, 0) << result;
    EXPECT_LE(spent, (reads ? kAgentPerReadingGuesserSecond : kAgentPerGuesserSecond) * guesser)
        << "the agent's processor seconds";
  }
  // The connections' cap (1,024) with room to spare, far from the 25,000.
  EXPECT_LT(peakFds, baselineFds + 1200);
  EXPECT_LT(peakKib - baselineKib, 64 * 1024);
  const std::string log = Log();
  size_t lines = 0;
  for (size_t at = log.find("Bad username/password"); at != std::string::npos;
       at = log.find("Bad username/password", at + 1)) {
    ++lines;
  }
  EXPECT_LE(lines, 5u);

  // The agent's own user after 200 wrong logins from its own address.
  const std::string owner = Flood(agent, {"logins", "200", "1", "60"}, "owner", AsNobody());
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
  EXPECT_EQ(Field(ReadFileText(owner), "sent"), 200);
  // A slowed caller is told so at once (429): the status tells it, not the
  // seconds a loaded machine takes.
  const std::vector<std::string> own = {"-u", "admin:flood-test-pw"};
  EXPECT_EQ(Curl("/gui/x", own), "404");
  EXPECT_EQ(Curl("/gui/x", {"-u", "admin:wrong"}), "401");
  EXPECT_EQ(Curl("/gui/x", own), "404");
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// A remote address (10.77.0.2, as a host of the network) makes the listener
// write a line for each thing it does before any login is asked of it: a
// Host the listener does not serve (6,000 bytes of it), a request no route
// takes, a connection dropped at once, and (with HTTPS forced) a TLS
// handshake of garbage. Each kind, flooded for 5 s, writes a few lines a
// second that count the rest, the Host quoted to a bound, and the log grows
// by a few KB over what it grows idle in as long.
TEST_F(AgentHttpFloodTest, LinesARemoteCallerCausesBeforeAnyLoginComeAFewASecond) {
  for (const char* address : {"10.77.0.1/32", "10.77.0.2/32"}) {
    ASSERT_EQ(RunTool({"ip", "addr", "replace", address, "dev", "lo"}).exitCode, 0) << address;
  }
  constexpr double kSeconds = 5;
  struct Kind {
    const char* kind;
    const char* line;   // what each of its lines holds
    const char* count;  // how a line tells the events it stands for
    bool tls;           // the listener forces HTTPS
  };
  const Kind kKinds[] = {
      {"host", "HTTPSERV: refused request for host ", " times)", false},
      {"invalid", "HTTPSERV: invalid request: ", " times)", false},
      {"drop", ": raised error ", " since the last such line)", false},
      {"tls", "HTTPS: connection [server] has been aborted", " times)", true},
  };
  // A logged-in client's request, over TLS where the listener forces it.
  const auto answered = [](bool tls) {
    if (!tls) return Curl("/gui/x", {"-u", kRight}) == "404";
    return RunTool({"curl", "-sk", "--max-time", "30", "-o", "/dev/null", "-w", "%{http_code}",
                    "-u", kRight, std::string("https://127.0.0.1:") + kPort + "/gui/x"})
               .output == "404";
  };
  size_t idleBytes = 0;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "HTTPS forced" : "plain HTTP");
    RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"}, "0.0.0.0", "",
                                      tls ? R"(, "force_https": true)" : "");
    ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
    // The port stored is the last agent's too.
    ASSERT_TRUE(
        WaitFor([&] { return answered(tls) || !agent.IsRunning(); }, std::chrono::seconds(60)))
        << Log();
    if (!tls) {
      const size_t idleFrom = Log().size();
      std::this_thread::sleep_for(std::chrono::seconds(static_cast<int>(kSeconds)));
      idleBytes = Log().size() - idleFrom;
    }
    for (const Kind& kind : kKinds) {
      if (kind.tls != tls) continue;
      SCOPED_TRACE(kind.kind);
      const size_t from = Log().size();
      const std::string output = work_ / (std::string(kind.kind) + ".output");
      RunningProgram flood(
          {"python3", SourceDir() + "/tests/support/http-flood.py", "outsider", "10.77.0.1", kPort,
           std::to_string(agent.GetPid()), "10.77.0.2", kind.kind, std::to_string(kSeconds)},
          work_.Path(), output);
      ASSERT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(60)));
      const std::string result = ReadFileText(output);
      // What the agent still had to answer.
      ASSERT_TRUE(WaitFor([&] { return answered(tls); }));
      const std::string log = Log().substr(from);
      size_t lines = 0;
      size_t counted = 0;
      size_t longest = 0;
      std::string sample;  // the first few, shown where a bound fails
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (line.find(kind.line) == std::string::npos) continue;
        if (++lines <= 6) sample += line.substr(0, 200) + "\n";
        longest = std::max(longest, line.size());
        const size_t at = line.rfind(" (");
        if (at != std::string::npos && line.ends_with(kind.count)) {
          counted += std::stoull(line.substr(at + 2));
        }
      }
      const double seconds =
          atof(result.c_str() + std::min(result.size(), result.find("seconds ") + 8));
      std::printf(
          "%s: %s%zu lines standing for %zu, the longest %zu bytes; log +%zu bytes (idle "
          "+%zu in %.0f s)\n",
          kind.kind, result.c_str(), lines, counted, longest, log.size(), idleBytes, kSeconds);
      const long long events =
          std::string(kind.kind) == "host" || std::string(kind.kind) == "invalid"
              ? Field(result, "answers")
              : Field(result, "connections");
      EXPECT_GT(events, 500) << result;
      EXPECT_GE(lines, 1u);
      // The listener's kinds four a second, the pipes' one, and the second
      // in which the flood ended.
      EXPECT_LE(lines, 4 * (static_cast<size_t>(seconds) + 2)) << seconds << " s\n" << sample;
      // The lines count the events: each stands for many (those of the last
      // second wait for the next line, a refused connection may raise
      // nothing, and on a loaded machine the agent takes part of the flood
      // only after it ended, so how many of the caller's it has counted by
      // then is no measure).
      EXPECT_GT(counted, 2 * lines);
      EXPECT_LE(longest, 600u);
      EXPECT_LE(log.size(), 2 * idleBytes + 32768);
    }
    ASSERT_TRUE(agent.IsRunning()) << Log();
    EXPECT_EQ(agent.Stop(), 0);
  }
}

// Wrong logins from 5,000 addresses of the network in turn (more than the
// table of failed logins holds), in each form the listener judges (a wrong
// password, a wrong user name, an empty password, a forged token beside a
// wrong password): each address's lines come one a minute, and all of them
// a few a second, each counting the failures whose lines were held back
// before it. A last wrong login of another local user, whose party always has a
// place of its own, after a quiet second carries what was held back, so
// the lines count every address's first failure and at most every failure
// answered.
TEST_F(AgentHttpFloodTest, WrongLoginsFromManyAddressesWriteAFewLinesASecondWithTheirCounts) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  ASSERT_EQ(RunTool({"ip", "addr", "replace", "10.77.0.1/32", "dev", "lo"}).exitCode, 0);
  // The callers' range, local to the namespace.
  ASSERT_EQ(RunTool({"ip", "route", "replace", "local", "10.77.0.0/16", "dev", "lo"}).exitCode, 0);
  constexpr int kSources = 5000;
  static_assert(kSources > static_cast<int>(HttpServer::FailedLogins::kMaxBlocks));
  constexpr double kSeconds = 6;
  RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"}, "0.0.0.0");
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  ASSERT_TRUE(WaitFor(
      [&] {
        return Curl("/gui/x", {"-u", kRight}) == "404" || !agent.IsRunning();
      },
      std::chrono::seconds(60)))
      << Log();
  const size_t from = Log().size();
  const std::string output = work_ / "guessers.output";
  RunningProgram flood(
      {"python3", SourceDir() + "/tests/support/http-flood.py", "guessers", "10.77.0.1", kPort,
       std::to_string(agent.GetPid()), std::to_string(kSources), std::to_string(kSeconds)},
      work_.Path(), output);
  ASSERT_TRUE(WaitFor([&] { return !flood.IsRunning(); }, std::chrono::seconds(60)));
  const std::string result = ReadFileText(output);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(LoginStatus(AsNobody(), "admin:wrong-guess", "127.0.0.1"), "401");
  ASSERT_TRUE(WaitFor([&] {
    return Log().find("IP 127.0.0.1: Bad username", from) != std::string::npos;
  })) << Log().substr(from);
  long long failures = 0;
  for (int form = 0; form < 4; ++form) {
    const long long answered = Field(result, "form " + std::to_string(form) + " status 401");
    EXPECT_GT(answered, 0) << "form " << form << "\n" << result;
    failures += std::max(0LL, answered);
  }
  const std::string log = Log().substr(from);
  size_t lines = 0;
  unsigned long long counted = 0;
  std::string sample;  // the first few, shown where a bound fails
  std::istringstream in(log);
  constexpr std::string_view kLine = "Bad username/password";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(kLine);
    if (at == std::string::npos) continue;
    if (++lines <= 6) sample += line.substr(0, 240) + "\n";
    const std::string rest = line.substr(at + kLine.size());
    counted += rest.starts_with(", ") ? std::stoull(rest.substr(2)) : 1;
    if (const size_t folded = rest.find(" ("); folded != std::string::npos) {
      counted += std::stoull(rest.substr(folded + 2));
    }
  }
  const double seconds =
      atof(result.c_str() + std::min(result.size(), result.find("seconds ") + 8));
  std::printf("%s%zu lines standing for %llu of %lld failures answered, log +%zu bytes\n",
              result.c_str(), lines, counted, failures + 1, log.size());
  EXPECT_GT(failures, static_cast<long long>(HttpServer::FailedLogins::kMaxBlocks)) << result;
  // Four a second, the second the flood ended in and the last guess's.
  EXPECT_LE(lines, 4 * (static_cast<size_t>(seconds) + 2) + 1) << seconds << " s\n" << sample;
  EXPECT_LE(counted, static_cast<unsigned long long>(failures + 1)) << sample;
  // An address's later failures wait for its next line, a minute on; the
  // first of each place in the table, and the last login's, are counted.
  EXPECT_GT(counted, static_cast<unsigned long long>(HttpServer::FailedLogins::kMaxBlocks))
      << sample;
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// Another local user (uid 12345) sends a wrong login from 127.0.0.2, again
// and again: its own guesses are slowed (429), while a password holder who
// is a third user (nobody, at 127.0.0.1) is answered at once after each of
// them, and so is the agent's own user: on this machine failed logins are
// the calling user's, not the whole loopback range's.
TEST_F(AgentHttpFloodTest, OneLocalUsersWrongLoginsSlowNoOtherLocalUser) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::vector<std::string> guesser = {"setpriv", "--reuid=12345", "--regid=12345",
                                            "--clear-groups"};
  const auto status = &AgentHttpFloodTest::LoginStatus;
  std::map<std::string, int> guesses;
  int holderAnswered = 0;
  constexpr int kRounds = 10;
  for (int round = 0; round < kRounds; ++round) {
    ++guesses[status(guesser, "admin:wrong-guess", "127.0.0.2")];
    const std::string holder = status(AsNobody(), kRight, "127.0.0.1");
    EXPECT_EQ(holder, "404") << "the holder after guess " << round;
    holderAnswered += holder == "404" ? 1 : 0;
    EXPECT_EQ(status({}, kRight, "127.0.0.1"), "404") << "the agent's user";
  }
  std::printf("guesses: 401 %d, 429 %d; holder answered %d of %d\n", guesses["401"], guesses["429"],
              holderAnswered, kRounds);
  EXPECT_GE(guesses["401"], 1);
  EXPECT_GE(guesses["429"], 1) << "the guesser itself is slowed";
  EXPECT_EQ(guesses["401"] + guesses["429"], kRounds);
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// 1,100 addresses each hold one connection to the web UI without sending a
// byte, and open it again as soon as it is closed: more than the server
// holds, from 20 local users (one user's connections hold at most a share,
// from however many addresses). A password holder (another local user) and
// the agent's own user are each answered every time, in a median second (or
// ten times their answer's time before the flood): a connection that asks
// nothing gives way first.
TEST_F(AgentHttpFloodTest, IdleConnectionsOfManyAddressesKeepNoCallerOut) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const double bound = std::max(1.0, 10 * CallersBaseline());
  const std::vector<std::string> outputs = Crowd(agent, {"idle", "55", "300"}, "idle", 20);
  // The flood has filled the server's places (1,024 connections).
  ASSERT_TRUE(
      WaitFor([&] { return OpenDescriptors(agent.GetPid()) >= 1024; }, std::chrono::seconds(30)))
      << OpenDescriptors(agent.GetPid()) << " descriptors\n"
      << Log();
  // The crowd holds on until every caller was asked, however long a loaded
  // machine takes (its own deadline only ends a hang).
  const bool floodRan = CallersAnsweredDuringTheCrowd(10, bound);
  StopCrowd();
  std::printf("%s\n", ReadFileText(outputs[0]).c_str());
  EXPECT_TRUE(floodRan) << "the flood ended before the callers were asked";
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// 2,000 addresses of 40 local users each send one authorised request and
// then hold their keep-alive connection, opening it again (and asking
// again) as soon as it is closed: more than the server holds, every one
// having been served. The agent's own user and a password holder (another
// local user) are each answered every time: a connection waiting between
// requests gives way before any other, the oldest first. Where that fails
// they are closed or left in line for good; an answer the flood's own load
// on two busy cores slows counts, so the median answer is judged against
// five seconds or ten times their answer's time before the flood (the run
// prints the slowest).
TEST_F(AgentHttpFloodTest, KeepAliveHoldersOfManyAddressesKeepNoCallerOut) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  RunningProgram agent = StartAgent({"--setting", "webui.password=flood-test-pw"});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const double bound = std::max(5.0, 10 * CallersBaseline());
  const std::vector<std::string> outputs =
      Crowd(agent, {"keepalive", "50", kRight, "300"}, "keepalive", 40);
  ASSERT_TRUE(
      WaitFor([&] { return OpenDescriptors(agent.GetPid()) >= 1024; }, std::chrono::seconds(30)))
      << OpenDescriptors(agent.GetPid()) << " descriptors\n"
      << Log();
  // The crowd holds on until every caller was asked, however long a loaded
  // machine takes (its own deadline only ends a hang), then says what it
  // was answered.
  const bool floodRan = CallersAnsweredDuringTheCrowd(10, bound);
  StopCrowd();
  long long answered = 0;
  for (const std::string& output : outputs) answered += Field(ReadFileText(output), "answered");
  std::printf("the crowd's connections answered %lld; %s\n", answered,
              ReadFileText(outputs[0]).c_str());
  EXPECT_TRUE(floodRan) << "the flood ended before the callers were asked";
  // More than the server holds were served, each then holding its place.
  EXPECT_GT(answered, static_cast<long long>(1024)) << "the flood was not served";
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// Four connections of a password holder (another local user) announce
// 16 MiB bodies to the local API and send one byte a second: its address
// block holds at most its share of the bodies' budget, and the agent's own
// user, whose bodies have a budget of their own, has its small PATCH
// answered at once.
TEST_F(AgentHttpFloodTest, AnnouncedBodiesNeverSentKeepOutNeitherTheOwnUserNorOthers) {
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  RunningProgram agent =
      StartAgent({"--apiport", kPort, "--setting", "webui.password=flood-test-pw"}, "127.0.0.1",
                 R"("client_api_enabled": true, )");
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string base = std::string("http://127.0.0.1:") + kPort;
  const std::string token =
      RunTool({"curl", "-s", "-u", "admin:flood-test-pw", base + "/api/v3/token"}).output;
  const size_t start = token.find("\"token\":\"");
  ASSERT_NE(start, std::string::npos) << token;
  const std::string value = token.substr(start + 9, 26);
  const std::string output = Flood(
      agent, {"trickle", "4", "/api/v3/tags", "admin:flood-test-pw", "8"}, "trickle", AsNobody());
  // The bodies admitted are being read: their connections stay.
  ASSERT_TRUE(WaitFor([&] { return HeldConnections(agent.GetPid(), kPort) >= 2; }))
      << HeldConnections(agent.GetPid(), kPort) << " held; the trickle: " << ReadFileText(output);
  for (int i = 0; i < 3; ++i) {
    const ToolResult patch =
        RunTool({"curl", "-s", "--max-time", "2", "-o", "/dev/null", "-w", "%{http_code}", "-X",
                 "PATCH", "-H", "Content-Type: application/json", "-d", "{}", "-u",
                 "admin:flood-test-pw", base + "/api/v3/client?token=" + value});
    EXPECT_EQ(patch.output, "200") << "the agent's own user's PATCH during the trickle";
  }
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
  const std::string result = ReadFileText(output);
  std::printf("%s", result.c_str());
  // 32 MiB of 16 MiB bodies for the block: two admitted, the others told
  // to come back.
  EXPECT_EQ(Field(result, "status 503"), 2) << result;
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

// A flood of slow heads from one local user (nobody) against the agent run
// as root with no web UI password, which finds a local caller's user from
// the kernel: through its socket diagnostics, or, with preloaded (a
// preloaded library of ours refuses their netlink socket), in its TCP
// tables. Root asks get_version 10 times, a new connection each, 0.3 s
// apart, before and then during the flood: 500 connections, each from an
// address of its own in 127.3/16, each sending one header line a second and
// opened again as soon as the agent closes it. Root is answered every time,
// in a median two seconds (or ten times its slowest answer before the
// flood; a quiet machine answers within 0.2 s): one read of whose the
// waiting connections are serves every connection of a pass of the
// listener. Nobody, at its 64 places, has its surplus left in the kernel's
// queue, each place changing hands at most once a second, so that the
// agent takes and closes only so many of its reconnects, and spends at
// most half a core over its idle rate of the same run: each of them making
// another give way cost the agent a core (with the tables read for each,
// root waited seconds; where the kernel answers for each, it took and
// closed 224,352 in 11 s at 1.3 cores). While the flood runs, the agent
// never holds more than nobody's 64 places (and the one it is taking, for
// the moment one of them gives way).
void AgentHttpFloodTest::SlowHeadsKeepNoCallerOut(const HeadsFlood& shape) {
  const bool preloaded = shape.preloaded;
  if (!CanRunAsNobody()) {
    GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  }
  RunningProgram agent = [&] {
    const ScopedEnv preload("LD_PRELOAD", preloaded ? QM_NO_SOCK_DIAG_LIBRARY : nullptr);
    return StartAgent({"--apiport", kPort}, "127.0.0.1", R"("client_api_enabled": true, )");
  }();
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string environ = ReadFileText("/proc/" + std::to_string(agent.GetPid()) + "/environ");
  ASSERT_EQ(environ.find(QM_NO_SOCK_DIAG_LIBRARY) != std::string::npos, preloaded)
      << "the library preloaded";
  // Ten calls of root's, 0.3 s apart: how many were answered, how many
  // within bound seconds, their median and the slowest (10 s ends a hang).
  struct Calls {
    int answered = 0;
    int withinBound = 0;
    double median = 0;
    double slowest = 0;
  };
  auto calls = [&](double bound) {
    Calls result;
    std::vector<double> times;
    for (int i = 0; i < 10; ++i) {
      if (i != 0) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const std::string text =
          RunTool({"curl", "-s", "--max-time", "10", "-o", "/dev/null", "-w",
                   "%{http_code} %{time_total}",
                   std::string("http://127.0.0.1:") + kPort + "/api?method=get_version"})
              .output;
      const bool ok = text.starts_with("200 ");
      const double seconds = ok ? atof(text.c_str() + 4) : 10;
      result.answered += ok ? 1 : 0;
      result.withinBound += ok && seconds <= bound ? 1 : 0;
      times.push_back(seconds);
    }
    std::sort(times.begin(), times.end());
    result.median = times[times.size() / 2];
    result.slowest = times.back();
    return result;
  };
  const Calls before = calls(10);
  EXPECT_EQ(before.answered, 10) << "before the flood";
  // The scenario's bound, counted, and the one the median must keep on a
  // busy machine.
  const double bound = std::max(1.0, 5 * before.slowest);
  const double medianBound = std::max(2.0, 10 * before.slowest);
  const std::string pid = std::to_string(agent.GetPid());
  // The agent's processor a second while it waits, a few seconds after it
  // was started and asked.
  const auto idleFrom = std::chrono::steady_clock::now();
  const double idleCpuFrom = ProcessCpuSeconds(pid);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const double idlePerSecond =
      (ProcessCpuSeconds(pid) - idleCpuFrom) /
      std::chrono::duration<double>(std::chrono::steady_clock::now() - idleFrom).count();
  const double cpuBefore = ProcessCpuSeconds(pid);
  const auto floodFrom = std::chrono::steady_clock::now();
  const std::vector<std::string> heads = {"heads", std::to_string(shape.heads), "120"};
  const std::vector<std::string> outputs =
      shape.users == 0 ? std::vector<std::string>{Flood(agent, heads, "heads", AsNobody())}
                       : Crowd(agent, heads, "heads", shape.users);
  const auto floodRunning = [&] { return shape.users == 0 ? flood_->IsRunning() : CrowdRunning(); };
  // What the agent holds of nobody's, sampled while the flood runs. Once
  // it ends, nobody has closed every one of its sockets, and for a moment
  // the agent still has them: its 64 places until it reads their end, and
  // the next pass's from its queue, closed before they were taken, so that
  // whose they were can no longer be told, which wait for their end to be
  // read as well (a loaded machine's copies saw 89 to 128 then, never more
  // than 64 while the flood ran).
  std::atomic<bool> sampling{true};
  std::atomic<size_t> mostHeld{0};
  std::thread sampler([&] {
    while (sampling.load()) {
      mostHeld.store(std::max(mostHeld.load(), HeldFromTheHeads(agent.GetPid(), kPort)));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  // Root asks 8 s into the flood.
  std::this_thread::sleep_until(floodFrom + std::chrono::seconds(8));
  const Calls during = calls(bound);
  sampling.store(false);
  sampler.join();
  const bool floodRan = floodRunning();
  // What a look-up reads: the table's entries, and those closed a moment
  // ago (TIME_WAIT).
  size_t entries = 0, closed = 0;
  {
    std::ifstream table("/proc/" + pid + "/net/tcp");
    std::string line;
    while (std::getline(table, line)) {
      ++entries;
      closed += line.find(" 06 ") != std::string::npos ? 1 : 0;
    }
  }
  if (shape.users == 0) {
    flood_->Stop();
  } else {
    StopCrowd();
  }
  const double cpu = ProcessCpuSeconds(pid) - cpuBefore;
  std::string flooded;
  long long closedByAgent = 0;
  for (const std::string& output : outputs) {
    flooded += ReadFileText(output);
    closedByAgent += Field(ReadFileText(output), "closed");
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - floodFrom).count();
  std::printf(
      "root before the flood: slowest %.3f s; during it: %d of 10 answered, %d within %.3f s, "
      "median %.3f s (bound %.3f s), slowest %.3f s; nobody's connections held at most %zu; the "
      "agent's processor %.1f s in %.1f s (%.3f a second idle); its TCP table %zu entries, %zu "
      "of them closed; the flood: %s\n",
      before.slowest, during.answered, during.withinBound, bound, during.median, medianBound,
      during.slowest, mostHeld.load(), cpu, seconds, idlePerSecond, entries, closed,
      flooded.c_str());
  // The flood held more than its places: the agent closed some of it, but
  // no more than its reconnects can make it take: the first 500, each of
  // the 64 places changing hands at most once a second, and for each of
  // root's calls the whole queue before it, refused, and what came back
  // meanwhile (the old code took and closed 50,000 in 12 s, a core of the
  // agent's).
  // A crowd: at least what all places together leave out.
  if (shape.users == 0) {
    EXPECT_GT(closedByAgent, shape.heads) << flooded;
    EXPECT_LE(closedByAgent, static_cast<long long>(500 + 64 * (seconds + 1) + 10 * 1000))
        << flooded;
  } else {
    EXPECT_GE(closedByAgent, static_cast<long long>(shape.users * shape.heads) -
                                 static_cast<long long>(HttpServer::Server::kMaxConnections))
        << flooded;
  }
  EXPECT_TRUE(floodRan) << "the flood ended before root had asked";
  // Processor seconds, not a deadline: on a loaded machine the same work
  // takes longer, not more of them.
  EXPECT_LE(cpu - idlePerSecond * seconds, 0.5 * seconds) << "the agent's processor seconds";
  // Every call answered, and the median within a bound twice the scenario's
  // (the old code's answers took 5 s each): on two busy cores the queue
  // taken for each of root's calls, which the agent must take to learn
  // whose they are, takes its share of the processor; three copies pinned
  // to two cores beside two busy loops came to a median of 0.5 to 0.8 s.
  EXPECT_EQ(during.answered, 10);
  EXPECT_LE(during.median, medianBound);
  // Its 64 places, and the one being taken while one of them gives way;
  // the flood was seen.
  const size_t places =
      std::min<size_t>(HttpServer::Server::kMaxPerParty * std::max(shape.users, 1),
                       HttpServer::Server::kMaxConnections);
  EXPECT_LE(mostHeld.load(), places + 1);
  EXPECT_GT(mostHeld.load(), 0u);
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentHttpFloodTest, SlowHeadsOfOneUserWithoutSocketDiagnosticsKeepNoCallerOut) {
  SlowHeadsKeepNoCallerOut({.preloaded = true});
}

TEST_F(AgentHttpFloodTest, SlowHeadsOfOneUserWhereTheKernelAnswersKeepNoCallerOut) {
  SlowHeadsKeepNoCallerOut({});
}

// More parties than places: 20 local users of 100 slow heads each, 2,000
// connections wanted against the server's 1,024 places, judged as above.
// A full server shares its places evenly: a newcomer of a party at its
// share is refused, where it had closed another party's connection, which
// came back at once and closed another (the agent at a core, the queue
// 1,850 deep, root's answers 1.3 s at the median on a loaded machine).
TEST_F(AgentHttpFloodTest, MorePartiesThanPlacesWhereTheKernelAnswersKeepNoCallerOut) {
  SlowHeadsKeepNoCallerOut({.users = 20, .heads = 100});
}

}  // namespace
