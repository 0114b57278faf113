#include "fs/jobs/SelectForDownloadJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryFSError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// The job that counts its trips through the controller's queue.
class CountingSelectJob : public SelectForDownloadJob {
 public:
  CountingSelectJob(SyncFilesController& controller, SyncFileEntry* entry, bool alwaysSelected,
                    int* passes)
      : SelectForDownloadJob(controller, entry, alwaysSelected), passes_(passes) {}
  int32_t GetNextStep(SyncFilesController& controller) override {
    ++*passes_;
    return SelectForDownloadJob::GetNextStep(controller);
  }

 private:
  int* passes_;
};

struct SelectTraceJobs {
  SelectTraceJobs() { SyncFilesController::traceJobs = true; }
  ~SelectTraceJobs() { SyncFilesController::traceJobs = false; }
};

class SelectForDownloadJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.OnCore([](SyncFilesController& c) {
      c.selectiveSync = true;
      c.InitTasks();
    });
  }
  // Entries of the tree (folders end in "/"), all created and unselected.
  void Add(const std::vector<std::string>& paths) {
    fixture_.OnCore([&](SyncFilesController& c) {
      for (std::string path : paths) {
        const bool folder = path.back() == '/';
        if (folder) path.pop_back();
        const PathVector vector = PathVector::FromString(path, '/');
        SyncFileEntry detached =
            folder ? SyncFileEntry(c.GetShare(), vector, SyncFileEntry::kTypeFolder)
                   : SyncFileEntry(c.GetShare(), vector, ByteVector(), 0, 0,
                                   SyncFileEntry::kTypeEmpty);
        detached.SetMTime(1700000000);
        SyncFileEntry* added = c.GetTree().InsertEntryCopy(detached);
        ASSERT_NE(added, nullptr) << path;
        added->SetSelectedForDownload(false);
      }
    });
  }
  SyncFileEntry* Find(const std::string& path) {
    SyncFileEntry* entry = nullptr;
    fixture_.OnCore([&](SyncFilesController& c) { entry = c.FindEntry(path); });
    return entry;
  }
  // "s" selected, "p" pending disk operation, "a" always selected, "-" none.
  std::string Flags(const std::string& path) {
    std::string flags;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry* entry = c.FindEntry(path);
      ASSERT_NE(entry, nullptr) << path;
      if (entry->IsSelectedForDownload()) flags += 's';
      if (entry->IsPendingDiskOperation()) flags += 'p';
      if (entry->IsAlwaysSelectedForDownload(false)) flags += 'a';
    });
    return flags.empty() ? "-" : flags;
  }
  int Select(const std::string& path, bool alwaysSelected) {
    int passes = 0;
    SyncFileEntry* entry = Find(path);
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueEntryJob(std::make_unique<CountingSelectJob>(c, entry, alwaysSelected, &passes));
    });
    EXPECT_TRUE(fixture_.WaitIdle());
    int seen = 0;
    fixture_.OnCore([&](SyncFilesController&) { seen = passes; });
    return seen;
  }
  std::string RepairReason() {
    std::string reason;
    fixture_.OnCore(
        [&](SyncFilesController& c) { reason = c.fixFSErrorsTask->GetTask().GetReason(); });
    return reason;
  }

  ScanFolderFixture fixture_;
};

// The unselected folders above the entry are selected and given apply jobs
// from the topmost down; a selected folder ends the chain, one still
// pending does not. The subtree's created, not ignored entries are selected
// and marked for disk work, and the repair task is kicked.
TEST_F(SelectForDownloadJobTest, SelectsTheAncestorsTopDownThenTheSubtree) {
  Add({"a/", "a/b/", "a/b/c/", "a/b/c/f/", "a/b/c/f/x", "a/b/c/f/gone", "a/b/c/f/ignored",
       "a/b/c/f/sub/", "a/b/c/f/sub/y"});
  // The selected folder is on disk already.
  ASSERT_EQ(mkdir(fixture_.Path("a").c_str(), 0755), 0);
  fixture_.OnCore([&](SyncFilesController& c) {
    c.FindEntry("a")->SetSelectedForDownload(true);
    c.FindEntry("a/b")->SetSelectedForDownload(true);
    c.FindEntry("a/b")->SetPendingDiskOperation(true);
    c.FindEntry("a/b/c/f/gone")->SetState(SyncFileEntry::kStateDeleted);
    c.FindEntry("a/b/c/f/ignored")->SetIgnored(true);
  });
  LogCapture log(0xFFFFFFFF);
  const SelectTraceJobs trace;
  Select("a/b/c/f", false);
  EXPECT_TRUE(log.Contains(
      "SelectForDownloadJob[T]: \"a/b/c/f\" will be selected for download, asfd=0, starts from "
      "\"a/b\""));
  std::vector<std::string> applied;
  for (const std::string& line : log.Lines()) {
    const std::string mark = "Setup entry job \"FileEntryJob\" for path \"";
    const size_t at = line.find(mark);
    if (at != std::string::npos) {
      applied.push_back(
          line.substr(at + mark.size(), line.find('"', at + mark.size()) - at - mark.size()));
    }
  }
  EXPECT_EQ(applied, (std::vector<std::string>{"a/b", "a/b/c", "a/b/c/f"}));
  EXPECT_EQ(Flags("a"), "s");
  // The repair runs at once here: what was marked is made on disk, and the
  // marks go.
  EXPECT_TRUE(log.Contains("reason:SelectForDownloadJob"));
  for (const char* path :
       {"a/b", "a/b/c", "a/b/c/f", "a/b/c/f/x", "a/b/c/f/sub", "a/b/c/f/sub/y"}) {
    EXPECT_TRUE(WaitFor([&] { return Flags(path) == "s"; })) << path;
    EXPECT_TRUE(PathExists(fixture_.Path(path))) << path;
  }
  EXPECT_EQ(Flags("a/b/c/f/gone"), "-");
  EXPECT_EQ(Flags("a/b/c/f/ignored"), "-");
  EXPECT_FALSE(PathExists(fixture_.Path("a/b/c/f/gone")));
  EXPECT_FALSE(PathExists(fixture_.Path("a/b/c/f/ignored")));
}

// An entry under a selected folder has a chain of one. With always selected,
// entries already selected are marked too and lose their records of kind
// 0x80000001; nothing new selected kicks no repair of the selection's own.
TEST_F(SelectForDownloadJobTest, AlwaysSelectedMarksWhatWasSelectedAlready) {
  Add({"d/", "d/x", "d/y"});
  fixture_.OnCore([&](SyncFilesController& c) {
    for (const char* path : {"d", "d/x", "d/y"}) c.FindEntry(path)->SetSelectedForDownload(true);
    c.AddEntryFSError(c.FindEntry("d/x"), FileEntryFSError{0x80000001u, -1});
    c.fixFSErrorsTask->GetTask().Schedule("before");
  });
  LogCapture log(0xFFFFFFFF);
  Select("d", true);
  EXPECT_TRUE(log.Contains("SelectForDownloadJob[T]: \"d\" will be selected for download, asfd=1"));
  EXPECT_FALSE(log.Contains("starts from"));
  EXPECT_EQ(fixture_.ErrorNames(Find("d/x")), std::vector<std::string>{});
  EXPECT_FALSE(log.Contains("reason:SelectForDownloadJob"));
  // The folder's apply job made it on disk and marked its children, not on
  // disk yet; they follow it at once rather than at the repair's next turn,
  // not due again yet after "before".
  EXPECT_EQ(RepairReason(), "out of order parent creation");
  EXPECT_TRUE(PathExists(fixture_.Path("d")));
  for (const char* path : {"d/x", "d/y"}) {
    EXPECT_TRUE(WaitFor([&] { return Flags(path) == "sa"; })) << path << ": " << Flags(path);
    EXPECT_TRUE(PathExists(fixture_.Path(path))) << path;
  }
}

// 20,000 entries are selected in three passes of at most 8192, other work
// of the core thread running between them.
TEST_F(SelectForDownloadJobTest, ALargeSubtreeIsSelectedOverSeveralPasses) {
  std::vector<std::string> paths = {"big/"};
  for (int i = 0; i < 20000; ++i) paths.push_back("big/f" + std::to_string(i));
  Add(paths);
  EXPECT_EQ(Select("big", false), 3);
  size_t selected = 0;
  fixture_.OnCore([&](SyncFilesController& c) {
    for (int i = 0; i < 20000; ++i) {
      selected += c.FindEntry("big/f" + std::to_string(i))->IsSelectedForDownload() ? 1 : 0;
    }
  });
  EXPECT_EQ(selected, 20000u);
}

}  // namespace
