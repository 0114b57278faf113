/*
 * Plants notes in the records folder and checks which of them a search follows. The storage path
 * is moved into a temporary folder, so the notes stay apart from real ones. Each round writes a
 * good note and then a bad one, either beside it or over it, and Find must drop the bad one. At
 * the end the good note alone is found, with the folder it names, and is removed.
 */
#include "orx/DiskWriteTestRecords.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Settings.h"
#include "support/TempFolder.h"
#include "util/posix/WholeFile.h"

namespace fs = std::filesystem;

// Only notes that name a test folder of ours by its own name are kept; any
// other note is dropped without touching what it names.
TEST(DiskWriteTestRecordsTest, OnlyNotesOfOurTestFoldersAreFollowed) {
  TempFolder temp;
  const std::string storage = Settings::GetStoragePath();
  Settings::SetStoragePath(temp.Path());
  const std::string name = "quorvex-disk-write-speed-test-tmp-20270101-053100-12";
  const std::string folder = temp.Path() + "/base/" + name;
  const std::string note = DiskWriteTestRecords::NoteFor(folder);
  ASSERT_EQ(note, DiskWriteTestRecords::Folder() + "/" + name);
  struct Case {
    std::string noteName;
    std::string named;
  };
  const std::vector<Case> dropped = {
      {"etc", "/etc"},
      {name, "base/" + name},
      {name, temp.Path() + "/base/../x/" + name},
      {name, temp.Path() + "/base/quorvex-disk-write-speed-test-tmp-20270101-053100-13"},
      {"quorvex-disk-write-speed-test-tmp-20270101-05310-1",
       "/x/quorvex-disk-write-speed-test-tmp-20270101-05310-1"},
      {"quorvex-disk-write-speed-test-tmp-20270101-053100-",
       "/x/quorvex-disk-write-speed-test-tmp-20270101-053100-"},
  };
  for (const Case& c : dropped) {
    SCOPED_TRACE(c.named);
    // Written anew each round, because a bad note of the same name replaced the good one in some
    // rounds and was then dropped.
    ASSERT_EQ(DiskWriteTestRecords::Note(folder), note);
    const std::string placed = DiskWriteTestRecords::Folder() + "/" + c.noteName;
    ASSERT_TRUE(ReplaceWholeFile(placed, c.named));
    // "etc" lands beside the good note, which leaves 1; a note called name overwrites it, which
    // leaves 0.
    EXPECT_EQ(DiskWriteTestRecords::Find().size(), placed == note ? 0u : 1u)
        << "the good note alone, where this one did not take its place";
    EXPECT_FALSE(fs::exists(placed)) << "dropped";
    EXPECT_TRUE(fs::exists("/etc"));
  }
  ASSERT_EQ(DiskWriteTestRecords::Note(folder), note);
  const std::vector<DiskWriteTestRecords::Left> left = DiskWriteTestRecords::Find();
  std::vector<std::string> folders;
  for (const DiskWriteTestRecords::Left& entry : left) folders.push_back(entry.folder);
  EXPECT_EQ(folders, std::vector<std::string>{folder});
  DiskWriteTestRecords::Remove(note);
  EXPECT_FALSE(fs::exists(note));
  Settings::SetStoragePath(storage);
}
