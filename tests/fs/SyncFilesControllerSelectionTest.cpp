// Download selection and priority: the download-queue orderings the folder's
// settings or a file policy install, with their errors and the reset of the
// priorities kept in the entries; the virtual kind's selection into a path;
// forced and lazy indexing; the settings written here.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ControllerConfigFixture.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/DownloadQueueSortingByFilename.h"
#include "core/DownloadQueueSortingByTime.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"

namespace {

// The fixture's constructor puts the shared clock at this value, so each test starts at the same
// time however far RunTask moved the clock in an earlier one.
constexpr int64_t kSelectionNow = 946100000;
// TakeLines cuts a line after this exact text, colon and space included. A line tagged
// "FC[FAKE:0001] (R/O): " doesn't contain it and is dropped, so such a line has to be looked for
// with log_.Contains.
const std::string kSelectionTag = "FC[FAKE:0001]: ";
// Events are compared as whole strings, so the numbers in this one and in kPriorityClear must
// match what the recording handler writes.
const std::string kPriorityError = "error 7 1000000036914";
const std::string kPriorityClear = "clear 7 1000000036914";
// The fixed beginning of the message. Tests append the parser's own reason to it, or use it as a
// prefix where that reason isn't fixed.
const std::string kWrongSyntax =
    "Failed to apply download queue sorting: The file priority rule for this job has a wrong "
    "syntax. Please check the Job profile and correct the syntax settings, message=";

// A folder whose controller listens to its settings and reports to a
// recording folder state; the core loop's passes are driven on the test's
// thread under the core lock.
class SelectionTest : public testing::Test {
 protected:
  // The message thread and the clock are process-wide, so a value left by an earlier test has to
  // be overwritten here. The folder state is assigned before the tasks are registered, so it is
  // already in place when they are.
  explicit SelectionTest(FakeFilesController::Options options = {}) : fake_(options) {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kSelectionNow);
    Controller().folderState = state_;
    Controller().RegisterTasks();
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  // Gives a reference to the controller's own pointer, which shows whatever is installed at the
  // moment of reading. A test that wants to compare with an earlier ordering must copy the pointer
  // first.
  const std::shared_ptr<DownloadQueueSorting>& Ordering() {
    return Controller().GetDownloadQueueSorting();
  }

  // Lines of the log after the tag, in order, then forgotten.
  std::vector<std::string> TakeLines() {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      // The tag may stand anywhere in the line, so whatever the logger writes before it doesn't
      // matter: "<prefix>FC[FAKE:0001]: abc" yields "abc".
      const size_t at = line.find(kSelectionTag);
      if (at != std::string::npos) lines.push_back(line.substr(at + kSelectionTag.size()));
    }
    // Clearing makes each call return just the lines logged since the last one. Tests therefore
    // call it once and ignore the result to drop the lines of their setup.
    log_.Clear();
    return lines;
  }
  // Goes through TakeLines, so it empties the log too: a second count right after it would find 0.
  // It suits steps that may log other lines as well, where comparing the whole list would be too
  // strict.
  size_t CountLines(const std::string& text) {
    size_t count = 0;
    for (const std::string& line : TakeLines()) count += line == text ? 1 : 0;
    return count;
  }
  std::vector<std::string> TakeStateEvents() {
    std::vector<std::string> events = state_->Events();
    // A fresh handler is the way the events are forgotten. The controller must be given the new
    // one as well, or the next call would read a handler that nothing reports to.
    state_ = std::make_shared<RecordingHandler>();
    Controller().folderState = state_;
    return events;
  }

  // Passes of the core loop until the task has run and nothing is armed.
  void RunTask(const std::unique_ptr<SyncFilesController::ListUpdateTask>& task) {
    // The limit turns a task that keeps arming itself into a failure instead of a hang. With one
    // second added per pass, a task may wait up to about 1000 seconds of test time.
    for (int pass = 0; pass < 1000; ++pass) {
      SyncMessageThread::Instance().PumpMessages();
      if (task == nullptr || (!task->IsRunning() && !task->IsArmed())) return;
      // Nothing else in this loop moves the clock, so without this step a task armed for a later
      // second would never come due.
      CoreClock::seconds.fetch_add(1);
    }
    // FAIL returns from this helper, not from the test that called it; the test is marked failed
    // but goes on with its next line.
    FAIL() << "the task did not finish";
  }

  // The order of these members matters. The lock is taken first and released last, so the
  // controller is built and destroyed under it, and the log capture exists before the controller
  // and outlives it.
  ScopedCoreLock coreLock_;
  LogCapture log_{0xFFFFFFFFu};
  FakeFilesController fake_;
  std::shared_ptr<RecordingHandler> state_ = std::make_shared<RecordingHandler>();
};

TEST_F(SelectionTest, RulesThatMakeNoOrderingRaiseTheErrorAndKeepThePreviousOne) {
  TakeLines();
  fake_.Set(TransferSettings::kFileDownloadPriority, "abc");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{kWrongSyntax +
                                     "there is missing regex after priority. error string: abc"});
  // The clear comes before the error: each attempt first withdraws the old error, then raises a
  // new one if the text is bad. A text that works leaves the clear alone, as the good rule below
  // shows.
  EXPECT_EQ(TakeStateEvents(), (std::vector<std::string>{kPriorityClear, kPriorityError}));
  EXPECT_EQ(Ordering(), nullptr);

  // The two rules differ in priority, 1 and 2, but share the regex, and that alone is enough to
  // refuse the whole text.
  fake_.Set(TransferSettings::kFileDownloadPriority, "1 /a/\n2 /a/");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{kWrongSyntax + "duplicated regexes not allowed"});
  EXPECT_EQ(TakeStateEvents(), (std::vector<std::string>{kPriorityClear, kPriorityError}));
  EXPECT_EQ(Ordering(), nullptr);

  fake_.Set(TransferSettings::kFileDownloadPriority, "10 /\\.pdf$/i");
  EXPECT_EQ(CountLines("Download queue sorting by \"filename (regex)\" applied: OFF -> ON"), 1u);
  EXPECT_EQ(TakeStateEvents(), std::vector<std::string>{kPriorityClear});
  // A copy, not a reference, so that the check after the bad text compares against the object
  // installed here.
  const std::shared_ptr<DownloadQueueSorting> installed = Ordering();
  ASSERT_NE(installed, nullptr);
  EXPECT_EQ(installed->GetType(), DownloadQueueSorting::Type::ByFilename);
  // The share must hold the same object as the controller, and its by-filename flag must agree
  // with the type of that object.
  EXPECT_EQ(Controller().GetShare().downloadQueueSorting, installed);
  EXPECT_TRUE(Controller().GetShare().downloadQueueByFilename);

  // A bad text later leaves the working ordering in place.
  fake_.Set(TransferSettings::kFileDownloadPriority, "10 /[/");
  const std::vector<std::string> failed = TakeLines();
  ASSERT_EQ(failed.size(), 1u);
  // rfind with position 0 tests for a prefix. What follows it is the regex library's own wording,
  // which can differ between platforms.
  EXPECT_EQ(failed[0].rfind(kWrongSyntax + "invalid regex: /[/ regex error: ", 0), 0u);
  EXPECT_EQ(Ordering(), installed);

  fake_.Set(TransferSettings::kFileDownloadPriority, "");
  // Empty text is not an error: it removes the ordering, unlike a malformed text, which keeps it.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "Download queue sorting by \"filename (regex)\" applied: ON -> OFF"});
  EXPECT_EQ(Ordering(), nullptr);
  EXPECT_FALSE(Controller().GetShare().downloadQueueByFilename);
  // From empty to empty: nothing at all.
  fake_.Set(TransferSettings::kFileDownloadPriority, "");
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(SelectionTest, TimeOrderingFollowsDownloadPriority) {
  TakeLines();
  fake_.Set(TransferSettings::kDownloadPriority, "1");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"Download queue sorting by \"time\" applied: OFF -> ON"});
  ASSERT_NE(Ordering(), nullptr);
  EXPECT_EQ(Ordering()->GetType(), DownloadQueueSorting::Type::ByTime);
  EXPECT_FALSE(Controller().GetShare().downloadQueueByFilename);

  // The two words give the state before and after. Going from 1 to 2 replaces one ordering by
  // another, hence ON -> ON, although sorting by time was on throughout.
  fake_.Set(TransferSettings::kDownloadPriority, "2");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"Download queue sorting by \"time\" applied: ON -> ON"});
  fake_.Set(TransferSettings::kDownloadPriority, "0");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"Download queue sorting by \"time\" applied: ON -> OFF"});
  EXPECT_EQ(Ordering(), nullptr);
}

// Installing a file-name ordering clears the priorities the entries keep, in
// a task; a time ordering leaves them, and so does a controller whose
// database is not loaded yet.
TEST_F(SelectionTest, FilenameOrderingClearsKeptPriorities) {
  SyncFileEntry* file = fake_.AddFile("a.txt", 10, 100);
  SyncFileEntry* other = fake_.AddFile("docs/b.txt", 10, 100);
  fake_.Set(TransferSettings::kFileDownloadPriority, "10 /a/");
  // databaseLoaded is still false here, so the reset is skipped and no task is created.
  EXPECT_EQ(CountLines("skip reset files download priority - latest policy is just loaded"), 1u);
  EXPECT_EQ(Controller().resetDownloadPriorityTask, nullptr);

  Controller().databaseLoaded = true;
  // This reference points into the ordering the controller holds now. It must not be used once the
  // next setting replaces that ordering.
  const auto& first = static_cast<const DownloadQueueSortingByFilename&>(*Ordering());
  // "a.txt" matches /a/ and gets 10, while "docs/b.txt" has no "a" in its whole path and gets 0.
  // Asking also stores the result in the entry, which the kept-priority check further down relies
  // on.
  EXPECT_EQ(first.GetFilePriority(file), 10u);
  EXPECT_EQ(first.GetFilePriority(other), 0u);

  fake_.Set(TransferSettings::kDownloadPriority, "1");
  EXPECT_EQ(Controller().resetDownloadPriorityTask, nullptr);
  // The 10 from the first rule is still in the entry after the switch to the time ordering, so the
  // next file-name ordering really has something to clear.
  EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(file), 10u);

  fake_.Set(TransferSettings::kFileDownloadPriority, "10 /b/");
  ASSERT_NE(Controller().resetDownloadPriorityTask, nullptr);
  EXPECT_EQ(Controller().resetDownloadPriorityTask->GetReason(),
            "ApplyDownloadQueueSorting - reset files download priority");
  // The kept values may be read as cleared only after this; installing the ordering merely
  // schedules the work.
  RunTask(Controller().resetDownloadPriorityTask);
  EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(file),
            DownloadQueueSortingByFilename::kNoPriority);
  EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(other),
            DownloadQueueSortingByFilename::kNoPriority);
  const auto& second = static_cast<const DownloadQueueSortingByFilename&>(*Ordering());
  // With the old value gone the new rule is evaluated afresh, and the results swap: /b/ gives
  // "a.txt" 0 and "docs/b.txt" 10. A 10 left over from the first rule would show up here.
  EXPECT_EQ(second.GetFilePriority(file), 0u);
  EXPECT_EQ(second.GetFilePriority(other), 10u);
}

// A file policy's ordering replaces the settings', which stay at 0 and empty
// for this folder whatever the profile says.
TEST_F(SelectionTest, PolicyOrderingLocksTheSettings) {
  // Puts a time ordering in place first, which is why the policy's arrival is logged as ON -> ON
  // and not OFF -> ON.
  fake_.Set(TransferSettings::kDownloadPriority, "1");
  TakeLines();
  Controller().ForceDownloadQueueSorting(std::make_shared<DownloadQueueSortingByTime>(2),
                                         "FilePolicy");
  EXPECT_EQ(TakeLines(),
            std::vector<std::string>{"Download queue sorting by \"FilePolicy\" applied: ON -> ON"});
  const TransferSettings& settings = Controller().GetSettings();
  // The profile value 1 set above no longer counts for this folder: the effective value is 0, and
  // the slot is read-only, so writing the file priority is refused with false.
  EXPECT_EQ(settings.GetInt(TransferSettings::kDownloadPriority), 0);
  EXPECT_EQ(settings.GetString(TransferSettings::kFileDownloadPriority), "");
  EXPECT_TRUE(settings.Find(TransferSettings::kDownloadPriority)->IsReadOnly());
  EXPECT_FALSE(
      Controller().settings->SetValueFromText(TransferSettings::kFileDownloadPriority, "5 /x/"));
  EXPECT_NE(Ordering(), nullptr);

  // A null here is reported and changes nothing, whereas a null passed to
  // ForceDownloadQueueSorting removes the ordering. The ON -> OFF line of the second call proves
  // that the first one left it installed.
  Controller().ApplyDownloadQueueSorting(nullptr, "FilePolicy");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"createDownloadQueueSorting is null"});
  Controller().ForceDownloadQueueSorting(nullptr, "FilePolicy");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "Download queue sorting by \"FilePolicy\" applied: ON -> OFF"});
  EXPECT_EQ(Ordering(), nullptr);
}

TEST_F(SelectionTest, ForcedIndexingOfAFileWithoutHashHappensOnce) {
  // The '\0' hash character makes an entry without a hash, as the assertion below confirms. A last
  // argument of false makes an entry whose file isn't on disk.
  SyncFileEntry* unhashed = fake_.AddFile("raw.bin", 100, 100, '\0');
  SyncFileEntry* hashed = fake_.AddFile("done.bin", 100, 100);
  SyncFileEntry* missing = fake_.AddFile("missing.bin", 100, 100, '\0', false);
  SyncFileEntry* folder = fake_.AddFolder("dir");
  ASSERT_TRUE(unhashed->IsHashEmpty());
  // Counted after the entries are added, so the checks below measure just what ForceFullIndexing
  // queues.
  const size_t jobsBefore = fake_.CountJobs("CheckFileForFullIndexingJob");
  TakeLines();

  Controller().ForceFullIndexing(unhashed);
  EXPECT_TRUE(unhashed->IsForceUpdate());
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"will forcibly index file \"" +
                                                  (fake_.Folder() / "raw.bin") + "\""});
  EXPECT_EQ(fake_.CountJobs("CheckFileForFullIndexingJob"), jobsBefore + 1);

  // Three reasons to do nothing, all silent: this file is already marked for a forced update, the
  // next one has its hash, and the last is a folder.
  Controller().ForceFullIndexing(unhashed);
  Controller().ForceFullIndexing(hashed);
  Controller().ForceFullIndexing(folder);
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_EQ(fake_.CountJobs("CheckFileForFullIndexingJob"), jobsBefore + 1);
  EXPECT_FALSE(hashed->IsForceUpdate());

  // Unlike the silent cases, a file that can't be indexed is logged with the reason, and it isn't
  // marked, so a later call can still succeed.
  Controller().ForceFullIndexing(missing);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't forcibly index file \"" +
                                                  (fake_.Folder() / "missing.bin") +
                                                  "\" - doesn't exists locally"});
  EXPECT_FALSE(missing->IsForceUpdate());

  // A download under way hashes the file itself.
  SyncFileEntry* downloading = fake_.AddFile("torrent.bin", 100, 100, '\0');
  downloading->SetTorrentActive(true);
  Controller().ForceFullIndexing(downloading);
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "won't forcibly index file \"" + (fake_.Folder() / "torrent.bin") +
                             "\" - it has active torrent that will perform indexing"});
  EXPECT_FALSE(downloading->IsForceUpdate());

  // A folder this agent may not write never indexes on its own.
  fake_.SetWriteAccess(false);
  // A new entry without a hash is needed: it would qualify in a writable folder, so the missing
  // log line and mark can come only from the lack of write access.
  SyncFileEntry* readOnly = fake_.AddFile("ro.bin", 100, 100, '\0');
  Controller().ForceFullIndexing(readOnly);
  EXPECT_TRUE(TakeLines().empty());
  EXPECT_FALSE(readOnly->IsForceUpdate());
}

// A full idle queue defers the check to the folder's full-indexing walk
// instead of growing the queue.
TEST_F(SelectionTest, ForcedIndexingWaitsForTheWalkWhileTheIdleQueueIsFull) {
  fake_.Set(TransferSettings::kDiskWorkerPoolSize, "1");
  // Fills the queue exactly to the limit with jobs that do nothing. The limit is asked for again
  // on each turn instead of being written as a number, and the assertion below confirms that the
  // counter has reached it.
  for (uint64_t i = 0; i < Controller().GetRunningJobsLimit(); ++i) {
    Controller().QueueJob([] {}, [] {}, 0, QueueJobParams());
  }
  ASSERT_EQ(Controller().GetCounter(0), Controller().GetRunningJobsLimit());
  SyncFileEntry* unhashed = fake_.AddFile("raw.bin", 100, 100, '\0');
  Controller().ForceFullIndexing(unhashed);
  // The mark is set even though no job is queued, so the request isn't lost: the walk armed below
  // can find the entry by it.
  EXPECT_TRUE(unhashed->IsForceUpdate());
  EXPECT_EQ(fake_.CountJobs("CheckFileForFullIndexingJob"), 0u);
  EXPECT_TRUE(Controller().forceFullIndexingTask->IsArmed());
  EXPECT_EQ(Controller().forceFullIndexingTask->GetReason(), "ForceFullIndexing - queue full");
  // Drops the filler jobs before the fixture is torn down.
  Controller().RemoveQueuedJobs(false);
}

// The plain controller selects through its strategy and never takes a path
// on disk: only the virtual kind downloads into one.
TEST_F(SelectionTest, PlainControllerSelectsThroughItsStrategyWithoutAPath) {
  fake_.SetWriteAccess(false);
  fake_.Install();
  SyncFileEntry* file = fake_.AddFile("a.txt", 100, 100, 'h', false);
  // Starts the entry as unselected, so that the "now selected" line reports a real change.
  file->SetSelectedForDownload(false);
  // The result is false although the log shows the entry was selected: the path is not taken, and
  // the entry gets no name on disk.
  EXPECT_FALSE(Controller().SelectFileForDownload(file, false, "/elsewhere/a.txt"));
  // Searched in the whole log because this line carries the "(R/O)" tag, which TakeLines would
  // drop.
  EXPECT_TRUE(log_.Contains("FC[FAKE:0001] (R/O): entry \"" + (fake_.Folder() / "a.txt") +
                            "\" is now selected for download"));
  EXPECT_FALSE(file->HasNameOnDisk());
}

TEST_F(SelectionTest, LazyIndexingWithoutTheFeatureOnlyLogs) {
  SyncFileEntry* unhashed = fake_.AddFile("raw.bin", 100, 100, '\0');
  // Gives the controller a run context of its own, so the feature can be switched off and on
  // without touching anything shared.
  Controller().runContext = std::make_shared<RunContext>();
  Controller().runContext->features->enabled[SyncFeatures::kLazyIndexing] = false;
  fake_.Set(TransferSettings::kLazyIndexing, "false");
  // Before the controller is initialised a change does nothing.
  EXPECT_TRUE(TakeLines().empty());
  // Set by hand so that from here on a change of the setting reaches the lazy-indexing code.
  Controller().initialized = true;

  fake_.Set(TransferSettings::kLazyIndexing, "true");
  EXPECT_EQ(TakeLines(), std::vector<std::string>{"won't enable lazy indexing, feature disabled"});
  EXPECT_FALSE(Controller().IsLazyIndexingEnabled());
  EXPECT_FALSE(unhashed->IsForceUpdate());

  // Turned off, every local file without a hash is indexed.
  Controller().SetLazyIndexing(false);
  const std::vector<std::string> lines = TakeLines();
  // Guards the access to lines[0]. Just the first line is compared, since indexing the files may
  // log more after it.
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "switch lazy indexing to 0, will index all local files with empty hash");
  EXPECT_TRUE(unhashed->IsForceUpdate());

  Controller().runContext->features->enabled[SyncFeatures::kLazyIndexing] = true;
  Controller().SetLazyIndexing(true);
  // This time the switch line stands alone: the file was marked by the previous switch, and
  // forcing a marked file logs nothing.
  EXPECT_EQ(TakeLines(), std::vector<std::string>{
                             "switch lazy indexing to 1, will index all local files with empty "
                             "hash"});
  EXPECT_TRUE(Controller().IsLazyIndexingEnabled());
  // The value in force already: nothing written, nobody told.
  Controller().SetLazyIndexing(true);
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(SelectionTest, ReadOnlySettingsAreNotWritten) {
  // Shows first that the write works while the setting is unlocked; otherwise the refusal below
  // would prove little.
  Controller().SetOverwriteChanges(1);
  EXPECT_EQ(Controller().GetSettings().GetInt(TransferSettings::kOverwriteChanges), 1);
  BencEntity locked(BENC_INT);
  locked.SetInt(0);
  // Puts the value back to 0 before the slot is locked. Had it stayed at 1, an ignored write of 1
  // and an accepted one would look the same.
  Controller().settings->SetValue(TransferSettings::kOverwriteChanges, &locked, nullptr);
  Controller().settings->ReserveSlot(TransferSettings::kOverwriteChanges)->SetReadOnly(true);
  log_.Clear();
  Controller().SetOverwriteChanges(1);
  EXPECT_EQ(Controller().GetSettings().GetInt(TransferSettings::kOverwriteChanges), 0);
  EXPECT_TRUE(log_.Contains("Settings: \"overwrite_changes\" is RO, has not been changed"));
}

TEST_F(SelectionTest, ModifiedFileIsIgnoredOnce) {
  SyncFileEntry* file = fake_.AddFile("a.txt", 100, 100);
  TakeLines();
  Controller().IgnoreModifiedFile(file, false);
  // The repeated call must add neither a second log line nor any other effect; the count below
  // covers both calls.
  Controller().IgnoreModifiedFile(file, false);
  EXPECT_EQ(CountLines("will ignore modified file \"" + (fake_.Folder() / "a.txt") + "\""), 1u);
  EXPECT_TRUE(file->HasFlag(1, SyncFileEntry::kIgnoredModified));
  // A file added with these arguments starts with one piece, so 0 means that ignoring it took back
  // its claim to hold the data.
  EXPECT_EQ(file->GetHavePieces(), 0u);
}

// After a read-only folder became read-write: invalidated entries are
// cleared, and created entries that cannot be downloaded count as local.
TEST_F(SelectionTest, InvalidatedFilesAreUncheckedAfterTheSwitchToReadWrite) {
  fake_.Install();
  // Three entries that aren't on disk, one for each case: an invalidated one, one of size 0 with
  // nothing to download, and one of 100 bytes that can still be downloaded and must stay missing.
  SyncFileEntry* invalidated = fake_.AddFile("inv.bin", 100, 100, 'h', false);
  invalidated->SetInvalidated(fake_.Share(), true);
  SyncFileEntry* empty = fake_.AddFile("empty", 0, 100, 'h', false);
  SyncFileEntry* missing = fake_.AddFile("missing.bin", 100, 100, 'h', false);
  // The flag was put on the entry directly, so the controller's counter is set to match it. The
  // task is expected to bring it down to 0 and tell the listener once.
  Controller().invalidatedFileCount = 1;
  TakeLines();

  Controller().uncheckInvalidatedFilesTask->Schedule("RO->RW strategy change");
  RunTask(Controller().uncheckInvalidatedFilesTask);
  // Compared as a complete list, so the order of the steps and the exact wording both count, and
  // "missing.bin" must not be mentioned at all.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "unckecking invalidated files",
                             "mark non-downloadable entry \"empty\" as existing locally to "
                             "propogate local changes",
                             "unhecking invalidated flag from entry \"inv.bin\"",
                             "unckecked all invalidated files"}));
  EXPECT_FALSE(invalidated->IsInvalidated());
  EXPECT_TRUE(empty->ExistsOnDisk(false));
  EXPECT_FALSE(missing->ExistsOnDisk(false));
  EXPECT_EQ(Controller().invalidatedFileCount, 0u);
  EXPECT_EQ(fake_.Listener().Count("errors:inv.bin"), 1u);
  EXPECT_EQ(fake_.Listener().Count("count:0"), 1u);
  // Clearing the flags also asks for a rescan of the folder, under the reason of a settings
  // change.
  EXPECT_EQ(Controller().pendingRescanReason, "Profile parameter change: overwrite_changes");
}

TEST_F(SelectionTest, UncheckingStopsWhenTheFolderIsReadOnlyAgain) {
  fake_.SetWriteAccess(false);
  fake_.Install();
  SyncFileEntry* invalidated = fake_.AddFile("inv.bin", 100, 100, 'h', false);
  invalidated->SetInvalidated(fake_.Share(), true);
  TakeLines();
  Controller().uncheckInvalidatedFilesTask->Schedule("RO->RW strategy change");
  RunTask(Controller().uncheckInvalidatedFilesTask);
  // The task notices the read-only folder after its start line and gives up before touching an
  // entry: the flag stays and no rescan is requested.
  EXPECT_EQ(TakeLines(), (std::vector<std::string>{
                             "unckecking invalidated files",
                             "abort unckecking invalidated files due to strategy change"}));
  EXPECT_TRUE(invalidated->IsInvalidated());
  EXPECT_FALSE(Controller().pendingRescanReason.has_value());
}

// The message jobs run: nothing holds the folder's root.
FakeFilesController::Options Running(bool virtualKind) {
  FakeFilesController::Options options;
  options.runJobs = true;
  options.virtualKind = virtualKind;
  return options;
}

// The same fixture with the virtual kind and with jobs that really run, so a selection into a path
// can be checked right after the call, without pumping messages.
class VirtualSelectionTest : public SelectionTest {
 protected:
  VirtualSelectionTest() : SelectionTest(Running(true)) {}
};

TEST_F(VirtualSelectionTest, FolderIsSelectedIntoAPathWithItsCreatedDescendants) {
  SyncFileEntry* dir = fake_.AddFolder("dir");
  SyncFileEntry* file = fake_.AddFile("dir/a.txt", 100, 100, 'h', false);
  SyncFileEntry* sub = fake_.AddFolder("dir/sub");
  SyncFileEntry* grandchild = fake_.AddFile("dir/sub/b.txt", 100, 100);
  // Fixes the starting point: this file is held locally with 1 piece, so the 0 expected at the end
  // is a change made by the selection.
  ASSERT_EQ(grandchild->GetHavePieces(), 1u);
  TakeLines();

  ASSERT_TRUE(Controller().SelectFileForDownload(dir, false, "/target/x"));
  const std::vector<std::string> lines = TakeLines();
  EXPECT_EQ(lines.front(), "path \"dir\" -> \"/target/x\" is now selected for download");
  // The folder and its descendants at both levels must each be reported exactly once; a walk that
  // visited an entry twice would give 2.
  for (const char* path : {"dir", "dir/a.txt", "dir/sub", "dir/sub/b.txt"}) {
    size_t count = 0;
    for (const std::string& line : lines) {
      count += line == "Entry \"" + std::string(path) + "\" is now selected for download";
    }
    EXPECT_EQ(count, 1u) << path;
  }
  EXPECT_EQ(dir->GetNameOnDisk(), "/target/x");
  // The part below the selected folder is appended to the target: "dir/sub/b.txt" loses "dir" and
  // becomes "/target/x/sub/b.txt".
  EXPECT_EQ(file->GetNameOnDisk(), "/target/x/a.txt");
  EXPECT_EQ(sub->GetNameOnDisk(), "/target/x/sub");
  EXPECT_EQ(grandchild->GetNameOnDisk(), "/target/x/sub/b.txt");
  for (SyncFileEntry* entry : {dir, file, sub, grandchild}) {
    EXPECT_TRUE(entry->IsSelectedForDownload());
    EXPECT_TRUE(entry->IsPendingDiskOperation());
  }
  // The piece it had belonged to the old location; nothing has been written at the new path yet,
  // so the file counts as not held.
  EXPECT_EQ(grandchild->GetHavePieces(), 0u);
  EXPECT_EQ(fake_.Listener().Count("progress:dir/sub/b.txt:1"), 1u);
}

// Entry names come from peers; only the console or the local API name a
// path on disk. A name that would leave the selected folder, and a path that
// is not a plain absolute one, are refused.
TEST_F(VirtualSelectionTest, NamesAndPathsThatWouldLeaveTheTargetAreRefused) {
  SyncFileEntry* dir = fake_.AddFolder("dir");
  SyncFileEntry* good = fake_.AddFile("dir/good.txt", 100, 100);
  SyncFileEntry* up = fake_.AddFolder("dir/up");
  SyncFileEntry* below = fake_.AddFile("dir/up/passwd", 100, 100);
  // One character over 255, the usual limit for a single file name on common file systems.
  SyncFileEntry* longName = fake_.AddFile("dir/" + std::string(256, 'n'), 100, 100);
  // Renamed after its child was added, so the tree holds "dir/../passwd". Appended unchecked to
  // "/target/x", that would give "/target/x/../passwd", which is "/target/passwd", outside the
  // selected folder.
  ASSERT_TRUE(up->SetName(".."));

  // A relative path, one with "..", one with "." and an empty one. Each call returns false, and
  // the check after the loop confirms that none left a name on the folder.
  for (const char* path : {"relative/x", "/t/../x", "/t/./x", ""}) {
    EXPECT_FALSE(Controller().SelectFileForDownload(dir, false, path)) << path;
  }
  // The path is a good one here; the second argument being true is what gets it refused.
  EXPECT_FALSE(Controller().SelectFileForDownload(dir, true, "/target/x"));
  EXPECT_FALSE(dir->HasNameOnDisk());

  // Bad names below the folder don't fail the call: they are skipped one by one and the rest is
  // selected.
  ASSERT_TRUE(Controller().SelectFileForDownload(dir, false, "/target/x"));
  EXPECT_EQ(good->GetNameOnDisk(), "/target/x/good.txt");
  // "passwd" is a harmless name by itself, but it is skipped with its parent, because a child's
  // path is built on the parent's.
  for (SyncFileEntry* refused : {up, below, longName}) {
    EXPECT_FALSE(refused->HasNameOnDisk());
    EXPECT_FALSE(refused->IsPendingDiskOperation());
  }
  EXPECT_TRUE(
      log_.Contains("won't select entry \"dir/..\" for download, its name can't be a "
                    "path"));
}

TEST_F(VirtualSelectionTest, SelectChildrenFlagIsForFoldersOnly) {
  SyncFileEntry* dir = fake_.AddFolder("dir");
  SyncFileEntry* file = fake_.AddFile("dir/a.txt", 100, 100);
  TakeLines();
  // For a file the call returns false without logging, and so leaves nothing to undo.
  EXPECT_FALSE(Controller().SetAutoSelectChildrenForDownload(file, true));
  EXPECT_TRUE(TakeLines().empty());
  ASSERT_TRUE(Controller().SetAutoSelectChildrenForDownload(dir, true));
  EXPECT_EQ(CountLines("Entry \"dir\" select_children_for_dl flag has been set to 1"), 1u);
  EXPECT_TRUE(dir->HasFlag(0, SyncFileEntry::kAlwaysSelectedForDownload));
}

}  // namespace
