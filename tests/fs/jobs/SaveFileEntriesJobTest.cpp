#include "fs/jobs/SaveFileEntriesJob.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/PeerID.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SQLite.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ControllerOnPools.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr const char kFilesTable[] =
    "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT ROWID";

std::string Name(const char* prefix, int i) {
  char name[32];
  std::snprintf(name, sizeof(name), "%s%05d", prefix, i);
  return name;
}

// A loaded, initialised controller on real pools with its folder database
// in a temporary folder and its scheduled tasks made; entries put into its
// tree are marked modified, as the indexing jobs leave them.
class SaveOnPoolsTest : public testing::Test {
 protected:
  SaveOnPoolsTest() : log_(0xFFFFFFFF) {
    Set(TransferSettings::kDbSaveInterval, "1");
    OnCore([this](SyncFilesController& controller) {
      auto db = std::make_unique<SyncDb>(folder_.Path() + "/5348.db");
      opened_ = db->Init(controller.settings, kDbPreloadNone);
      controller.database = std::move(db);
      controller.initialized = true;
      controller.databaseLoaded = true;
      controller.InitTasks();
    });
  }
  ~SaveOnPoolsTest() override {
    pools_.WaitIdle();
    OnCore([](SyncFilesController& controller) { controller.DestroyTasks(); });
  }

  void OnCore(const std::function<void(SyncFilesController&)>& fn) {
    ASSERT_TRUE(pools_.OnCore([&] { fn(pools_.Controller()); }));
  }
  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(pools_.Controller().settings->SetValueFromText(key, text));
  }
  SyncFileEntry* Add(const std::string& path, uint32_t type) {
    SyncFilesController& controller = pools_.Controller();
    SyncFileEntry detached(controller.GetShare(), PathVector::FromString(path, '/'), type);
    detached.SetMTime(1700000000);
    return controller.GetTree().InsertEntryCopy(detached);
  }
  // count files a/f<i> under folder a: all modified.
  void AddFiles(int count) {
    OnCore([&](SyncFilesController&) {
      Add("a", SyncFileEntry::kTypeFolder);
      for (int i = 0; i < count; ++i) Add("a/" + Name("f", i), SyncFileEntry::kTypeEmpty);
    });
  }
  size_t CountModified() {
    size_t modified = 0;
    OnCore([&](SyncFilesController& controller) {
      for (SyncFileEntry::d_iterator walk(controller.GetRootEntry()); walk.Current() != nullptr;
           walk.Next()) {
        modified += walk.Current()->IsModified() ? 1 : 0;
      }
    });
    return modified;
  }
  // The save lines of the log, "SaveFileEntriesJob[T][<addr>]: " cut off.
  std::vector<std::string> SaveLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      if (line.rfind("SaveFileEntriesJob[T][", 0) != 0) continue;
      lines.push_back(line.substr(line.find("]: ") + 3));
    }
    return lines;
  }
  // Waits until the save lines hold text, or one of the saves failed (a
  // failure other than the one waited for ends the wait at once); what was
  // logged when text did not come.
  testing::AssertionResult WaitForLine(const std::string& text) {
    const auto has = [&](const std::vector<std::string>& lines) {
      return std::find(lines.begin(), lines.end(), text) != lines.end();
    };
    WaitFor([&] {
      const std::vector<std::string> lines = SaveLines();
      return has(lines) || std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
               return line.rfind("failed to save ", 0) == 0;
             });
    });
    if (has(SaveLines())) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "no \"" << text << "\" in\n"
                                       << testing::PrintToString(log_.Lines());
  }
  void SaveNow() {
    OnCore([](SyncFilesController& controller) { controller.SaveFiles(true, true); });
  }
  // Closes the database (the synchronous save first) and lists the paths
  // the sqlite3 program finds.
  std::string StoredPaths() {
    pools_.WaitIdle();
    OnCore([](SyncFilesController& controller) { controller.CloseDb(); });
    return RunSqlite3(folder_.Path() + "/5348.files2.db",
                      "SELECT CAST(path AS TEXT) FROM files ORDER BY 1");
  }

  // The moment stored with the entries, read on the controller's own
  // connection (the sqlite3 program cannot open the file while the
  // controller holds it).
  std::optional<timespec> StoredDiskSeenAt() {
    std::optional<timespec> stored;
    pools_.WaitIdle();
    OnCore(
        [&](SyncFilesController& controller) { stored = controller.database->ReadDiskSeenAt(); });
    return stored;
  }
  static void Moment(SyncFilesController& controller, time_t seconds, long nanoseconds) {
    timespec when{};
    when.tv_sec = seconds;
    when.tv_nsec = nanoseconds;
    controller.NoteEntriesSavedAt(when);
  }

  LogCapture log_;
  TempFolder folder_;
  ControllerOnPools pools_;
  bool opened_ = false;
};

testing::AssertionResult IsMoment(const std::optional<timespec>& stored, time_t seconds,
                                  long nanoseconds) {
  if (!stored.has_value()) return testing::AssertionFailure() << "no moment stored";
  if (stored->tv_sec == seconds && stored->tv_nsec == nanoseconds) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "stored " << stored->tv_sec << "." << stored->tv_nsec;
}

TEST_F(SaveOnPoolsTest, ModifiedEntriesAreWrittenWithTheirPaths) {
  ASSERT_TRUE(opened_);
  OnCore([this](SyncFilesController&) {
    Add("d", SyncFileEntry::kTypeFolder);
    Add("d/e", SyncFileEntry::kTypeFolder);
    Add("d/e/f.txt", SyncFileEntry::kTypeEmpty);
    Add("g.txt", SyncFileEntry::kTypeEmpty);
  });
  // The per-second call arms the task; db_save_interval 1 runs it at once.
  OnCore([](SyncFilesController& controller) { controller.SaveFiles(false, true); });
  ASSERT_TRUE(WaitForLine("saved 4 files"));
  EXPECT_EQ(SaveLines(), (std::vector<std::string>{"going to save 4 files", "saved files metadata",
                                                   "saved 4 files"}));
  EXPECT_EQ(CountModified(), 0u);
  EXPECT_EQ(StoredPaths(), "d\nd/e\nd/e/f.txt\ng.txt\n");
}

TEST_F(SaveOnPoolsTest, TwentyFiveThousandEntriesGoOutInBatchesOneAfterTheOther) {
  AddFiles(24999);  // and the folder a: 25,000
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 5000 files"));
  EXPECT_EQ(SaveLines(),
            (std::vector<std::string>{
                "going to save 10000 files", "saved files metadata", "saved 10000 files",
                "going to save 10000 files", "saved files metadata", "saved 10000 files",
                "going to save 5000 files", "saved files metadata", "saved 5000 files"}));
  EXPECT_EQ(CountModified(), 0u);
  pools_.WaitIdle();
  OnCore([](SyncFilesController& controller) { controller.CloseDb(); });
  EXPECT_EQ(RunSqlite3(folder_.Path() + "/5348.files2.db", "SELECT count(*) FROM files"),
            "25000\n");
}

// The first save after an indexing writes every row; the pages it read do
// not stay in the connections' caches until the folder closes.
TEST_F(SaveOnPoolsTest, ASaveLeavesNoPagesInTheConnectionsCaches) {
  AddFiles(9999);
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 10000 files"));
  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([](SyncFilesController& controller) {
    for (SQLite* connection :
         {&controller.database->GetMainDb(), &controller.database->GetFilesDb()}) {
      int used = 0;
      int highest = 0;
      ASSERT_EQ(sqlite3_db_status(connection->GetHandle(), SQLITE_DBSTATUS_CACHE_USED, &used,
                                  &highest, 0),
                SQLITE_OK);
      // What the connection itself keeps (its schema, a page or two); the
      // save of 10,000 rows fills the files connection's cache (2 MB).
      EXPECT_LT(used, 64 << 10) << connection->GetName();
    }
  });
}

// A row that cannot be written (the table is gone) fails the whole batch:
// every entry stays modified with its folders marked, nothing counts as
// saved, and the save after the table is back writes them all.
TEST_F(SaveOnPoolsTest, AFailedSaveKeepsItsEntriesForTheNextOne) {
  AddFiles(9);
  OnCore([](SyncFilesController& controller) {
    ASSERT_TRUE(controller.database->GetFilesDb().Exec("DROP TABLE files"));
  });
  SaveNow();
  ASSERT_TRUE(WaitForLine("failed to save 10 files"));
  for (const std::string& line : SaveLines()) EXPECT_NE(line.rfind("saved 1", 0), 0u) << line;
  EXPECT_EQ(CountModified(), 10u);
  OnCore([](SyncFilesController& controller) {
    EXPECT_TRUE(controller.GetRootEntry()->IsChildrenModified());
    EXPECT_TRUE(controller.FindEntry("a")->IsChildrenModified());
  });

  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([](SyncFilesController& controller) {
    SQLite& files = controller.database->GetFilesDb();
    files.ClearError();
    ASSERT_TRUE(files.Exec(kFilesTable));
  });
  log_.Clear();
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 10 files"));
  EXPECT_EQ(CountModified(), 0u);
  EXPECT_EQ(StoredPaths().size(), std::string("a\n").size() + 9 * std::string("a/f00000\n").size());
}

// The synchronous save of a clean stop writes every modified entry and
// counts only rows that reached the file.
TEST_F(SaveOnPoolsTest, CloseDbWritesEverythingAndCountsCommittedRows) {
  AddFiles(2);
  OnCore([](SyncFilesController& controller) {
    ASSERT_TRUE(controller.database->GetFilesDb().Exec("DROP TABLE files"));
    controller.SaveFiles(true, false);
  });
  EXPECT_TRUE(log_.Contains("FC[T]: saved 0 file entries"));
  EXPECT_FALSE(log_.Contains("FC[T]: saved 3 file entries"));
  OnCore([](SyncFilesController& controller) {
    SQLite& files = controller.database->GetFilesDb();
    files.ClearError();
    ASSERT_TRUE(files.Exec(kFilesTable));
  });
  EXPECT_EQ(StoredPaths(), "a\na/f00000\na/f00001\n");
  const std::vector<std::string> lines = log_.Lines();
  std::vector<std::string> stop;
  for (const std::string& line : lines) {
    if (line.rfind("FC[T]: sav", 0) == 0) stop.push_back(line);
  }
  ASSERT_GE(stop.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(stop.end() - 3, stop.end()),
            (std::vector<std::string>{"FC[T]: saving DB synchronously...",
                                      "FC[T]: saved files metadata, saved archive DB",
                                      "FC[T]: saved 3 file entries"}));
  OnCore([](SyncFilesController& controller) {
    EXPECT_EQ(controller.database, nullptr);
    EXPECT_TRUE(controller.IsDbClosed());
  });
}

// A job dropped before it ran (the controller shutting down) gives its
// entries back; one removed from the tree meanwhile is dropped unread
// (ASan reports a read of the released entry).
TEST_F(SaveOnPoolsTest, ADroppedJobMarksWhatIsLeftOfItsEntries) {
  AddFiles(3);
  OnCore([](SyncFilesController& controller) {
    std::vector<TreeEntryRef> refs;
    for (SyncFileEntry::d_iterator walk(controller.GetRootEntry()); walk.Current() != nullptr;
         walk.Next()) {
      refs.push_back(
          TreeEntryRef{FileEntryWeakPtr(walk.Current()), walk.Current()->GetRelativePath()});
      walk.Current()->SetModified(false);
    }
    for (SyncFileEntry* folder : {controller.GetRootEntry(), controller.FindEntry("a")}) {
      folder->SetChildrenModified(false);
    }
    auto job = std::make_unique<SaveFileEntriesJob>(controller, std::move(refs));
    controller.GetTree().RemoveEntry(controller.FindEntry("a/f00001"));
    job.reset();
    EXPECT_TRUE(controller.FindEntry("a/f00000")->IsModified());
    EXPECT_TRUE(controller.FindEntry("a/f00002")->IsModified());
    EXPECT_TRUE(controller.FindEntry("a")->IsChildrenModified());
  });
  EXPECT_TRUE(log_.Contains("failed to save 4 files"));
}

// The moment before which the entries hold every change on disk goes into
// the files file with the last batch of a walk that saved every modified
// entry (three batches here), also alone once it moved while nothing was
// modified, and not again while it stands; the clean stop's synchronous
// save writes it too, as sqlite3 reads it: seconds then nanoseconds,
// little-endian.
TEST_F(SaveOnPoolsTest, AWholeWalkStoresTheMomentItsEntriesHeldTheDisk) {
  Set(TransferSettings::kDbSaveFilesCountLimit, "4");
  OnCore([](SyncFilesController& controller) { Moment(controller, 1000, 5); });
  AddFiles(9);
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 2 files"));
  EXPECT_TRUE(IsMoment(StoredDiskSeenAt(), 1000, 5));

  log_.Clear();
  OnCore([](SyncFilesController& controller) { Moment(controller, 2000, 0); });
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 0 files"));
  EXPECT_TRUE(IsMoment(StoredDiskSeenAt(), 2000, 0));

  log_.Clear();
  SaveNow();
  ASSERT_TRUE(WaitFor([&] { return log_.Contains("\"SaveFileEntriesTask\" invoked"); }));
  pools_.WaitIdle();
  EXPECT_EQ(SaveLines(), std::vector<std::string>()) << "nothing to write";

  OnCore([](SyncFilesController& controller) { Moment(controller, 3000, 7); });
  pools_.WaitIdle();
  OnCore([](SyncFilesController& controller) { controller.CloseDb(); });
  EXPECT_EQ(
      RunSqlite3(folder_.Path() + "/5348.files2.db",
                 "SELECT hex(value) FROM files_state WHERE key = CAST('disk_seen_at' AS BLOB)"),
      "B80B00000000000007000000\n");
}

// The disk stamps of the restart check go with the moment when it moved (a
// whole save): one (number, digest) pair for each file entry whose stamp is
// recorded, by number. A save while the moment stands leaves the stored
// stamps as they are, and one whose moment moved again replaces them.
TEST_F(SaveOnPoolsTest, AWholeSaveKeepsTheDiskStampsAndAnIncrementalOneLeavesThem) {
  const std::string hashBytes(20, 'h');
  const ByteVector hash(hashBytes.data(), hashBytes.size());
  // A file of ten bytes on disk, its entry numbered number and its stamp
  // recorded.
  const auto addFile = [&](SyncFilesController& controller, const std::string& name,
                           uint64_t number) {
    const std::string path = folder_.Write(name, "0123456789");
    SyncFileEntry* entry = Add(name, SyncFileEntry::kTypeFile);
    entry->SetHash(hash, 10, 1);
    entry->SetHavePieces(1);
    entry->SetInode(number);
    controller.RecordDiskStamp(entry, controller.GetFileInfo(path, 0));
  };
  const auto stored = [&] {
    std::vector<std::pair<uint64_t, uint64_t>> stamps;
    pools_.WaitIdle();
    OnCore(
        [&](SyncFilesController& controller) { stamps = controller.database->ReadDiskStamps(); });
    return stamps;
  };
  const auto numbers = [](const std::vector<std::pair<uint64_t, uint64_t>>& stamps) {
    std::vector<uint64_t> all;
    for (const auto& stamp : stamps) all.push_back(stamp.first);
    return all;
  };
  OnCore([&](SyncFilesController& controller) {
    Moment(controller, 1000, 5);
    addFile(controller, "b.bin", 9);
    addFile(controller, "a.bin", 4);
    // A file without a stamp of this run keeps none.
    Add("c.bin", SyncFileEntry::kTypeFile)->SetInode(6);
  });
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 3 files"));
  const std::vector<std::pair<uint64_t, uint64_t>> first = stored();
  EXPECT_EQ(numbers(first), (std::vector<uint64_t>{4, 9}));

  log_.Clear();
  OnCore([&](SyncFilesController& controller) { addFile(controller, "d.bin", 2); });
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 1 files"));
  EXPECT_EQ(stored(), first) << "the moment stands: an incremental save";

  log_.Clear();
  OnCore([](SyncFilesController& controller) { Moment(controller, 2000, 0); });
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 0 files"));
  EXPECT_EQ(numbers(stored()), (std::vector<uint64_t>{2, 4, 9}));
}

// A batch of the walk that was given back (failed, or dropped unrun) leaves
// its entries older in the file than the moment says: the walk's last batch
// writes its rows without it, and the next whole walk writes both.
TEST_F(SaveOnPoolsTest, AWalkWithABatchGivenBackStoresNoMoment) {
  AddFiles(3);
  OnCore([](SyncFilesController& controller) {
    Moment(controller, 1000, 0);
    std::vector<TreeEntryRef> first;
    std::vector<TreeEntryRef> last;
    for (SyncFileEntry::d_iterator walk(controller.GetRootEntry()); walk.Current() != nullptr;
         walk.Next()) {
      if (walk.Current() == controller.GetRootEntry()) continue;
      std::vector<TreeEntryRef>& batch = first.size() < 2 ? first : last;
      batch.push_back(
          TreeEntryRef{FileEntryWeakPtr(walk.Current()), walk.Current()->GetRelativePath()});
    }
    controller.OnEntriesSaveWalkStarted(false);
    std::make_unique<SaveFileEntriesJob>(controller, std::move(first)).reset();
    controller.QueueEntryJob(
        std::make_unique<SaveFileEntriesJob>(controller, std::move(last), true),
        SaveFileEntriesJob::GetQueueJobParams(controller));
  });
  // The given-back batch logged its failure, which would end WaitForLine.
  ASSERT_TRUE(WaitFor([&] {
    const std::vector<std::string> lines = SaveLines();
    return std::find(lines.begin(), lines.end(), "saved 2 files") != lines.end();
  }));
  EXPECT_FALSE(StoredDiskSeenAt().has_value());

  log_.Clear();
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 2 files"));
  EXPECT_EQ(CountModified(), 0u);
  EXPECT_TRUE(IsMoment(StoredDiskSeenAt(), 1000, 0));
}

// An entry "n" owned by a peer new to the folder, whose id is only queued,
// and a main connection that refuses writes (as on a full disk).
class SaveAheadTest : public SaveOnPoolsTest {
 protected:
  SaveAheadTest() {
    OnCore([this](SyncFilesController& controller) {
      ShareContext& share = controller.GetShare();
      share.peerIds = std::make_shared<PeerIDStorage>(share.key, controller.database.get());
      const std::string bytes(PeerID::kSize, 'N');
      const uint32_t owner =
          share.peerIds->Add(PeerID::FromBytes(bytes.data(), bytes.size())).first;
      Add("n", SyncFileEntry::kTypeEmpty)->SetOwner(owner);
      ASSERT_TRUE(controller.database->GetMainDb().Exec("PRAGMA query_only = 1"));
    });
  }
  ~SaveAheadTest() override {
    pools_.WaitIdle();
    OnCore([](SyncFilesController& controller) { controller.GetShare().peerIds->SetDb(nullptr); });
  }
};

// A save whose changes of the folder's tables fail writes none of its rows:
// a row may name what only those changes hold (here its owner, a peer new
// to the folder), and a restart refuses such a row as broken. The next save
// that can write them writes both.
TEST_F(SaveAheadTest, NoRowIsWrittenAheadOfTheTableChangesItMayName) {
  SaveNow();
  // Either way the save ends with one of these.
  ASSERT_TRUE(WaitFor([&] {
    for (const std::string& line : SaveLines()) {
      if (line == "failed to save 1 files" || line == "saved 1 files") return true;
    }
    return false;
  }));
  const std::vector<std::string> lines = SaveLines();
  EXPECT_EQ(std::find(lines.begin(), lines.end(), "saved 1 files"), lines.end())
      << "the row was stored without its owner";
  EXPECT_EQ(CountModified(), 1u);

  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([](SyncFilesController& controller) {
    const std::unique_lock<std::recursive_mutex> lock = controller.database->MainLock();
    SQLite& main = controller.database->GetMainDb();
    main.ClearError();
    ASSERT_TRUE(main.Exec("PRAGMA query_only = 0"));
  });
  log_.Clear();
  SaveNow();
  ASSERT_TRUE(WaitForLine("saved 1 files"));
  EXPECT_EQ(StoredPaths(), "n\n");
  EXPECT_EQ(RunSqlite3(folder_.Path() + "/5348.db", "SELECT count(*) FROM peer_id"), "2\n");
}

// The same at a clean stop: the synchronous save leaves the rows when the
// table changes fail.
TEST_F(SaveAheadTest, AStopsSaveWritesNoRowAheadOfTheTableChangesItMayName) {
  EXPECT_EQ(StoredPaths(), "");
}

}  // namespace
