#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

constexpr int64_t kStateMTime = 1700000000;

// A local storage that keeps no folders or cannot take file times, as a
// test asks.
class StateTestBridge final : public FSBridgeImpl {
 public:
  StateTestBridge(bool folders, bool fileTimes) : folders_(folders), fileTimes_(fileTimes) {}
  bool SupportsFolders() const override { return folders_; }
  bool SupportsSetFileTimes() const override { return fileTimes_; }

 private:
  bool folders_;
  bool fileTimes_;
};

// The job with its new-entry mark settable, as acceptance sets it.
class StateTestJob : public FileEntryJob {
 public:
  using FileEntryJob::FileEntryJob;
  void MarkNewEntry() { wasNewEntry_ = true; }
};

std::shared_ptr<SyncPeer> StatePeer() {
  const std::string id(20, 'B');
  return std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
}

// A detached copy as a peer sends it, owned by the other agent: a file
// (unhashed unless hashed), an empty file, a folder, a link or a stream.
SyncFileEntry StateCopy(FakeFilesController& fake, const std::string& path, uint32_t type,
                        uint64_t size = 0, bool hashed = true) {
  const ByteVector hash = size != 0 && hashed ? ByteVector(std::string(20, 'h').data(), 20)
                                              : ByteVector();
  const uint32_t pieces = size == 0 ? 0 : static_cast<uint32_t>((size + 16383) / 16384);
  SyncFileEntry entry(fake.Share(), PathVector::FromString(path, '/'), hash, pieces, size, type);
  entry.SetOwner(fake.OtherOwner());
  entry.SetMTime(kStateMTime);
  entry.SetOTime(9);
  entry.SetSelectedForDownload(true);
  return entry;
}

// IsForced's rules in order: the forced flag wins, a new entry is never
// forced, a selected, valid, not ignored copy under a folder (or a stream)
// is forced only when it is an empty file or stream, anything else is.
TEST(FileEntryJobStateTest, IsForcedFollowsItsRules) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  fake.AddFolder("d");
  SyncFileEntry* owner = fake.AddFile("d/owner", 10, kStateMTime);
  fake.AddStream(owner, "s");
  struct Case {
    const char* what;
    SyncFileEntry copy;
    bool forcedFlag;
    bool newEntry;
    bool expected;
  };
  SyncFileEntry unselected = StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 10);
  unselected.SetSelectedForDownload(false);
  SyncFileEntry invalidated = StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 10);
  invalidated.SetFlag(0, SyncFileEntry::kInvalidated, true);
  SyncFileEntry ignored = StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 10);
  ignored.SetFlag(0, SyncFileEntry::kIgnored, true);
  Case cases[] = {
      {"forced flag on a settled file", StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 10),
       true, true, true},
      {"new entry", StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 0), false, true, false},
      {"selected file under a folder", StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 10),
       false, false, false},
      {"selected file of size 0", StateCopy(fake, "d/f", SyncFileEntry::kTypeFile, 0), false,
       false, true},
      {"selected stream", StateCopy(fake, "d/owner/s", SyncFileEntry::kTypeStream, 10), false,
       false, false},
      {"selected stream of size 0", StateCopy(fake, "d/owner/s", SyncFileEntry::kTypeStream, 0),
       false, false, true},
      {"unselected file", unselected, false, false, true},
      {"invalidated file", invalidated, false, false, true},
      {"ignored file", ignored, false, false, true},
      {"file whose parent is a file", StateCopy(fake, "d/owner/x", SyncFileEntry::kTypeFile, 10),
       false, false, true},
      {"selected file at the root", StateCopy(fake, "f", SyncFileEntry::kTypeFile, 10), false,
       false, false},
      {"file whose parent is missing", StateCopy(fake, "nowhere/f", SyncFileEntry::kTypeFile, 10),
       false, false, true},
  };
  for (Case& c : cases) {
    StateTestJob job(controller, &c.copy, StatePeer());
    if (c.forcedFlag) job.SetForced();
    if (c.newEntry) job.MarkNewEntry();
    EXPECT_EQ(job.IsForced(), c.expected) << c.what;
  }
}

// Whether the storage already holds what the copy asks for. A storage
// without folders has every remote folder; without metadata and with
// fs_write_file_attributes off an empty file or a link of the same target
// counts whatever its times; anything else needs the same version.
TEST(FileEntryJobStateTest, FindsTheDesiredStateOnDisk) {
  struct Case {
    const char* what;
    uint32_t type;
    bool folders;
    const char* writeAttributes;
    int64_t diskMTime;
    const char* remoteLink;
    const char* diskLink;
    uint32_t diskType;
    bool expected;
  };
  const Case cases[] = {
      {"same empty file", SyncFileEntry::kTypeEmpty, true, "1", kStateMTime, "", "", 4, true},
      {"empty file, other time, attributes written", SyncFileEntry::kTypeEmpty, true, "1",
       kStateMTime + 100, "", "", 4, false},
      {"empty file, other time, attributes not written", SyncFileEntry::kTypeEmpty, true, "0",
       kStateMTime + 100, "", "", 4, true},
      {"link, same target, other time, attributes not written", SyncFileEntry::kTypeSymlink, true,
       "0", kStateMTime + 100, "t", "t", 3, true},
      {"link, other target, attributes not written", SyncFileEntry::kTypeSymlink, true, "0",
       kStateMTime + 100, "t", "u", 3, false},
      {"empty file over a link, attributes not written", SyncFileEntry::kTypeEmpty, true, "0",
       kStateMTime + 100, "", "t", 3, false},
      {"folder where the storage has none", SyncFileEntry::kTypeFolder, false, "1",
       kStateMTime + 100, "", "", 0, true},
      {"folder on a storage with folders, none there", SyncFileEntry::kTypeFolder, true, "1",
       kStateMTime, "", "", 0, false},
  };
  for (const Case& c : cases) {
    FakeFilesController fake;
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    fake.Share().bridge = std::make_shared<StateTestBridge>(c.folders, true);
    fake.Set(TransferSettings::kFsWriteFileAttributes, c.writeAttributes);
    SyncFileEntry copy = StateCopy(fake, "e", c.type);
    if (c.type == SyncFileEntry::kTypeSymlink) copy.SetLinkTarget(c.remoteLink);
    SyncFileEntry disk = StateCopy(fake, "e", c.diskType == 0 ? c.type : c.diskType);
    disk.SetMTime(c.diskMTime);
    if (c.diskType == SyncFileEntry::kTypeSymlink) disk.SetLinkTarget(c.diskLink);
    PVInfo local = PVInfo::FromEntry(disk, fake.Share(), true, false);
    if (c.diskType == 0) local = PVInfo();
    FileEntryJob job(controller, &copy, StatePeer());
    EXPECT_EQ(job.HasDesiredStateOnDisk(controller, local), c.expected) << c.what;
  }
}

// An unhashed file whose version the storage holds waits for the owner's
// hash when transfer_job_force_owner_to_hash_file is on: the copy takes the
// storage's version and the wait mark. A hashed file, the setting off or a
// different version do not wait; matched is the plain comparison.
TEST(FileEntryJobStateTest, WaitsForTheOwnersHashOnAMinimalState) {
  struct Case {
    const char* what;
    bool hashed;
    const char* forceOwner;
    uint64_t diskSize;
    bool waits;
    bool matched;
  };
  const Case cases[] = {
      {"unhashed, same version, setting on", false, "1", 10, true, true},
      {"unhashed, same version, setting off", false, "0", 10, false, true},
      {"hashed, same version, setting on", true, "1", 10, false, true},
      {"unhashed, other size, setting on", false, "1", 11, false, false},
  };
  for (const Case& c : cases) {
    FakeFilesController fake;
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    fake.Set(TransferSettings::kTransferJobForceOwnerToHashFile, c.forceOwner);
    SyncFileEntry copy = StateCopy(fake, "f", SyncFileEntry::kTypeFile, 10, c.hashed);
    SyncFileEntry disk = StateCopy(fake, "f", SyncFileEntry::kTypeFile, c.diskSize, false);
    const PVInfo local = PVInfo::FromEntry(disk, fake.Share(), true, false);
    LogCapture log(0xFFFFFFFF);
    FileEntryJob job(controller, &copy, StatePeer());
    bool matched = !c.matched;
    EXPECT_EQ(job.HasMinimalStateOnDisk(controller, local, matched), c.waits) << c.what;
    EXPECT_EQ(matched, c.matched) << c.what;
    EXPECT_EQ(log.Contains("/f\" has minimal required state on disk pvi[type:1 s:10 mt:" +
                           std::to_string(kStateMTime) +
                           "], will wait for the full file hash from the owner"),
              c.waits)
        << c.what;
    EXPECT_EQ(job.GetRemoteEntry().HasFlag(1, SyncFileEntry::kWaitingFullIndexFromRemote),
              c.waits)
        << c.what;
  }
}

// The whole decision: a copy the strategy must apply performs at once; a
// copy the storage already holds logs the desired-state line, does not
// perform, and becomes present with the storage's time kept as its remote
// time; an unhashed file of the owner's waits.
TEST(FileEntryJobStateTest, ShouldPerformComparesOnlyWhatTheStrategyLeaves) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  fake.Install();
  fake.Set(TransferSettings::kFsWriteFileAttributes, "0");
  {
    // Not inserted from a peer: the strategy wants it applied.
    SyncFileEntry copy = StateCopy(fake, "e", SyncFileEntry::kTypeEmpty);
    LogCapture log(0xFFFFFFFF);
    FileEntryJob job(controller, &copy, StatePeer());
    EXPECT_TRUE(job.ShouldPerform(controller));
    EXPECT_FALSE(log.Contains("has desired state on disk"));
  }
  {
    SyncFileEntry copy = StateCopy(fake, "e", SyncFileEntry::kTypeEmpty);
    copy.SetFlag(3, SyncFileEntry::kRemoteEntryInserted, true);
    SyncFileEntry disk = copy;
    disk.SetMTime(kStateMTime + 100);
    copy.SetPVInfo(PVInfo::FromEntry(disk, fake.Share(), true, false), fake.Share());
    LogCapture log(0xFFFFFFFF);
    FileEntryJob job(controller, &copy, StatePeer());
    EXPECT_FALSE(job.ShouldPerform(controller));
    EXPECT_EQ(log.CountContaining("FC[FAKE:0001]: looks like entry \"" +
                                  copy.GetFullPath() + "\" has desired state on disk, "),
              1u);
    EXPECT_TRUE(log.Contains(", won't perform job"));
    const SyncFileEntry& result = job.GetRemoteEntry();
    EXPECT_TRUE(result.ExistsOnDisk(false));
    EXPECT_EQ(result.GetRemoteMTime(), kStateMTime + 100);
    EXPECT_EQ(result.GetRemoteCTime(), -1);
  }
  {
    fake.Set(TransferSettings::kTransferJobForceOwnerToHashFile, "1");
    SyncFileEntry copy = StateCopy(fake, "f", SyncFileEntry::kTypeFile, 10, false);
    copy.SetFlag(3, SyncFileEntry::kRemoteEntryInserted, true);
    copy.SetPVInfo(PVInfo::FromEntry(copy, fake.Share(), true, false), fake.Share());
    FileEntryJob job(controller, &copy, StatePeer());
    EXPECT_FALSE(job.ShouldPerform(controller));
    EXPECT_TRUE(job.GetRemoteEntry().HasFlag(1, SyncFileEntry::kWaitingFullIndexFromRemote));
  }
}

// A peer's version that already stands on the storage, while the entry
// records no version of its own there (its download done but not saved
// before a kill): the storage's version becomes the entry's known one, so
// that the next scan does not take the file for a local change.
TEST(FileEntryJobStateTest, TheDesiredStateFoundBecomesTheEntrysKnownVersion) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  fake.Install();
  SyncFileEntry copy = StateCopy(fake, "f", SyncFileEntry::kTypeFile, 10);
  copy.SetFlag(3, SyncFileEntry::kRemoteEntryInserted, true);
  ASSERT_EQ(copy.GetPVInfo().type, 0u);
  const PVInfo disk = PVInfo::FromEntry(copy, fake.Share(), true, false);
  FileEntryJob job(controller, &copy, StatePeer());
  ASSERT_TRUE(job.HasDesiredStateOnDisk(controller, disk));
  job.OnDesiredStateFound(controller, disk, 0);
  const SyncFileEntry& result = job.GetRemoteEntry();
  EXPECT_TRUE(result.ExistsOnDisk(false));
  EXPECT_EQ(result.GetPVInfo().type, SyncFileEntry::kTypeFile);
  EXPECT_TRUE(result.GetPVInfo().IsSame(disk, fake.Share(), false));
}

// A time more than sync_max_time_diff ahead is recorded as
// ERROR_EXCESSIVE_FUTURE_MODIFY_TIME with its masked line (at the default
// mask) only where the storage cannot take file times and the folder is not
// continuous; the job goes on.
TEST(FileEntryJobStateTest, RecordsAFutureTimeTheStorageCannotTake) {
  struct Case {
    const char* what;
    bool fileTimes;
    bool continuous;
    int64_t ahead;
    bool recorded;
  };
  const Case cases[] = {
      {"far ahead, no file times", false, false, 3600, true},
      {"within the allowed difference", false, false, 300, false},
      {"far ahead, file times settable", true, false, 3600, false},
      {"far ahead, continuous folder", false, true, 3600, false},
  };
  const int32_t savedMaxDiff = CoreSettings().sync_max_time_diff.exchange(600);
  for (const Case& c : cases) {
    FakeFilesController fake;
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    UpdateCachedClocks();
    controller.continuousFileTransfer = c.continuous;
    fake.Share().bridge = std::make_shared<StateTestBridge>(true, c.fileTimes);
    SyncFileEntry* local = fake.AddFile("f", 0, kStateMTime);
    SyncFileEntry copy = StateCopy(fake, "f", SyncFileEntry::kTypeEmpty);
    copy.SetMTime(CachedWallClockSeconds() + c.ahead);
    LogCapture log;
    FileEntryJob job(controller, &copy, StatePeer());
    job.CheckFutureMTime(controller);
    EXPECT_EQ(job.GetFSError().kind, c.recorded ? 0x80000002u : 0u) << c.what;
    const std::string line = "FC[FAKE:0001]: File \"" + local->GetFullPath() +
                             "\" will be re-downloaded to the destination Agent, because its "
                             "modification timestamp has a future date";
    EXPECT_EQ(log.Contains(line), c.recorded) << c.what;
  }
  CoreSettings().sync_max_time_diff.store(savedMaxDiff);
}

// Prepare with a sending peer: a local entry that changed, or appeared,
// since the job was made becomes the job's entry while the copy is still
// newer, with its line; one that became newer leaves the job outdated.
TEST(FileEntryJobStateTest, PrepareTakesALocalEntryStillOlderThanTheCopy) {
  struct Case {
    const char* what;
    bool localAtStart;
    uint64_t localOTimeLater;
    const char* line;
    bool prepared;
    bool takesLocal;
  };
  const Case cases[] = {
      {"updated, still older", true, 7, "local entry updated, but still older than remote", true,
       true},
      {"created, still older", false, 7, "local entry created, but still older than remote", true,
       true},
      {"updated, now newer", true, 50, nullptr, false, false},
      {"unchanged", true, 0, nullptr, true, true},
  };
  for (const Case& c : cases) {
    FakeFilesController fake;
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    fake.AddFolder("d");
    SyncFileEntry* local = c.localAtStart ? fake.AddFile("d/f", 0, kStateMTime) : nullptr;
    SyncFileEntry copy = StateCopy(fake, "d/f", SyncFileEntry::kTypeEmpty);
    copy.SetOTime(20);
    FileEntryJob job(controller, &copy, StatePeer());
    if (local == nullptr) local = fake.AddFile("d/f", 0, kStateMTime);
    if (c.localOTimeLater != 0) local->SetOTime(c.localOTimeLater);
    // A prepared job gives its lock back when it goes.
    controller.GetJobTree().Lock(job.GetLockPath());
    job.SetLockedPath(job.GetLockPath());
    LogCapture log(0xFFFFFFFF);
    EXPECT_EQ(job.Prepare(fake.Shared()), c.prepared) << c.what;
    EXPECT_EQ(log.CountContaining("will continue"), c.line != nullptr ? 1u : 0u) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("FC[FAKE:0001]: ") + c.line)) << c.what;
    }
    EXPECT_EQ(job.GetLocalEntry(), c.takesLocal ? local : nullptr) << c.what;
  }
}

}  // namespace
