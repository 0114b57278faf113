/*
 * Drives the console actions getFilesFromError and exportFilesFromError with JSON requests and
 * compares the replies as exact text. The fixture registers one job holding two warnings; tests
 * fill the locked-files warning through AddFiles and then name it in a request by the ids that
 * Locked() writes. Jobs and warnings are built and changed on the core thread through OnCore,
 * while most requests are sent from the test's own thread. What an export produces is read from
 * the held feedback controller, not from the console's replies.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/TransferWarning.h"
#include "feedback/AgentErrorFilesListFeedback.h"
#include "fs/SyncFilesController.h"
#include "fs/util/PathVector.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HeldFeedbackController.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

// A transfer job of console job id 77 with a locked-files warning and a
// conflict warning, on a core manager; everything runs on the core thread of
// a console with pools.
class MCActionFilesFromErrorTest : public ::testing::Test {
 protected:
  MCActionFilesFromErrorTest() {
    console_.OnCore([this] {
      manager_ = SyncManager::Create();
      job_ = new TestTransfer(BaseTransfer::kTransferJob, 7, 1);
      job_->mcInfo.jobId = 77;
      job_->folderPath = "/data/job";
      job_->filesController = std::make_shared<SyncFilesController>();
      manager_->RegisterTransferJob(job_);
      locked_ = std::make_shared<TransferWarningFileLocked>();
      // The folder state and locked_ refer to the same warning, so files added later through
      // AddFiles are what the actions report.
      job_->folderState->AddError(locked_);
      auto conflict = std::make_shared<TransferWarningConflict>();
      conflict->AddFile(PathVector::FromString("/data/job/c", '/'), ErrorInfo());
      job_->folderState->AddError(conflict);
      // Only the id is kept: the tests need this warning just as one whose type getFilesFromError
      // refuses.
      conflictId_ = conflict->id;
    });
  }
  ~MCActionFilesFromErrorTest() override {
    console_.OnCore([this] {
      // The job gives up its controller and leaves the manager before the manager is destroyed.
      job_->removable = true;
      job_->filesController.reset();
      manager_->RemoveTransfer(job_, false);
      SyncManager::Destroy();
    });
  }

  void AddFiles(const std::vector<std::string>& names) {
    console_.OnCore([&] {
      for (const std::string& name : names) {
        locked_->AddFile(PathVector::FromString("/data/job/" + name, '/'), ErrorInfo());
      }
    });
  }
  // The fields are pasted in as they are after the token, so a value that is not empty must begin
  // with its own comma.
  std::string Ask(const std::string& action, const std::string& fields) {
    return console_.Ask(R"({"m":"action","action":")" + action + R"(","token":"t")" + fields + "}");
  }
  // The job id goes as a text and the error id as a number: for error id 5 this gives
  // ,"id":"77","errorId":5.
  std::string Locked() const { return R"(,"id":"77","errorId":)" + std::to_string(lockedId()); }
  uint64_t lockedId() const { return locked_->id; }
  std::vector<std::shared_ptr<BaseFeedback>> Reports() { return feedback_.Reports(); }

  StorageFolder storage_;
  HeldFeedbackController feedback_;
  FakeMonotonicSeconds clock_;
  RecordingConsole console_{RecordingConsole::Pools::kRunning};
  SyncManager* manager_ = nullptr;
  TestTransfer* job_ = nullptr;
  std::shared_ptr<TransferWarningFileLocked> locked_;
  uint64_t conflictId_ = 0;
};

// The text is inserted without escaping, and the keys stand in the sorted order that the replies
// have.
std::string Error(const std::string& text) {
  return R"({"error":")" + text + R"(","m":"action","token":"t"})";
}

TEST_F(MCActionFilesFromErrorTest, GetFilesFromErrorAnswersTheCountAndAtMostMaxSizeFiles) {
  AddFiles({"a1", "a2", "a3", "a4", "a5"});
  // The refusals in turn: no job has id 78, then the job is found but no errorId is given, then
  // the error exists but is a conflict.
  EXPECT_EQ(Ask("getFilesFromError", R"(,"id":"78","errorId":1)"),
            Error("Can't find a transfer with provided job id"));
  EXPECT_EQ(Ask("getFilesFromError", R"(,"id":"77")"),
            Error("Can't find an error with provided id"));
  EXPECT_EQ(Ask("getFilesFromError", R"(,"id":"77","errorId":)" + std::to_string(conflictId_)),
            Error("Unsupported error type"));
  const std::string reply = Ask("getFilesFromError", Locked() + R"(,"maxSize":2)");
  // The info field is itself a JSON document stored as a string, so the reply is parsed twice.
  BencEntity info =
      BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
  ASSERT_TRUE(info.IsDict()) << reply;
  // The limit cuts the list to two files, while size still tells the full count of five.
  EXPECT_EQ(info.ToJson(),
            R"({"files":[{"name":"a1","path":"/data/job/a1"},{"name":"a2","path":"/data/job/a2"}],)"
            R"("path":"/data/job","size":5})");
  // A maxSize of 0 means no limit: even the last of the five files is listed.
  const std::string all = Ask("getFilesFromError", Locked() + R"(,"maxSize":0)");
  EXPECT_NE(all.find("a5"), std::string::npos) << all;
}

TEST_F(MCActionFilesFromErrorTest, ExportHandsTheCsvToTheFeedbackController) {
  // No server: refused before the job is looked for.
  EXPECT_EQ(Ask("exportFilesFromError", R"(,"id":"78")"),
            Error("Target server URL cannot be empty"));
  // This must come before AddFiles: the warning holds no file yet, so there is no list to
  // serialize.
  EXPECT_EQ(Ask("exportFilesFromError",
                R"(,"server":"https://up","id":"77","errorId":)" + std::to_string(lockedId())),
            Error("Failed to serialize files list"));
  // One name for each CSV case: a comma, a quote, a line break and a name that needs no quoting.
  AddFiles({"a,b", "q\"uote", "line\nfeed", "plain"});
  // Starts from an empty record, so that the reply waited for is the one to this export.
  console_.Clear();
  console_.Send(
      R"({"m":"action","action":"exportFilesFromError","token":"t","server":"https://up")" +
      Locked() + "}");
  ASSERT_TRUE(console_.WaitForReplies(1));
  EXPECT_EQ(
      console_.Replies()[0],
      R"({"complete":false,"info":"Files list is serialized. Sending...","m":"action","token":"t"})");
  std::vector<std::shared_ptr<BaseFeedback>> reports = Reports();
  ASSERT_EQ(reports.size(), 1u);
  const auto report = std::dynamic_pointer_cast<AgentErrorFilesListFeedback>(reports[0]);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(report->GetServerUrl(), "https://up");
  EXPECT_EQ(report->GetToken(), "t");
  // Rows come in name order, not in the order added: q"uote went in second and is last. A field
  // with a comma, quote or line break is quoted, an inner quote is doubled, and no line break ends
  // the text.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(report->GetFilesList().data()),
                        report->GetFilesList().size()),
            "name,path\n"
            "\"a,b\",\"/data/job/a,b\"\n"
            "\"line\nfeed\",\"/data/job/line\nfeed\"\n"
            "plain,/data/job/plain\n"
            "\"q\"\"uote\",\"/data/job/q\"\"uote\"");
}

TEST_F(MCActionFilesFromErrorTest, ACancelledExportHandsNothingOver) {
  AddFiles({"a1"});
  const BencEntity request = BencodedDict::FromJson(
      R"({"m":"action","action":"exportFilesFromError","token":"x","server":"https://up")" +
      Locked() + "}");
  const BencEntity cancel = BencodedDict::FromJson(R"({"m":"action_cancel","token":"x"})");
  std::string cancelReply;
  // In one turn of the core thread: the job cannot complete in between.
  console_.OnCore([&] {
    console_.Handler()->OnActionMessage(request.AsDict());
    cancelReply = console_.Handler()->OnActionCancel(cancel.AsDict()).ToJson();
  });
  EXPECT_EQ(cancelReply, R"({"m":"action_cancel","token":"x"})");
  // The job completes on the core thread, after which nothing is registered.
  ASSERT_TRUE(WaitFor([&] {
    size_t running = 1;
    console_.OnCore([&] { running = console_.Handler()->RunningJobCount(); });
    return running == 0;
  }));
  // These checks mean something only after the wait, since an export still running would also have
  // left nothing yet.
  EXPECT_TRUE(Reports().empty());
  EXPECT_TRUE(console_.Replies().empty());
}

}  // namespace
