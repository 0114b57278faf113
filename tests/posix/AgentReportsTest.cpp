// What two built agents report of their folder while and after it syncs,
// checked against what happened: REST v3 runs' totals and times, and what
// the log holds under the standard mask and across a reload.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/FolderWalk.h"
#include "support/LocalApiClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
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

std::string FileSum(const std::string& path) {
  const std::string out = RunTool({"sha1sum", path}).output;
  return out.substr(0, out.find(' '));
}

bool SetModified(const std::string& path, time_t when) {
  const struct timespec times[2] = {{when, 0}, {when, 0}};
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

// What the members' files say beyond the folder with the other as its
// known host.
struct Members {
  std::string protocols = "tcp";
  std::vector<std::string> aHosts;  // a's further known hosts
  std::string bSecret = kReportsSecret;
  std::string bTop;  // more top-level members of b's file
  // b's folder is added through the local API, as the web UI stays on only
  // without folders in the file.
  bool bFolderByApi = false;
  std::string extraFolder;  // more members of both folder entries
};

class AgentReportsTest : public ::testing::Test {
 protected:
  AgentReportsTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  void StartBoth() { StartBoth(Members()); }

  void StartBoth(const Members& setup) {
    ASSERT_TRUE(group_.Ready());
    for (AgentGroup::Member* member : {&a_, &b_}) {
      const bool isA = member == &a_;
      AgentGroup::FolderConfig config;
      config.secret = isA ? kReportsSecret : setup.bFolderByApi ? "" : setup.bSecret;
      config.knownHosts = {Host(isA ? b_ : a_)};
      if (isA) {
        config.knownHosts.insert(config.knownHosts.end(), setup.aHosts.begin(), setup.aHosts.end());
      }
      config.tunnelProtocols = setup.protocols;
      config.extraFolder = setup.extraFolder;
      config.extraTop = R"(, "client_api_enabled": true)" + (isA ? "" : setup.bTop);
      group_.WriteConfig(*member, config);
      member->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*member))};
      ASSERT_TRUE(group_.Start(*member)) << member->Output();
    }
    if (!setup.bFolderByApi) return;
    const std::string folder = "secret=" + LocalApi::Encoded(setup.bSecret);
    std::string added;
    ASSERT_TRUE(WaitFor(
        [&] {
          added = Get(b_, "/api?method=add_folder&force=1&" + folder + "&dir=" + b_.folder);
          return LocalApi::Eval(added, "v['error']") == "0";
        },
        std::chrono::seconds(60)))
        << added;
    Get(b_, "/api?method=set_folder_hosts&" + folder + "&hosts=" + Host(a_));
    Get(b_, "/api?method=set_folder_prefs&" + folder + "&use_hosts=1");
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

  // Both agents stop and each writes its own edit of file while they are
  // apart; earlier's is found first, by a scan before later starts, while
  // the modification times say the opposite. Waits until later's edit
  // stands on both; returns the two edits' sums, earlier's first.
  std::pair<std::string, std::string> EditOnBothSidesWhileApart(AgentGroup::Member& earlier,
                                                                AgentGroup::Member& later,
                                                                const std::string& file,
                                                                uint32_t& seed) {
    std::pair<std::string, std::string> sums;
    EXPECT_EQ(group_.Stop(earlier), 0);
    EXPECT_EQ(group_.Stop(later), 0);
    WriteSeededFile(earlier.folder + "/" + file, 100, ++seed);
    WriteSeededFile(later.folder + "/" + file, 100, ++seed);
    sums.first = FileSum(earlier.folder + "/" + file);
    sums.second = FileSum(later.folder + "/" + file);
    const time_t now = time(nullptr);
    EXPECT_TRUE(SetModified(earlier.folder + "/" + file, now - 30));
    EXPECT_TRUE(SetModified(later.folder + "/" + file, now - 60));
    EXPECT_TRUE(group_.Start(earlier)) << earlier.Output();
    EXPECT_TRUE(WaitFor([&] { return earlier.Scans() >= 1; }, std::chrono::seconds(60)));
    EXPECT_TRUE(WaitFor([&] { return time(nullptr) > now + 1; }, std::chrono::seconds(10)));
    EXPECT_TRUE(group_.Start(later)) << later.Output();
    EXPECT_TRUE(WaitFor(
        [&] {
          return FileSum(earlier.folder + "/" + file) == sums.second &&
                 AgentGroup::FolderDifference(a_.folder, b_.folder).empty();
        },
        std::chrono::seconds(120)))
        << "the edit found later, on " << later.name << ", did not win\n"
        << AgentGroup::FolderDifference(a_.folder, b_.folder) << earlier.Log() << later.Log();
    return sums;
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
    // Each file counted once, whichever event counted it first.
    EXPECT_LE(record.sizeTotal, static_cast<int64_t>(all));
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

// Runs' totals while the sender changes what is under way: a file replaced
// by a smaller one and another deleted mid-download, then a second sync.
// Nothing is counted twice: the totals never fall below what is on disk,
// and once a sync ends they are what the folder holds.
TEST_F(AgentReportsTest, RunsTotalsFollowFilesReplacedOrDeletedMidSyncAndASecondSync) {
  constexpr uint64_t kMiB = 1024 * 1024;
  WriteSeededFile(a_.folder + "/large.bin", 64 * kMiB, 1);
  WriteSeededFile(a_.folder + "/gone.bin", 16 * kMiB, 2);
  StartBoth();
  ASSERT_TRUE(group_.LimitRate(a_, b_, 4 * 1024));
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  RunRecord last;
  std::string faults;
  const auto watch = [&](const std::function<bool()>& done, int seconds) {
    return WaitFor(
        [&] {
          last = Run(b_, token);
          if (last.read && last.sizeCompleted > last.sizeTotal) {
            faults += "completed " + std::to_string(last.sizeCompleted) + " above total " +
                      std::to_string(last.sizeTotal) + "\n";
          }
          return done();
        },
        std::chrono::seconds(seconds), std::chrono::milliseconds(200));
  };
  // What b's folder holds, as the runs must give it once a sync has ended.
  const auto held = [&] {
    RunRecord disk;
    ForEachRegularFile(b_.folder, [&](const std::string&, const struct stat& info) {
      ++disk.filesTotal;
      disk.sizeTotal += info.st_size;
    });
    return disk;
  };
  const auto settled = [&] {
    const RunRecord disk = held();
    return AgentGroup::FolderDifference(a_.folder, b_.folder).empty() &&
           last.filesTotal == disk.filesTotal && last.sizeTotal == disk.sizeTotal &&
           last.sizeCompleted == disk.sizeTotal;
  };

  ASSERT_TRUE(watch([&] { return last.sizeCompleted > static_cast<int64_t>(8 * kMiB); }, 120))
      << b_.Log();
  WriteSeededFile(a_.folder + "/large.new", kMiB, 3);
  ASSERT_EQ(rename((a_.folder + "/large.new").c_str(), (a_.folder + "/large.bin").c_str()), 0);
  ASSERT_EQ(unlink((a_.folder + "/gone.bin").c_str()), 0);
  EXPECT_TRUE(watch(settled, 180))
      << "runs: files " << last.filesTotal << ", total " << last.sizeTotal << ", completed "
      << last.sizeCompleted << "; on disk " << held().filesTotal << " files, " << held().sizeTotal
      << " bytes\n"
      << AgentGroup::FolderDifference(a_.folder, b_.folder);

  WriteSeededFile(a_.folder + "/second.bin", 24 * kMiB, 4);
  EXPECT_TRUE(watch(settled, 180))
      << "runs: files " << last.filesTotal << ", total " << last.sizeTotal << ", completed "
      << last.sizeCompleted << "; on disk " << held().filesTotal << " files, " << held().sizeTotal
      << " bytes";
  EXPECT_EQ(faults, "");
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
  Members members;
  members.aHosts = {silent};
  StartBoth(members);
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

TEST_F(AgentReportsTest, AReadOnlySideThatKeepsLocalChangesSaysSoUntilItTakesThePeersVersion) {
  const std::shared_ptr<FolderKey> key = FolderKey::Create(kReportsSecret, 2);
  ASSERT_TRUE(key);
  const std::string readOnly = key->GetSecret()->DeriveReadOnly().Text();
  WriteSeededFile(a_.folder + "/one.txt", 100, 1);
  WriteSeededFile(a_.folder + "/two.txt", 100, 2);
  Members members;
  members.bSecret = readOnly;
  members.bTop = R"(, "agree_to_EULA": "yes", "webui": {"listen": "127.0.0.1:0"})";
  members.bFolderByApi = true;
  StartBoth(members);
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << b_.Log();
  const std::string token = Token(b_);
  ASSERT_FALSE(token.empty()) << b_.Log();
  const auto status = [&] {
    return LocalApi::Eval(Get(b_, "/api/v3/runs?token=" + token), "v[0]['status']");
  };
  EXPECT_TRUE(WaitFor([&] { return status() == "synced"; }, std::chrono::seconds(60))) << status();

  // Changed and deleted on the read-only side, then edited on the other:
  // the edit does not arrive, as the local change is kept.
  const int scans = b_.Scans();
  WriteSeededFile(b_.folder + "/one.txt", 100, 3);
  unlink((b_.folder + "/two.txt").c_str());
  ASSERT_TRUE(WaitFor([&] { return b_.Scans() >= scans + 2; }, std::chrono::seconds(60)));
  WriteSeededFile(a_.folder + "/one.txt", 200, 4);
  std::string state;
  EXPECT_TRUE(WaitFor(
      [&] {
        state = status();
        return state == "local changes kept";
      },
      std::chrono::seconds(60)))
      << state;
  const std::string folders = Get(b_, "/api?method=get_folders");
  EXPECT_EQ(LocalApi::Eval(folders, "[w['warning_type'] for w in v[0]['warnings']]"), "[9]")
      << folders;

  // The page, as a person sees it.
  const std::string screenshot = group_.Work() / "page.png";
  const ToolResult page =
      RunTool({"node", SourceDir() + "/tools/webui-page-check.js",
               "http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(b_)) + "/gui/", screenshot});
  ASSERT_EQ(page.exitCode, 0) << page.output;
  const std::string row = LinesWith(page.output, "folder_0 ");
  // Each kept file with what was done to it.
  for (const char* words : {"| Local changes kept (not synced) |", "a (connected, last synced ",
                            "changed on Read-Only agent", "one.txt (changed)",
                            "two.txt (deleted)"}) {
    EXPECT_NE(row.find(words), std::string::npos) << words << "\n" << page.output;
  }
  const ToolResult colours =
      RunTool({"python3", SourceDir() + "/tools/png-colours.py", screenshot});
  EXPECT_GT(atoi(colours.output.c_str()), 1) << colours.output;

  // Taking the peers' version back: the files return and so does the state.
  const std::string prefs = Get(b_, std::string("/api?method=set_folder_prefs&secret=") +
                                        LocalApi::Encoded(readOnly) + "&overwrite_changes=1");
  EXPECT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << prefs << "\n"
      << AgentGroup::FolderDifference(a_.folder, b_.folder);
  EXPECT_TRUE(WaitFor([&] { return status() == "synced"; }, std::chrono::seconds(60))) << status();
}

// The messages of the member's history.dat as the npm package reads them;
// none while there is no file.
std::vector<std::string> HistoryMessages(const AgentGroup::Member& member) {
  std::vector<std::string> lines;
  const std::string path = member.storage + "/history.dat";
  if (access(path.c_str(), F_OK) != 0) return lines;
  const ToolResult result =
      RunTool({"node", SourceDir() + "/tools/bencode-check.js", "history-messages", path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::istringstream text(result.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

size_t CountLostEdits(const std::vector<std::string>& messages, const std::string& text) {
  return static_cast<size_t>(std::count_if(messages.begin(), messages.end(), [&](const auto& m) {
    return m.find(text) != std::string::npos;
  }));
}

// The places in the folder that the folder's warnings of a lost edit name,
// one line each, from get_folders' words.
std::string LostEditPlaces(const std::string& folders) {
  return LocalApi::Eval(
      folders,
      "'\\n'.join(w['message'].split(\"moved to '\")[1][:-1] for w in "
      "v[0]['warnings'] if w['warning_type'] == 1 and 'moved to' in w['message'])");
}

// An edit of one file made on both sides while they were apart: the edit
// its agent found later wins on both (the time of the scan that found it,
// whatever the files' modification times say), the other version stays in
// its own side's archive, and that side's folder says where it went. An
// edit of a version the peer already had is an ordinary update, with no
// such warning.
TEST_F(AgentReportsTest, AnEditOnBothSidesKeepsTheOneFoundLaterAndArchivesTheOther) {
  WriteSeededFile(a_.folder + "/both.txt", 100, 1);
  StartBoth();
  ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                      std::chrono::seconds(120)))
      << b_.Log();
  uint32_t seed = 10;
  for (AgentGroup::Member* later : {&a_, &b_}) {
    AgentGroup::Member* earlier = later == &a_ ? &b_ : &a_;
    const auto [earlierSum, laterSum] =
        EditOnBothSidesWhileApart(*earlier, *later, "both.txt", seed);
    if (::testing::Test::HasFailure()) return;
    EXPECT_NE(AgentGroup::ArchiveSums(earlier->folder).find(earlierSum), std::string::npos)
        << earlier->name << "'s edit is not in its archive\n"
        << AgentGroup::ArchiveSums(earlier->folder);
    // The losing side names the file and the place its version went, where
    // that version's bytes are; the winning side has nothing to say.
    std::string folders;
    std::string places;
    EXPECT_TRUE(WaitFor(
        [&] {
          folders = Get(*earlier, "/api?method=get_folders");
          places = LostEditPlaces(folders);
          return !places.empty();
        },
        std::chrono::seconds(30)))
        << earlier->name << " does not say its edit lost\n"
        << folders;
    EXPECT_NE(folders.find("'both.txt' was edited here and on another agent"), std::string::npos)
        << folders;
    std::printf("%s's warning: %s\n", earlier->name.c_str(),
                LocalApi::Eval(folders, "[w['message'] for w in v[0]['warnings']]").c_str());
    EXPECT_EQ(places.find('\n'), std::string::npos) << places;
    EXPECT_EQ(places.rfind(".sync/Archive/both", 0), 0u) << places;
    EXPECT_EQ(FileSum(earlier->folder + "/" + places), earlierSum) << places;
    EXPECT_TRUE(
        group_.WaitForLog(*earlier, "\"both.txt\" was edited here and on \"" + later->name + "\""))
        << earlier->Log();
    EXPECT_EQ(LostEditPlaces(Get(*later, "/api?method=get_folders")), "");
    // The history says the same (saved after its delay).
    const std::string said = "both.txt was edited here and by " + later->name +
                             ": the later edit from " + later->name +
                             " was kept, and the version from here was moved to " + places;
    EXPECT_TRUE(WaitFor([&] { return CountLostEdits(HistoryMessages(*earlier), said) == 1; },
                        std::chrono::seconds(60)))
        << said << "\n"
        << ::testing::PrintToString(HistoryMessages(*earlier));
  }

  // b's version reaches a, which edits it at once: b's version is replaced
  // by an edit of it, an ordinary update (b started last, so it holds no
  // warning of the rounds above).
  ASSERT_EQ(LostEditPlaces(Get(b_, "/api?method=get_folders")), "");
  WriteSeededFile(b_.folder + "/both.txt", 100, ++seed);
  const std::string fromB = FileSum(b_.folder + "/both.txt");
  ASSERT_TRUE(
      WaitFor([&] { return FileSum(a_.folder + "/both.txt") == fromB; }, std::chrono::seconds(120)))
      << a_.Log();
  WriteSeededFile(a_.folder + "/both.txt", 100, ++seed);
  const std::string fromA = FileSum(a_.folder + "/both.txt");
  ASSERT_TRUE(
      WaitFor([&] { return FileSum(b_.folder + "/both.txt") == fromA; }, std::chrono::seconds(120)))
      << b_.Log();
  const int scans = b_.Scans();
  ASSERT_TRUE(WaitFor([&] { return b_.Scans() >= scans + 1; }, std::chrono::seconds(60)));
  const std::string folders = Get(b_, "/api?method=get_folders");
  EXPECT_EQ(LostEditPlaces(folders), "") << folders;
  EXPECT_EQ(CountOf(b_.Log(), "was edited here and on"), 0u) << b_.Log();
  // Its history holds the first round's lost edit alone.
  ASSERT_EQ(group_.Stop(b_), 0);
  EXPECT_EQ(CountLostEdits(HistoryMessages(b_), "was edited here and by"), 1u)
      << ::testing::PrintToString(HistoryMessages(b_));
}

// The same lost edit where the folder keeps no archive of the version from
// here: the losing side says its version was deleted and why, in its
// folder's warning, its log and its history, and no archive holds it.
TEST_F(AgentReportsTest, AnEditThatLostWhereNoArchiveKeepsItSaysItsVersionWasDeletedAndWhy) {
  struct Row {
    const char* name;
    const char* extraFolder;
    const char* bTop;
    const char* why;
  };
  const Row rows[] = {
      {"the archive off", R"(, "use_sync_trash": false)", "", "the folder keeps no archive"},
      {"larger than the archive keeps", "", R"(, "max_file_size_for_versioning": 0)",
       "it is larger than the archive keeps (max_file_size_for_versioning)"},
  };
  uint32_t seed = 40;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string file = "lost-" + std::to_string(seed) + ".txt";
    WriteSeededFile(a_.folder + "/" + file, 100, ++seed);
    Members members;
    members.extraFolder = row.extraFolder;
    members.bTop = row.bTop;
    StartBoth(members);
    ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                        std::chrono::seconds(120)))
        << b_.Log();
    // b's edit is found first, a's later: a's wins and b's version goes.
    const auto [lostSum, keptSum] = EditOnBothSidesWhileApart(b_, a_, file, seed);
    if (::testing::Test::HasFailure()) return;
    // What the words say is so: no archive of either side holds b's bytes.
    EXPECT_EQ(AgentGroup::ArchiveSums(b_.folder).find(lostSum), std::string::npos)
        << AgentGroup::ArchiveSums(b_.folder);
    const std::string warned = "'" + file +
                               "' was edited here and on another agent: the other agent's later "
                               "edit was kept, and the version from here was deleted: " +
                               row.why;
    std::string folders;
    EXPECT_TRUE(WaitFor(
        [&] {
          folders = Get(b_, "/api?method=get_folders");
          return folders.find(warned) != std::string::npos;
        },
        std::chrono::seconds(30)))
        << warned << "\n"
        << folders;
    EXPECT_NE(b_.Log().find("\"" + file +
                            "\" was edited here and on \"a\"; the later edit from "
                            "\"a\" was kept and the version from here deleted: " +
                            row.why),
              std::string::npos)
        << b_.Log();
    EXPECT_EQ(CountOf(Get(a_, "/api?method=get_folders"), "was edited here"), 0u);
    const std::string said = file + " was edited here and by a: the later edit from a was kept, " +
                             "and the version from here was deleted: " + row.why;
    EXPECT_TRUE(WaitFor([&] { return CountLostEdits(HistoryMessages(b_), said) == 1; },
                        std::chrono::seconds(60)))
        << said << "\n"
        << ::testing::PrintToString(HistoryMessages(b_));
    ASSERT_EQ(group_.Stop(a_), 0);
    ASSERT_EQ(group_.Stop(b_), 0);
  }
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
  Members members;
  members.protocols = "utp3";
  StartBoth(members);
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
    if (line.inFullLog) {
      EXPECT_GT(CountOf(full, line.piece), 0u) << line.piece;
    }
  }
  // Each socket's statistics are lines of their own, not escapes in one.
  EXPECT_EQ(CountOf(full, "\\n\\t"), 0u) << LinesWith(full, "\\n\\t");
  std::printf("standard mask: %zu bytes, full mask: %zu bytes\n", standard.size(), full.size());

  // Over the other transports too: once the folders are in step, six of
  // b's rescans add no line of a transport to a's log (a late one-off line
  // of the start, as the gateway's port mapping giving up, may come).
  for (const char* protocols : {"tcp", "utp;utp2"}) {
    ASSERT_EQ(group_.Stop(b_), 0);
    ASSERT_EQ(group_.Stop(a_), 0);
    WriteSeededFile(a_.folder + "/" + std::string(protocols, 3) + ".bin", 4 * 1024 * 1024, 5);
    members.protocols = protocols;
    StartBoth(members);
    ASSERT_TRUE(WaitFor([&] { return AgentGroup::FolderDifference(a_.folder, b_.folder).empty(); },
                        std::chrono::seconds(120)))
        << protocols << "\n"
        << b_.Log();
    const int from = b_.Scans();
    ASSERT_TRUE(WaitFor([&] { return b_.Scans() >= from + 1; }, std::chrono::seconds(60)));
    const std::string settled = a_.Log();
    ASSERT_TRUE(WaitFor([&] { return b_.Scans() >= from + 7; }, std::chrono::seconds(120)));
    const std::string later = a_.Log();
    EXPECT_EQ(later.substr(0, settled.size()), settled);
    const std::string added = later.substr(std::min(settled.size(), later.size()));
    EXPECT_LT(added.size(), 512u) << protocols << ":\n" << added;
    for (const char* piece : {"socket", "UTP", "TCP", "cipher", "tunnel", "Tunnel"}) {
      EXPECT_EQ(CountOf(added, piece), 0u) << protocols << ", " << piece << ":\n" << added;
    }
  }
}

// Under the standard mask a start writes the socket buffers' shortfall once
// a protocol and none of the arithmetic of its tries, a reload that brings
// a folder in names it, and a quit says who asked for it.
TEST_F(AgentReportsTest, AStartAReloadThatAddsAFolderAndAQuitSayWhatTheyDid) {
  ASSERT_TRUE(group_.Ready());
  {
    FILE* file = fopen((a_.storage + "/debug.txt").c_str(), "w");
    ASSERT_NE(file, nullptr);
    fputs("80000000\n0\n", file);
    fclose(file);
  }
  a_.launcher = {"env", "QUORVEX_SYNC_DEBUG_LOG=80000000"};
  AgentGroup::FolderConfig config;
  config.knownHosts = {Host(b_)};
  config.extraTop = R"(, "client_api_enabled": true)";
  group_.WriteConfig(a_, config);
  a_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(a_))};
  ASSERT_TRUE(group_.Start(a_)) << a_.Output();
  ASSERT_TRUE(WaitFor([&] { return !Get(a_, "/api?method=get_version").empty(); },
                      std::chrono::seconds(60)))
      << a_.Log();
  std::string log = a_.Log();
  EXPECT_EQ(CountOf(log, "proportional"), 0u) << LinesWith(log, "proportional");
  for (const char* protocol : {"for TCP: Failed increasing", "for UDP: Failed increasing"}) {
    EXPECT_LE(CountOf(log, protocol), 1u) << LinesWith(log, protocol);
  }

  config.secret = kReportsSecret;
  group_.WriteConfig(a_, config);
  ASSERT_TRUE(WaitFor(
      [&] {
        if (CountOf(a_.Log(), "] Reloading config file...") >= 1u) return true;
        a_.program->Signal(SIGHUP);
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)))
      << a_.Log();
  const std::string added = "] Added folder " + a_.folder + "\n";
  EXPECT_TRUE(WaitFor([&] { return CountOf(a_.Log(), added) == 1u; }, std::chrono::seconds(30)))
      << a_.Log();

  EXPECT_EQ(Get(a_, "/api?method=shutdown"), R"({"error":0})");
  ASSERT_TRUE(WaitFor([&] { return !a_.program->IsRunning(); }, std::chrono::seconds(60)));
  EXPECT_EQ(group_.Stop(a_), 0);
  log = a_.Log();
  EXPECT_EQ(CountOf(log, "] Quit reason: shutdown asked through the local API\n"), 1u)
      << LinesWith(log, "Quit reason");
  EXPECT_EQ(CountOf(log, added), 1u) << LinesWith(log, "Added folder");
}

// Each agent dials the other and accepts the other's call: the one that
// accepts first knows only the connection's port until its own call tells it
// where the peer listens. It finds the peer once, then says where it is now;
// a peer that went away and came back is found again.
TEST_F(AgentReportsTest, EachAgentFindsItsPeerOnceUntilThePeerGoes) {
  StartBoth();
  const auto settled = [&](const AgentGroup::Member& member, const AgentGroup::Member& peer) {
    const std::vector<std::string> reports = member.FoundAll(peer.OwnId(), "TCP");
    return !reports.empty() && reports.back() == Host(peer);
  };
  WriteSeededFile(a_.folder + "/hello.txt", 100, 1);
  ASSERT_TRUE(WaitFor(
      [&] {
        return settled(a_, b_) && settled(b_, a_) &&
               AgentGroup::FolderDifference(a_.folder, b_.folder).empty();
      },
      std::chrono::seconds(120)))
      << a_.Log() << b_.Log();
  for (const auto& [member, peer] : {std::pair{&a_, &b_}, std::pair{&b_, &a_}}) {
    const std::string log = member->Log();
    EXPECT_EQ(CountOf(log, "Found peer " + peer->OwnId() + " "), 1u)
        << member->name << "\n"
        << LinesWith(log, peer->OwnId());
  }

  const std::string bId = b_.OwnId();
  ASSERT_EQ(group_.Stop(b_), 0);
  ASSERT_TRUE(group_.Start(b_)) << b_.Output();
  EXPECT_TRUE(WaitFor([&] { return CountOf(a_.Log(), "Found peer " + bId + " ") == 2; },
                      std::chrono::seconds(120)))
      << LinesWith(a_.Log(), bId);
}

TEST_F(AgentReportsTest, AReloadThatFindsTheSameFolderSaysNothing) {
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
  std::string log = a_.Log();
  EXPECT_EQ(CountOf(log, "Error while adding folder"), 0u)
      << LinesWith(log, "Error while adding folder");

  // A reload that finds the folder changed still applies the change, and
  // says nothing of the folder either.
  const auto searchesLan = [&] {
    return LocalApi::Eval(
        Get(a_, std::string("/api?method=get_folder_prefs&secret=") + kReportsSecret),
        "v['search_lan']");
  };
  ASSERT_EQ(searchesLan(), "0");
  AgentGroup::FolderConfig changed;
  changed.secret = kReportsSecret;
  changed.knownHosts = {Host(b_)};
  changed.extraTop = R"(, "client_api_enabled": true)";
  changed.searchLan = true;
  group_.WriteConfig(a_, changed);
  ASSERT_TRUE(WaitFor(
      [&] {
        if (CountOf(a_.Log(), "] Reloading config file...") >= 3u) return true;
        a_.program->Signal(SIGHUP);
        return false;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(500)))
      << a_.Log();
  EXPECT_TRUE(WaitFor([&] { return searchesLan() == "1"; }, std::chrono::seconds(30)))
      << searchesLan();
  log = a_.Log();
  EXPECT_EQ(CountOf(log, "Error while adding folder"), 0u)
      << LinesWith(log, "Error while adding folder");
}

}  // namespace
