/*
 * Plays two runs of one transfer job and checks what the second takes over from the first one's
 * database. RunFirst builds and closes that database and leaves its path and the job's
 * configuration in the fixture. From the configuration a test either starts a complete second
 * controller or builds a PreviousJobRunContext by hand and calls its steps itself. Initialize has
 * to succeed before entries can be read or the database moved, and entries can be looked up after
 * ReadFiles. Row counts come from RunSqlite3 on the file, not from the classes under test.
 */
#include "fs/PreviousJobRunContext.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "ControllerConfigFixture.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/RunSqlite3.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

bool Exists(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

// The smallest configuration that names a database. Without db_name, Initialize fails, as the path
// test shows with an empty dictionary.
BencEntity FcWithDbName(const std::string& name) {
  BencEntity config(BENC_DICT);
  config.AsDict().InsertString("db_name", name);
  return config;
}

// A transfer job's first run has made its folder database in the storage
// folder: entries in its files table and a row in each of the eight side
// tables. Its configuration is what the second run gets.
class PreviousJobRunContextTest : public ControllerConfigFixture {
 protected:
  // Leaves previousDb_ and previousConfig_ set for the test. It may be called again within a test,
  // which then replaces both. A failed ASSERT here ends this helper only, not the calling test.
  void RunFirst(const std::vector<std::string>& files) {
    std::shared_ptr<SyncFilesController> first = Make();
    SetUpNewInPlace(*first);
    {
      ScopedCoreLock lock;
      ShareContext& share = first->GetShare();
      for (const std::string& name : files) {
        // Thirty-two copies of the name's first letter: "a.txt" gets 32 times 'a'. Names with
        // different first letters therefore get different hashes.
        const std::string hash(32, name[0]);
        SyncFileEntry detached(share, PathVector::FromString(name, '/'),
                               ByteVector(hash.data(), hash.size()), 1, 100,
                               SyncFileEntry::kTypeFile);
        detached.SetState(SyncFileEntry::kStateCreated);
        detached.SetMTime(1700000000);
        first->InsertLocalEntry(detached);
      }
      // The entries have to be in the database before the controller goes, because the second run
      // sees nothing but the files on disk.
      first->SaveNow();
      SyncDb& db = *first->database;
      // One row with the same key goes into each side table, so that CountSideRows can show table
      // by table whether it was emptied.
      for (uint32_t table = 0; table < SyncDb::kKeyValueTableCount; ++table) {
        ASSERT_TRUE(db.WriteKeyValueNow(static_cast<SyncDb::KeyValueTable>(table), Bytes("key"),
                                        Bytes("value")));
      }
      // Path and configuration are taken while the controller still exists; it is dropped right
      // after this block, once the core lock is released.
      previousDb_ = db.GetPath();
      previousConfig_ = first->GetConfig();
    }
    Drop(first);
    ASSERT_TRUE(Exists(previousDb_));
    ASSERT_TRUE(Exists(SyncDb::GetFilesDbPath(previousDb_)));
  }
  // Rows of the first run in each side table of the database at path, in
  // table order.
  static std::string CountSideRows(const std::string& path) {
    // Gives for example "1 0 0 0 0 0 0 0" when only the first table still has its row. The blob
    // literal X'6B6579' is the bytes of "key", the key RunFirst writes. Rows that a second run
    // adds under other keys are not counted, so they can't blur the result.
    std::string counts;
    for (uint32_t table = 0; table < SyncDb::kKeyValueTableCount; ++table) {
      const std::string name = SyncDb::GetTableName(static_cast<SyncDb::KeyValueTable>(table));
      std::string out =
          RunSqlite3(path, "SELECT count(*) FROM " + name + " WHERE key = X'6B6579';");
      while (!out.empty() && out.back() == '\n') out.pop_back();
      counts += (table == 0 ? "" : " ") + out;
    }
    return counts;
  }

  std::string previousDb_;
  BencEntity previousConfig_;
};

TEST_F(PreviousJobRunContextTest, ASecondRunMovesThePreviousDatabaseInAndReadsItsEntries) {
  RunFirst({"a.txt", "b.txt", "c.txt"});
  // Set before the second run starts, since preparing the old database reads it to decide whether
  // the first side table keeps its rows.
  settingsRoot_->SetValueFromText(TransferSettings::kTransferJobRetainFileHashesMetadata, "1");

  std::shared_ptr<SyncFilesController> second = Make();
  PrepareNew(*second);
  {
    ScopedCoreLock lock;
    BencEntity stored(BENC_DICT);
    stored.AsDict().InsertCopy("fc", previousConfig_);
    // The stored context has to be in place before StartInit, which does the moving and reading
    // that the checks below look for. Its "fc" item is the first run's whole configuration, where
    // db_name leads to the old database.
    second->ResetPreviousRunContext(&stored);
    second->StartInit(BencEntity(BENC_DICT), 0, false);
  }

  const std::string newDb = second->database->GetPath();
  ASSERT_NE(newDb, previousDb_);
  EXPECT_EQ(CountStarting("moving previous run db to " + newDb), 1u);
  EXPECT_EQ(CountStarting("initialize previous run context - 1"), 1u);
  // The database is moved, not copied: nothing stays at the old path.
  EXPECT_FALSE(Exists(previousDb_));
  // The new run has no entries yet, so all three of the first run's files are read.
  EXPECT_EQ(CountStarting("stop reading files from db from previous run - 3"), 1u);
  {
    ScopedCoreLock lock;
    const PreviousJobRunContext& context = *second->previousRunContext;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
      const SyncFileEntry* entry = context.FindEntry(PathVector::FromString(name, '/'));
      ASSERT_NE(entry, nullptr) << name;
      EXPECT_EQ(entry->GetSize(), 100u);
    }
    // The old entries are held by the context and are not put into the new run's own tree.
    EXPECT_EQ(second->FindEntry("a.txt"), nullptr) << "the new run starts empty";
    // Kept for a restart within the run.
    const BencEntity config = second->GetConfig();
    const BencEntity* kept = config.AsDict().Find("previous_job_run_context");
    ASSERT_NE(kept, nullptr);
    // The kept context has the same shape as the one handed in, with the first run's configuration
    // under "fc", so it can be fed back to ResetPreviousRunContext.
    EXPECT_EQ(kept->AsDict().Find("fc")->AsDict().GetString("db_name"),
              previousConfig_.AsDict().GetString("db_name"));
  }
  // The controller is dropped before the rows are counted from outside.
  Drop(second);
  // The side tables were emptied but for meta, which keeps the hashes'
  // metadata.
  EXPECT_EQ(CountSideRows(newDb), "1 0 0 0 0 0 0 0");
}

TEST_F(PreviousJobRunContextTest, PreparingEmptiesEverySideTableUnlessMetadataIsRetained) {
  for (const bool retain : {false, true}) {
    SCOPED_TRACE(retain);
    // A new first run for each pass, because PrepareDb empties the tables and the second pass
    // needs its rows back.
    RunFirst({"a.txt"});
    settingsRoot_->SetValueFromText(TransferSettings::kTransferJobRetainFileHashesMetadata,
                                    retain ? "1" : "0");
    std::shared_ptr<SyncFilesController> second = Make();
    // The controller was made but not set up; for Initialize and PrepareDb that is enough.
    PreviousJobRunContext context(second.get(), previousConfig_);
    ASSERT_TRUE(context.Initialize());
    context.PrepareDb();
    // Counted at the old path, since PrepareDb empties the tables in place and nothing has moved
    // the file.
    EXPECT_EQ(CountSideRows(previousDb_), retain ? "1 0 0 0 0 0 0 0" : "0 0 0 0 0 0 0 0");
    Drop(second);
  }
}

TEST_F(PreviousJobRunContextTest, OnlyEntriesTheNewRunLacksAreReadAndEachCanBeUsedOnce) {
  RunFirst({"a.txt", "b.txt"});
  std::shared_ptr<SyncFilesController> second = Make();
  PrepareNew(*second);
  ScopedCoreLock lock;
  // The main file went with an earlier move: the files database alone is
  // still read.
  ASSERT_EQ(unlink(previousDb_.c_str()), 0);
  PreviousJobRunContext context(second.get(), previousConfig_);
  const PathVector a = PathVector::FromString("a.txt", '/');
  const PathVector b = PathVector::FromString("b.txt", '/');
  // Even with a valid configuration a lookup before Initialize and ReadFiles gives null, so
  // callers may ask early.
  EXPECT_EQ(context.FindEntry(b), nullptr) << "nothing before the files are read";
  ASSERT_TRUE(context.Initialize());

  SyncFileEntryTree newTree(second->GetSharePtr(), second->settings, '/');
  // The new run's tree knows a.txt and not b.txt. ReadFiles compares with this tree and skips what
  // it finds there, so one of the two files is read, which the count of 1 at the end confirms.
  SyncFileEntry known(second->GetShare(), a, SyncFileEntry::kTypeFile);
  known.SetState(SyncFileEntry::kStateCreated);
  ASSERT_NE(newTree.InsertEntryCopy(known), nullptr);
  context.ReadFiles(newTree);

  EXPECT_EQ(context.FindEntry(a), nullptr);
  SyncFileEntry* previous = context.FindEntry(b);
  ASSERT_NE(previous, nullptr);
  // Removing the entry takes it out of the context, so a second lookup gives null and the same old
  // entry can't be matched to two new files.
  context.RemoveEntry(previous);
  EXPECT_EQ(context.FindEntry(b), nullptr);
  EXPECT_EQ(CountStarting("stop reading files from db from previous run - 1"), 1u);
}

TEST_F(PreviousJobRunContextTest, TheDatabasePathFollowsTheStoredLocation) {
  // This controller is set up and so has a root; the one below is only made and has none. The
  // preferences folder lies under the root, so the flag in the configuration can take effect for
  // this one alone.
  std::shared_ptr<SyncFilesController> rooted = Make();
  PrepareNew(*rooted);
  std::shared_ptr<SyncFilesController> rootless = Make();
  // Asks for the preferences folder: with a root, P.2.db resolves to ".sync/P.2.db" below it.
  // Without a root or a controller the same settings fall back to the storage folder.
  const auto inPrefs = [](const char* name) {
    BencEntity config = FcWithDbName(name);
    config.AsDict().InsertInt("db_locate_in_prefs_folder", 1);
    config.AsDict().InsertString("prefs_folder_name", ".sync");
    return config;
  };
  struct Case {
    const char* what;
    SyncFilesController* controller;
    BencEntity config;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"in the storage folder", rooted.get(), FcWithDbName("P.1.db"), storage_ / "P.1.db"},
      {"in the preferences folder", rooted.get(), inPrefs("P.2.db"), Root() + "/.sync/P.2.db"},
      {"no root: the storage folder", rootless.get(), inPrefs("P.3.db"), storage_ / "P.3.db"},
      {"no controller", nullptr, inPrefs("P.4.db"), storage_ / "P.4.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PreviousJobRunContext context(c.controller, c.config);
    // Resolving the path works from the configuration and does not need the file to exist; it is
    // OpenDb that fails when there is no database.
    ASSERT_TRUE(context.ResolveDbPath());
    EXPECT_EQ(context.GetDbPath(), c.expected);
    EXPECT_FALSE(context.OpenDb()) << "no such database";
  }
  EXPECT_EQ(CountStarting("previous db doesnt exist"), 2u);
  EXPECT_TRUE(log_.Contains("FC[]: previous db doesnt exist"));

  PreviousJobRunContext unnamed(rooted.get(), BencEntity(BENC_DICT));
  EXPECT_FALSE(unnamed.Initialize());
  EXPECT_EQ(CountStarting("previous run fc config doesnt contain db_name param"), 1u);
  EXPECT_EQ(CountStarting("initialize previous run context - 0"), 1u);
  // After a failed Initialize the object can still be called: PrepareDb just returns, MoveDb
  // reports failure and FindEntry gives null.
  unnamed.PrepareDb();
  EXPECT_FALSE(unnamed.MoveDb(storage_ / "x.db"));
  EXPECT_EQ(unnamed.FindEntry(PathVector::FromString("a", '/')), nullptr);
}

TEST_F(PreviousJobRunContextTest, AFailedMoveIsLoggedAndLeavesThePreviousDatabaseInPlace) {
  RunFirst({"a.txt"});
  std::shared_ptr<SyncFilesController> second = Make();
  PrepareNew(*second);
  PreviousJobRunContext context(second.get(), previousConfig_);
  ASSERT_TRUE(context.Initialize());
  // Below a file: no folder can be made there.
  const std::string target = previousDb_ + "/new.db";
  EXPECT_FALSE(context.MoveDb(target));
  EXPECT_EQ(CountStarting("failed to move previous run db (" + previousDb_ + ") to new location (" +
                          target + ")"),
            1u);
  EXPECT_TRUE(Exists(previousDb_));
  // A failed move must not be recorded as done, or the context would point at a database that is
  // not there.
  EXPECT_FALSE(context.HasMovedDbTo(target));
}

TEST_F(PreviousJobRunContextTest, ARemovedJobDeletesThePreviousDatabase) {
  RunFirst({"a.txt"});
  const std::string filesDb = SyncDb::GetFilesDbPath(previousDb_);
  {
    std::shared_ptr<SyncFilesController> second = Make();
    // Declared after the controller, so it is destroyed first at the end of the block, while its
    // controller pointer is still valid.
    PreviousJobRunContext context(second.get(), previousConfig_);
    ASSERT_TRUE(context.Initialize());
    // This only marks the database. The files are checked after the block, when the context is
    // gone, and both the main and the files database have to be deleted by then.
    context.MarkDbForRemoval();
  }
  EXPECT_FALSE(Exists(previousDb_));
  EXPECT_FALSE(Exists(filesDb));
}

}  // namespace
