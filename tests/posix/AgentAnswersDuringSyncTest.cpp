// What two built agents' answers say while a sync runs, read every tenth of
// a second beside the bytes on the receiver's disk and on the wire: what is
// left, the speeds and the eta.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdio.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/AnswersWatch.h"
#include "support/LocalApiClient.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr uint64_t kMiB = 1024 * 1024;

std::string HostOf(const AgentGroup::Member& member) {
  return "127.0.0.1:" + std::to_string(member.port);
}

// Firewall byte counts to the receiver, taken as the test goes, to bound
// from below what a figure of bytes left may say while a file is under way.
class WireLog {
 public:
  explicit WireLog(const AgentGroup& group, const AgentGroup::Member& to)
      : group_(group), to_(to) {}
  void Take() { points_.emplace_back(AnswersWatch::Now(), group_.BytesTo(to_)); }
  // At most the bytes counted by time t: the last count taken before it.
  uint64_t Before(double t) const {
    uint64_t bytes = 0;
    for (const auto& [when, count] : points_) {
      if (when > t) break;
      bytes = count;
    }
    return bytes;
  }
  // At least the bytes counted by time t: the first count taken after it.
  uint64_t After(double t) const {
    for (const auto& [when, count] : points_) {
      if (when >= t) return count;
    }
    return points_.empty() ? 0 : points_.back().second;
  }

 private:
  const AgentGroup& group_;
  const AgentGroup::Member& to_;
  std::vector<std::pair<double, uint64_t>> points_;
};

class AgentAnswersDuringSyncTest : public ::testing::Test {
 protected:
  AgentAnswersDuringSyncTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  // b with bSecret, a with the read-write secret.
  void StartBoth(const std::string& bSecret = kTestFolderSecret) {
    ASSERT_TRUE(group_.Ready());
    for (AgentGroup::Member* member : {&a_, &b_}) {
      AgentGroup::FolderConfig config;
      config.secret = member == &a_ ? kTestFolderSecret : bSecret;
      config.knownHosts = {HostOf(member == &a_ ? b_ : a_)};
      config.extraTop = R"(, "client_api_enabled": true)";
      if (member == &b_) config.extraTop += bExtraTop_;
      if (member == &b_ && pageOfB_) {
        // An agent whose configuration file lists folders serves its page
        // only with the switch that allows both (128, in the mask's hex form).
        config.extraTop += R"(, "webui": {"listen": "127.0.0.1:0"})";
        member->launcher = {"env", "QUORVEX_SYNC_DEBUG_FEATURES=80"};
      }
      group_.WriteConfig(*member, config);
      member->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*member))};
      ASSERT_TRUE(group_.Start(*member)) << member->Output();
    }
  }

  std::string Token(const AgentGroup::Member& member) {
    std::string token;
    WaitFor(
        [&] {
          const std::string body = LocalApi::Call(member, "/api/v3/token").body;
          token = body.empty() ? "" : LocalApi::Eval(body, "v['token']");
          return !token.empty();
        },
        std::chrono::seconds(60));
    return token;
  }

  // A web UI action of b's page (b started with pageOfB_), its session and
  // request token a jar of the test's own.
  std::string Page(const std::string& query) {
    const std::string jar = group_.Work() / "page-cookies";
    const std::string base = "http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(b_));
    const auto curl = [&](const std::string& target) {
      return RunTool({"curl", "-s", "--max-time", "30", "-c", jar, "-b", jar, base + target})
          .output;
    };
    if (pageToken_.empty()) {
      const std::string page = curl("/gui/token.html");
      const size_t start = page.find("none;'>");
      if (start != std::string::npos)
        pageToken_ = page.substr(start + 7, page.find('<', start) - start - 7);
    }
    return curl("/gui/?" + query + "&token=" + pageToken_);
  }

  // b's kept local changes as the page's tree of its warning gives them:
  // "path=kind" for each file, sorted, a space after each (a file the tree
  // gives no kind is changed); empty without the warning. b started with
  // pageOfB_.
  // B's REST status and its folder's warnings, as "status | warnings".
  std::string StatusAndWarnings(const std::string& token) {
    const std::string status =
        LocalApi::Eval(LocalApi::Call(b_, "/api/v3/runs?token=" + token).body, "v[0]['status']");
    const std::string warnings = LocalApi::Eval(LocalApi::Call(b_, "/api?method=get_folders").body,
                                                "' '.join(str(w) for w in v[0]['warnings'])");
    return status + " | " + warnings;
  }

  std::string KeptKinds() {
    const std::string warning = LocalApi::Eval(
        LocalApi::Call(b_, "/api?method=get_folders").body,
        "next((str(w['id']) for w in v[0]['warnings'] if w.get('warning_type') == 9), '')");
    if (warning.empty()) return std::string();
    const std::string folder =
        LocalApi::Eval(Page("action=getsyncfolders"), "str(v['folders'][0]['id'])");
    const std::string tree = Page("action=getinvalidatedfileswarningtree&id=" + folder +
                                  "&warning_id=" + warning + "&full_tree=true");
    return LocalApi::Eval(
        tree,
        "''.join(e + ' ' for e in sorted((lambda f: f(f, v['value']['tree'], ''))(lambda f, t, "
        "p: [p + n + '=' + t.get('kinds', {}).get(n, 'changed') for n in t['files']] + sum((f(f, "
        "d['tree'], p + d['name'] + '/') for d in t['folders']), []))))");
  }

  bool InStep(int seconds = 240) {
    return WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                   std::chrono::seconds(seconds), std::chrono::milliseconds(250));
  }

  // The time b's log has told of n received files by, read every tenth of a
  // second: its last file put in place, checked after its bytes stood there.
  double ReceivedBy(size_t n) {
    EXPECT_TRUE(WaitFor([&] { return CountOf(b_.Log(), "Received file ") >= n; },
                        std::chrono::seconds(60), std::chrono::milliseconds(100)))
        << CountOf(b_.Log(), "Received file ") << " of " << n;
    return AnswersWatch::Now();
  }

  // When the receiver's log, after its nth received file, showed a
  // statistics pass that counted all files (nothing left, every file on
  // disk; a pass cut short because the tree changed while it walked counts
  // nothing), and whether that pass ran at once (forced by the last file put
  // in place, a rescan's end or a pass cut short) or was already under way,
  // not at the pass's interval. A loaded machine may take seconds to walk
  // the tree or drain the peer's queue: the state is judged from that pass.
  struct Counted {
    double at = -1;
    bool forced = false;
    std::string lines;
  };
  Counted CountedAfter(size_t n, size_t files) {
    const std::string all =
        " down_diff:0 files:" + std::to_string(files) + "/" + std::to_string(files) + " ";
    constexpr size_t npos = std::string::npos;
    Counted counted;
    const bool seen = WaitFor(
        [&] {
          const std::string log = b_.Log();
          size_t last = 0;
          for (size_t i = 0; i < n && last != npos; ++i) {
            last = log.find("Received file ", i == 0 ? 0 : last + 1);
          }
          if (last == npos) return false;
          for (size_t line = log.find(all, last); line != npos; line = log.find(all, line + 1)) {
            const size_t began = log.rfind("]: UpdatePeersStat\n", line);
            if (began == npos || log.find("tree changed, skipping", began) < line) continue;
            const size_t invoked = log.rfind("\"UpdatePeersStat\" invoked: ", began);
            const std::string how =
                invoked == npos ? "" : log.substr(invoked, log.find('\n', invoked) - invoked);
            counted.forced = began < last || how.find("invoked: immediately") != npos;
            const std::string between = log.substr(last, line - last);
            counted.lines =
                LinesWith(between, "UpdatePeersStat") + LinesWith(between, "down_diff:");
            return true;
          }
          return false;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(100));
    EXPECT_TRUE(seen) << LinesWith(b_.Log(), "UpdatePeersStat");
    counted.at = AnswersWatch::Now();
    return counted;
  }

  // Waits until the clock passes t, taking the wire's counts meanwhile.
  static void WaitUntil(double t, WireLog* wire = nullptr) {
    WaitFor(
        [&] {
          if (wire != nullptr) wire->Take();
          return AnswersWatch::Now() >= t;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(100));
  }

  void TearDown() override {
    for (const AgentGroup::Member* member : {&a_, &b_}) {
      EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
  bool pageOfB_ = false;
  // Added to b's top-level settings, with its leading comma.
  std::string bExtraTop_;
  std::string pageToken_;
};

// One phase of a sync as the judge sees it: the folder's whole size once
// the receiver has heard of the phase's files, and what of the phase may be
// missing from the disk at once (a file under way is on the wire first).
struct Phase {
  const char* name;
  uint64_t folderBytes;
  double from, to;  // judged while the clock is between them
  uint64_t tolerance;
  bool wireBound;  // whether bytes on the wire may count as arrived
};

// size_total − size_completed against what the receiver's disk still lacks:
// no more than it lacked 2 s before, no less than it lacks now less what
// the wire has carried since the phase began.
std::string JudgeLeft(const std::vector<AnswersWatch::Sample>& samples, const Phase& phase,
                      const WireLog& wire, int* judged) {
  std::string faults;
  const uint64_t wireAtStart = wire.Before(phase.from);
  bool heard = false;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.t < phase.from || sample.t > phase.to) continue;
    const int64_t total = sample.Int("size_total");
    const int64_t completed = sample.Int("size_completed");
    if (total < 0 || completed < 0) continue;
    heard = heard || total >= static_cast<int64_t>(phase.folderBytes);
    if (!heard) continue;
    int64_t lackedBefore = -1;  // the most the disk lacked within the 2 s before
    for (const AnswersWatch::Sample& earlier : samples) {
      if (earlier.t < sample.t - 2.0 || earlier.t > sample.t) continue;
      lackedBefore =
          std::max(lackedBefore, static_cast<int64_t>(phase.folderBytes) - earlier.Int("disk", 0));
    }
    const int64_t lacksNow = static_cast<int64_t>(phase.folderBytes) - sample.Int("disk", 0);
    const int64_t carried =
        phase.wireBound ? static_cast<int64_t>(wire.After(sample.t) - wireAtStart) : 0;
    const int64_t left = total - completed;
    const int64_t tolerance = static_cast<int64_t>(phase.tolerance);
    ++*judged;
    if (left > lackedBefore + tolerance || left < lacksNow - carried - tolerance) {
      char line[256];
      snprintf(line, sizeof line,
               "%s at %+.1f s: left %lld (total %lld, completed %lld), disk lacks %lld, "
               "%lld 2 s before, wire %lld\n",
               phase.name, sample.t - phase.from, static_cast<long long>(left),
               static_cast<long long>(total), static_cast<long long>(completed),
               static_cast<long long>(lacksNow), static_cast<long long>(lackedBefore),
               static_cast<long long>(carried));
      faults += line;
    }
  }
  if (!heard) faults += std::string(phase.name) + ": the total never held the phase's files\n";
  return faults;
}

// A status of a sync under way, as the watch writes it.
bool InProgress(const std::string& status) {
  return status == "syncing" || status == "receiving" || status == "sending" ||
         status == "processing_files" || status == "indexing";
}

// The receiver's readings from 1.5 s after the statistics pass that
// counted its last file put in place until to: no sync under way and nothing
// left to download (the folder's rescans every 5 s show as processing files,
// and as indexing while the files it just wrote are younger than the
// indexing flag's delay and no rescan has ended since: neither is a sync).
std::string JudgeEnded(const std::vector<AnswersWatch::Sample>& samples, const char* name,
                       double done, double to, int* judged) {
  std::string faults;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.t < done + 1.5 || sample.t > to || sample.Int("down_diff") < 0) continue;
    ++*judged;
    const std::string status = sample.Text("status");
    const bool rescan = status == "processing_files" || status == "indexing";
    if ((InProgress(status) && !rescan) || sample.Int("down_diff") != 0) {
      faults += std::string(name) + ": " + sample.line + "\n";
    }
  }
  return faults;
}

// Beside two large files already synced, many small files and then a third
// large one: what runs says is left is what the receiver's disk lacks, from
// the moment the receiver has heard of the files until well after they
// stand there, and the state follows the last file put in place.
TEST_F(AgentAnswersDuringSyncTest, RunsLeftIsWhatTheReceiverLacksBesideFilesAlreadySynced) {
  constexpr uint64_t kLarge = 64 * kMiB;
  constexpr int kSmall = 3000;
  WriteSeededFile(a_.folder + "/first.bin", kLarge, 1);
  WriteSeededFile(a_.folder + "/second.bin", kLarge, 2);
  StartBoth();
  ASSERT_TRUE(InStep()) << b_.Log();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  WireLog wire(group_, b_);
  AnswersWatch watch(group_.Work().Path(), {{&b_, token}});
  ASSERT_TRUE(watch.Started());

  // Moved into the folder at once, as a user moves a folder of files in.
  const std::string stage = group_.Work() / "stage";
  uint64_t smallBytes = 0;
  for (int i = 0; i < kSmall; ++i) {
    const uint64_t size = 1024 + (static_cast<uint64_t>(i) * 7919) % 2048;
    WriteSeededFile(stage + "/" + std::to_string(i / 100) + "/f" + std::to_string(i), size,
                    static_cast<uint32_t>(i + 10));
    smallBytes += size;
  }
  const double smallFrom = AnswersWatch::Now();
  ASSERT_EQ(rename(stage.c_str(), (a_.folder + "/small").c_str()), 0);
  ASSERT_TRUE(InStep()) << b_.Log();
  const double smallDone = AnswersWatch::Now();
  const double smallPlaced = ReceivedBy(2 + kSmall);
  const Counted smallCounted = CountedAfter(2 + kSmall, 2 + kSmall);
  EXPECT_TRUE(smallCounted.forced) << smallCounted.lines;
  WaitUntil(smallCounted.at + 6);

  // Slow enough to be watched on its way.
  ASSERT_TRUE(group_.LimitRate(a_, b_, 16 * 1024));
  WriteSeededFile(group_.Work() / "third.bin", kLarge, 3);
  const double largeFrom = AnswersWatch::Now();
  wire.Take();
  ASSERT_EQ(rename((group_.Work() / "third.bin").c_str(), (a_.folder + "/third.bin").c_str()), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        wire.Take();
        return AgentGroup::FolderDifference(a_.folder, b_.folder).empty();
      },
      std::chrono::seconds(240), std::chrono::milliseconds(100)))
      << b_.Log();
  const double largeDone = AnswersWatch::Now();
  const double largePlaced = ReceivedBy(3 + kSmall);
  const Counted largeCounted = CountedAfter(3 + kSmall, 3 + kSmall);
  EXPECT_TRUE(largeCounted.forced) << largeCounted.lines;
  WaitUntil(largeCounted.at + 6, &wire);
  ASSERT_TRUE(group_.LiftRateLimits());

  const std::vector<AnswersWatch::Sample> samples = watch.Samples();
  const Phase phases[] = {
      {"small files", 2 * kLarge + smallBytes, smallFrom, smallDone + 6, kMiB, false},
      {"third large file", 3 * kLarge + smallBytes, largeFrom, largeDone + 6, kLarge / 20, true},
  };
  for (const Phase& phase : phases) {
    int judged = 0;
    EXPECT_EQ(JudgeLeft(samples, phase, wire, &judged), "") << phase.name;
    // The tenth-second readings of several seconds.
    EXPECT_GE(judged, 20) << phase.name;
  }
  int judged = 0;
  EXPECT_EQ(JudgeEnded(samples, "small files", smallCounted.at, smallCounted.at + 6, &judged), "")
      << "placed at " << smallPlaced << ", counted at " << smallCounted.at << "\n"
      << smallCounted.lines;
  EXPECT_EQ(JudgeEnded(samples, "third large file", largeCounted.at, largeCounted.at + 6, &judged),
            "")
      << "placed at " << largePlaced << ", counted at " << largeCounted.at << "\n"
      << largeCounted.lines;
  EXPECT_GE(judged, 40);
}

}  // namespace

// The speeds and eta of samples of who from t on: what moves nothing shows
// no speed beyond a few KB/s and no positive eta.
std::string JudgeStill(const std::vector<AnswersWatch::Sample>& samples, const std::string& who,
                       const char* speed, double from, double to, int* judged) {
  constexpr int64_t kFewKBs = 8 * 1024;
  std::string faults;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.who != who || sample.t < from || sample.t > to) continue;
    if (sample.Int(speed, -1) < 0) continue;  // not read
    ++*judged;
    if (sample.Int(speed) > kFewKBs || sample.Int("eta", 0) > 0) {
      char line[160];
      snprintf(line, sizeof line, "%s at %+.1f s: %s %lld, eta %lld\n", who.c_str(),
               sample.t - from, speed, static_cast<long long>(sample.Int(speed)),
               static_cast<long long>(sample.Int("eta", 0)));
      faults += line;
    }
  }
  return faults;
}

// Once the last byte stands on the receiver's disk, and once the sender has
// died mid-file, nothing moves: from 2 s on no side shows a speed or a
// positive eta, and what is left does not jump when the peer goes.
TEST_F(AgentAnswersDuringSyncTest, NoSpeedOrEtaWhileNothingMovesAfterTheEndOrThePeersDeath) {
  StartBoth();
  const std::string tokenA = Token(a_);
  const std::string tokenB = Token(b_);
  ASSERT_FALSE(tokenA.empty() || tokenB.empty()) << a_.Log() << b_.Log();
  ASSERT_TRUE(group_.StartCounting({&a_, &b_}));
  WireLog wire(group_, b_);
  AnswersWatch watch(group_.Work().Path(), {{&a_, tokenA}, {&b_, tokenB}});
  ASSERT_TRUE(watch.Started());

  WriteSeededFile(group_.Work() / "done.bin", 64 * kMiB, 1);
  ASSERT_EQ(rename((group_.Work() / "done.bin").c_str(), (a_.folder + "/done.bin").c_str()), 0);
  ASSERT_TRUE(InStep()) << b_.Log();
  const double ended = AnswersWatch::Now();
  WaitUntil(ended + 8);

  constexpr uint64_t kLarge = 200 * kMiB;
  ASSERT_TRUE(group_.LimitRate(a_, b_, 10 * 1024));
  WriteSeededFile(group_.Work() / "cut.bin", kLarge, 2);
  wire.Take();
  const double cutFrom = AnswersWatch::Now();
  const uint64_t wireBefore = group_.BytesTo(b_);
  ASSERT_EQ(rename((group_.Work() / "cut.bin").c_str(), (a_.folder + "/cut.bin").c_str()), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        wire.Take();
        return group_.BytesTo(b_) - wireBefore >= 30 * 1000 * 1000;
      },
      std::chrono::seconds(180), std::chrono::milliseconds(50)))
      << b_.Log();
  ASSERT_TRUE(group_.Kill(a_));
  const double died = AnswersWatch::Now();
  WaitUntil(died + 10, &wire);
  ASSERT_TRUE(group_.LiftRateLimits());

  const std::vector<AnswersWatch::Sample> samples = watch.Samples();
  int judged = 0;
  EXPECT_EQ(JudgeStill(samples, "b", "down_speed", ended + 2, ended + 8, &judged), "");
  EXPECT_EQ(JudgeStill(samples, "a", "up_speed", ended + 2, ended + 8, &judged), "");
  // The peer's death is seen when its link drops, which a loaded machine's
  // network thread may take a tick longer to read.
  EXPECT_EQ(JudgeStill(samples, "b", "down_speed", died + 3, died + 10, &judged), "");
  // Tenth-second readings of 6 + 6 + 7 seconds.
  EXPECT_GE(judged, 100);

  // While payload leaves the sender, it says that a sync is under way.
  int moving = 0;
  std::string synced;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.who != "a" || sample.t < cutFrom || sample.t > died) continue;
    if (sample.Int("up_speed") <= 0) continue;
    ++moving;
    if (!InProgress(sample.Text("status"))) synced += sample.line + "\n";
  }
  EXPECT_GE(moving, 1);
  EXPECT_EQ(synced, "");
  // And the receiver's eta while it moves is the time left, never 0 or none.
  std::string etas;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.who != "b" || sample.t < cutFrom + 2 || sample.t > died) continue;
    if (sample.Int("down_speed") > 0 && sample.Int("eta") <= 0) etas += sample.line + "\n";
  }
  EXPECT_EQ(etas, "");

  // What is left is what b lacks, before and after a's end, without a jump.
  std::vector<AnswersWatch::Sample> ofB;
  for (const AnswersWatch::Sample& sample : samples) {
    if (sample.who == "b") ofB.push_back(sample);
  }
  judged = 0;
  const Phase cut{"the file cut short", 64 * kMiB + kLarge, cutFrom, died + 10, kLarge / 20, true};
  EXPECT_EQ(JudgeLeft(ofB, cut, wire, &judged), "");
  EXPECT_GE(judged, 20);
}

// chattr's immutable flag on a folder for as long as the object lives: not
// even root may create, rename or delete a name in it.
class ImmutableFolder {
 public:
  explicit ImmutableFolder(std::string path) : path_(std::move(path)) {
    made_ = RunTool({"chattr", "+i", path_}).exitCode == 0;
  }
  ~ImmutableFolder() {
    if (made_) RunTool({"chattr", "-i", path_});
  }
  ImmutableFolder(const ImmutableFolder&) = delete;
  ImmutableFolder& operator=(const ImmutableFolder&) = delete;
  bool Made() const { return made_; }

 private:
  std::string path_;
  bool made_ = false;
};

// A file the receiver cannot write, its folder immutable: within a minute an
// answer names the file with its folder and the system's reason, the rest of
// the folder still arrives, the folder does not stay "syncing" and its page
// says it is incomplete, and the sender keeps its file (the receiver's
// missing copy is no deletion).
TEST_F(AgentAnswersDuringSyncTest, AFileThatCannotBeWrittenIsNamedWithItsReasonAndEndsTheSync) {
  WriteSeededFile(a_.folder + "/sub2/old.txt", 100, 1);
  pageOfB_ = true;
  StartBoth();
  ASSERT_TRUE(InStep()) << b_.Log();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  const ImmutableFolder immutable(b_.folder + "/sub2");
  ASSERT_TRUE(immutable.Made());
  // Not even root writes there.
  EXPECT_NE(RunTool({"touch", b_.folder + "/sub2/probe"}).exitCode, 0);
  AnswersWatch watch(group_.Work().Path(), {{&b_, token}});
  ASSERT_TRUE(watch.Started());

  const double written = AnswersWatch::Now();
  WriteSeededFile(a_.folder + "/sub2/new.txt", 100, 2);
  WriteSeededFile(a_.folder + "/control.txt", 100, 3);
  ASSERT_TRUE(WaitFor([&] { return access((b_.folder + "/control.txt").c_str(), F_OK) == 0; },
                      std::chrono::seconds(60)))
      << b_.Log();

  // Warnings and errors, as get_folders and runs give them.
  const std::string said =
      "' '.join(str(w.get('message', '')) + ' ' + str(w.get('data', '')) for w in "
      "v[0]['warnings'])";
  std::string texts;
  const bool named = WaitFor(
      [&] {
        texts = LocalApi::Eval(LocalApi::Call(b_, "/api?method=get_folders").body, said) + " | " +
                LocalApi::Eval(LocalApi::Call(b_, "/api/v3/runs?token=" + token).body,
                               "' '.join(e['message'] for e in v[0]['errors'])");
        return texts.find("sub2/new.txt") != std::string::npos &&
               texts.find("Operation not permitted") != std::string::npos;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  EXPECT_TRUE(named) << texts;
  EXPECT_LT(AnswersWatch::Now() - written, 60.0);

  // The page's state of the folder (by its status code: 3 to 5 a sync
  // under way, 6 incomplete) and whether its warnings name the file.
  int pageSamples = 0;
  int pageTold = 0;
  std::string pageSaid;
  WaitFor(
      [&] {
        if (AnswersWatch::Now() < written + 60) return false;
        const std::string body = Page("action=getsyncfolders");
        const std::string said = LocalApi::Eval(
            body,
            "str(v['folders'][0]['status']) + ' ' + str(any('sub2/new.txt' in w['message'] "
            "for w in v['folders'][0]['warnings']))");
        ++pageSamples;
        const bool told = said == "6 True";
        pageTold += told ? 1 : 0;
        if (!told && pageSaid.empty()) pageSaid = body + "\n";
        if (!told) pageSaid += said + "\n";
        return AnswersWatch::Now() >= written + 75;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500));
  EXPECT_GE(pageSamples, 10);
  EXPECT_GT(pageTold * 2, pageSamples) << pageSaid;
  int samples = 0;
  int inProgress = 0;
  for (const AnswersWatch::Sample& sample : watch.Samples()) {
    if (sample.t < written + 60 || sample.t > written + 75) continue;
    ++samples;
    inProgress += InProgress(sample.Text("status")) ? 1 : 0;
  }
  EXPECT_GE(samples, 50);
  EXPECT_LT(inProgress * 2, samples) << inProgress << " of " << samples << " in progress";
  // What b could not write is no deletion of a's file.
  EXPECT_EQ(access((a_.folder + "/sub2/new.txt").c_str(), F_OK), 0)
      << LinesWith(a_.Log(), "new.txt");
}

// What each periodic scan logs as it ends.
constexpr const char* kScanDoneLine = "finished periodic scan for";

// A folder and an empty file the receiver cannot make, their parent
// immutable, are no deletion either: after a restart of the receiver and its
// rescans of their missing paths, the sender still holds both.
TEST_F(AgentAnswersDuringSyncTest, AFolderOrEmptyFileThatCannotBeMadeIsNoDeletion) {
  WriteSeededFile(a_.folder + "/sub2/old.txt", 100, 1);
  bExtraTop_ = R"(, "folder_rescan_interval": 2, "folder_rescan_interval_hot": 0)";
  StartBoth();
  ASSERT_TRUE(InStep()) << b_.Log();
  const ImmutableFolder immutable(b_.folder + "/sub2");
  ASSERT_TRUE(immutable.Made());

  ASSERT_EQ(mkdir((a_.folder + "/sub2/folder").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(a_.folder + "/sub2/empty.txt", ""));
  WriteSeededFile(a_.folder + "/control.txt", 100, 3);
  ASSERT_TRUE(WaitFor([&] { return access((b_.folder + "/control.txt").c_str(), F_OK) == 0; },
                      std::chrono::seconds(60)))
      << b_.Log();
  // b's rescans after both were refused, each a look at the missing paths.
  const auto refused = [&](const std::string& log) {
    return log.find("sub2/folder") != std::string::npos &&
           log.find("sub2/empty.txt") != std::string::npos &&
           log.find("Operation not permitted") != std::string::npos;
  };
  ASSERT_TRUE(WaitFor([&] { return refused(b_.Log()); }, std::chrono::seconds(60),
                      std::chrono::milliseconds(250)))
      << b_.Log();
  EXPECT_EQ(group_.Stop(b_), 0);
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  const size_t scansBefore = CountOf(b_.Log(), kScanDoneLine);
  const bool settled = WaitFor(
      [&] {
        return access((a_.folder + "/sub2/folder").c_str(), F_OK) != 0 ||
               access((a_.folder + "/sub2/empty.txt").c_str(), F_OK) != 0 ||
               CountOf(b_.Log(), kScanDoneLine) >= scansBefore + 5;
      },
      std::chrono::seconds(90), std::chrono::milliseconds(250));
  EXPECT_TRUE(settled);
  EXPECT_GE(CountOf(b_.Log(), kScanDoneLine), scansBefore + 5) << b_.Log();
  struct stat made {};
  EXPECT_EQ(stat((a_.folder + "/sub2/folder").c_str(), &made), 0) << LinesWith(a_.Log(), "sub2/");
  EXPECT_TRUE(S_ISDIR(made.st_mode));
  EXPECT_EQ(access((a_.folder + "/sub2/empty.txt").c_str(), F_OK), 0)
      << LinesWith(a_.Log(), "sub2/");
}

// A peer's update that the receiver cannot apply leaves the version it had:
// once its user clears the files' immutable flags and deletes both, the
// deletions reach the sender within a few of the receiver's rescans, an
// empty file (a new time refused) and a file with content (a new version
// refused) alike, also when the receiver restarted between the refusals and
// the deletions (and rescanned three times with the flags still standing).
TEST_F(AgentAnswersDuringSyncTest, TheUsersDeletionAfterARefusedUpdateReachesThePeer) {
  const std::vector<std::string> names = {"sub2/empty.txt", "sub2/f.txt"};
  bExtraTop_ = R"(, "folder_rescan_interval": 2, "folder_rescan_interval_hot": 0)";
  StartBoth();
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "b restarted between the refusals and the deletions" : "no restart");
    WriteSeededFile(a_.folder + "/sub2/f.txt", 100, 1);
    ASSERT_TRUE(WriteFileText(a_.folder + "/sub2/empty.txt", ""));
    ASSERT_TRUE(WaitFor(
        [&] {
          return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
            return access((b_.folder + "/" + name).c_str(), F_OK) == 0;
          });
        },
        std::chrono::seconds(60), std::chrono::milliseconds(250)))
        << b_.Log();
    ASSERT_TRUE(InStep()) << b_.Log();
    std::vector<std::unique_ptr<ImmutableFolder>> immutable;
    for (const std::string& path :
         {std::string("sub2/empty.txt"), std::string("sub2/f.txt"), std::string("sub2")}) {
      immutable.push_back(std::make_unique<ImmutableFolder>(b_.folder + "/" + path));
      ASSERT_TRUE(immutable.back()->Made()) << path;
    }

    // A new time alone changes the empty file.
    const size_t logFrom = b_.Log().size();
    const timespec earlier[2] = {{1700000000, 0}, {1700000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (a_.folder + "/sub2/empty.txt").c_str(), earlier, 0), 0);
    WriteSeededFile(a_.folder + "/sub2/f.txt", 200, 2);
    // Both refused: the disk's reason logged with each name, in this row.
    const auto refused = [&](const std::string& name) {
      return !LinesWith(LinesWith(b_.Log().substr(logFrom), name), "not permitted").empty();
    };
    ASSERT_TRUE(WaitFor([&] { return refused("empty.txt") && refused("f.txt"); },
                        std::chrono::seconds(60), std::chrono::milliseconds(250)))
        << b_.Log();
    if (restart) {
      EXPECT_EQ(group_.Stop(b_), 0);
      ASSERT_TRUE(group_.Start(b_)) << b_.Output();
      const size_t scansAfterStart = CountOf(b_.Log(), kScanDoneLine);
      ASSERT_TRUE(WaitFor([&] { return CountOf(b_.Log(), kScanDoneLine) >= scansAfterStart + 3; },
                          std::chrono::seconds(60), std::chrono::milliseconds(250)))
          << b_.Log();
    }

    // The user clears the flags and deletes both.
    immutable.clear();
    for (const std::string& name : names) {
      ASSERT_EQ(unlink((b_.folder + "/" + name).c_str()), 0) << name;
    }
    const size_t scansBefore = CountOf(b_.Log(), kScanDoneLine);
    const auto deleted = std::chrono::steady_clock::now();
    const auto goneFromA = [&] {
      return std::none_of(names.begin(), names.end(), [&](const std::string& name) {
        return access((a_.folder + "/" + name).c_str(), F_OK) == 0;
      });
    };
    const bool settled =
        WaitFor([&] { return goneFromA() || CountOf(b_.Log(), kScanDoneLine) >= scansBefore + 10; },
                std::chrono::seconds(90), std::chrono::milliseconds(250));
    EXPECT_TRUE(settled);
    const std::string row = restart ? "_restarted" : "";
    RecordProperty(
        "seconds_to_reach_peer" + row,
        std::to_string(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - deleted).count()));
    RecordProperty("rescans" + row, std::to_string(CountOf(b_.Log(), kScanDoneLine) - scansBefore));
    for (const std::string& name : names) {
      EXPECT_NE(access((a_.folder + "/" + name).c_str(), F_OK), 0) << name << "\n"
                                                                   << LinesWith(b_.Log(), name);
      EXPECT_NE(access((b_.folder + "/" + name).c_str(), F_OK), 0) << name;
    }
    EXPECT_EQ(CountOf(b_.Log(), "never stood here"), 0u) << LinesWith(b_.Log(), "never stood here");
    if (HasFailure()) return;
  }
}

// The receiver's folder on a file system too small for the file it is sent
// (a mount namespace of the test's): within a minute its answers and its
// page show an error that names the file and what it needs and the settings
// an agent without a console has, and the page shows no sync under way.
TEST_F(AgentAnswersDuringSyncTest, AFullDiskIsAnErrorThatNamesTheFileWhatItNeedsAndTheSettings) {
  ASSERT_TRUE(group_.Ready());
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", b_.folder.c_str(), "tmpfs", 0, "size=16m"), 0) << strerror(errno);
  pageOfB_ = true;
  StartBoth();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  WriteSeededFile(group_.Work() / "large.bin", 24 * kMiB, 1);
  ASSERT_EQ(rename((group_.Work() / "large.bin").c_str(), (a_.folder + "/large.bin").c_str()), 0);

  // The REST error and get_folders' error, as a user reads them.
  const auto errorsOf = [&] {
    return LocalApi::Eval(LocalApi::Call(b_, "/api/v3/runs?token=" + token).body,
                          "v[0]['status'] + ' | ' + ' '.join(e['message'] for e in "
                          "v[0]['errors'])") +
           " | " +
           LocalApi::Eval(LocalApi::Call(b_, "/api?method=get_folders").body,
                          "' '.join(str(e.get('message', '')) for e in v[0]['errors'])");
  };
  // The two are read one after the other: both show the error once REST's
  // status is "error" and each holds its text.
  std::string said;
  ASSERT_TRUE(WaitFor(
      [&] {
        said = errorsOf();
        return said.rfind("error | ", 0) == 0 && CountOf(said, "Not enough free space") >= 2;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << said << "\n"
      << b_.Log();
  for (const char* piece : {"for the file 'large.bin', which needs ", "\"disk_min_free_space_gb\"",
                            "\"disk_min_free_space\""}) {
    EXPECT_EQ(CountOf(said, piece), 2u) << piece << "\n" << said;
  }
  EXPECT_EQ(CountOf(said, "parameters in the Agent profile."), 0u) << said;

  // Ten seconds of the page from 3 s after the error (the speed of the
  // bytes that came before it reads 0 by then): the error in its words, and
  // the folder's state none of a sync under way (3 to 5).
  std::string pageSaid;
  int pageSamples = 0;
  int pageTold = 0;
  const double from = AnswersWatch::Now() + 3;
  WaitFor(
      [&] {
        if (AnswersWatch::Now() < from) return false;
        const std::string view = LocalApi::Eval(
            Page("action=getsyncfolders"),
            "str(v['folders'][0]['status']) + ' ' + str(any('large.bin' in e['message'] for e in "
            "v['folders'][0]['errors']))");
        ++pageSamples;
        const bool told = view == "6 True";
        pageTold += told ? 1 : 0;
        if (!told) pageSaid += view + "\n";
        return AnswersWatch::Now() >= from + 10;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  EXPECT_GE(pageSamples, 5);
  EXPECT_EQ(pageTold, pageSamples) << pageSaid;
  EXPECT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(group_.Stop(a_), 0);
  umount2(b_.folder.c_str(), MNT_DETACH);
}

// A file made on the read-only side is a local change it keeps, as a
// changed or deleted one is: within a minute its answers say so, and the
// warning of kept changes tells each file's kind (the page's tree of the
// warning), naming the file made there for as long as it is kept. The
// deleted and the changed file share a folder, whose second file the
// warning's save at the stop must have counted.
TEST_F(AgentAnswersDuringSyncTest, AFileAddedOnAReadOnlySideIsAKeptLocalChange) {
  struct Row {
    const char* name;
    const char* kind;
  };
  const Row rows[] = {{"added-on-b.txt", "added"},
                      {"sub/deleted-on-b.txt", "deleted"},
                      {"sub/edited-on-b.txt", "changed"}};
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTestFolderSecret, 2);
  ASSERT_TRUE(key);
  WriteSeededFile(a_.folder + "/one.txt", 100, 1);
  WriteSeededFile(a_.folder + "/sub/deleted-on-b.txt", 100, 3);
  WriteSeededFile(a_.folder + "/sub/edited-on-b.txt", 100, 4);
  pageOfB_ = true;
  StartBoth(key->GetSecret()->DeriveReadOnly().Text());
  ASSERT_TRUE(InStep()) << b_.Log();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  const auto said = [&] { return StatusAndWarnings(token); };
  ASSERT_TRUE(WaitFor([&] { return said().rfind("synced |", 0) == 0; }, std::chrono::seconds(60),
                      std::chrono::milliseconds(500)))
      << said();

  // The state says local changes are kept and the warning names the file,
  // and goes on naming it past the folder's rechecks of its warnings (every
  // 10 s; the state shows the rescans every 5 s meanwhile).
  const double made = AnswersWatch::Now();
  WriteSeededFile(b_.folder + "/added-on-b.txt", 100, 2);
  ASSERT_EQ(unlink((b_.folder + "/sub/deleted-on-b.txt").c_str()), 0);
  WriteSeededFile(b_.folder + "/sub/edited-on-b.txt", 150, 5);
  std::string answer;
  const auto named = [&] {
    answer = said();
    return answer.find("added-on-b.txt") != std::string::npos;
  };
  EXPECT_TRUE(WaitFor([&] { return named() && answer.rfind("local changes kept |", 0) == 0; },
                      std::chrono::seconds(75), std::chrono::milliseconds(500)))
      << answer;
  EXPECT_LT(AnswersWatch::Now() - made, 60.0) << answer;

  // Each file with its kind in the page's tree of the warning.
  std::string kinds;
  std::string expected;
  for (const Row& row : rows) expected += std::string(row.name) + "=" + row.kind + " ";
  EXPECT_TRUE(WaitFor(
      [&] {
        kinds = KeptKinds();
        return kinds == expected;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << kinds << "\n"
      << answer;

  const double shown = AnswersWatch::Now();
  EXPECT_TRUE(WaitFor([&] { return !named() || AnswersWatch::Now() - shown > 25; },
                      std::chrono::seconds(40), std::chrono::milliseconds(500)));
  EXPECT_TRUE(named()) << answer;
  // Kept, not sent: A still holds its own versions and never got B's file.
  EXPECT_NE(access((b_.folder + "/added-on-b.txt").c_str(), F_OK), -1);
  EXPECT_EQ(access((a_.folder + "/added-on-b.txt").c_str(), F_OK), -1);
  EXPECT_EQ(access((b_.folder + "/sub/deleted-on-b.txt").c_str(), F_OK), -1);
  EXPECT_NE(access((a_.folder + "/sub/deleted-on-b.txt").c_str(), F_OK), -1);
  struct stat edited {};
  ASSERT_EQ(stat((a_.folder + "/sub/edited-on-b.txt").c_str(), &edited), 0);
  EXPECT_EQ(edited.st_size, 100);
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
}

// A kept local change the user undoes on the read-only side, or takes the
// peers' version back over: the answers follow what the disk holds now. A
// file made and then removed there, or one deleted and made again as the
// peers hold it, leaves the kept changes; one deleted and made again
// otherwise is changed, and an edited one deleted is deleted. Once
// overwrite_changes takes the peers' versions of the deleted and the edited
// file back the folder is in sync and stays so.
TEST_F(AgentAnswersDuringSyncTest, AKeptLocalChangeUndoneOnAReadOnlySideLeavesTheAnswers) {
  enum class Act { kNone, kMake, kRemove, kRestore };
  struct Row {
    const char* name;
    bool onA;
    Act first;
    const char* firstKind;
    Act then;
    const char* thenKind;  // null: no longer kept
  };
  const Row rows[] = {
      {"added-on-b.txt", false, Act::kMake, "added", Act::kRemove, nullptr},
      {"sub/deleted-on-b.txt", true, Act::kRemove, "deleted", Act::kNone, "deleted"},
      {"sub/edited-on-b.txt", true, Act::kMake, "changed", Act::kNone, "changed"},
      {"sub/remade-on-b.txt", true, Act::kRemove, "deleted", Act::kMake, "changed"},
      {"sub/restored-on-b.txt", true, Act::kRemove, "deleted", Act::kRestore, nullptr},
      {"sub/edited-then-deleted.txt", true, Act::kMake, "changed", Act::kRemove, "deleted"},
  };
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTestFolderSecret, 2);
  ASSERT_TRUE(key);
  const std::string readOnly = key->GetSecret()->DeriveReadOnly().Text();
  uint32_t seed = 1;
  WriteSeededFile(a_.folder + "/one.txt", 100, seed++);
  for (const Row& row : rows) {
    if (row.onA) WriteSeededFile(a_.folder + "/" + row.name, 100, seed++);
  }
  pageOfB_ = true;
  StartBoth(readOnly);
  ASSERT_TRUE(InStep()) << b_.Log();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  const auto said = [&] { return StatusAndWarnings(token); };
  std::string answer;
  ASSERT_TRUE(WaitFor(
      [&] {
        answer = said();
        return answer == "synced | ";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << answer;

  const auto act = [&](Act what, const Row& row) {
    const std::string path = b_.folder + "/" + row.name;
    if (what == Act::kMake) WriteSeededFile(path, 150, seed++);
    if (what == Act::kRemove) {
      ASSERT_EQ(unlink(path.c_str()), 0) << path;
    }
    if (what == Act::kRestore) {
      // A's bytes, in a file of its own time.
      std::ifstream from(a_.folder + "/" + row.name, std::ios::binary);
      std::ofstream to(path, std::ios::binary);
      to << from.rdbuf();
      ASSERT_TRUE(to.good()) << path;
    }
  };
  // What the kept changes must read after each step, and the disk beside.
  const auto judge = [&](bool first) {
    std::vector<std::string> kept;
    for (const Row& row : rows) {
      const char* kind = first ? row.firstKind : row.thenKind;
      if (kind != nullptr) kept.push_back(std::string(row.name) + "=" + kind + " ");
    }
    std::sort(kept.begin(), kept.end());
    std::string expected;
    for (const std::string& file : kept) expected += file;
    std::string kinds;
    EXPECT_TRUE(WaitFor(
        [&] {
          kinds = KeptKinds();
          answer = said();
          return kinds == expected && answer.rfind("local changes kept |", 0) == 0;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(500)))
        << (first ? "first" : "then") << ": " << kinds << "\n"
        << answer;
    for (const Row& row : rows) {
      const Act last = first || row.then == Act::kNone ? row.first : row.then;
      const bool onB = last == Act::kMake || last == Act::kRestore;
      EXPECT_EQ(access((b_.folder + "/" + row.name).c_str(), F_OK) == 0, onB) << row.name;
      EXPECT_EQ(access((a_.folder + "/" + row.name).c_str(), F_OK) == 0, row.onA) << row.name;
      // The answers name no file that is no longer kept.
      if ((first ? row.firstKind : row.thenKind) == nullptr) {
        EXPECT_EQ(answer.find(row.name), std::string::npos) << row.name << "\n" << answer;
      }
    }
  };
  for (const Row& row : rows) act(row.first, row);
  judge(true);
  for (const Row& row : rows) act(row.then, row);
  judge(false);
  // Each kept change was told once: the rescans after look at none again.
  const auto marks = [&] { return CountOf(b_.Log(), "(R/O): Set invalidate to 1 for entry"); };
  const size_t marked = marks();
  const int scansBefore = b_.Scans();
  EXPECT_TRUE(WaitFor([&] { return b_.Scans() >= scansBefore + 3; }, std::chrono::seconds(60),
                      std::chrono::milliseconds(250)));
  EXPECT_EQ(marks(), marked) << LinesWith(b_.Log(), "(R/O): Set invalidate to 1");

  // The peers' versions taken back: the disk as A's, and the folder in sync
  // with no warning, still so through three rescans after.
  const std::string prefs =
      LocalApi::Call(b_, std::string("/api?method=set_folder_prefs&secret=") +
                             LocalApi::Encoded(readOnly) + "&overwrite_changes=1")
          .body;
  EXPECT_TRUE(InStep(120)) << prefs << "\n" << AgentGroup::FolderDifference(a_.folder, b_.folder);
  EXPECT_TRUE(WaitFor(
      [&] {
        answer = said();
        return answer == "synced | ";
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500)))
      << answer << "\n"
      << KeptKinds();
  const int scans = b_.Scans();
  int samples = 0;
  std::string strays;
  WaitFor(
      [&] {
        answer = said();
        ++samples;
        // A rescan's own states ("indexing", "processing files") pass.
        const bool kept = answer.rfind("local changes kept", 0) == 0 ||
                          answer.compare(answer.find(" | "), std::string::npos, " | ") != 0;
        if (kept) strays += answer + "\n";
        return b_.Scans() >= scans + 3;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(500));
  EXPECT_GE(b_.Scans(), scans + 3);
  EXPECT_EQ(strays, "") << samples << " samples";
  EXPECT_EQ(access((b_.folder + "/added-on-b.txt").c_str(), F_OK), -1);
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
}

// Files only the read-only side holds are hashed once: the folder's rescans
// (every 5 s) find each as the copy kept of it and hash none of them again,
// and the warning goes on naming them, its count every file past the names
// its tree holds. The files come in one rename of their folder, so that no
// file is seen while it is written.
TEST_F(AgentAnswersDuringSyncTest, FilesOnlyAReadOnlySideHoldsAreNotHashedAgainAtEachRescan) {
  constexpr int kFiles = 300;
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kTestFolderSecret, 2);
  ASSERT_TRUE(key);
  WriteSeededFile(a_.folder + "/one.txt", 100, 1);
  StartBoth(key->GetSecret()->DeriveReadOnly().Text());
  ASSERT_TRUE(InStep()) << b_.Log();
  const std::string made = group_.Work() / "made";
  for (int i = 0; i < kFiles; ++i) {
    WriteSeededFile(made + "/f-" + std::to_string(i) + ".txt", 1000 + i, 10 + i);
  }
  ASSERT_EQ(rename(made.c_str(), (b_.folder + "/made").c_str()), 0) << strerror(errno);

  const std::string indexed = b_.folder + "/made/f-";
  const auto hashings = [&] {
    const std::string log = b_.Log();
    size_t n = 0;
    for (size_t at = log.find(indexed); at != std::string::npos; at = log.find(indexed, at + 1)) {
      const size_t end = log.find('\n', at);
      const std::string_view line(log.data() + at,
                                  (end == std::string::npos ? log.size() : end) - at);
      if (line.find("\"]: indexing complete") != std::string::npos) ++n;
    }
    return n;
  };
  const auto scans = [&] { return CountOf(b_.Log(), "finished periodic scan for \""); };
  // The warning's message: its tree holds as many names as the folder's
  // errors list entries, and its count is every file all the same.
  const auto warning = [&] {
    return LocalApi::Eval(LocalApi::Call(b_, "/api?method=get_folders").body,
                          "' '.join(str(w['message']) for w in v[0]['warnings'] if "
                          "w.get('warning_type') == 9)");
  };
  const std::string allNamed =
      "' and " + std::to_string(kFiles - 1) + " more were added on Read-Only agent";
  std::string said;
  ASSERT_TRUE(WaitFor(
      [&] {
        said = warning();
        return hashings() >= static_cast<size_t>(kFiles) &&
               said.find(allNamed) != std::string::npos;
      },
      std::chrono::seconds(120), std::chrono::milliseconds(500)))
      << hashings() << " hashed\n"
      << said;
  // Two more scans let a file found twice at first finish its second look.
  const auto scansPast = [&](size_t from, size_t more) {
    return WaitFor([&] { return scans() >= from + more; }, std::chrono::seconds(120),
                   std::chrono::milliseconds(250));
  };
  ASSERT_TRUE(scansPast(scans(), 2)) << b_.Log();
  const size_t settled = hashings();
  said = warning();
  EXPECT_NE(said.find(allNamed), std::string::npos) << said;
  EXPECT_LE(settled, static_cast<size_t>(2 * kFiles));
  ASSERT_TRUE(scansPast(scans(), 3)) << b_.Log();
  EXPECT_EQ(hashings(), settled) << "hashed again across three rescans";
  EXPECT_EQ(warning(), said);
  EXPECT_EQ(access((a_.folder + "/made").c_str(), F_OK), -1);
  EXPECT_EQ(group_.Stop(b_), 0) << b_.Log();
}

// Under the standard mask a receiver writes one line for each file it
// received, naming it, and nothing of the sockets that carried it.
TEST_F(AgentAnswersDuringSyncTest, TheStandardMaskWritesOneLineForEachReceivedFile) {
  b_.launcher = {"env", "QUORVEX_SYNC_DEBUG_LOG=80000000"};
  const char* names[] = {"one.txt", "sub/two.txt", "large.bin"};
  WriteSeededFile(a_.folder + "/one.txt", 100, 1);
  WriteSeededFile(a_.folder + "/sub/two.txt", 200, 2);
  WriteSeededFile(a_.folder + "/large.bin", 4 * kMiB, 3);
  StartBoth();
  ASSERT_TRUE(InStep()) << b_.Log();
  std::string log;
  // The last file's line may follow its bytes on disk by a moment.
  EXPECT_TRUE(WaitFor(
      [&] {
        log = b_.Log();
        return CountOf(log, "Received file ") >= 3;
      },
      std::chrono::seconds(30)))
      << log;
  for (const char* name : names) {
    EXPECT_EQ(CountOf(log, "Received file \"" + b_.folder + "/" + name + "\"\n"), 1u)
        << name << "\n"
        << log;
  }
  EXPECT_EQ(CountOf(log, "Received file "), 3u) << log;
  EXPECT_EQ(CountOf(log, "DTv3"), 0u) << LinesWith(log, "DTv3");
}
