// The torrent controller's registry: which torrents removals by path, by
// share and by the per-second pass reach, when a removed torrent goes, and
// the figures the load decisions read (top priority, counts, unwritten
// bytes).

#include "torrent/TorrentController.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "util/ByteVector.h"

namespace {

// Without a controller argument the torrent belongs to no files controller, and the priority is -1
// unless a test ranks it.
std::shared_ptr<FakeTorrent> Make(const std::string& path, const char* share, int32_t priority = -1,
                                  std::shared_ptr<SyncFilesController> controller = nullptr) {
  auto torrent = std::make_shared<FakeTorrent>(path, BaseTorrentFile::kKindFile,
                                               BaseTorrentFile::LOAD, std::move(controller));
  // Exactly two bytes are read from share, so callers must pass at least two characters.
  torrent->SetShareId(ByteVector(share, 2));
  torrent->SetPriority(priority);
  return torrent;
}

std::vector<std::string> Names(const TorrentController& torrents) {
  std::vector<std::string> names;
  for (const BaseTorrentFile* torrent : torrents.GetLoadedTorrents()) {
    names.push_back(torrent->GetName());
  }
  return names;
}

// The top-priority lines of the controller, in order.
std::vector<std::string> PrioLines(const LogCapture& log) {
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    // Whatever the logger puts before the controller's own text is cut off, so tests can compare
    // whole lines from "TC:" on.
    const size_t at = line.find("TC: change prio from");
    if (at != std::string::npos) lines.push_back(line.substr(at));
  }
  return lines;
}

TEST(TorrentControllerTest, RemovalsMarkTheirTorrentsAndThePassLetsIdleOnesGo) {
  TorrentController torrents;
  const auto a = Make("/f/a", "s1");
  const auto b = Make("/f/b", "s1");
  const auto c = Make("/g/a", "s2");
  // a and b are in share s1 under /f, c is in s2 under /g, so removal by path and by share each
  // have a torrent they must miss.
  for (const auto& torrent : {a, b, c}) torrents.AddTorrent(torrent);
  EXPECT_EQ(torrents.FindTorrentsByPath("/f/a").size(), 1u);
  EXPECT_EQ(a->GetControllerKey(), "/f/a");

  // A path has to match in full. /f is the folder of two loaded torrents, yet it reaches neither
  // and the call returns false.
  EXPECT_FALSE(torrents.RemoveTorrentsByPath("/f", "moved"));
  EXPECT_TRUE(torrents.RemoveTorrentsByPath("/f/a", "moved"));
  EXPECT_EQ(a->removals, std::vector<std::string>{"moved"});
  torrents.RemoveTorrentsOfShare(ByteVector("s1", 2), "strategy change");
  // a is in s1 as well but was already removed by path, so the effect of the share's removal is
  // read from b.
  EXPECT_EQ(b->removals, std::vector<std::string>{"strategy change"});
  EXPECT_TRUE(c->removals.empty());
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 3u) << "removed torrents stay until the pass";
  // A share still counts as having torrents while its removed ones wait for the pass.
  EXPECT_TRUE(torrents.HasTorrentsOfShare(ByteVector("s1", 2)));

  // The pass drops a and b from the registry although the test still holds pointers to both. Idle
  // means no I/O references, not no other owners.
  torrents.ProcessTorrents();
  EXPECT_EQ(Names(torrents), std::vector<std::string>{"/g/a"});
  EXPECT_FALSE(torrents.HasTorrentsOfShare(ByteVector("s1", 2)));
  EXPECT_TRUE(torrents.HasTorrentsOfShare(ByteVector("s2", 2)));
  EXPECT_TRUE(torrents.FindTorrentsByPath("/f/a").empty());

  // One that may be unloaded is removed by the pass and goes at once.
  c->canUnload = true;
  torrents.ProcessTorrents();
  EXPECT_EQ(c->removals, std::vector<std::string>{"unloadable"});
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 0u);
}

TEST(TorrentControllerTest, TheTopPriorityRisesWithLoadsAndFallsWithTheLastOfItsLevel) {
  // The capture has to exist before the first torrent is added, because loading already logs
  // priority changes.
  LogCapture log(LogCategory::kFiles);
  TorrentController torrents;
  const auto one = Make("/p/1", "s1", 1);
  const auto five = Make("/p/5", "s1", 5);
  const auto three = Make("/p/3", "s1", 3);
  const auto otherThree = Make("/p/3b", "s1", 3);
  // Added as 1, 5, 3, 3. The first two each raise the top and log a line; the two 3s lie below 5
  // and log nothing, which leaves exactly two lines.
  for (const auto& torrent : {one, five, three, otherThree}) torrents.AddTorrent(torrent);
  EXPECT_EQ(torrents.GetTopPriority(), 5);
  EXPECT_EQ(PrioLines(log),
            (std::vector<std::string>{"TC: change prio from -2147483648 to 1 (tf load)",
                                      "TC: change prio from 1 to 5 (tf load)"}));

  // With the only 5 gone, the next level still loaded is 3, held by two torrents.
  five->Remove("done");
  torrents.ProcessTorrents();
  EXPECT_EQ(torrents.GetTopPriority(), 3);
  EXPECT_EQ(PrioLines(log).back(), "TC: change prio from 5 to 3 (tf unload)");
  // The count is kept so that the next pass can be shown to log no change at all, not merely to
  // end at the same value.
  const size_t lines = PrioLines(log).size();
  three->Remove("done");
  torrents.ProcessTorrents();
  EXPECT_EQ(torrents.GetTopPriority(), 3) << "another torrent keeps the level";
  EXPECT_EQ(PrioLines(log).size(), lines);
  otherThree->Remove("done");
  one->Remove("done");
  torrents.ProcessTorrents();
  // With nothing loaded the top is back at the value it started from, the -2147483648 of the first
  // log line.
  EXPECT_EQ(torrents.GetTopPriority(), INT32_MIN);
}

TEST(TorrentControllerTest, OnlyDownloadsBelowTheTopPriorityAreUnloadedForIt) {
  struct Case {
    const char* name;
    int32_t state;
    bool removed;
  };
  const Case cases[] = {
      {"downloading", BaseTorrentFile::DOWNLOAD, true},
      {"seeding", BaseTorrentFile::SEED, false},
      {"rechecking", BaseTorrentFile::RECHECK, false},
  };
  for (const Case& c : cases) {
    // Each case has its own capture and controller, so neither a log line nor a loaded torrent
    // carries over to the next.
    LogCapture log(LogCategory::kFiles);
    TorrentController torrents;
    const auto high = Make("/h", "s1", 5);
    // The high torrent is a download at 5, which sets the top. The low one at 3 differs between
    // cases in its state only.
    high->ForceState(BaseTorrentFile::DOWNLOAD);
    const auto low = Make("/l", "s2", 3);
    low->ForceState(c.state);
    torrents.AddTorrent(high);
    torrents.AddTorrent(low);
    torrents.ProcessTorrents();
    EXPECT_TRUE(high->removals.empty()) << c.name;
    // The test's own pointer keeps low readable even when the pass has released it from the
    // registry.
    EXPECT_EQ(low->removals,
              c.removed ? std::vector<std::string>{"priority"} : std::vector<std::string>{})
        << c.name;
    EXPECT_EQ(log.Contains("TC: Force unloading unprioritized torrent /l"), c.removed) << c.name;
  }
}

TEST(TorrentControllerTest, ASharePriorityChangeSetsItsTorrentsAndForcesTheTop) {
  struct Case {
    const char* name;
    bool otherShare;
    int32_t top;
  };
  // The new top is the highest priority left after the change: alone, the share's 2; beside a
  // torrent at 3, that 3.
  const Case cases[] = {{"alone", false, 2}, {"beside a share at 3", true, 3}};
  for (const Case& c : cases) {
    LogCapture log(LogCategory::kFiles);
    TorrentController torrents;
    const auto top = Make("/t", "s1", 5);
    torrents.AddTorrent(top);
    if (c.otherShare) torrents.AddTorrent(Make("/o", "s2", 3));
    // This is a lowering from 5 to 2, so the top has to be worked out again from all loaded
    // torrents and not just raised.
    torrents.SetSharePriority(2, ByteVector("s1", 2));
    EXPECT_EQ(top->GetPriority(), 2) << c.name;
    EXPECT_EQ(torrents.GetTopPriority(), c.top) << c.name;
    EXPECT_EQ(PrioLines(log).back(),
              "TC: change prio from 5 to " + std::to_string(c.top) + " (force change)")
        << c.name;
    // The share is logged as hex: the bytes of "s1" are 0x73 and 0x31, hence 7331.
    EXPECT_TRUE(log.Contains("TC: change prio for share 7331 to 2")) << c.name;
  }
}

TEST(TorrentControllerTest, CountsFollowTheSeedingSideAndArchiveTorrents) {
  TorrentController torrents;
  auto seed = Make("/s", "s1");
  // The side is set before loading, while the state stays LOAD, so this count follows the side and
  // not the SEED state.
  seed->SetSeedSide(true);
  auto archive = std::make_shared<FakeTorrent>("/a", BaseTorrentFile::kKindArchive);
  torrents.AddTorrent(seed);
  torrents.AddTorrent(archive);
  torrents.AddTorrent(Make("/d", "s1"));
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 3u);
  EXPECT_EQ(torrents.GetSeedSideTorrentCount(), 1u);
  EXPECT_EQ(torrents.GetArchiveTorrentCount(), 1u);
  // Both leave their special count along with the total in one pass: three loaded become one, the
  // plain torrent /d.
  seed->Remove("x");
  archive->Remove("x");
  torrents.ProcessTorrents();
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 1u);
  EXPECT_EQ(torrents.GetSeedSideTorrentCount(), 0u);
  EXPECT_EQ(torrents.GetArchiveTorrentCount(), 0u);
}

// The seeding count that every download's load decision reads follows the
// loaded torrents into and out of SEED, counts a torrent loaded as a seed,
// and forgets one released or outliving the controller; the downloads of a
// files controller are its loaded torrents that do not seed.
TEST(TorrentControllerTest, TheSeedingCountFollowsTheLoadedTorrentsStates) {
  // Declared outside the block so that one torrent is still alive after the controller is
  // destroyed.
  std::shared_ptr<FakeTorrent> outliving;
  {
    TorrentController torrents;
    auto first = Make("/a", "s1");
    torrents.AddTorrent(first);
    EXPECT_EQ(torrents.CountUploadTorrents(), 0u);
    // These torrents were made without a files controller, so asking for nullptr matches them. One
    // in LOAD already counts as a download.
    EXPECT_EQ(torrents.CountDownloadsOf(nullptr), 1u);
    first->ForceState(BaseTorrentFile::SEED);
    EXPECT_EQ(torrents.CountUploadTorrents(), 1u);
    EXPECT_EQ(torrents.CountDownloadsOf(nullptr), 0u);
    first->ForceState(BaseTorrentFile::RECHECK);
    EXPECT_EQ(torrents.CountUploadTorrents(), 0u);
    first->ForceState(BaseTorrentFile::SEED);
    auto second = Make("/b", "s1");
    // The state is set before loading, so the controller sees no change into SEED and has to count
    // the torrent when it is added.
    second->ForceState(BaseTorrentFile::SEED);
    torrents.AddTorrent(second);
    EXPECT_EQ(torrents.CountUploadTorrents(), 2u);
    second->Remove("x");
    torrents.ProcessTorrents();
    EXPECT_EQ(Names(torrents), std::vector<std::string>{"/a"});
    EXPECT_EQ(torrents.CountUploadTorrents(), 1u);
    // second lives on through the test's pointer but has left the registry, so its further state
    // changes must leave the count at 1.
    second->ForceState(BaseTorrentFile::DOWNLOAD);
    second->ForceState(BaseTorrentFile::SEED);
    EXPECT_EQ(torrents.CountUploadTorrents(), 1u);
    outliving = first;
  }
  // The controller is gone: the change reaches no count.
  outliving->ForceState(BaseTorrentFile::DOWNLOAD);
}

TEST(TorrentControllerTest, EntryLookUpFindsOnlyTheTorrentBoundToThatEntry) {
  FakeFilesController fake;
  ScopedCoreLock lock;
  SyncFileEntry* file = fake.AddFile("same.bin", 100, 1700000000);
  SyncFileEntry* other = fake.AddFile("other.bin", 100, 1700000000);
  TorrentController torrents;
  // Both torrents share one path and differ in the entry they refer to. A look-up going by path
  // alone could not choose between them.
  const auto unbound = Make(file->GetFullPath(), "s1");
  unbound->SetEntryRef(other);
  const auto bound = Make(file->GetFullPath(), "s1");
  bound->SetEntryRef(file);
  // The wrong one is added first, so taking the first torrent found under the path would fail the
  // test.
  torrents.AddTorrent(unbound);
  torrents.AddTorrent(bound);
  EXPECT_EQ(torrents.FindTorrentsByPath(file->GetFullPath()).size(), 2u);
  EXPECT_EQ(torrents.FindTorrent(*file), bound.get());
  // unbound does refer to this entry, but the look-up goes through the entry's own path, where
  // nothing is registered.
  EXPECT_EQ(torrents.FindTorrent(*other), nullptr) << "registered under another path";
}

TEST(TorrentControllerTest, UnwrittenBytesAreSummedPerDeviceByThePass) {
  FakeFilesController fake;
  // Both torrents share this fake controller and so its device 7, which is why 100 and 250 end up
  // in one sum of 350.
  fake.Controller().deviceId = 7;
  TorrentController torrents;
  const auto first = Make("/u/1", "s1", -1, fake.Shared());
  first->bytesLeft = 100;
  const auto second = Make("/u/2", "s1", -1, fake.Shared());
  second->bytesLeft = 250;
  torrents.AddTorrent(first);
  torrents.AddTorrent(second);
  // The figure is a stored sum that only changes with a pass, so a reader may see it lag behind
  // the torrents.
  EXPECT_EQ(torrents.GetUnwrittenBytes(7), 0u) << "not summed before a pass";
  torrents.ProcessTorrents();
  EXPECT_EQ(torrents.GetUnwrittenBytes(7), 350u);
  EXPECT_EQ(torrents.GetUnwrittenBytes(8), 0u);
}

TEST(TorrentControllerTest, ARemovedTorrentWithAnIoReferenceGoesWhenItsLastJobEnds) {
  TorrentController torrents;
  auto torrent = Make("/f/j", "s9");
  std::weak_ptr<FakeTorrent> watched = torrent;
  torrents.AddTorrent(torrent);
  // Stands in for a running disk job.
  torrent->AddIoRef();
  torrents.ProcessTorrents();
  EXPECT_EQ(torrent->ticks, 1);
  EXPECT_TRUE(torrent->removals.empty()) << "it may not be unloaded yet";
  torrent->canUnload = true;
  // The torrent is marked as removed in this pass, but its I/O reference keeps it in the registry.
  torrents.ProcessTorrents();
  EXPECT_EQ(torrent->removals, std::vector<std::string>{"unloadable"});
  // The registry now holds the only lasting reference, so the weak pointer tells when it lets go.
  torrent.reset();
  ASSERT_FALSE(watched.expired()) << "a job still uses it";
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 1u);
  // The temporary from lock() lives until the end of the statement, so the pointer stays valid
  // throughout the call.
  torrents.ReleaseIfDone(watched.lock().get());
  EXPECT_FALSE(watched.expired()) << "not idle yet";
  watched.lock()->ReleaseIoRef();
  // The registry gives up its reference during the call, and the temporary, now the last owner,
  // destroys the torrent as the statement ends.
  torrents.ReleaseIfDone(watched.lock().get());
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(torrents.GetLoadedTorrentCount(), 0u);
}

// A seeding side is removed from its file read's completion, while the read
// job still holds it; the job's end must let it go on the core thread's next
// turn. Left to the per-second pass, a peer asking for thousands of small
// files a second finds every upload slot held by torrents already served.
TEST(TorrentControllerTest, AServedSeedLeavesItsUploadSlotWhenItsLastJobEndsNotAtThePass) {
  FakeFilesController fake;
  TorrentController torrents;
  // The torrent reaches its torrent controller through its files controller, so the link must be
  // set before the seed is released.
  fake.Controller().torrentController = &torrents;
  RunningMessageThread core;
  std::weak_ptr<FakeTorrent> watched;
  // No step of this test calls ProcessTorrents, so only the end of the job can bring about the
  // release.
  ASSERT_TRUE(core.RunAndWait([&] {
    auto seed = Make("/f/served", "s1", -1, fake.Shared());
    seed->SetSeedSide(true);
    seed->ForceState(BaseTorrentFile::SEED);
    torrents.AddTorrent(seed);
    watched = seed;
    seed->AddIoRef();  // the read job
    seed->Remove("work complete");
    // Asked while the job still holds its reference, so nothing may go yet; the request has to be
    // remembered until the count reaches zero.
    seed->ReleaseOnceIdle();
    EXPECT_EQ(torrents.CountUploadTorrents(), 1u) << "its job still holds it";
    seed->ReleaseIoRef();  // the job ends
  }));
  // An empty turn of the core thread lets the release posted by the job's end run before the
  // counts are read.
  ASSERT_TRUE(core.RunAndWait([] {}));
  ASSERT_TRUE(core.RunAndWait([&] {
    EXPECT_EQ(torrents.CountUploadTorrents(), 0u);
    EXPECT_EQ(torrents.GetLoadedTorrentCount(), 0u);
    EXPECT_EQ(torrents.GetSeedSideTorrentCount(), 0u);
  }));
  EXPECT_TRUE(watched.expired());
  core.Stop();
}

}  // namespace
