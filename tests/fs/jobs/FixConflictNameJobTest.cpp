#include "fs/jobs/FixConflictNameJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// "b.txt" kept on disk under the name the case gives (its file written
// unless absent); nothing else holds "b.txt", so its own name is the valid
// one. A fix renames the file back and drops the stored name; a name already
// right is left with "was fixed already"; a failed rename keeps both.
TEST(FixConflictNameJobTest, AConflictNameGoesOnceItsOwnNameIsFree) {
  const struct {
    const char* name;
    const char* diskName;
    bool written;
    const char* logged;
    const char* diskNameAfter;
  } cases[] = {
      {"fixed", "b.Conflict.txt", true,
       "Trying to fix conflict name, rename \"<root>/b.Conflict.txt\" to \"<root>/b.txt\"",
       "b.txt"},
      {"fixed already", "", true,
       "cancel fix conflict name for entry \"<root>/b.txt\" - was fixed already", "b.txt"},
      {"rename fails", "b.Conflict.txt", false,
       "Unable to rename \"<root>/b.Conflict.txt\" to \"<root>/b.txt\", error - ",
       "b.Conflict.txt"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    IndexingFolder folder;
    const std::string root = folder.Folder().Path();
    const std::string onDisk = *test.diskName != '\0' ? test.diskName : "b.txt";
    if (test.written) folder.Folder().Write(onDisk, "x");
    SyncFileEntry* entry = nullptr;
    ASSERT_TRUE(folder.OnCore([&] {
      SyncFilesController& c = folder.Controller();
      SyncFileEntry detached(c.GetShare(), PathVector::FromString("b.txt", '/'), ByteVector(), 0, 0,
                             SyncFileEntry::kTypeEmpty);
      detached.SetState(SyncFileEntry::kStateCreated);
      entry = c.GetTree().InsertEntryCopy(detached);
      entry->SetFlag(1, SyncFileEntry::kExists, true);
      if (*test.diskName != '\0') entry->SetNameOnDisk(test.diskName);
    }));
    LogCapture log(0xFFFFFFFF);
    ASSERT_TRUE(folder.OnCore([&] {
      SyncFilesController& c = folder.Controller();
      c.QueueEntryJob(std::make_unique<FixConflictNameJob>(c, entry));
    }));
    ASSERT_TRUE(folder.WaitIdle());
    std::string logged = test.logged;
    for (size_t at; (at = logged.find("<root>")) != std::string::npos;) {
      logged.replace(at, 6, root);
    }
    EXPECT_TRUE(log.Contains("FC[T]: " + logged));
    std::string diskName;
    bool stored = true;
    ASSERT_TRUE(folder.OnCore([&] {
      diskName = entry->GetDiskName();
      stored = entry->HasNameOnDisk();
    }));
    EXPECT_EQ(diskName, test.diskNameAfter);
    EXPECT_EQ(stored, std::string(test.diskNameAfter) != "b.txt");
    EXPECT_EQ(PathExists(root + "/b.txt"), test.written);
    EXPECT_EQ(log.Contains("has been fixed"), std::string(test.name) == "fixed");
  }
}

}  // namespace
