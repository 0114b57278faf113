// What two built agents report of their folder while and after it syncs,
// checked against what happened: REST v3 runs' totals and times, and what
// the log holds under the standard mask and across a reload.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kReportsSecret = kTestFolderSecret;

std::string Host(const AgentGroup::Member& member) {
  return "127.0.0.1:" + std::to_string(member.port);
}

// The folder's record of REST v3 runs, as python3 reads it.
struct RunRecord {
  bool read = false;
  int64_t filesTotal = 0;
  int64_t sizeTotal = 0;
  int64_t sizeCompleted = 0;
  int64_t eta = 0;
  int64_t lastSynced = 0;
};

class AgentReportsTest : public ::testing::Test {
 protected:
  AgentReportsTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  void Configure(AgentGroup::Member& member, const std::string& protocols = "tcp",
                 const std::vector<std::string>& moreHosts = {}) {
    AgentGroup::Member& other = &member == &a_ ? b_ : a_;
    AgentGroup::FolderConfig config;
    config.secret = kReportsSecret;
    config.knownHosts = {Host(other)};
    config.knownHosts.insert(config.knownHosts.end(), moreHosts.begin(), moreHosts.end());
    config.tunnelProtocols = protocols;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(member, config);
    member.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(member))};
  }

  // a also names the hosts of aHosts.
  void StartBoth(const std::string& protocols = "tcp",
                 const std::vector<std::string>& aHosts = {}) {
    ASSERT_TRUE(group_.Ready());
    for (AgentGroup::Member* member : {&a_, &b_}) {
      Configure(*member, protocols, member == &a_ ? aHosts : std::vector<std::string>{});
      ASSERT_TRUE(group_.Start(*member)) << member->Output();
    }
  }

  std::string Token(const AgentGroup::Member& member) {
    std::string token;
    WaitFor(
        [&] {
          const std::string body = Get(member, "/api/v3/token");
          if (body.empty()) return false;
          token = LocalApi::Eval(body, "v['token']");
          return !token.empty();
        },
        std::chrono::seconds(60));
    return token;
  }

  static std::string Get(const AgentGroup::Member& member, const std::string& target) {
    return LocalApi::Call(member, target).body;
  }

  RunRecord Run(const AgentGroup::Member& member, const std::string& token) {
    const std::string body = Get(member, "/api/v3/runs?token=" + token);
    const std::string fields =
        LocalApi::Eval(body,
                       "' '.join(str(v[0][k]) for k in "
                       "('files_total', 'size_total', 'size_completed', 'eta', 'last_synced'))");
    RunRecord record;
    long long files = 0, total = 0, completed = 0, eta = 0, synced = 0;
    if (sscanf(fields.c_str(), "%lld %lld %lld %lld %lld", &files, &total, &completed, &eta,
               &synced) == 5) {
      record = {true, files, total, completed, eta, synced};
    }
    return record;
  }

  // The newest "synced" get_folder_peers gives on member for its peer.
  static int64_t PeerSynced(const AgentGroup::Member& member) {
    const std::string synced = LocalApi::Eval(
        Get(member, std::string("/api?method=get_folder_peers&secret=") + kReportsSecret),
        "max(p['synced'] for p in v)");
    return synced.empty() ? -1 : atoll(synced.c_str());
  }

  void TearDown() override {
    for (const AgentGroup::Member* member : {&a_, &b_}) {
      EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
};

TEST_F(AgentReportsTest, RunsTotalsHoldTheSyncUnderWayAndTheEtaFollows) {
  constexpr int kFiles = 3000;
  constexpr uint64_t kLarge = 300ull * 1024 * 1024;
  for (int i = 0; i < kFiles; ++i) {
    WriteSeededFile(a_.folder + "/small/" + std::to_string(i / 100) + "/f" + std::to_string(i),
                    2048, static_cast<uint32_t>(i + 1));
  }
  WriteSeededFile(a_.folder + "/large.bin", kLarge, 7);
  const uint64_t all = kFiles * 2048ull + kLarge;
  StartBoth();
  // Long enough for the receiver's REST reply to be read many times.
  ASSERT_TRUE(group_.LimitRate(a_, b_, 24 * 1024));
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();

  std::vector<RunRecord> during;
  RunRecord last;
  ASSERT_TRUE(WaitFor(
      [&] {
        last = Run(b_, token);
        if (!last.read) return false;
        if (last.sizeCompleted >= static_cast<int64_t>(all)) return true;
        if (last.sizeCompleted > 0) during.push_back(last);
        return false;
      },
      std::chrono::seconds(240), std::chrono::milliseconds(250)))
      << "last: total " << last.sizeTotal << ", completed " << last.sizeCompleted << "\n"
      << b_.Log();
  ASSERT_GE(during.size(), 5u) << "the sync ended before it could be watched";
  bool etaShown = false;
  for (const RunRecord& record : during) {
    // What is under way is in the totals: the large file's bytes come in
    // at most as fast as its entry is known.
    EXPECT_GE(record.sizeTotal, record.sizeCompleted);
    if (record.sizeCompleted >= static_cast<int64_t>(kFiles * 2048ull)) {
      EXPECT_GE(record.sizeTotal, static_cast<int64_t>(kLarge))
          << "completed " << record.sizeCompleted;
    }
    etaShown |= record.eta > 0;
  }
  EXPECT_GE(during.back().filesTotal, kFiles);
  EXPECT_TRUE(etaShown) << "eta 0 throughout " << during.size() << " readings";
  ASSERT_TRUE(group_.LiftRateLimits());
}

TEST_F(AgentReportsTest, LastSyncedIsTheEndOfTheNewestSync) {
  StartBoth();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  WriteSeededFile(a_.folder + "/first.txt", 100, 1);
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << b_.Log();
  int64_t first = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        first = Run(b_, token).lastSynced;
        return first > 0;
      },
      std::chrono::seconds(60)))
      << b_.Log();

  // A second sync a few seconds later, short enough to fall between two of
  // the statistics passes.
  ASSERT_TRUE(WaitFor([&] { return time(nullptr) > first + 2; }, std::chrono::seconds(10)));
  WriteSeededFile(a_.folder + "/second.txt", 100, 2);
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << b_.Log();
  int64_t second = 0;
  int64_t peer = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        second = Run(b_, token).lastSynced;
        peer = PeerSynced(b_);
        return second > first && second == peer;
      },
      std::chrono::seconds(60)))
      << "first " << first << ", now " << second << ", get_folder_peers " << peer;
}

TEST_F(AgentReportsTest, AKnownHostThatNeverAnswersIsAWarningOfTheFolderWithinAMinute) {
  // Nothing listens there in the group's namespace.
  const std::string silent = "127.0.0.1:" + std::to_string(a_.port + 50);
  StartBoth("tcp", {silent});
  const auto started = std::chrono::steady_clock::now();
  std::string folders;
  std::string hosts;
  ASSERT_TRUE(WaitFor(
      [&] {
        folders = Get(a_, "/api?method=get_folders");
        if (folders.empty()) return false;
        hosts = LocalApi::Eval(folders,
                               "[w['data']['known_hosts'] for w in v[0]['warnings'] "
                               "if w['warning_type'] == 6]");
        return hosts != "" && hosts != "[]";
      },
      std::chrono::seconds(90), std::chrono::milliseconds(500)))
      << folders;
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
  // The host that answers is not named: only the silent one.
  EXPECT_EQ(hosts, "[['" + silent + "']]") << folders;
}

TEST_F(AgentReportsTest, TheStandardMaskWritesNoTransportStatisticsSocketOrCipherLines) {
  // a runs under the standard mask as a user sets it, b logs in full: b's
  // lines of the same run are the baseline and its statistics lines the
  // clock.
  ASSERT_TRUE(group_.Ready());
  {
    FILE* file = fopen((a_.storage + "/debug.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("80000000\n0\n", file);
    fclose(file);
  }
  a_.launcher = {"env", "QUORVEX_SYNC_DEBUG_LOG=80000000"};
  WriteSeededFile(a_.folder + "/large.bin", 8 * 1024 * 1024, 3);
  StartBoth("utp3");
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << a_.Log() << b_.Log();
  // Twelve of b's rescans, five seconds apart: a minute by the agents' own
  // clock.
  const int before = b_.Scans();
  EXPECT_TRUE(WaitFor([&] { return b_.Scans() >= before + 12; }, std::chrono::seconds(240)))
      << b_.Log();
  const std::string full = b_.Log();
  const std::string standard = a_.Log();
  struct Line {
    const char* piece;
    bool inFullLog;  // whether b's full log of the same run must hold it
  };
  const Line lines[] = {
      {"[UTP3]", true},
      {"UTP3 socket=", true},
      {"Supported ciphers", true},
      {"cipher:", false},
  };
  for (const Line& line : lines) {
    EXPECT_EQ(CountOf(standard, line.piece), 0u) << line.piece << "\n" << standard;
    if (line.inFullLog) EXPECT_GT(CountOf(full, line.piece), 0u) << line.piece;
  }
  // Each socket's statistics are lines of their own, not escapes in one.
  EXPECT_EQ(CountOf(full, "\\n\\t"), 0u) << LinesWith(full, "\\n\\t");
  std::printf("standard mask: %zu bytes, full mask: %zu bytes\n", standard.size(), full.size());
}

TEST_F(AgentReportsTest, AReloadThatFindsTheSameFolderSaysNothingAndAPeerIsFoundOnce) {
  StartBoth();
  WriteSeededFile(a_.folder + "/hello.txt", 100, 1);
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << a_.Log() << b_.Log();
  // Reloads are serial: the second's line shows that the first has ended.
  for (int reload = 1; reload <= 2; ++reload) {
    ASSERT_TRUE(WaitFor(
        [&] {
          if (CountOf(a_.Log(), "] Reloading config file...") >= static_cast<size_t>(reload))
            return true;
          a_.program->Signal(SIGHUP);
          return false;
        },
        std::chrono::seconds(30), std::chrono::milliseconds(500)))
        << a_.Log();
  }
  const std::string log = a_.Log();
  EXPECT_EQ(CountOf(log, "Error while adding folder"), 0u)
      << LinesWith(log, "Error while adding folder");
  // A reload keeps the folder and its peer: no second report of the same
  // place either.
  for (const AgentGroup::Member* member : {&a_, &b_}) {
    const AgentGroup::Member& other = member == &a_ ? b_ : a_;
    std::vector<std::string> found = member->FoundAll(other.OwnId(), "TCP");
    std::vector<std::string> listening;
    for (const std::string& address : found) {
      if (address == Host(other)) listening.push_back(address);
    }
    EXPECT_EQ(listening.size(), 1u) << member->name << "\n"
                                    << LinesWith(member->Log(), "Found peer");
  }
}

}  // namespace
