#include "fs/jobs/CancelDownloadingEntryMessage.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"

namespace {

using Options = FakeFilesController::Options;

// Only a created file selected for download and not yet on disk has its
// download cancelled: deselected, no longer always selected, marked for the
// apply job that is queued for it. Anything else is left as it was.
TEST(CancelDownloadingEntryMessageTest, CancelsOnlyAFileStillToBeDownloaded) {
  const struct {
    const char* name;
    bool folder;
    bool onDisk;
    bool selected;
    bool deleted;
    bool cancelled;
  } cases[] = {
      {"downloading", false, false, true, false, true},
      {"on disk", false, true, true, false, false},
      {"folder", true, false, true, false, false},
      {"not selected", false, false, false, false, false},
      {"deleted", false, false, true, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    FakeFilesController fake(Options{true, true, false, 0, true});
    fake.Install();
    SyncFileEntry* entry =
        test.folder ? fake.AddFolder("e") : fake.AddFile("e", 100, 1700000000, 'h', test.onDisk);
    if (test.folder) entry->SetExistsOnDisk(false, 0, fake.Share());
    entry->SetSelectedForDownload(test.selected);
    entry->SetAlwaysSelectedForDownload(true);
    if (test.deleted) entry->SetState(SyncFileEntry::kStateDeleted);

    CancelDownloadingEntryMessage message(fake.Controller(), entry);
    EXPECT_STREQ(message.GetName(), "CancelDownloadingEntryMessage");
    message.Process(fake.Controller());

    EXPECT_EQ(entry->IsSelectedForDownload(), test.selected && !test.cancelled);
    EXPECT_EQ(entry->IsAlwaysSelectedForDownload(false), !test.cancelled);
    EXPECT_EQ(entry->IsPendingDiskOperation(), test.cancelled);
    EXPECT_EQ(fake.CountJobs("FileEntryJob"), test.cancelled ? 1u : 0u);
  }
}

}  // namespace
