#include "fs/jobs/VerifyRenameJob.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "core/TransferSettings.h"
#include "fs/ScanContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileId.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"

namespace {

struct TraceJobs {
  TraceJobs() { SyncFilesController::traceJobs = true; }
  ~TraceJobs() { SyncFilesController::traceJobs = false; }
};

// A pair found by file id is taken as a rename only while the disk and both
// entries still agree with it; otherwise both paths are looked at again. A
// new path that holds another file than the one seen there is no rename.
TEST(VerifyRenameJobTest, APairIsRenamedOnlyWhileDiskAndEntriesStillAgree) {
  enum class Change { kNone, kSourceBack, kDestinationGone, kOtherFile, kSourceEntryChanged };
  struct Case {
    Change change;
    const char* logged;
  };
  const Case cases[] = {
      {Change::kNone, "processing file renaming"},
      {Change::kSourceBack, "\", src exists on disk"},
      {Change::kDestinationGone, "\", dst not exists on disk"},
      {Change::kOtherFile, "\", dst has unexpected file_id, "},
      {Change::kSourceEntryChanged, "\", src entry outdated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    IndexingFolder folder;
    folder.Set(TransferSettings::kFsQueryFileId, "true");
    folder.OnCore([&] { folder.Controller().OnFsQueryFileIdChanged(std::nullopt); });
    const std::string from = folder.WriteFile("f.bin", 1000, 1);
    const std::string to = folder.Folder() / "g.bin";
    folder.QueueNewEntry("f.bin");
    ASSERT_TRUE(folder.WaitIdle());
    ASSERT_EQ(std::rename(from.c_str(), to.c_str()), 0);
    const SyncFileId seen = SyncFileInfo::CreateLocal(to).GetFileId();
    ASSERT_TRUE(seen.IsValid());
    if (c.change == Change::kOtherFile) {
      // Made beside it first, so that it cannot take the old inode.
      ASSERT_EQ(std::rename(folder.WriteFile("other.bin", 1000, 3).c_str(), to.c_str()), 0);
    }
    if (c.change == Change::kSourceBack) folder.WriteFile("f.bin", 10, 2);
    if (c.change == Change::kDestinationGone) {
      ASSERT_EQ(unlink(to.c_str()), 0);
    }

    LogCapture log(0xFFFFFFFF);
    // Every job's setup is logged, whatever its queue class.
    const TraceJobs trace;
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      controller.QueueEntryJob(
          std::make_unique<VerifyRenameJob>(controller, from, to, seen, ScanContext()));
      // Changed after the job was made: a new event id.
      if (c.change == Change::kSourceEntryChanged) {
        controller.FindEntry("f.bin")->UpdateOTime();
      }
    });
    ASSERT_TRUE(folder.WaitIdle());
    EXPECT_TRUE(log.Contains(c.logged));
    if (c.change == Change::kNone) continue;
    EXPECT_TRUE(log.Contains("FC[T]: cancel rename \"" + from + "\" to \"" + to + "\", "));
    EXPECT_FALSE(log.Contains("processing file renaming"));
    // Both paths are checked again as plain events.
    for (const char* path : {"f.bin", "g.bin"}) {
      EXPECT_TRUE(log.Contains("Setup entry job \"CheckFileOnFSEventJob\" for path \"" +
                               std::string(path) + "\""))
          << path;
    }
  }
}

}  // namespace
