#include "fs/jobs/ScanFolderJob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/FSMetaImplBase.h"
#include "fs/FileInfoImpl.h"
#include "fs/PVInfo.h"
#include "fs/ScanContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/IndexingFolder.h"
#include "support/ScanFolderFixture.h"
#include "support/WaitFor.h"

namespace {

class ScanFolderJobTest : public testing::Test {
 protected:
  // A context of a periodic scan whose end the test counts.
  ScanContext Periodic() {
    auto state = std::make_shared<SharedScanState>();
    state->record.periodic = true;
    state->record.SetStatus(ScanHistoryRecord::kRunning);
    state->finish = [this](SharedScanState&) { ++ended_; };
    ScanContext context;
    context.scanState = std::move(state);
    return context;
  }

  FakeMonotonicSeconds clock_;
  ScanFolderFixture fixture_;
  int ended_ = 0;
};

// A waiting scan of a folder makes a second one of the same kind for it
// redundant, unless the second skips the marks (it replaced an aborted
// scan); the mark goes with the job that set it.
TEST_F(ScanFolderJobTest, ASecondScanOfAWaitingFolderIsRedundant) {
  fixture_.OnCore([&](SyncFilesController& c) {
    const ScanContext first = Periodic();
    ScanContext skipping = Periodic();
    skipping.skipScanMark = true;
    {
      ScanFolderJob waiting(c, nullptr, c.GetFolderRootPath(), first);
      ScanFolderJob redundant(c, nullptr, c.GetFolderRootPath(), Periodic());
      ScanFolderJob replacing(c, nullptr, c.GetFolderRootPath(), skipping);
      EXPECT_TRUE(waiting.IsValid());
      EXPECT_FALSE(redundant.IsValid());
      EXPECT_TRUE(replacing.IsValid());
      EXPECT_EQ(first.scanState->liveJobs.load(), 1);
    }
    EXPECT_EQ(first.scanState->liveJobs.load(), 0);
    ScanFolderJob after(c, nullptr, c.GetFolderRootPath(), Periodic());
    EXPECT_TRUE(after.IsValid()) << "the mark left with its job";
  });
  EXPECT_EQ(ended_, 4) << "each scan ends when its last holder goes";
}

// fs_scan_jobs_limit bounds the folders of one scan listed at once; 0 means
// no bound, and a job outside any scan is never held back.
TEST_F(ScanFolderJobTest, TheScanJobsLimitHoldsNewFoldersBack) {
  const struct {
    const char* limit;
    int32_t running;
    bool withState;
    bool canStart;
  } cases[] = {
      {"1", 0, true, true},    {"1", 1, true, false},  {"32", 31, true, true},
      {"32", 32, true, false}, {"0", 500, true, true}, {"1", 0, false, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::string(test.limit) + " " + std::to_string(test.running));
    fixture_.Set(TransferSettings::kFsScanJobsLimit, test.limit);
    fixture_.OnCore([&](SyncFilesController& c) {
      ScanContext context = test.withState ? Periodic() : ScanContext();
      context.skipScanMark = true;
      if (test.withState) context.scanState->runningJobs = test.running;
      ScanFolderJob job(c, nullptr, c.GetFolderRootPath(), context);
      EXPECT_EQ(job.CanStart(), test.canStart);
    });
  }
}

// A scan aborted while its job waits: the job is skipped, lists nothing,
// and the scan ends with its record aborted.
TEST_F(ScanFolderJobTest, AnAbortedScanSkipsItsWaitingJobsAndEnds) {
  ASSERT_TRUE(WriteFileText(fixture_.Path("file"), "x"));
  fixture_.OnCore([](SyncFilesController& c) {
    c.GetJobTree().Lock(PathVector('/'));
    c.RunPeriodicScan(false, "", nullptr);
    ASSERT_EQ(c.liveScans.size(), 1u);
    const std::shared_ptr<SharedScanState> state = c.liveScans[0].lock();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->liveJobs.load(), 1);
    state->record.SetStatus(ScanHistoryRecord::kAborted);
    c.GetJobTree().Unlock(PathVector('/'));
    c.QueueEntryJob(nullptr);
  });
  ASSERT_TRUE(WaitFor([&] { return !fixture_.History().empty(); }));
  EXPECT_EQ(fixture_.History()[0].GetStatus(), ScanHistoryRecord::kAborted);
  EXPECT_EQ(fixture_.History()[0].files, 0);
  EXPECT_TRUE(fixture_.Checks().empty());
}

// A folder listed over several passes: one snapshot, the running count
// raised once and lowered once, and the sub-folder scans only after the
// last pass.
TEST_F(ScanFolderJobTest, AListingOverManyPassesScansSubFoldersOnce) {
  fixture_.Set(TransferSettings::kFsIndexingFlagDelay, "0");
  ASSERT_EQ(mkdir(fixture_.Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("sub/inner"), "x"));
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(WriteFileText(fixture_.Path("f" + std::to_string(i)), ""));
  fixture_.AddEntry("sub", true);
  fixture_.RunScan();
  const std::vector<std::string> checks = fixture_.Checks();
  EXPECT_EQ(checks.size(), 7u);
  EXPECT_EQ(std::count(checks.begin(), checks.end(), fixture_.Path("sub/inner")), 1);
  const ScanHistoryRecord record = fixture_.History()[0];
  EXPECT_EQ(record.files, 6);
  EXPECT_EQ(record.folders, 1);
}

// Each listed child reaches the controller's check with the information the
// listing read and its tree entry, unforced: the controller decides on it at
// once instead of queueing a job that reads the path again (which made a
// rescan of an unchanged folder cost a job per file).
TEST_F(ScanFolderJobTest, ListedChildrenCarryTheirInformationToTheCheck) {
  ASSERT_EQ(mkdir(fixture_.Path("sub").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("known"), "abc"));
  ASSERT_TRUE(WriteFileText(fixture_.Path("new"), "12345"));
  SyncFileEntry* sub = fixture_.AddEntry("sub", true);
  SyncFileEntry* known = fixture_.AddEntry("known", false);
  fixture_.RunScan();
  const struct {
    const char* name;
    SyncFileEntry* entry;
    int64_t size;  // -1: a folder's, whatever the file system says
  } expected[] = {{"known", known, 3}, {"new", nullptr, 5}, {"sub", sub, -1}};
  const std::vector<CheckRecordingController::Check> events = fixture_.CheckEvents();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& want : expected) {
    SCOPED_TRACE(want.name);
    const auto found = std::find_if(events.begin(), events.end(), [&](const auto& event) {
      return event.path == fixture_.Path(want.name);
    });
    ASSERT_NE(found, events.end());
    EXPECT_EQ(found->entry, want.entry);
    EXPECT_TRUE(found->hasInfo);
    if (want.size >= 0) {
      EXPECT_EQ(found->size, want.size);
    }
    EXPECT_FALSE(found->params.forceJob);
    EXPECT_FALSE(found->params.context.pendingMark);
    EXPECT_TRUE(found->params.isIgnoredKnown);
    EXPECT_FALSE(found->params.isIgnored);
    EXPECT_TRUE(found->params.selfRepost);
    EXPECT_TRUE(found->params.checkMutexOnRemoval);
    // The check carries the scan's own context, so the scan lasts until its
    // checks (and the indexing they start) are done.
    EXPECT_TRUE(found->heldScanState);
  }
}

// A folder on disk standing in for an object store: its listing gives each
// file's size, time and the entity tag the test sets, and no metadata; a
// full read of a path (the HEAD of a store) is counted.
class ListedStoreBridge final : public FSBridgeImpl {
 public:
  explicit ListedStoreBridge(const std::string& root) : FSBridgeImpl(root), root_(root) {}

  // Metadata as a full read of a store brings it: none of it is looked at
  // but the file's hash the agent wrote there (none unless the test set one).
  class NoValuesMeta final : public FSMetaImplBase {
   public:
    explicit NoValuesMeta(ByteVector hash = {}) : hash_(std::move(hash)) {}
    std::optional<std::string> GetString(const std::string&, bool) const override { return {}; }
    std::optional<uint64_t> GetNumber(const std::string&) const override { return {}; }
    ByteVector GetHexBytes(const std::string&) const override { return {}; }
    bool SetString(const std::string&, const std::string&, bool) override { return false; }
    bool Remove(const std::string&) override { return false; }
    const std::map<std::string, std::string>& GetValues() const override { return values_; }
    Attributes GetAttributes(const ShareContext&) const override {
      Attributes attributes;
      attributes.hash = hash_;
      return attributes;
    }
    uint32_t GetFileTypeBits() const override { return 0; }
    std::string ToDebugString() const override { return "{}"; }

   private:
    std::map<std::string, std::string> values_;
    ByteVector hash_;
  };

  // A local file with the entity tag a store would give, and with metadata
  // when it is read in full.
  class TaggedInfo final : public FileInfoImpl {
   public:
    TaggedInfo(const std::string& path, std::string tag, bool withMeta, ByteVector hash = {})
        : FileInfoImpl(path, 0), tag_(std::move(tag)) {
      Refresh(0);
      if (withMeta) meta_ = FSMeta(std::make_shared<NoValuesMeta>(std::move(hash)));
    }
    const std::string& GetEtag() const override { return tag_; }
    const FSMeta& GetFSMeta() const override { return meta_; }

   private:
    std::string tag_;
    FSMeta meta_;
  };

  bool IsCloud() const override { return true; }
  bool SupportsETags() const override { return true; }
  bool SupportsFSMeta() const override { return true; }
  bool SupportsFSMetaWrite() const override { return metaWritable; }
  SyncFileInfo CreateListedFileInfo(const SyncFileInfo& parent,
                                    const DirectoryEnum& listing) const override {
    const std::string path = FileInfoImpl::JoinChildPath(parent.GetPath(), listing->GetName());
    return SyncFileInfo(std::make_shared<TaggedInfo>(path, Tag(path), false));
  }
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++reads_[path];
    }
    if (path.find('/', root_.size() + 1) != std::string::npos || path.size() <= root_.size()) {
      return FSBridgeImpl::CreateFileInfo(path, flags);
    }
    ByteVector hash;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      const auto found = hashes_.find(path);
      if (found != hashes_.end()) hash = found->second;
    }
    return SyncFileInfo(std::make_shared<TaggedInfo>(path, Tag(path), true, std::move(hash)));
  }

  void SetTag(const std::string& path, const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    tags_[path] = tag;
  }
  // The hash the object's metadata names.
  void SetMetaHash(const std::string& path, const ByteVector& hash) {
    std::lock_guard<std::mutex> lock(mutex_);
    hashes_[path] = hash;
  }
  // Whether the agent may write the metadata of the objects it holds.
  bool metaWritable = false;
  int Reads(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = reads_.find(path);
    return found == reads_.end() ? 0 : found->second;
  }

 private:
  std::string Tag(const std::string& path) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = tags_.find(path);
    return found == tags_.end() ? std::string() : found->second;
  }

  const std::string root_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> tags_;
  std::map<std::string, ByteVector> hashes_;
  mutable std::map<std::string, int> reads_;
};

// On a store whose listing holds no metadata, a rescan reads an object in
// full (and checks it) unless the listing shows the size, time and entity
// tag recorded when the agent last read or wrote it: an object written since
// has another tag, whatever its size and time say.
TEST(ScanFolderJobStoreTest, OnlyObjectsListedOtherwiseThanRecordedAreReadInFull) {
  ScanFolderFixture fixture;
  auto bridge = std::make_shared<ListedStoreBridge>(fixture.Root());
  fixture.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
  const struct {
    const char* name;
    const char* recordedTag;  // nullptr: none recorded
    const char* listedTag;
    int64_t recordedMTimeShift;
    bool readInFull;
  } cases[] = {
      {"unchanged", "t1", "t1", 0, false},
      {"rewritten", "t1", "t2", 0, true},
      {"untagged", nullptr, "t1", 0, true},
      {"listed-untagged", "t1", "", 0, true},
      {"other-time", "t1", "t1", -7, true},
  };
  std::vector<SyncFileEntry*> entries;
  for (const auto& test : cases) {
    const std::string path = fixture.Path(test.name);
    ASSERT_TRUE(WriteFileText(path, ""));
    bridge->SetTag(path, test.listedTag);
    SyncFileEntry* entry = fixture.AddEntry(test.name, false);
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    fixture.OnCore([&](SyncFilesController&) {
      entry->SetMTime(record.st_mtime + test.recordedMTimeShift);
      if (test.recordedTag != nullptr) {
        ASSERT_TRUE(entry->SetETag(test.recordedTag));
      }
      entry->SetModified(false);
    });
  }
  fixture.RunScan();
  const std::vector<std::string> checks = fixture.Checks();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = fixture.Path(test.name);
    EXPECT_EQ(bridge->Reads(path), test.readInFull ? 1 : 0);
    EXPECT_EQ(std::count(checks.begin(), checks.end(), path), test.readInFull ? 1 : 0);
  }
  EXPECT_EQ(fixture.History()[0].files, 5) << "every object is counted";
}

// A full read that finds an object as its entry says records the object's
// version, tag included, and the next scan takes the object from the listing;
// a read without a tag or metadata, or of an entry with work pending, records
// nothing.
TEST(ScanFolderJobStoreTest, AFullReadFoundAsTheEntrySaysSparesTheNextScansRead) {
  ScanFolderFixture fixture;
  auto bridge = std::make_shared<ListedStoreBridge>(fixture.Root());
  fixture.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
  const struct {
    const char* name;
    const char* tag;
    bool pending;
    bool recorded;
  } cases[] = {
      {"tagged", "t1", false, true},
      {"untagged", "", false, false},
      {"pending", "t1", true, false},
  };
  for (const auto& test : cases) {
    const std::string path = fixture.Path(test.name);
    ASSERT_TRUE(WriteFileText(path, ""));
    bridge->SetTag(path, test.tag);
    SyncFileEntry* entry = fixture.AddEntry(test.name, false);
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    fixture.OnCore([&](SyncFilesController& c) {
      entry->SetMTime(record.st_mtime);
      entry->SetPendingDiskOperation(test.pending);
      // What a listing of a store gives records nothing: it has no metadata.
      c.RecordStoreVersion(
          entry, SyncFileInfo(std::make_shared<ListedStoreBridge::TaggedInfo>(path, "t1", false)));
      EXPECT_FALSE(entry->HasExtraPart19()) << test.name;
      c.RecordStoreVersion(entry, bridge->CreateFileInfo(path, 0));
      EXPECT_EQ(entry->HasExtraPart19(), test.recorded) << test.name;
      entry->SetPendingDiskOperation(false);
      entry->SetModified(false);
    });
  }
  fixture.RunScan();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // One read above; a second one by the scan unless the version was recorded.
    EXPECT_EQ(bridge->Reads(fixture.Path(test.name)), test.recorded ? 1 : 2);
  }
}

// An object read in full under another tag than the one recorded with its
// entry was written by another client since: it is changed, though its size
// and time are the recorded ones (all a store whose times cannot be set
// shows of an overwrite of the same size). Without a recorded tag (none yet,
// or the agent's own metadata write dropped it) size and time decide alone;
// the tag the entry took from its last indexing is not a recorded one.
TEST(ScanFolderJobStoreTest, AnotherTagThanTheRecordedOneIsAChangedObject) {
  ScanFolderFixture fixture;
  auto bridge = std::make_shared<ListedStoreBridge>(fixture.Root());
  fixture.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
  const struct {
    const char* name;
    bool recorded;
    bool ownMetaWrite;
    const char* readTag;
    bool changed;
  } cases[] = {
      {"same-tag", true, false, "t1", false},       {"other-tag", true, false, "t2", true},
      {"none-recorded", false, false, "t2", false}, {"own-write", true, true, "t2", false},
      {"read-untagged", true, false, "", false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = fixture.Path(test.name);
    ASSERT_TRUE(WriteFileText(path, ""));
    bridge->SetTag(path, "t1");
    SyncFileEntry* entry = fixture.AddEntry(test.name, false);
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    fixture.OnCore([&](SyncFilesController& c) {
      entry->SetMTime(record.st_mtime);
      ASSERT_TRUE(entry->SetETag("t1"));
      if (test.recorded) {
        c.RecordStoreVersion(entry, bridge->CreateFileInfo(path, 0));
        ASSERT_TRUE(entry->HasExtraPart19());
      }
      if (test.ownMetaWrite) c.ForgetStoreTag(entry);
      bridge->SetTag(path, test.readTag);
      EXPECT_EQ(c.strategy->OnEntryUpdated(entry, bridge->CreateFileInfo(path, 0)), test.changed);
      // Until the object is hashed again; the tag told what it could.
      EXPECT_EQ(entry->IsForceUpdate(), test.changed);
      EXPECT_EQ(!entry->GetPVInfo().text.empty(),
                test.recorded && !test.ownMetaWrite && !test.changed);
    });
  }
}

// On a store whose objects' metadata the agent writes, a hashed file whose
// object carries no recorded tag (the agent's read after its upload named
// none) is the agent's content only while the object's metadata names the
// entry's hash: an overwrite by a client that names another hash or none
// (dropping the agent's metadata) is a change, though its size and time are
// the entry's, and its tag is not recorded as the entry's version, or the
// change would never be seen. Where the agent cannot write metadata, no
// other client's object names the hash: that says nothing.
TEST(ScanFolderJobStoreTest, AnUnrecordedObjectNamingAnotherHashIsChanged) {
  ScanFolderFixture fixture;
  auto bridge = std::make_shared<ListedStoreBridge>(fixture.Root());
  fixture.OnCore([&](SyncFilesController& c) { c.GetShare().bridge = bridge; });
  const std::string ownBytes(20, '\x11');
  const std::string otherBytes(20, '\x22');
  const ByteVector own(ownBytes.data(), ownBytes.size());
  const struct {
    const char* name;
    bool metaWritable;
    ByteVector metaHash;
    bool changed;
  } cases[] = {
      {"own-hash", true, own, false},
      {"other-hash", true, ByteVector(otherBytes.data(), otherBytes.size()), true},
      {"no-hash", true, ByteVector(), true},
      {"no-hash-unwritable", false, ByteVector(), false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string path = fixture.Path(test.name);
    ASSERT_TRUE(WriteFileText(path, "same size"));
    bridge->SetTag(path, "t2");
    bridge->SetMetaHash(path, test.metaHash);
    bridge->metaWritable = test.metaWritable;
    struct stat record {};
    ASSERT_EQ(stat(path.c_str(), &record), 0);
    fixture.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry detached(c.GetShare(), PathVector::FromString(test.name, '/'), own, 1,
                                   static_cast<uint64_t>(record.st_size), SyncFileEntry::kTypeFile);
      SyncFileEntry* entry = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(entry, nullptr);
      entry->SetMTime(record.st_mtime);
      entry->SetFlag(1, SyncFileEntry::kExists, true);
      ASSERT_FALSE(entry->HasExtraPart19());
      const bool updated = c.strategy->OnEntryUpdated(entry, bridge->CreateFileInfo(path, 0));
      EXPECT_TRUE(updated || !test.changed);
      // Until the object is hashed again: every later check takes it as changed.
      EXPECT_EQ(entry->IsForceUpdate(), test.changed);
      c.RecordStoreVersion(entry, bridge->CreateFileInfo(path, 0));
      EXPECT_EQ(entry->GetPVInfo().text, test.changed ? "" : "t2");
    });
  }
}

// With links followed, a link back into a folder on the way (to the folder
// itself, to its parent, two levels up) is not entered: the scan ends, and
// each real file and folder has one entry, the links none.
TEST(ScanFolderJobLinkTest, ALinkLoopEndsWithEachRealEntryOnce) {
  IndexingFolder folder;
  folder.Set(TransferSettings::kFollowSymlinks, "true");
  const TempFolder& root = folder.Folder();
  for (const char* file : {"f.txt", "sub/g.txt", "a/b/h.txt"}) root.Write(file, file);
  ASSERT_EQ(symlink(".", (root / "loop").c_str()), 0);
  ASSERT_EQ(symlink("..", (root / "sub/back").c_str()), 0);
  ASSERT_EQ(symlink("../..", (root / "a/b/top").c_str()), 0);

  folder.OnCore([&] { folder.Controller().RunPeriodicScan(false, "", nullptr); });
  const bool ended = WaitFor(
      [&] {
        bool filed = false;
        folder.OnCore([&] { filed = !folder.Controller().scanHistory.empty(); });
        return filed;
      },
      std::chrono::seconds(20));
  if (!ended) {
    // A scan that goes round the loop for ever is stopped, so that the
    // folder can wind down.
    folder.OnCore([&] {
      for (const auto& scan : folder.Controller().liveScans) {
        if (const auto state = scan.lock()) state->record.SetStatus(ScanHistoryRecord::kAborted);
      }
    });
  }
  ASSERT_TRUE(folder.WaitIdle());
  ASSERT_TRUE(ended) << "the scan did not end";

  std::vector<std::string> paths;
  folder.OnCore([&] {
    const std::function<void(const SyncFileEntry&)> walk = [&](const SyncFileEntry& parent) {
      const FileEntryArray& children = parent.GetChildren();
      for (uint32_t i = 0; i < children.Size(); ++i) {
        paths.push_back(children.At(i)->GetRelativePath());
        walk(*children.At(i));
      }
    };
    walk(*folder.Controller().GetRootEntry());
  });
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths,
            (std::vector<std::string>{"a", "a/b", "a/b/h.txt", "f.txt", "sub", "sub/g.txt"}));
}

}  // namespace
