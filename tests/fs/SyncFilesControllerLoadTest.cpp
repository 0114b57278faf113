#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "fs/LoadDbActivityScope.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/storage/SyncDbDirectFileIter.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/OnOneCpu.h"
#include "support/TempFolder.h"

namespace {

// Places the load's entries in a tree of the test's own, counting what it
// hears; stopAfter stops the controller once that many entries are in.
class TreeDestination : public SyncFilesController::FilesLoadDestination {
 public:
  TreeDestination(SyncFileEntryTree& tree, uint64_t& inserted, SyncFilesController* stopAfterOf,
                  uint64_t stopAfter)
      : tree_(tree), inserted_(inserted), controller_(stopAfterOf), stopAfter_(stopAfter) {}

  SyncFileEntry* InsertEntry(const SyncFileEntry& entry, const PathVector& /*path*/) override {
    return tree_.InsertEntryCopy(entry);
  }
  bool SkipPath(const PathVector& /*path*/) override { return false; }
  void PrepareEntry(SyncFileEntry& /*entry*/) override {}
  void OnEntryInserted(SyncFileEntry* /*entry*/) override {
    if (++inserted_ == stopAfter_ && controller_ != nullptr) controller_->Stop();
  }

 private:
  SyncFileEntryTree& tree_;
  uint64_t& inserted_;
  SyncFilesController* controller_;
  uint64_t stopAfter_;
};

// The row paths of a folder of count rows: a folder "dN" opens every
// thousand rows, and files fill it.
std::vector<std::string> MakePaths(uint64_t count) {
  std::vector<std::string> paths;
  paths.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    const std::string folder = "d" + std::to_string(i / 1000);
    paths.push_back(i % 1000 == 0 ? folder : folder + "/f" + std::to_string(i));
  }
  return paths;
}

// A folder database written through SyncDb from a source tree, and a second
// tree over the same share to load it into.
class FolderDb {
 public:
  FolderDb() { UpdateCachedClocks(); }

  std::string DbPath() const { return folder_ / "0123ABCD.1.db"; }

  // Entries at paths in the source tree, saved as rows.
  void SaveRows(const std::vector<std::string>& paths) {
    SyncDb db(DbPath());
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    SQLiteStatement statement;
    SQLiteTransaction transaction(db.GetFilesDb());
    for (size_t i = 0; i < paths.size(); ++i) {
      const std::string& path = paths[i];
      SyncFileEntry* entry = path.find('/') == std::string::npos
                                 ? source_.AddFolder(path)
                                 : source_.AddFile(path, i % 5000, 1700000000);
      ASSERT_NE(entry, nullptr) << path;
      ASSERT_TRUE(db.SaveFile(*entry, statement)) << path;
    }
  }
  // A row as given, for damaged ones.
  void WriteRow(const std::string& path, const ByteVector& image) {
    SyncDb db(DbPath());
    ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
    SQLiteStatement statement;
    ASSERT_TRUE(db.WriteFile(path, image, statement));
  }
  ByteVector ImageOf(const std::string& path) {
    ByteVector image;
    SyncFileEntry::SerializeForDb(*source_.Find(path), image);
    return image;
  }

  // Loads the database into the target tree; the controller stops after
  // stopAfter insertions (0: never).
  uint64_t Load(uint64_t stopAfter = 0) {
    SyncDb db(DbPath());
    EXPECT_TRUE(db.Init(nullptr, kDbPreloadNone));
    return loader_.Controller().LoadFilesFrom(
        SyncDb::DirectFileIter(db), SyncDb::DirectFileIter(),
        TreeDestination(target_, heard_, &loader_.Controller(), stopAfter));
  }
  // An entry of its own stands at path, not a stub made for its children.
  bool Loaded(const std::string& path) {
    const SyncFileEntry* entry = target_.FindEntry(&target_.GetRoot(), path);
    return entry != nullptr && !SyncFileEntryTree::IsStub(*entry);
  }
  uint64_t CountLoaded(const std::vector<std::string>& paths) {
    uint64_t loaded = 0;
    for (const std::string& path : paths) loaded += Loaded(path) ? 1 : 0;
    return loaded;
  }
  uint64_t Heard() const { return heard_; }
  uint32_t TreeCount() const { return target_.GetEntryCount(); }

 private:
  TempFolder folder_;
  FakeFilesController source_;
  FakeFilesController loader_;
  SyncFileEntryTree target_{source_.Controller().GetSharePtr(), source_.Controller().settings, '/'};
  uint64_t heard_ = 0;
};

// Counts around the rings' capacity of 1000 and one far past it: every row
// arrives, the call ends, and its answer is what the destination placed.
// Once on the CPUs the test has (with four or more usable, the stages spin
// for their batches before they sleep) and once confined to one CPU, which
// the load's threads inherit (they sleep at once).
TEST(SyncFilesControllerLoadTest, EveryRowLoadsAndTheLoadEnds) {
  for (const bool oneCpu : {false, true}) {
    for (const uint64_t count : {0u, 1000u, 1001u, 100000u}) {
      SCOPED_TRACE(testing::Message() << count << (oneCpu ? " rows on one CPU" : " rows"));
      FolderDb db;
      const std::vector<std::string> paths = MakePaths(count);
      db.SaveRows(paths);
      std::optional<OnOneCpu> confined;
      if (oneCpu) {
        ASSERT_TRUE(confined.emplace().Confined());
      }
      EXPECT_EQ(db.Load(), count);
      EXPECT_EQ(db.Heard(), count);
      EXPECT_EQ(db.CountLoaded(paths), count);
    }
  }
}

// A stop during the load ends the reading early; what was read still drains
// through both rings, the threads are joined, and the answer is what was
// placed.
TEST(SyncFilesControllerLoadTest, StopEndsTheLoadWithWhatWasInserted) {
  const std::vector<std::string> paths = MakePaths(20000);
  FolderDb db;
  db.SaveRows(paths);
  const uint64_t inserted = db.Load(500);
  EXPECT_GE(inserted, 500u);
  // Two rings of 1000 and the batches in flight are all that can follow.
  EXPECT_LT(inserted, 500u + 2500u);
  EXPECT_EQ(db.Heard(), inserted);
  EXPECT_EQ(db.CountLoaded(paths), inserted);
}

// A stored row with an empty key is logged and skipped; it does not end the
// load, and the rows after it load (the empty key sorts first, so they all
// come after it).
TEST(SyncFilesControllerLoadTest, RowWithEmptyKeyIsSkipped) {
  const std::vector<std::string> paths = MakePaths(1500);
  FolderDb db;
  db.SaveRows(paths);
  db.WriteRow("", db.ImageOf("d1/f1001"));
  LogCapture log(0xFFFFFFFFu);
  EXPECT_EQ(db.Load(), paths.size());
  EXPECT_EQ(db.CountLoaded(paths), paths.size());
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: skipping a stored row without a path"));
}

// A row that cannot stand at its key is logged once and left out; the rows
// around it load.
TEST(SyncFilesControllerLoadTest, DamagedRowIsLeftOut) {
  struct Case {
    const char* what;
    size_t changedByte;  // 0: none
    const char* nameOf;  // the image of another path, its CRC made for the key
  };
  const Case cases[] = {
      {"a byte of the fixed fields", 30, nullptr},
      {"a byte of the extra block", 95, nullptr},
      {"an image named for another path", 0, "d0/f2"},
  };
  const std::vector<std::string> paths = MakePaths(2000);
  const std::string damaged = "d1/f1500";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FolderDb db;
    db.SaveRows(paths);
    ByteVector image = db.ImageOf(c.nameOf != nullptr ? c.nameOf : damaged);
    if (c.changedByte != 0) {
      ASSERT_LT(c.changedByte, image.size());
      image[c.changedByte] ^= 0x5A;
    } else {
      const uint64_t crc = SyncFileEntry::ComputeDbCrc(image.data(), image.size(), damaged, '/');
      for (int i = 0; i < 8; ++i) image[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
    }
    db.WriteRow(damaged, image);

    LogCapture log(0xFFFFFFFFu);
    EXPECT_EQ(db.Load(), paths.size() - 1);
    EXPECT_FALSE(db.Loaded(damaged));
    EXPECT_EQ(db.CountLoaded(paths), paths.size() - 1);
    size_t failures = 0;
    for (const std::string& line : log.Lines()) {
      failures +=
          line.find("FC[FAKE:0001]: failed to construct entry " + damaged) != std::string::npos;
    }
    EXPECT_EQ(failures, 1u);
  }
}

// An entry dated after the wall clock is only logged: it loads.
TEST(SyncFilesControllerLoadTest, EntryFromTheFutureLoads) {
  const std::vector<std::string> paths = MakePaths(10);
  FolderDb db;
  db.SaveRows(paths);
  const std::string path = "d0/f3";
  ByteVector image = db.ImageOf(path);
  const uint32_t future = static_cast<uint32_t>(CachedWallClockSeconds() + 86400);
  for (int i = 0; i < 4; ++i) image[32 + i] = static_cast<uint8_t>(future >> (8 * i));
  const uint64_t crc = SyncFileEntry::ComputeDbCrc(image.data(), image.size(), path, '/');
  for (int i = 0; i < 8; ++i) image[8 + i] = static_cast<uint8_t>(crc >> (8 * i));
  db.WriteRow(path, image);

  LogCapture log(0xFFFFFFFFu);
  EXPECT_EQ(db.Load(), paths.size());
  EXPECT_TRUE(db.Loaded(path));
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: warning, internal time for file d0/f3 is in future"));
}

// The activity's text: the count and its growth per whole second since the
// previous report.
TEST(SyncFilesControllerLoadTest, ActivityReportsCountAndRate) {
  LoadDbActivityScope activity({}, 100);
  EXPECT_EQ(activity.GetDescription(), "loaded 0 files ( 0 files/second) ");
  activity.Report(5000, 102);
  EXPECT_EQ(activity.GetDescription(), "loaded 5000 files ( 2500 files/second) ");
  activity.Report(7000, 102);
  EXPECT_EQ(activity.GetDescription(), "loaded 7000 files ( 0 files/second) ");
  activity.Report(7300, 105);
  EXPECT_EQ(activity.GetDescription(), "loaded 7300 files ( 100 files/second) ");
}

}  // namespace
