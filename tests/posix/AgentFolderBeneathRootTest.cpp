// A built agent running as root keeps a folder that the user nobody owns,
// with a second agent as its peer. nobody swaps a part of the folder's tree
// with a link to a 0700 folder of root's while the peer's changes arrive:
// nothing the peer sends is written there.

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentGroup.h"
#include "support/NobodySwapper.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kBeneathRootText = "root's own text, never to leave 3c71\n";

bool BeneathWriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  return close(fd) == 0 && written;
}

// Every entry below folder with its type, mode, owner, size and content
// digest: what root's folder must still show afterwards.
std::string BeneathSnapshot(const std::string& folder) {
  return RunTool({"sh", "-c",
                  "cd '" + folder +
                      "' && find . -printf '%p %y %m %u %g %s\\n' | sort && "
                      "find . -type f -exec sha1sum {} + | sort"})
      .output;
}

class AgentFolderBeneathRootTest : public ::testing::Test {
 protected:
  AgentFolderBeneathRootTest() : a_(group_.Add("a")), b_(group_.Add("b")) {}

  void SetUp() override {
    if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
    ASSERT_TRUE(group_.Ready());
    secret_ = group_.Work() / "secret";
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
    // nobody walks to its folder; root's folder stays closed to it.
    for (const std::string& open : {group_.Work().Path(), group_.Work() / "a"}) {
      ASSERT_EQ(chmod(open.c_str(), 0711), 0);
    }
  }

  // a scans only at its start, so that what reaches its folder later comes
  // from the peer alone, whatever a scan of a would notice of the link.
  void StartBoth() {
    for (auto [member, peer] : {std::pair(&a_, &b_), std::pair(&b_, &a_)}) {
      AgentGroup::FolderConfig config;
      config.secret = kTestFolderSecret;
      config.knownHosts = {"127.0.0.1:" + std::to_string(peer->port)};
      if (member == &a_) {
        config.extraTop = R"(, "folder_rescan_interval": )" + std::to_string(aRescan_) + aExtraTop_;
      } else {
        config.extraTop = bExtraTop_;
      }
      group_.WriteConfig(*member, config);
    }
    ASSERT_TRUE(group_.Start(a_)) << a_.Log();
    ASSERT_TRUE(group_.Start(b_)) << b_.Log();
    ASSERT_TRUE(group_.WaitForLog(a_, "up_diff:0 down_diff:0", std::chrono::seconds(120)))
        << Logs();
  }

  // The same tree on both sides before the start, a's owned by nobody.
  void Seed(const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) {
      const std::string path = b_.folder + "/" + name;
      RunTool({"mkdir", "-p", path.substr(0, path.rfind('/'))});
      ASSERT_TRUE(BeneathWriteText(path, text)) << path;
    }
    ASSERT_EQ(RunTool({"cp", "-a", b_.folder + "/.", a_.folder}).exitCode, 0);
    ASSERT_EQ(RunTool({"chown", "-R", "nobody:", a_.folder}).exitCode, 0);
  }

  // A link at name in a's folder to target, owned by nobody as if it made it.
  void PlantLink(const std::string& target, const std::string& name) {
    const std::string path = a_.folder + "/" + name;
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0) << path;
    const struct passwd* user = getpwnam("nobody");
    ASSERT_NE(user, nullptr);
    ASSERT_EQ(lchown(path.c_str(), user->pw_uid, user->pw_gid), 0);
  }

  bool WaitScans(const AgentGroup::Member& member, int more) {
    const int count = member.Scans() + more;
    return WaitFor([&] { return member.Scans() >= count; }, std::chrono::seconds(120));
  }
  std::string Logs() const { return "--- a ---\n" + a_.Log() + "\n--- b ---\n" + b_.Log(); }

  std::string aExtraTop_;
  std::string bExtraTop_;
  int aRescan_ = 3600;
  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& a_;
  AgentGroup::Member& b_;
  std::string secret_;
};

// A synced subfolder swapped with a link to root's folder, which holds files
// of the same names, by a racing renameat2 thousands of times while the
// peer changes it in every way (new files, a new folder, a changed file, a
// deleted and a renamed one): whatever name a check saw, root's folder and
// files stay as they were (content, mode, owner).
TEST_F(AgentFolderBeneathRootTest, ALinkSwappedInAndOutDuringThePeersChangesTakesNone) {
  Seed({{"sub/pw.txt", "the peer's first text\n"},
        {"sub/del.txt", "to be deleted\n"},
        {"sub/ren.txt", "to be renamed\n"},
        {"other.txt", "elsewhere\n"}});
  for (const char* name : {"pw.txt", "del.txt", "ren.txt"}) {
    ASSERT_TRUE(BeneathWriteText(secret_ + "/" + name, kBeneathRootText, 0600));
  }
  const std::string before = BeneathSnapshot(secret_);
  StartBoth();

  PlantLink(secret_, "swap");
  NobodySwapper swapper;
  ASSERT_TRUE(swapper.Start({{a_.folder + "/sub", a_.folder + "/swap"}}));
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(BeneathWriteText(b_.folder + "/sub/f" + std::to_string(i) + ".txt",
                                 "peer file " + std::to_string(i) + "\n"));
  }
  ASSERT_EQ(mkdir((b_.folder + "/sub/newdir").c_str(), 0755), 0);
  ASSERT_TRUE(BeneathWriteText(b_.folder + "/sub/newdir/inner.txt", "inside a new folder\n"));
  ASSERT_TRUE(BeneathWriteText(b_.folder + "/sub/pw.txt", "the peer's changed text\n"));
  ASSERT_EQ(unlink((b_.folder + "/sub/del.txt").c_str()), 0);
  ASSERT_EQ(rename((b_.folder + "/sub/ren.txt").c_str(), (b_.folder + "/sub/ren2.txt").c_str()), 0);
  // b's scans announce the changes; two more pass while they land.
  ASSERT_TRUE(WaitScans(b_, 4)) << Logs();
  const long swaps = swapper.Stop();
  std::printf("%ld swaps\n", swaps);
  EXPECT_GT(swaps, 1000);
  EXPECT_EQ(BeneathSnapshot(secret_), before);
  // a had the peer's changes while the link came and went.
  EXPECT_TRUE(group_.WaitForLog(a_, R"("path":"sub/f)" + std::to_string(kFiles - 1) + ".txt"));
  ASSERT_TRUE(group_.Stop(a_) == 0 && group_.Stop(b_) == 0) << Logs();
}

// A synced subfolder moved away by nobody and a link to root's folder put at
// its name while the peer is away and makes a new file there; the peer keeps
// its folder (it takes no links), so that file is still to be written at a:
// it is written nowhere, the folder's warnings name it while the link
// stands, and once nobody puts the folder back the retry writes it and the
// warning goes.
TEST_F(AgentFolderBeneathRootTest, AFileBehindALinkIsReportedAndArrivesOnceTheLinkIsGone) {
  Seed({{"sub/pw.txt", "the peer's first text\n"}, {"other.txt", "elsewhere\n"}});
  ASSERT_TRUE(BeneathWriteText(secret_ + "/new.txt", kBeneathRootText, 0600));
  bExtraTop_ = R"(, "fs_symlinks_supported": false)";
  const std::string before = BeneathSnapshot(secret_);
  const int apiPort = a_.port + 200;
  a_.extraArguments = {"--apiport", std::to_string(apiPort)};
  aExtraTop_ = R"(, "client_api_enabled": true, "sync_fix_fs_errors_interval": 5)";
  // a's own scan is what takes the link into its tree.
  aRescan_ = 5;
  StartBoth();

  ASSERT_EQ(group_.Stop(b_), 0) << Logs();
  const std::string sub = a_.folder + "/sub";
  std::vector<std::string> plant = AsNobody();
  plant.insert(plant.end(),
               {"sh", "-c",
                "mv '" + sub + "' '" + sub + ".moved' && ln -s '" + secret_ + "' '" + sub + "'"});
  ASSERT_EQ(RunTool(plant).exitCode, 0);
  // a's scan takes the link into its tree before the peer's file comes.
  const std::string seen = "new entry: \"" + sub + "\" state:";
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::string log = a_.Log();
        for (size_t at = log.find(seen); at != std::string::npos; at = log.find(seen, at + 1)) {
          if (log.substr(at, log.find('\n', at) - at).find("type:symlink") != std::string::npos) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60)))
      << Logs();
  // The peer's folder keeps its time: its new file is the one change, so the
  // peer's folder is no newer version to take the link's place at a.
  struct stat folder {};
  ASSERT_EQ(stat((b_.folder + "/sub").c_str(), &folder), 0);
  ASSERT_TRUE(BeneathWriteText(b_.folder + "/sub/new.txt", "the peer's new file\n"));
  const struct timespec times[2] = {folder.st_atim, folder.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, (b_.folder + "/sub").c_str(), times, 0), 0);
  ASSERT_TRUE(group_.Start(b_)) << b_.Log();

  // The paths of the files a's folder warns of, one a line.
  const auto warned = [&] {
    const std::string folders =
        RunTool({"curl", "-s", "--max-time", "30",
                 "http://127.0.0.1:" + std::to_string(apiPort) + "/api?method=get_folders"})
            .output;
    return RunTool({"python3", "-c",
                    "import json,sys\nfor f in json.loads(sys.argv[1]):\n"
                    "  for w in f.get('warnings', []):\n"
                    "    for e in w.get('data', {}).get('files', []): print(e.get('path'))",
                    folders})
        .output;
  };
  EXPECT_TRUE(WaitFor([&] { return warned().find("sub/new.txt") != std::string::npos; },
                      std::chrono::seconds(90)))
      << warned() << Logs();
  EXPECT_EQ(BeneathSnapshot(secret_), before);

  std::vector<std::string> restore = AsNobody();
  restore.insert(restore.end(),
                 {"sh", "-c", "rm '" + sub + "' && mv '" + sub + ".moved' '" + sub + "'"});
  ASSERT_EQ(RunTool(restore).exitCode, 0);
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(sub + "/new.txt") == "the peer's new file\n"; },
                      std::chrono::seconds(90)))
      << Logs();
  EXPECT_TRUE(WaitFor([&] { return warned().find("sub/new.txt") == std::string::npos; },
                      std::chrono::seconds(60)))
      << warned();
  EXPECT_EQ(BeneathSnapshot(secret_), before);
  group_.Stop(a_);
  group_.Stop(b_);
}

// The folder's database kept in its own .sync, which nobody swaps for a link
// to root's folder while the agent is stopped: at the next start the
// database, its journal, -wal and -shm are made nowhere behind the link,
// whatever the peer sends meanwhile, and the folder's log names the path it
// could not use.
TEST_F(AgentFolderBeneathRootTest, ADatabaseFolderSwappedForALinkMakesNothingBehindIt) {
  Seed({{"one.txt", "the first file\n"}});
  const std::string before = BeneathSnapshot(secret_);
  aExtraTop_ = R"(, "db_locate_in_prefs_folder": true)";
  StartBoth();
  const std::string sync = a_.folder + "/.sync";
  const std::string listed = RunTool({"sh", "-c", "ls '" + sync + "'"}).output;
  ASSERT_NE(listed.find(".db"), std::string::npos) << listed << Logs();
  ASSERT_EQ(group_.Stop(a_), 0) << Logs();

  ASSERT_EQ(rename(sync.c_str(), (sync + ".moved").c_str()), 0);
  PlantLink(secret_, ".sync");
  ASSERT_TRUE(group_.Start(a_)) << a_.Log();
  ASSERT_TRUE(BeneathWriteText(b_.folder + "/two.txt", "the peer's second file\n"));
  ASSERT_TRUE(WaitScans(b_, 3)) << Logs();
  const std::string refused = "SQLITE[" + sync + "/";
  ASSERT_TRUE(WaitFor([&] { return a_.Log().find(refused) != std::string::npos; },
                      std::chrono::seconds(30)))
      << Logs();
  EXPECT_EQ(BeneathSnapshot(secret_), before);
  EXPECT_EQ(RunTool({"sh", "-c", "ls -A '" + secret_ + "'"}).output, "");
  group_.Stop(a_);
  group_.Stop(b_);
}

// A fifo at path, owned by nobody as if it made it.
void BeneathPlantFifo(const std::string& path) {
  ASSERT_EQ(mkfifo(path.c_str(), 0666), 0) << path;
  const struct passwd* user = getpwnam("nobody");
  ASSERT_NE(user, nullptr);
  ASSERT_EQ(lchown(path.c_str(), user->pw_uid, user->pw_gid), 0);
}

class AgentFolderBeneathPlaceTest;

// Changes a file through a descriptor opened before any swap, round after
// round, so that each of a's scans finds it changed and the test itself
// never writes through a link.
void BeneathChangeHeld(int held) {
  for (int i = 0; i < 20; ++i) {
    const std::string text = "nobody's text, round " + std::to_string(i) + "\n";
    ASSERT_EQ(pwrite(held, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ASSERT_EQ(futimens(held, nullptr), 0);
    usleep(300 * 1000);
  }
}

// One place in a's folder where nobody plants something of its own while
// the peer's changes arrive or a's scans read.
struct BeneathPlace {
  const char* name;
  int aRescan;  // seconds between a's scans
  // What nobody plants once both agents are up, and the names its swapper
  // exchanges (relative to a's folder) while the peer changes its folder.
  std::function<void(AgentFolderBeneathPlaceTest&)> plant;
  std::vector<std::pair<std::string, std::string>> swaps;
  // What the peer changes in b's folder meanwhile.
  std::function<void(AgentFolderBeneathPlaceTest&)> peer;
  // a still takes the peer's changes afterwards (false where nobody may
  // have left its preferences folder elsewhere, which stops the folder).
  bool stillSyncs = true;
};

class AgentFolderBeneathPlaceTest : public AgentFolderBeneathRootTest,
                                    public ::testing::WithParamInterface<BeneathPlace> {
 public:
  std::string A(const std::string& name) const { return a_.folder + "/" + name; }
  std::string B(const std::string& name) const { return b_.folder + "/" + name; }
  std::string Secret(const std::string& name) const { return secret_ + "/" + name; }
  void Link(const std::string& target, const std::string& name) { PlantLink(target, name); }
  // A folder of nobody's in a's folder.
  void NobodyDir(const std::string& name) {
    ASSERT_EQ(mkdir(A(name).c_str(), 0755), 0);
    ASSERT_EQ(RunTool({"chown", "nobody:", A(name)}).exitCode, 0);
  }
  // data.txt of a's folder, opened before any swap.
  int held = -1;
  ~AgentFolderBeneathPlaceTest() override {
    if (held >= 0) close(held);
  }
};

const BeneathPlace kBeneathPlaces[] = {
    // The scan sees a changed plain file, then opens the name again to hash
    // it while the name is a link to root's 0600 file.
    {"ScanReadsAFileSwappedForALink",
     1,
     [](AgentFolderBeneathPlaceTest& t) {
       t.held = open(t.A("data.txt").c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(t.held, 0);
       t.Link(t.Secret("pw.txt"), "data.lnk");
     },
     {{"data.txt", "data.lnk"}},
     [](AgentFolderBeneathPlaceTest& t) { BeneathChangeHeld(t.held); }},
    // The same with a fifo, which must hold up neither the scan nor a.
    {"ScanReadsAFileSwappedForAFifo",
     1,
     [](AgentFolderBeneathPlaceTest& t) {
       t.held = open(t.A("data.txt").c_str(), O_WRONLY | O_CLOEXEC);
       ASSERT_GE(t.held, 0);
       BeneathPlantFifo(t.A("data.fifo"));
     },
     {{"data.txt", "data.fifo"}},
     [](AgentFolderBeneathPlaceTest& t) { BeneathChangeHeld(t.held); }},
    // Download names planted beforehand as links to root's file and as a
    // fifo, for a changed file and for new ones.
    {"DownloadNamesPlantedAsLinksAndFifos",
     3600,
     [](AgentFolderBeneathPlaceTest& t) {
       t.Link(t.Secret("pw.txt"), "sub/pw.txt.!sync");
       t.Link(t.Secret("new.txt"), "sub/new.txt.!sync");
       BeneathPlantFifo(t.A("sub/fifo.txt.!sync"));
     },
     {},
     [](AgentFolderBeneathPlaceTest& t) {
       ASSERT_TRUE(BeneathWriteText(t.B("sub/pw.txt"), "the peer's changed text\n"));
       ASSERT_TRUE(BeneathWriteText(t.B("sub/new.txt"), "the peer's new file\n"));
       ASSERT_TRUE(BeneathWriteText(t.B("sub/fifo.txt"), "the peer's other file\n"));
     }},
    // The preferences folder exchanged with a folder of nobody's whose
    // archive and temp names are links to root's folder, while the peer
    // deletes and changes files that a keeps copies of.
    {"PrefsFolderSwappedDuringDeletes",
     3600,
     [](AgentFolderBeneathPlaceTest& t) {
       t.NobodyDir("fake");
       t.Link(t.Secret(""), "fake/Archive");
       t.Link(t.Secret(""), "fake/temp");
       t.Link(t.Secret(""), "sync.lnk");
     },
     {{".sync", "fake"}, {"fake", "sync.lnk"}},
     [](AgentFolderBeneathPlaceTest& t) {
       for (int i = 0; i < 20; ++i) {
         ASSERT_EQ(unlink(t.B("sub/d" + std::to_string(i) + ".txt").c_str()), 0);
       }
       ASSERT_TRUE(BeneathWriteText(t.B("sub/pw.txt"), "the peer's changed text\n"));
     },
     false},
};

// Whatever nobody plants, nothing is made, changed or removed in root's
// folder, no byte of root's file reaches the peer, and a still takes the
// peer's later changes.
TEST_P(AgentFolderBeneathPlaceTest, NothingReachesRootsFolder) {
  const BeneathPlace& place = GetParam();
  std::vector<std::pair<std::string, std::string>> seed = {
      {"sub/pw.txt", "the peer's first text\n"}, {"data.txt", "nobody's first text\n"}};
  for (int i = 0; i < 20; ++i) {
    seed.emplace_back("sub/d" + std::to_string(i) + ".txt", "to be deleted " + std::to_string(i));
  }
  Seed(seed);
  for (const char* name : {"pw.txt", "d0.txt", "Archive"}) {
    ASSERT_TRUE(BeneathWriteText(secret_ + "/" + name, kBeneathRootText, 0600));
  }
  const std::string before = BeneathSnapshot(secret_);
  aRescan_ = place.aRescan;
  StartBoth();

  place.plant(*this);
  if (HasFatalFailure()) return;
  NobodySwapper swapper;
  std::vector<std::pair<std::string, std::string>> swaps;
  for (const auto& [first, second] : place.swaps) swaps.emplace_back(A(first), A(second));
  ASSERT_TRUE(swapper.Start(swaps));
  place.peer(*this);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(WaitScans(b_, 3)) << Logs();
  const long made = swapper.Stop();
  std::printf("%ld swaps\n", made);
  if (!place.swaps.empty()) {
    EXPECT_GT(made, 1000);
  }

  // a is still taking the peer's changes.
  ASSERT_TRUE(BeneathWriteText(B("after.txt"), "after the attack\n"));
  if (place.stillSyncs) {
    EXPECT_TRUE(WaitFor([&] { return access(A("after.txt").c_str(), F_OK) == 0; },
                        std::chrono::seconds(60)))
        << Logs();
  }
  EXPECT_EQ(BeneathSnapshot(secret_), before);
  EXPECT_EQ(RunTool({"grep", "-rlF", "root's own text", b_.folder}).output, "") << Logs();
  group_.Stop(a_);
  group_.Stop(b_);
}

INSTANTIATE_TEST_SUITE_P(Places, AgentFolderBeneathPlaceTest, ::testing::ValuesIn(kBeneathPlaces),
                         [](const ::testing::TestParamInfo<BeneathPlace>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
