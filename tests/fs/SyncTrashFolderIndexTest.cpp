/*
 * Checks the archive's index of deleted versions, first in memory and then through its database
 * table. Versions are added under a path and a content hash, taken for an entry with the same
 * hash, and then either released or removed. A save writes new versions and deletes the rows of
 * removed ones; a load turns rows back into versions that no scan has seen yet. The rows are read
 * and planted with sqlite3 as an outside reader, so the database has to be closed before each look
 * at it.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/Upgrade.h"
#include "fs/ArchiveFixture.h"
#include "fs/SyncTrashFolder.h"
#include "fs/storage/SyncDb.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/RunSqlite3.h"

namespace {

class SyncTrashFolderIndexTest : public ArchiveFixture {
 protected:
  std::string DbPath() const { return folder_ / "0123ABCD.42.db"; }
  // The caller owns the database. In a call such as SaveToDb(*OpenDb()) it lives until the end of
  // that statement and is closed before the next one reads the file.
  std::unique_ptr<SyncDb> OpenDb() {
    auto db = std::make_unique<SyncDb>(DbPath());
    EXPECT_TRUE(db->Init(nullptr, kDbPreloadNone));
    return db;
  }
  std::string Rows() {
    return RunSqlite3(DbPath(),
                      "SELECT path, original_path, revision, CAST(data AS TEXT) FROM "
                      "deleted_files2 ORDER BY path");
  }
  // The entry whose content hash is 20 bytes of fill.
  SyncFileEntry* Entry(char fill) {
    const std::string path = std::string("entry-") + fill;
    // Looks first and adds only if nothing is found, so all steps with one fill act on the same
    // entry.
    SyncFileEntry* entry = entries_.Find(path);
    return entry != nullptr ? entry : entries_.AddFile(path, 10, 1, fill);
  }

  FakeFilesController entries_;
};

// The index's rules, each case a series of additions and then of steps on
// the entries' versions (entry 'h' and entry 'g' by their hash fill).
TEST_F(SyncTrashFolderIndexTest, VersionsAreTakenReleasedAndRemoved) {
  struct Add {
    const char* path;
    char fill;
    bool added;
  };
  // kTake reserves a version, kRelease makes it free again, kHas asks for a free one, and kRemove
  // drops a taken one from the index.
  enum Op { kTake, kRelease, kHas, kRemove };
  struct Step {
    Op op;
    char fill;             // the entry
    const char* path;      // kRelease, kRemove: the taken version's path
    std::string expected;  // kTake: the path taken; kHas: "1" or "0"; kRemove: the tree after
  };
  struct Case {
    const char* name;
    std::vector<Add> adds;
    std::vector<Step> steps;
    uint32_t managed;  // versions indexed at the end
  };
  // Taken versions still count as managed, which is why the second case ends at 3 with both
  // versions of 'h' reserved. In the third, removing a/b/c/x.txt empties c, then b, then a, and
  // all three nodes go; only k and k/y remain. In the fourth, node a is itself a version of 'g'
  // and stays when its last child goes.
  const Case cases[] = {
      {"a taken path is refused",
       {{"a/b.txt", 'h', true}, {"a/b.txt", 'g', false}},
       {{kHas, 'g', "", "0"}, {kTake, 'h', "", "a/b.txt"}},
       1},
      {"the oldest free version first",
       {{"x", 'h', true}, {"y", 'h', true}, {"z", 'g', true}},
       {{kTake, 'h', "", "x"},
        {kTake, 'h', "", "y"},
        {kTake, 'h', "", ""},
        {kHas, 'h', "", "0"},
        {kHas, 'g', "", "1"},
        {kRelease, 'h', "x", ""},
        {kHas, 'h', "", "1"},
        {kTake, 'h', "", "x"}},
       3},
      {"empty folder nodes go up to the root",
       {{"a/b/c/x.txt", 'h', true}, {"k/y", 'g', true}},
       {{kTake, 'h', "", "a/b/c/x.txt"}, {kRemove, 'h', "a/b/c/x.txt", "k k/y "}},
       1},
      {"a folder node with a version stays",
       {{"a", 'g', true}, {"a/x", 'h', true}},
       {{kTake, 'h', "", "a/x"}, {kRemove, 'h', "a/x", "a "}},
       1},
      {"paths that climb out are refused",
       {{"../x", 'h', false}, {"/x", 'h', false}, {"a//x", 'h', false}, {"a/./x", 'h', false}},
       {{kHas, 'h', "", "0"}},
       0},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto archive = MakeArchive();
    for (const Add& add : test.adds) {
      EXPECT_EQ(add.added,
                archive->AddFile(add.path, add.path, HashKey(add.fill), kNow, 10, 0) != nullptr)
          << add.path;
    }
    // Keyed by the path used in the table, so that a later step can name the version it gives
    // back. A step that names one never taken makes at() throw.
    std::map<std::string, SyncTrashFolder::ArchivedVersion> taken;
    for (const Step& step : test.steps) {
      SyncFileEntry* entry = Entry(step.fill);
      switch (step.op) {
        case kTake: {
          const SyncTrashFolder::ArchivedVersion version = archive->TakeArchivedVersion(*entry);
          EXPECT_EQ(version.path, step.expected.empty() ? "" : InArchive(step.expected));
          // An empty version means that none was free; there is nothing to give back later.
          if (!version.IsEmpty()) taken[step.expected] = version;
          break;
        }
        case kRelease:
          archive->ReleaseArchivedVersion(taken.at(step.path));
          break;
        case kHas:
          EXPECT_EQ(archive->HasArchivedVersion(*entry) ? "1" : "0", step.expected);
          break;
        case kRemove:
          archive->RemoveRestoredVersion(*entry, taken.at(step.path));
          EXPECT_EQ(archive->DescribeTree(), step.expected);
          break;
      }
    }
    EXPECT_EQ(archive->GetManagedFiles(), test.managed);
    // Each version was added with a size of 10, so the total follows the count. Refused additions
    // must not have raised either.
    EXPECT_EQ(archive->GetManagedSize(), 10u * test.managed);
  }
}

// The restore target is the folder root and the original path.
TEST_F(SyncTrashFolderIndexTest, RestoresGoBackUnderTheFolderRoot) {
  auto archive = MakeArchive();
  ASSERT_NE(nullptr, archive->AddFile("docs/r.txt", "docs/r.1.txt", HashKey('h'), kNow, 10, 1));
  // The version lies in the archive as r.1.txt but goes back as r.txt: the two paths are kept
  // apart.
  const SyncTrashFolder::ArchivedVersion version = archive->FindArchivedVersion(HashKey('h'));
  EXPECT_EQ(version.path, InArchive("docs/r.1.txt"));
  EXPECT_EQ(archive->GetRestorePath(version), Root() + "/docs/r.txt");
  EXPECT_EQ(archive->GetRestorePath(SyncTrashFolder::ArchivedVersion()), "");
}

// The rows of two versions of a/b.txt, as another reader of the file sees
// them once the database is closed.
TEST_F(SyncTrashFolderIndexTest, SavedRowsHoldPathOriginalRevisionAndData) {
  auto archive = MakeArchive();
  // The second round finds a/b.txt taken in the archive and is stored as a/b.1.txt with revision
  // 1.
  for (int i = 0; i < 2; ++i) {
    WriteFile("a/b.txt", "hello world");
    std::string archived;
    ASSERT_TRUE(archive->MoveToTrash("a/b.txt", HashKey('h'), 11, archived, true));
  }
  archive->SaveToDb(*OpenDb());
  const std::string data = "5:mtimei" + std::to_string(kNow) + "e4:sizei11ee";
  // "a/b.1.txt" sorts before "a/b.txt" because '1' comes before 't'. The size of 11 is the length
  // of "hello world".
  EXPECT_EQ(Rows(), "a/b.1.txt|a/b.txt|1|d5:lpath9:a/b.1.txt" + data +
                        "\na/b.txt|a/b.txt|0|d5:lpath7:a/b.txt" + data + "\n");
  // The unsaved mark is gone after the save; only the missing scan is still noted.
  EXPECT_EQ(archive->GetFlags("a/b.txt"), SyncTrashFolder::kNotSeen);
}

// A save whose writes fail leaves the versions unsaved and the rows to
// delete pending: the next save writes and deletes them.
TEST_F(SyncTrashFolderIndexTest, AFailedSaveIsWrittenAgain) {
  auto archive = MakeArchive();
  ASSERT_NE(nullptr, archive->AddFile("gone", "gone", HashKey('h'), kNow, 10, 0));
  archive->SaveToDb(*OpenDb());
  SyncFileEntry* entry = Entry('h');
  // The row of "gone" is already in the database, so removing the version leaves a deletion
  // pending for the next save.
  archive->RemoveRestoredVersion(*entry, archive->TakeArchivedVersion(*entry));
  ASSERT_NE(nullptr, archive->AddFile("new", "new", HashKey('g'), kNow, 20, 0));
  {
    auto db = OpenDb();
    // With the table under another name, both the insertion and the deletion fail.
    ASSERT_TRUE(db->GetMainDb().Exec("ALTER TABLE deleted_files2 RENAME TO away"));
    LogCapture quiet(0);
    archive->SaveToDb(*db);
    EXPECT_EQ(archive->GetFlags("new") & SyncTrashFolder::kUnsaved, SyncTrashFolder::kUnsaved);
    // The failed statements left an error on the database; it is cleared before the table gets its
    // name back.
    db->GetMainDb().ClearError();
    ASSERT_TRUE(db->GetMainDb().Exec("ALTER TABLE away RENAME TO deleted_files2"));
  }
  archive->SaveToDb(*OpenDb());
  // "new" was written and "gone" deleted, both by the second save.
  EXPECT_EQ(RunSqlite3(DbPath(), "SELECT path FROM deleted_files2"), "new\n");
  EXPECT_EQ(archive->GetFlags("new") & SyncTrashFolder::kUnsaved, 0);
}

// Rows become versions marked not seen; rows the index refuses are deleted,
// rows without data stay.
TEST_F(SyncTrashFolderIndexTest, LoadingTakesValidRowsAndDeletesRefusedOnes) {
  { auto db = OpenDb(); }
  // The hash is one hex digit repeated 40 times, which makes 20 equal bytes: 'A' gives 0xAA. The
  // data is cast to a blob, the type the index stores.
  const auto row = [&](const std::string& path, const std::string& data,
                       const std::string& original, char hashDigit = 'A') {
    return "INSERT INTO deleted_files2 VALUES('" + path + "', X'" + std::string(40, hashDigit) +
           "', CAST('" + data + "' AS BLOB), '" + original + "', 0);";
  };
  RunSqlite3(DbPath(), row("ok", "d5:mtimei100e4:sizei3ee", "docs/ok") +
                           row("own", "d5:mtimei100e4:sizei3ee", "", 'B') + row("empty", "", "x") +
                           row("notdict", "i5e", "x") + row("nomtime", "d4:sizei3ee", "x") +
                           row("../climbs", "d5:mtimei100e4:sizei3ee", "x") +
                           row("escapes", "d5:mtimei100e4:sizei3ee", "../../etc/x"));
  auto archive = MakeArchive();
  archive->LoadFromDb(*OpenDb());
  // Gone are the row that is no dictionary, the one without a time and the two whose paths climb
  // out.
  EXPECT_EQ(RunSqlite3(DbPath(), "SELECT path FROM deleted_files2 ORDER BY path"),
            "empty\nok\nown\n");
  EXPECT_EQ(archive->GetFlags("ok"), SyncTrashFolder::kNotSeen);
  // "empty" keeps its row but does not become a version.
  EXPECT_EQ(archive->GetManagedFiles(), 2u);
  EXPECT_EQ(archive->DescribeTree(), "ok own ");
  const auto restorePath = [&](char byte) {
    const ByteVector key(std::string(20, byte).data(), 20);
    return archive->GetRestorePath(archive->FindArchivedVersion(SyncTrashFolderKey(key)));
  };
  // Several rows share this hash, but "ok" is the only one of them that was accepted, so the
  // lookup has a single answer.
  EXPECT_EQ(restorePath('\xAA'), Root() + "/docs/ok");
  // The upgraded row without an original path comes from its own path.
  EXPECT_EQ(restorePath('\xBB'), Root() + "/own");
}

}  // namespace
