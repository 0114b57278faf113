// The built program killed with SIGKILL at random moments of its start-up,
// of its state saves while it runs and of the saves of its orderly shutdown,
// again and again on one storage folder: every following start must load
// sync.dat, settings.dat and history.dat from the files themselves, or from
// their kept copies with the log line that says so, keep the agent's
// identity, clear what the kill left of a save, and come up. The moments come
// from a seeded generator; the seed is in every failure (QM_TEST_SEED replays
// one).
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/AgentStorageTest.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "util/Base32.h"
#include "util/ByteVector.h"

namespace {

const std::string kKeptCopyText = ": loaded from the kept copy ";
constexpr const char* kStateFiles[] = {"sync.dat", "settings.dat", "history.dat"};
constexpr int kRounds = 20;
// Rounds of a SIGTERM and a SIGKILL during the shutdown it starts: half
// after a random delay, half at a step of one file's save, each of the three
// files at each of the three steps and once more at the first.
constexpr int kShutdownRounds = 24;
constexpr int kShutdownKillDelayMs = 40;
// Kills by delay reach this far past the longest start seen so far.
constexpr double kDelayReach = 1.25;

// The hexadecimal form of a peer id stored in base 32; "" when it is not one.
std::string PeerIdHex(const std::string& base32) {
  unsigned char id[20];
  if (!DecodeBase32(id, sizeof(id), base32.data(), base32.size())) return "";
  return ByteVector(id, sizeof(id)).ToString();
}

// Counts the moments a file of one folder is made, finished or renamed into
// place: the steps of the agent's saves.
class FolderWrites {
 public:
  explicit FolderWrites(const std::string& folder)
      : descriptor_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(descriptor_, 0);
    EXPECT_GE(
        inotify_add_watch(descriptor_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO),
        0);
  }
  ~FolderWrites() { close(descriptor_); }
  FolderWrites(const FolderWrites&) = delete;
  FolderWrites& operator=(const FolderWrites&) = delete;

  // Waits at most timeout for writes; how many came since the last call.
  int Take(std::chrono::milliseconds timeout) {
    return Read(timeout, [](const inotify_event&) { return false; });
  }

  // Waits until a write of kind mask to the file called name, while the agent
  // runs and for at most the deadline; true when it came.
  bool WaitFor(const std::string& name, uint32_t mask, RunningProgram& agent) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool seen = false;
    while (!seen && agent.IsRunning() && std::chrono::steady_clock::now() < deadline) {
      Read(std::chrono::milliseconds(20), [&](const inotify_event& event) {
        seen = (event.mask & mask) != 0 && event.len != 0 && name == event.name;
        return seen;
      });
    }
    return seen;
  }

 private:
  // Waits at most timeout for events and reads them until stop says so:
  // how many were read.
  template <typename Stop>
  int Read(std::chrono::milliseconds timeout, Stop stop) {
    pollfd ready = {descriptor_, POLLIN, 0};
    if (poll(&ready, 1, static_cast<int>(timeout.count())) <= 0) return 0;
    alignas(inotify_event) char buffer[4096];
    int count = 0;
    for (ssize_t length; (length = read(descriptor_, buffer, sizeof(buffer))) > 0;) {
      for (const char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        ++count;
        if (stop(*event)) return count;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return count;
  }

  const int descriptor_;
};

class AgentKilledAtRandomTest : public AgentStorageTest {
 protected:
  AgentKilledAtRandomTest() : AgentStorageTest(QM_AGENT_PROGRAM) {
    const char* replay = getenv("QM_TEST_SEED");
    seed_ = replay != nullptr ? strtoul(replay, nullptr, 10) : std::random_device()();
    random_.seed(seed_);
  }

  // Each start logs to a file of its own beside the storage folder, so that
  // the log's writes are not among the folder's.
  std::string LogPath(int start) const {
    return work_ / ("start-" + std::to_string(start) + ".log");
  }
  std::string Log(int start) const { return ReadFileText(LogPath(start)); }
  std::string Output(int start) const {
    return ReadFileText(work_ / ("output-" + std::to_string(start)));
  }

  RunningProgram Start(int start) const {
    return AgentStorageTest::Start(LogPath(start), work_ / ("output-" + std::to_string(start)));
  }

  // Starts the agent and kills it at a moment the generator picks: after a
  // delay within the starts seen so far, or right after one of the storage
  // folder's first writes. Describes the moment.
  std::string StartAndKill(int start) {
    FolderWrites writes(storage_);
    RunningProgram agent = Start(start);
    EXPECT_TRUE(agent.Started());
    std::string moment;
    if (std::bernoulli_distribution(0.5)(random_)) {
      const int delay = std::uniform_int_distribution<int>(
          0, static_cast<int>(longestStartMs_ * kDelayReach))(random_);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      moment = "after " + std::to_string(delay) + " ms";
    } else {
      // A first start writes about a dozen times, a restart about half as often.
      const int wanted = std::uniform_int_distribution<int>(1, 12)(random_);
      int seen = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      // A start that ends its writes before the wanted one is killed once up.
      while (seen < wanted && agent.IsRunning() && std::chrono::steady_clock::now() < deadline &&
             !LogSaysUp(LogPath(start))) {
        seen += writes.Take(std::chrono::milliseconds(20));
      }
      moment = "at write " + std::to_string(seen) + " of " + std::to_string(wanted) + " wanted";
    }
    agent.Kill();
    return moment;
  }

  // Starts the agent and waits until it is up; false when it ended or did not
  // come up. Kills it then, with whatever it was still writing.
  bool StartUntilUp(int start) {
    const auto began = std::chrono::steady_clock::now();
    RunningProgram agent = Start(start);
    const bool up = WaitUntilUp(agent, LogPath(start));
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began);
    if (up && took.count() > longestStartMs_) longestStartMs_ = static_cast<int>(took.count());
    agent.Kill();
    return up;
  }

  // What a kill left of a save in the storage folder, by name and inode: the
  // ".new" files and the random names of replacements.
  std::map<std::string, ino_t> Leftovers() const {
    std::map<std::string, ino_t> found;
    for (const std::string& name : ListNames(storage_)) {
      const size_t dot = name.rfind('.');
      const std::string suffix = dot == std::string::npos ? "" : name.substr(dot + 1);
      const bool randomName =
          suffix.size() == 12 && suffix.find_first_not_of("0123456789abcdef") == std::string::npos;
      struct stat status;
      if ((suffix == "new" || randomName) && lstat((storage_ + "/" + name).c_str(), &status) == 0) {
        found[name] = status.st_ino;
      }
    }
    return found;
  }

  // After a start has loaded a state file: from the file itself (or from a
  // finished ".new" that took its place) without a word, else from its kept
  // copy with the line that says so.
  void ExpectLoadedAsFound(const std::string& name, bool itselfIntact, const std::string& log) {
    const bool fromKeptCopy = log.find(kKeptCopyText + name + ".old") != std::string::npos;
    EXPECT_EQ(fromKeptCopy, !itselfIntact) << name << "\n" << log;
    // Whatever was used, the file is whole again (or a save of the start,
    // killed, is under way).
    const std::string path = storage_ + "/" + name;
    EXPECT_TRUE(LoadsByItself(path) || LoadsByItself(path + ".new")) << name;
  }

  // The storage folder's identity, once a start has written it; "" before.
  std::string StoredPeerId() const { return ReadFileText(storage_ + "/sync.peerid"); }

  // What the folder holds before the start that loads it.
  struct FolderState {
    std::map<std::string, bool> itselfIntact;
    std::map<std::string, bool> present;
    std::map<std::string, ino_t> leftovers;
    std::string peerId;
  };
  FolderState TakeFolderState() const {
    FolderState state;
    for (const std::string name : kStateFiles) {
      const std::string path = storage_ + "/" + name;
      state.itselfIntact[name] = LoadsByItself(path) || LoadsByItself(path + ".new");
      state.present[name] = state.itselfIntact[name] || LoadsByItself(path + ".old");
    }
    state.leftovers = Leftovers();
    state.peerId = StoredPeerId();
    return state;
  }

  // Once the agent started as start is up: what it loaded from the folder
  // that held before, the files as found, no leftovers of a save, and the
  // folder's one identity (peerId_, taken once written).
  void ExpectLoaded(int start, const FolderState& before) {
    if (peerId_.empty()) peerId_ = before.peerId;
    EXPECT_EQ(before.peerId, peerId_);
    const std::string log = Log(start);
    EXPECT_EQ(log.find("Failed to load"), std::string::npos) << log;
    EXPECT_EQ(Output(start).find("Failed to load"), std::string::npos) << Output(start);
    for (const std::string name : kStateFiles) {
      // A first start killed before its first save leaves nothing to load.
      if (before.present.at(name)) ExpectLoadedAsFound(name, before.itselfIntact.at(name), log);
    }
    for (const auto& [name, inode] : before.leftovers) {
      struct stat status;
      EXPECT_FALSE(lstat((storage_ + "/" + name).c_str(), &status) == 0 && status.st_ino == inode)
          << name << " was left by the kill and is still there";
    }
    const std::string made = LoggedId(log, "My new PeerID");
    if (peerId_.empty()) {
      peerId_ = StoredPeerId();
    } else {
      EXPECT_EQ(made, "") << "a new identity after one was written\n" << log;
    }
    const std::string hex = PeerIdHex(peerId_);
    ASSERT_EQ(hex.size(), 40u) << peerId_;
    EXPECT_EQ(made.empty() ? LoggedId(log, "My PeerID") : made, hex) << log;
  }

  unsigned long seed_ = 0;
  std::mt19937 random_;
  // The identity the folder holds once a start has written sync.peerid; a
  // start killed before that may have made another, which nobody has seen.
  std::string peerId_;
  // Before the first start that came up, a guess.
  int longestStartMs_ = 500;
};

TEST_F(AgentKilledAtRandomTest, EveryStartAfterAKillLoadsTheStateAndKeepsThePeerId) {
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed_));
  for (int round = 0; round < kRounds; ++round) {
    const int killed = 2 * round;
    const int checked = killed + 1;
    const std::string moment = StartAndKill(killed);
    SCOPED_TRACE("round " + std::to_string(round) + ", killed " + moment);
    const FolderState before = TakeFolderState();
    ASSERT_TRUE(StartUntilUp(checked)) << Output(checked) << Log(checked);
    ExpectLoaded(checked, before);
    if (HasFailure()) break;
  }
}

// Orderly shutdowns killed by SIGKILL while they save the state files: after
// a random delay from the SIGTERM, or at a step of one file's save. Counts
// the kills that fell inside a save of each file (its ".new" file was left),
// which must be at least one for each file: a test that never hit a save
// would show nothing.
TEST_F(AgentKilledAtRandomTest, ShutdownsKilledDuringTheirSavesLeaveEveryStateFileLoadable) {
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed_));
  struct Step {
    const char* name;
    const char* suffix;
    uint32_t mask;
  };
  // The save's side file made, then written and synced, then the file kept
  // as ".old" with the side file not yet in its place.
  const Step steps[] = {{"made", ".new", IN_CREATE},
                        {"written", ".new", IN_CLOSE_WRITE},
                        {"kept", ".old", IN_MOVED_TO}};
  constexpr int kFiles = static_cast<int>(std::size(kStateFiles));
  // One orderly run first: every file exists before the first kill.
  ASSERT_TRUE(StartUntilUp(0)) << Output(0) << Log(0);
  {
    RunningProgram agent = Start(1);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath(1))) << Log(1);
    ASSERT_EQ(agent.Stop(), 0) << Log(1);
  }
  std::map<std::string, int> insideSave;
  // A file whose save no kill fell inside by then (a save on a fast file
  // system, tmpfs, can finish before the kill lands) gets more rounds, each
  // killed once that file's side file is made, up to as many rounds again.
  const auto unhitFile = [&]() -> const char* {
    for (const char* name : kStateFiles) {
      if (insideSave[name] == 0) return name;
    }
    return nullptr;
  };
  int rounds = 0;
  FolderState before = TakeFolderState();
  for (int round = 0; round <= 2 * kShutdownRounds; ++round) {
    const int start = round + 2;
    SCOPED_TRACE("round " + std::to_string(round));
    FolderWrites writes(storage_);
    RunningProgram agent = Start(start);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath(start))) << Output(start) << Log(start);
    ExpectLoaded(start, before);
    const bool extra = round >= kShutdownRounds;
    if (HasFailure() || round == 2 * kShutdownRounds || (extra && unhitFile() == nullptr)) break;
    ++rounds;

    std::string moment;
    ASSERT_TRUE(agent.Signal(SIGTERM));
    if (!extra && round % 2 == 0) {
      const int delay = std::uniform_int_distribution<int>(0, kShutdownKillDelayMs)(random_);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      moment = std::to_string(delay) + " ms after SIGTERM";
    } else {
      const int anchored = round / 2;
      const std::string file = extra ? unhitFile() : kStateFiles[anchored % kFiles];
      const Step& step = extra ? steps[0] : steps[(anchored / kFiles) % std::size(steps)];
      writes.Take(std::chrono::milliseconds(0));
      const bool seen = writes.WaitFor(file + step.suffix, step.mask, agent);
      moment = std::string(seen ? "" : "(never seen) ") + "once " + file + "'s save " + step.name;
    }
    agent.Kill();
    SCOPED_TRACE("killed " + moment);
    for (const std::string name : kStateFiles) {
      if (OsFile::Exists((storage_ + "/" + name + ".new").c_str())) ++insideSave[name];
    }
    before = TakeFolderState();
  }
  for (const std::string name : kStateFiles) {
    std::printf("[ kills    ] %d of %d kills fell inside a save of %s\n", insideSave[name], rounds,
                name.c_str());
    EXPECT_GT(insideSave[name], 0) << name;
  }
}

}  // namespace
