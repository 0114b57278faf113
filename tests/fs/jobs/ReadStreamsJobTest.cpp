#include "fs/jobs/ReadStreamsJob.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fs/FSEvent.h"
#include "fs/ScanContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/NewEntryJob.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

class ReadStreamsJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WriteFileText(fixture_.Path("f"), "content"));
    entry_ = fixture_.AddEntry("f", false);
  }
  // The attribute names getfattr lists for the file, sorted, as the storage
  // names streams: the "user." namespace is the streams' own.
  std::vector<std::string> ToolNames() {
    const ToolResult result = RunTool({"getfattr", "--absolute-names", "-d", fixture_.Path("f")});
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::string> names;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      const size_t equals = line.find('=');
      if (equals != std::string::npos && line.rfind("# ", 0) != 0) {
        std::string name = line.substr(0, equals);
        if (name.rfind("user.", 0) == 0) name.erase(0, 5);
        names.push_back(name);
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Runs a job for the file within a scan of its own and waits until the
  // job is gone; the scan's record and the information the job filled.
  ScanHistoryRecord Run(const SyncFileInfo& info, bool aborted = false) {
    auto state = std::make_shared<SharedScanState>();
    state->record.SetStatus(aborted ? ScanHistoryRecord::kAborted : ScanHistoryRecord::kRunning);
    ScanContext context;
    context.scanState = state;
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueEntryJob(std::make_unique<ReadStreamsJob>(c, entry_, info, context));
    });
    context.scanState.reset();
    EXPECT_TRUE(WaitFor([&] { return state.use_count() == 1; }));
    // Read where the job wrote it: on the core thread.
    ScanHistoryRecord record;
    fixture_.OnCore([&](SyncFilesController&) { record = state->record; });
    return record;
  }
  // A stream entry of the file that exists on disk in the tree: a listing
  // handed to the controller without it reports it missing.
  void AddStreamEntry(const std::string& name) {
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry detached(c.GetShare(), PathVector::FromString("f/" + name, '/'),
                                   ByteVector(std::string(20, 's').data(), 20), 1, 10,
                                   SyncFileEntry::kTypeStream);
      SyncFileEntry* stream = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(stream, nullptr);
      stream->SetSelectedForDownload(true);
      stream->SetHavePieces(1);
    });
  }
  std::string MissingLine(const std::string& name) const {
    return "FC[T]: stream \"" + name + "\" was not found in file \"" + fixture_.Path("f") +
           "\", removing";
  }
  static std::vector<std::string> Names(const SyncFileInfo& info) {
    std::vector<std::string> names;
    for (const auto& stream : info.GetStreams()) names.push_back(stream.name);
    std::sort(names.begin(), names.end());
    return names;
  }

  ScanFolderFixture fixture_;
  SyncFileEntry* entry_ = nullptr;
  LogCapture log_{0xFFFFFFFF};
};

// The names the job lists are those getfattr shows in the "user." namespace;
// the scan counts them and the controller is handed them: a stream entry the
// listing lacks is reported missing.
TEST_F(ReadStreamsJobTest, ListsTheStreamsGetfattrShows) {
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", fixture_.Path("f")}).exitCode,
            0);
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.tag", "-v", "x", fixture_.Path("f")}).exitCode, 0);
  EXPECT_EQ(ToolNames(), (std::vector<std::string>{"note", "tag"}));
  AddStreamEntry("gone");

  SyncFileInfo info = SyncFileInfo::CreateLocal(fixture_.Path("f"));
  const ScanHistoryRecord record = Run(info);
  EXPECT_EQ(Names(info), ToolNames());
  EXPECT_EQ(record.streams, 2);
  EXPECT_TRUE(log_.Contains(MissingLine("gone")));

  // Without information at hand the job reads it itself.
  ASSERT_EQ(RunTool({"setfattr", "-x", "user.tag", fixture_.Path("f")}).exitCode, 0);
  AddStreamEntry("tag");
  log_.Clear();
  EXPECT_EQ(Run(SyncFileInfo::CreateEmpty()).streams, 1);
  EXPECT_TRUE(log_.Contains(MissingLine("tag")));
}

// A job of an aborted scan does no disk work; a file gone before the disk
// step lists nothing and hands nothing over.
TEST_F(ReadStreamsJobTest, AnAbortedScanOrAVanishedFileListsNothing) {
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", fixture_.Path("f")}).exitCode,
            0);
  AddStreamEntry("gone");
  SyncFileInfo aborted = SyncFileInfo::CreateLocal(fixture_.Path("f"));
  EXPECT_EQ(Run(aborted, true).streams, 0);
  EXPECT_TRUE(aborted.GetStreams().empty());

  ASSERT_EQ(unlink(fixture_.Path("f").c_str()), 0);
  log_.Clear();
  EXPECT_EQ(Run(SyncFileInfo::CreateEmpty()).streams, 0);
  EXPECT_FALSE(log_.Contains("was not found in file"));
}

// The entry removed from the tree while the job waits for its disk step:
// the disk step reads only what the job took at its making, and nothing is
// handed over for the gone entry.
TEST_F(ReadStreamsJobTest, AnEntryRemovedMeanwhileIsNeitherReadNorHandedOver) {
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", fixture_.Path("f")}).exitCode,
            0);
  AddStreamEntry("gone");
  std::unique_ptr<ReadStreamsJob> job;
  fixture_.OnCore([&](SyncFilesController& c) {
    job = std::make_unique<ReadStreamsJob>(c, entry_, SyncFileInfo::CreateEmpty(), ScanContext());
    c.RemoveEntryFromTree(entry_);
    entry_ = nullptr;
  });
  // The disk step, on this thread as on a disk thread.
  EXPECT_TRUE(job->Perform(fixture_.Controller()));
  EXPECT_TRUE(job->AreStreamsListed());
  EXPECT_EQ(Names(job->GetFileInfo()), std::vector<std::string>{"note"});
  fixture_.OnCore([&](SyncFilesController& c) {
    EXPECT_TRUE(job->Complete(c));
    job.reset();
  });
  EXPECT_FALSE(log_.Contains("was not found in file"));
}

// A stream gone from the file since its entry was made: the listing no
// longer has it, and its indexing stops before hashing.
TEST_F(ReadStreamsJobTest, AStreamRemovedBeforeHashingIsNotIndexed) {
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", fixture_.Path("f")}).exitCode,
            0);
  ASSERT_EQ(RunTool({"setfattr", "-x", "user.note", fixture_.Path("f")}).exitCode, 0);
  SyncFileInfo info = SyncFileInfo::CreateLocal(fixture_.Path("f"));
  Run(info);
  EXPECT_TRUE(Names(info).empty());
  fixture_.OnCore([&](SyncFilesController& c) {
    FSEvent event;
    event.InitFromPath(c, fixture_.Path("f") + "/note");
    event.info = std::make_shared<SyncFileInfo>(info);
    c.QueueEntryJob(
        std::make_unique<NewEntryJob>(c, event, SyncFileEntry::kTypeStream, ScanContext(), 0));
  });
  EXPECT_TRUE(WaitFor([&] {
    return log_.Contains("FC[T]: cancelling new entry job for \"" + fixture_.Path("f") +
                         "/note\" - stream has been changed or was removed");
  }));
}

}  // namespace
