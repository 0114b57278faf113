/*
 * Feeds entries straight to the strategy of a FakeFilesController and checks which of them end up
 * selected for download. The first two tests call OnRemoteEntryAdded, one with an entry already in
 * place and one with null for it, and read the flags off the added entry. The last test makes the
 * user's requests, which leave jobs in the controller's deferred queue, and then steps one of
 * those jobs by hand.
 */
#include "fs/strategy/WebSelectiveRWStrategy.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fs/jobs/SelectForDownloadJob.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

using Options = FakeFilesController::Options;

// The selection of a remote entry that arrives over an existing one.
TEST(WebSelectiveStrategyTest, RemoteEntryOverAnExistingOne) {
  struct Case {
    const char* what;
    // Builds the two entries in the case's own fake and hands them back through the references.
    // Both may be set to the same entry, as the stream case does.
    std::function<void(FakeFilesController&, SyncFileEntry*& existing, SyncFileEntry*& added)> make;
    bool selected;
    bool alwaysSelected;
  };
  const Case cases[] = {
      {"a stream under a selected parent",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
         existing = fake.AddStream(file, "s");
         existing->SetSelectedForDownload(false);
         added = existing;
       },
       true, false},
      {"a created entry over a deleted one",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFile("old.bin", 100, 1700000000);
         existing->SetState(SyncFileEntry::kStateDeleted);
         added = fake.AddFile("new.bin", 100, 1700000000);
       },
       false, false},
      {"another type",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFolder("was-folder");
         added = fake.AddFile("now-file.bin", 100, 1700000000);
       },
       false, false},
      {"an always-selected entry",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFile("old.bin", 100, 1700000000, 'a');
         // The last arguments differ, 'a' against 'b', and the new file starts unselected, so it
         // is this flag that makes both expected values true: the changed file below has the same
         // letters and gets neither.
         existing->SetAlwaysSelectedForDownload(true);
         added = fake.AddFile("new.bin", 100, 1700000000, 'b');
         added->SetSelectedForDownload(false);
       },
       true, true},
      {"the same hash keeps the selection",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFile("old.bin", 100, 1700000000, 's');
         existing->SetSelectedForDownload(true);
         added = fake.AddFile("new.bin", 100, 1700000000, 's');
         added->SetSelectedForDownload(false);
       },
       true, false},
      {"a changed file",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFile("old.bin", 100, 1700000000, 'a');
         added = fake.AddFile("new.bin", 100, 1700000000, 'b');
       },
       false, false},
      {"a folder takes the selection",
       [](FakeFilesController& fake, SyncFileEntry*& existing, SyncFileEntry*& added) {
         existing = fake.AddFolder("old");
         added = fake.AddFolder("new");
         added->SetSelectedForDownload(false);
       },
       true, false},
  };
  for (const Case& c : cases) {
    // A fresh controller for each case keeps the entries and flags of one case out of the next.
    FakeFilesController fake(Options{true, true, false, 0, true});
    fake.Install();
    SyncFileEntry* existing = nullptr;
    SyncFileEntry* added = nullptr;
    c.make(fake, existing, added);
    // Building the entries may have produced notices of its own; dropping them here leaves those
    // of the call below for the check at the end.
    fake.Listener().notices.clear();
    fake.Strategy().OnRemoteEntryAdded(existing, added);
    EXPECT_EQ(c.selected, added->IsSelectedForDownload()) << c.what;
    EXPECT_EQ(c.alwaysSelected, added->IsAlwaysSelectedForDownload(false)) << c.what;
    // The case is picked by its label, so the text here has to match the table's word for word.
    if (std::string(c.what) == "the same hash keeps the selection") {
      EXPECT_TRUE(fake.Listener().notices.empty()) << "no notice for a direct copy";
    }
  }
}

TEST(WebSelectiveStrategyTest, NewRemoteEntries) {
  FakeFilesController fake(Options{false, true, false, 0, true});
  fake.Install();
  SyncFileEntry* pinned = fake.AddFolder("pinned");
  // The flag sits on the folder alone; the new file has to take it over from its parent.
  pinned->SetAlwaysSelectedForDownload(true);
  SyncFileEntry* inPinned = fake.AddFile("pinned/new.bin", 100, 1700000000);
  inPinned->SetSelectedForDownload(false);
  LogCapture log(0xFFFFFFFF);
  fake.Strategy().OnRemoteEntryAdded(nullptr, inPinned);
  EXPECT_TRUE(inPinned->IsSelectedForDownload());
  EXPECT_TRUE(inPinned->IsAlwaysSelectedForDownload(false));
  EXPECT_TRUE(
      log.Contains("as selected for dl - it's new and parent has "
                   "always_selected_for_download flag"));

  SyncFileEntry* plain = fake.AddFolder("plain");
  SyncFileEntry* inPlain = fake.AddFile("plain/new.bin", 100, 1700000000);
  fake.Strategy().OnRemoteEntryAdded(nullptr, inPlain);
  // The file has the same size and time as the one under pinned, but its folder was not given the
  // always-selected flag, so it gets no selection.
  EXPECT_FALSE(inPlain->IsSelectedForDownload());
  SyncFileEntry* stream = fake.AddStream(fake.AddFile("plain/f.bin", 100, 1), "s");
  stream->SetSelectedForDownload(false);
  fake.Strategy().OnRemoteEntryAdded(nullptr, stream);
  // A stream is selected even here, under the folder whose new file was not.
  EXPECT_TRUE(stream->IsSelectedForDownload());
  (void)plain;
}

TEST(WebSelectiveStrategyTest, UserRequestsBecomeJobs) {
  FakeFilesController fake(Options{true, true, false, 0, true});
  fake.Install();
  SyncFileEntry* file = fake.AddFile("f.bin", 100, 1700000000);
  // A null entry is refused and queues nothing: the count of three below covers just the calls
  // that follow.
  EXPECT_FALSE(fake.Strategy().SelectForDownload(nullptr, true));
  EXPECT_TRUE(fake.Strategy().SelectForDownload(file, false));
  fake.Strategy().StopDownloading(file);
  fake.Strategy().QueueRemovePath(file, false);
  const auto& jobs = fake.Controller().GetDeferredJobs();
  // This has to end the test on failure, since the lines below index the list up to 2.
  ASSERT_EQ(3u, jobs.size());
  EXPECT_EQ("SelectForDownloadJob", std::string(jobs[0].job->GetName()));
  EXPECT_FALSE(static_cast<const SelectForDownloadJob*>(jobs[0].job.get())->IsAlwaysSelected());
  EXPECT_EQ(0, jobs[0].params.dispatchMode);
  EXPECT_EQ("CancelDownloadingEntryMessage", std::string(jobs[1].job->GetName()));
  EXPECT_EQ(3, jobs[1].params.dispatchMode);
  EXPECT_EQ("RemovePathJob", std::string(jobs[2].job->GetName()));
  EXPECT_EQ(3, jobs[2].params.dispatchMode);
  // The selection's first step selects the file on the core thread.
  file->SetSelectedForDownload(false);
  EXPECT_EQ(BaseEntryJob::COMPLETE, jobs[0].job->GetNextStep(fake.Controller()));
  EXPECT_TRUE(file->IsSelectedForDownload());
}

}  // namespace
