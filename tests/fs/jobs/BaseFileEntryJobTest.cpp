#include "fs/jobs/BaseFileEntryJob.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

std::shared_ptr<SyncPeer> Peer() {
  const std::string id(20, 'B');
  return std::make_shared<SyncPeer>(PeerID::FromBytes(id.data(), id.size()));
}

// A detached copy of a file at path as a peer would send it.
SyncFileEntry RemoteFile(FakeFilesController& fake, const std::string& path, int64_t mtime,
                         uint64_t otime) {
  SyncFileEntry entry(fake.Share(), PathVector::FromString(path, '/'), ByteVector(), 0, 0,
                      SyncFileEntry::kTypeEmpty);
  entry.SetOwner(fake.OtherOwner());
  entry.SetMTime(mtime);
  entry.SetOTime(otime);
  return entry;
}

// The local entry a job finds: the tree entry it was made for, the entry at
// a detached copy's path, none when a folder on the way is missing, and the
// root for the root's own path. The live count follows the job's life.
TEST(BaseFileEntryJobTest, FindsTheLocalEntryAndCountsItself) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  SyncFileEntry* local = fake.AddFile("d/f", 0, 1700000000);
  const SyncFileEntry atPath = RemoteFile(fake, "d/f", 1700000005, 9);
  const SyncFileEntry noParent = RemoteFile(fake, "x/f", 1700000005, 9);
  struct Case {
    const char* what;
    SyncFileEntry* entry;
    SyncFileEntry* expected;
    bool remote;
  };
  const Case cases[] = {
      {"tree entry", local, local, false},
      {"copy at a known path", const_cast<SyncFileEntry*>(&atPath), local, true},
      {"copy below a missing folder", const_cast<SyncFileEntry*>(&noParent), nullptr, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(controller.liveEntryJobs, 0) << c.what;
    {
      FileEntryJob job(controller, c.entry, Peer());
      EXPECT_EQ(controller.liveEntryJobs, 1) << c.what;
      EXPECT_EQ(job.GetLocalEntry(), c.expected) << c.what;
      EXPECT_EQ(job.HasRemoteEntry(), c.remote) << c.what;
      EXPECT_EQ(job.GetDescription(), c.expected != nullptr ? c.expected->GetFullPath() : "")
          << c.what;
      if (c.expected != nullptr) {
        EXPECT_EQ(job.GetEntry(), c.expected) << c.what;
      }
      EXPECT_EQ(job.GetPriority(), 3u);
      job.SetPriorityOverride(5);
      EXPECT_EQ(job.GetPriority(), 5u);
    }
    EXPECT_EQ(controller.liveEntryJobs, 0) << c.what;
  }
}

// Whether a remote copy may go into the tree: not when it equals the local
// entry or the local one is newer; parked in the merge tree while a folder
// on its way is missing; taken otherwise.
TEST(BaseFileEntryJobTest, DecidesWhetherARemoteEntryMayBeInserted) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  ScopedCoreLock lock;
  SyncFileEntry* local = fake.AddFile("d/f", 0, 1700000000);
  const SyncFileEntry same(*local);
  struct Case {
    const char* what;
    SyncFileEntry remote;
    bool insertable;
    const char* line;
    uint32_t mergeEntries;
  };
  Case cases[] = {
      {"equal to the local entry", same, false, "won't insert entry \"d/f\", equal to local one",
       1},
      {"older than the local entry", RemoteFile(fake, "d/f", 1600000000, 2), false,
       "won't insert entry \"d/f\", local one became newer than remote", 1},
      {"newer than the local entry", RemoteFile(fake, "d/f", 1800000000, 9), true, nullptr, 1},
      {"new beside the local entry", RemoteFile(fake, "d/g", 1700000000, 9), true, nullptr, 1},
      {"below a missing folder", RemoteFile(fake, "x/y/f", 1700000000, 9), false,
       "cannot insert entry from remote for path \"x/y/f\" for now, will try again later", 2},
  };
  for (Case& c : cases) {
    LogCapture log(0xFFFFFFFF);
    FileEntryJob job(controller, &c.remote, Peer());
    EXPECT_EQ(job.CanInsertRemoteEntry(controller), c.insertable) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(std::string("FC[FAKE:0001]: ") + c.line)) << c.what;
    }
    SyncFileEntryTree& merge = *controller.GetMergeTree();
    EXPECT_EQ(merge.GetEntryCount(), c.mergeEntries) << c.what;
    EXPECT_EQ(merge.FindEntryByPath(&merge.GetRoot(), "x/y/f") != nullptr, c.mergeEntries == 2)
        << c.what;
  }
}

// A remote entry that may go into the tree is merged there as the job's
// local entry, marked as inserted from a peer, before any disk work.
TEST(BaseFileEntryJobTest, AnInsertableRemoteEntryIsMergedIntoTheTree) {
  FakeFilesController fake;
  SyncFilesController& controller = fake.Controller();
  fake.Install();
  ScopedCoreLock lock;
  SyncFileEntry remote = RemoteFile(fake, "n", 1700000000, 9);
  LogCapture log(0xFFFFFFFF);
  FileEntryJob job(controller, &remote, Peer());
  EXPECT_NE(job.GetFirstStep(controller), BaseEntryJob::SKIP);
  const SyncFileEntry* merged = fake.Find("n");
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(job.GetLocalEntry(), merged);
  EXPECT_EQ(merged->GetOTime(), 9u);
  EXPECT_TRUE(merged->HasFlag(3, SyncFileEntry::kRemoteEntryInserted));
  EXPECT_FALSE(log.Contains("is not built yet"));
}

// One owner's later change that carries an older time, as a file renamed
// over another keeps the source's modification time: a continuous folder
// orders one owner's versions by event id first, as its merge does, so the
// version the merge took is inserted; without continuous transfer the time
// comes first, in the merge as here, and the local entry stays.
TEST(BaseFileEntryJobTest, OrdersVersionsAsTheMergeDoes) {
  const struct {
    bool continuous;
    bool insertable;
  } cases[] = {{true, true}, {false, false}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.continuous ? "continuous" : "not continuous");
    FakeFilesController fake;
    SyncFilesController& controller = fake.Controller();
    ScopedCoreLock lock;
    controller.SetContinuousFileTransfer(test.continuous);
    SyncFileEntry* local = fake.AddFile("f", 0, 1700000000);
    local->SetTime(1700000000);
    SyncFileEntry remote = RemoteFile(fake, "f", 1700000000 - 3600, 9);
    remote.SetTime(1700000000 - 3600);
    LogCapture log(0xFFFFFFFF);
    FileEntryJob job(controller, &remote, Peer());
    EXPECT_EQ(job.CanInsertRemoteEntry(controller), test.insertable);
    EXPECT_EQ(log.Contains("won't insert entry \"f\", local one became newer than remote"),
              !test.insertable);
  }
}

}  // namespace
