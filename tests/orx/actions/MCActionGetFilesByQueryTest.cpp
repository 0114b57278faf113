// getFilesByQuery over a loaded folder of console job id 7 on a console with
// running pools: the refusals, the document of several ids with their
// errors and the answer's limit, and the on-disk check of the query's path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "fs/DiskIO.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/TreeScanTask.h"
#include "orx/actions/MCActionsHandler.h"
#include "support/FakeFilesController.h"
#include "support/RecordingConsole.h"
#include "support/TestTransfer.h"
#include "util/BencodedDict.h"

namespace {

constexpr char kLogFiles[] =
    R"({"operator":"LIKE","operands":{"column":"path","value":"\\.log$"}})";

class MCActionGetFilesByQueryTest : public ::testing::Test {
 protected:
  MCActionGetFilesByQueryTest() {
    console_.OnCore([this] {
      manager_ = SyncManager::Create();
      job_ = new TestTransfer(BaseTransfer::kTransferJob, 3, 1);
      job_->mcInfo.jobId = 7;
      fake_ = std::make_unique<FakeFilesController>();
      SyncFilesController& controller = fake_->Controller();
      controller.databaseLoaded = true;
      // The disk check runs on the console's own disk pool.
      controller.diskIO = console_.Handler()->GetDiskIO().lock();
      controller.driveId = console_.Handler()->GetActionDriveId();
      fake_->AddFile("a.log", 2000, 1700000000);
      fake_->AddFile("b.txt", 10, 1700000000);
      fake_->AddFile("sub/c.log", 5000, 1700000000);
      job_->filesController = fake_->Shared();
      manager_->RegisterTransferJob(job_);
    });
  }
  ~MCActionGetFilesByQueryTest() override {
    console_.OnCore([this] {
      job_->removable = true;
      job_->filesController.reset();
      manager_->RemoveTransfer(job_, false);
      // The finished walks hold the controller until they are pruned; the
      // core manager wants none left when it goes.
      TreeScanTask::PruneFinished();
      fake_.reset();
      SyncManager::Destroy();
    });
  }

  // The final reply's parsed "info" document; fails the test on another reply.
  BencEntity Query(const std::string& fields) {
    const std::string reply =
        console_.Ask(R"({"m":"action","action":"getFilesByQuery","token":"q")" + fields + "}");
    const BencEntity parsed = BencodedDict::FromJson(reply);
    EXPECT_EQ(parsed.AsDict().GetString("m"), "filesByQueryResult") << reply;
    EXPECT_EQ(parsed.AsDict().GetInt64("storageId", -1), 4) << reply;
    BencEntity info = BencodedDict::FromJson(parsed.AsDict().GetString("info"));
    EXPECT_TRUE(info.IsDict()) << reply;
    return info;
  }

  static std::vector<std::string> Paths(const BencEntity& document, const std::string& id) {
    std::vector<std::string> paths;
    const BencEntity* job = document.AsDict().Find(id);
    const BencEntity* files = job != nullptr ? job->AsDict().Find("files") : nullptr;
    if (files == nullptr) return {"<no files list>"};
    for (const BencEntity& file : files->GetVectorUnchecked()) {
      paths.push_back(file.AsDict().GetString("path"));
    }
    return paths;
  }

  std::unique_ptr<FakeFilesController> fake_;
  RecordingConsole console_{RecordingConsole::Pools::kRunning};
  SyncManager* manager_ = nullptr;
  TestTransfer* job_ = nullptr;
};

TEST_F(MCActionGetFilesByQueryTest, BadIdsAndConditionsAreRefusedBeforeAnythingIsListed) {
  struct Case {
    std::string fields;
    std::string error;
  };
  const std::string where = std::string(R"(,"where":)") + kLogFiles;
  const Case cases[] = {
      {where, "Invalid job run id"},
      {R"(,"id":"")" + where, "Invalid job run id"},
      {R"(,"id":["7",""])" + where, "Invalid job run id"},
      {R"(,"id":["7",5])" + where, "Invalid job run id"},
      {R"(,"id":"7")", "Bad request"},
      {R"(,"id":"7","where":{})", "Bad request"},
      {R"(,"id":"7","where":[1])", "Bad request"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(console_.Ask(R"({"m":"action","action":"getFilesByQuery","token":"q")" + c.fields +
                           "}"),
              R"({"error":")" + c.error + R"(","m":"action","token":"q"})")
        << c.fields;
  }
  // A tree that does not compile is answered once, as the job's own reply.
  EXPECT_EQ(console_.Ask(R"({"m":"action","action":"getFilesByQuery","token":"q","id":"7",)"
                         R"("where":{"operator":"LIKE","operands":{"column":"path","value":"a("}}})"),
            R"({"error":"Invalid file query","m":"filesByQueryResult","storageId":0,"token":"q"})");
}

TEST_F(MCActionGetFilesByQueryTest, EachIdGetsItsMatchesAndErrorsUpToTheAnswersLimit) {
  const BencEntity document =
      Query(R"(,"id":["7","99","7"],"storageId":4,"where":)" + std::string(kLogFiles));
  EXPECT_EQ(Paths(document, "7"), (std::vector<std::string>{"a.log", "sub/c.log", "a.log",
                                                             "sub/c.log"}))
      << "a repeated id appends to its own lists: " << document.ToJson();
  EXPECT_EQ(document.AsDict().Find("99")->ToJson(),
            R"({"errors":[{"code":"SE_NO_ERROR","description":)"
            R"("Can't find a transfer with provided job id"}],"files":[]})");
  const BencEntity& first =
      document.AsDict().Find("7")->AsDict().Find("files")->GetVectorUnchecked()[0];
  EXPECT_EQ(first.AsDict().GetString("otime"), "6") << "the event id is a text";
  EXPECT_EQ(first.AsDict().GetInt64("existsOnDisk", -1), 1);
  EXPECT_EQ(first.AsDict().GetInt64("isParentAvailable", -1), 1);
  EXPECT_TRUE(first.AsDict().Find("info") != nullptr && first.AsDict().Find("info")->IsDict());

  EXPECT_EQ(Query(R"(,"id":[],"storageId":4,"where":)" + std::string(kLogFiles)).ToJson(), "{}");

  // A limit beyond one frame's bound is cut at the bound, and the id where
  // the files ran out says so; a limit the answer does not reach says nothing.
  std::string ids;
  for (int i = 0; i < 5100; ++i) ids += std::string(i == 0 ? "" : ",") + "\"7\"";
  const BencEntity many = Query(R"(,"id":[)" + ids +
                                R"(],"limit":4294967295,"storageId":4,)"
                                R"("where":)" +
                                std::string(kLogFiles));
  EXPECT_EQ(Paths(many, "7").size(), 10000u);
  const std::string errors = many.AsDict().Find("7")->AsDict().Find("errors") != nullptr
                                 ? many.AsDict().Find("7")->AsDict().Find("errors")->ToJson()
                                 : std::string();
  EXPECT_NE(errors.find("The answer holds at most 10000 files"), std::string::npos) << errors;
  EXPECT_EQ(document.ToJson().find("The answer holds"), std::string::npos);

  // Three files in all: the second pass of the id keeps what is left.
  const BencEntity limited =
      Query(R"(,"id":["7","7"],"limit":3,"storageId":4,"where":)" + std::string(kLogFiles));
  EXPECT_EQ(Paths(limited, "7"), (std::vector<std::string>{"a.log", "sub/c.log", "a.log"}))
      << limited.ToJson();
}

TEST_F(MCActionGetFilesByQueryTest, AnEqualPathIsCheckedOnDiskAndAFileOnlyOnDiskIsUnknown) {
  {
    std::ofstream(fake_->Folder().Path() + "/only-on-disk.log") << "twelve bytes";
  }
  const std::string where =
      R"(,"where":{"operator":"=","operands":{"column":"path","value":"only-on-disk.log"}})";
  const BencEntity document = Query(R"(,"id":"7","storageId":4)" + where);
  const BencEntity* files = document.AsDict().Find("7")->AsDict().Find("files");
  ASSERT_EQ(files->GetVectorUnchecked().size(), 1u) << document.ToJson();
  const BencEntity& record = files->GetVectorUnchecked()[0];
  EXPECT_EQ(record.AsDict().GetString("path"), "only-on-disk.log");
  const std::string state = record.AsDict().Find("info")->AsDict().GetString("unknown");
  EXPECT_EQ(state.rfind("State on disk: mtime = ", 0), 0u) << state;
  EXPECT_NE(state.find(", size = 12"), std::string::npos) << state;

  // A file the folder lists is its entry's record, with no record for the
  // disk alone; the entry's form falls back without the debug log.
  {
    std::ofstream(fake_->Folder().Path() + "/a.log") << "four";
  }
  const BencEntity listed = Query(
      R"(,"id":"7","storageId":4,"where":{"operator":"=","operands":{"column":"path","value":"a.log"}})");
  EXPECT_EQ(Paths(listed, "7"), std::vector<std::string>{"a.log"}) << listed.ToJson();
  const BencEntity& entry =
      listed.AsDict().Find("7")->AsDict().Find("files")->GetVectorUnchecked()[0];
  EXPECT_EQ(entry.AsDict().GetInt64("size", 0), 2000);
  EXPECT_EQ(entry.AsDict().GetString("rawFileEntry"), "");

  // Neither in the folder nor on disk: nothing to say.
  const BencEntity absent = Query(
      R"(,"id":"7","storageId":4,"where":{"operator":"=","operands":{"column":"path","value":"gone.log"}})");
  EXPECT_EQ(absent.ToJson(), R"({"7":{"files":[]}})");
}

// The disk check answers only for what lies in the folder once ".." and links
// are resolved: a sibling whose name begins with the root's, the folder
// above and a link out get no disk note, while a file reached through a link
// that stays inside does.
TEST_F(MCActionGetFilesByQueryTest, TheDiskCheckAnswersNothingForAPathThatLeavesTheFolder) {
  namespace fs = std::filesystem;
  const std::string root = fake_->Folder().Path();
  const std::string sibling = root + "x";
  const std::string above = fs::path(root).parent_path().string();
  struct Cleanup {
    std::vector<std::string> paths;
    ~Cleanup() {
      for (const std::string& path : paths) fs::remove_all(path);
    }
  } cleanup{{sibling, above + "/above-secret.txt"}};
  fs::create_directories(sibling);
  std::ofstream(sibling + "/secret.txt") << "sibling secret";
  std::ofstream(above + "/above-secret.txt") << "above";
  fs::create_directories(root + "/inner");
  std::ofstream(root + "/inner/kept.txt") << "kept inside";
  fs::create_symlink(sibling, root + "/out");
  fs::create_symlink(root + "/inner", root + "/in");
  const std::string base = fs::path(root).filename().string();

  struct Case {
    std::string path;
    bool answered;
  };
  const Case cases[] = {
      {"inner/kept.txt", true},
      {"../" + base + "x/secret.txt", false},
      {sibling + "/secret.txt", false},
      {"../above-secret.txt", false},
      {"inner/../../above-secret.txt", false},
      {"out/secret.txt", false},
      {"in/kept.txt", true},
  };
  for (const Case& c : cases) {
    const BencEntity document =
        Query(R"(,"id":"7","storageId":4,"where":{"operator":"=","operands":{"column":"path",)"
              R"("value":")" +
              c.path + R"("}})");
    const std::string text = document.ToJson();
    EXPECT_EQ(text.find("State on disk") != std::string::npos, c.answered)
        << c.path << ": " << text;
    EXPECT_EQ(text.find("size = 14"), std::string::npos) << c.path << ": " << text;
  }
}

}  // namespace
