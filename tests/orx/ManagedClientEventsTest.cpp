// The console's events on a connected client whose messages are recorded:
// which transfers each event takes, and what "transfer_completed" clears and
// reports. Completing a real job, and the scans, are the built agent's test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/TransferError.h"
#include "fs/SyncFilesController.h"
#include "orx/ManagedClient.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// A transfer job "J" and a sync folder "F", each with a files controller.
class ManagedClientEventsTest : public ::testing::Test {
 protected:
  ManagedClientEventsTest() {
    manager_ = SyncManager::Create();
    job_ = new TestTransfer(BaseTransfer::kTransferJob, 1, 1);
    job_->mcInfo.jobIdText = "J";
    job_->filesController = std::make_shared<SyncFilesController>();
    EXPECT_TRUE(manager_->RegisterTransferJob(job_));
    folder_ = new TestTransfer(BaseTransfer::kSyncFolder, 2, 1);
    folder_->mcInfo.jobIdText = "F";
    folder_->filesController = std::make_shared<SyncFilesController>();
    manager_->RegisterSyncFolder(folder_);
    console_.Client()->SetState(ManagedClient::CONNECTED, std::string());
  }
  ~ManagedClientEventsTest() override {
    for (TestTransfer* transfer : {job_, folder_}) {
      transfer->filesController.reset();
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  bool Event(const std::string& json) {
    return console_.Client()->ProcessEvent(BencodedDict::FromJson(json.c_str()).AsDict());
  }
  // The scopes of the job's errors, in list order.
  std::string Scopes() const {
    std::string scopes;
    for (const auto& error : job_->folderState->GetErrorList()) {
      scopes += std::to_string(static_cast<const TransferError&>(*error).GetScope()) + " ";
    }
    return scopes;
  }

  StorageFolder storage_;
  ScopedCoreLock lock_;
  RecordingConsole console_;
  SyncManager* manager_ = nullptr;
  TestTransfer* job_ = nullptr;
  TestTransfer* folder_ = nullptr;
};

TEST_F(ManagedClientEventsTest, EventsOfTheWrongKindOrNameOrForNoTransferChangeNothing) {
  job_->folderState->AddError(
      std::make_shared<TransferError>(FolderState::kScopeFileEntry, SE_FS_NO_FOLDER, "x"));
  for (const char* event : {
           R"({"m":"event","event":"transfer_completed","id":"F"})",
           R"({"m":"event","event":"transfer_completed","id":"nobody"})",
           R"({"m":"event","event":"transfer_completed"})",
           R"({"m":"event","event":"scanTransferPath","id":"J","path":""})",
           R"({"m":"event","event":"scanTransferPath","id":"F","path":"../x"})",
           R"({"m":"event","event":"scanTransferPath","id":"F","path":"/etc"})",
           R"({"m":"event","event":"noSuchEvent","id":"J"})",
           R"({"m":"event","id":"J"})",
       }) {
    EXPECT_FALSE(Event(event)) << event;
  }
  EXPECT_EQ(Scopes(), "8 ");
  EXPECT_TRUE(console_.ClientMessages().empty());
}

// The job's file errors go, others stay; the console sees them go at once,
// in a report of the job alone, not at the next report's second.
TEST_F(ManagedClientEventsTest, ACompletedJobLosesItsFileErrorsAndTheConsoleSeesThemGoAtOnce) {
  job_->folderState->AddError(
      std::make_shared<TransferError>(FolderState::kScopeFileEntry, SE_FS_NO_FOLDER, "file"));
  job_->folderState->AddError(std::make_shared<TransferError>(7, SE_FS_NO_FOLDER, "job"));
  ASSERT_EQ(Scopes(), "8 7 ");
  EXPECT_TRUE(Event(R"({"m":"event","event":"transfer_completed","id":"J"})"));
  EXPECT_EQ(Scopes(), "7 ");
  ASSERT_EQ(console_.ClientMessages().size(), 1u);
  const BencEntity status = BencodedDict::FromJson(console_.ClientMessages()[0].c_str());
  EXPECT_EQ(status.AsDict().GetString("m"), "status");
  const BencEntity* shares = status.AsDict().Find("shares");
  ASSERT_TRUE(shares != nullptr && shares->IsList()) << console_.ClientMessages()[0];
  ASSERT_EQ(shares->AsList().GetCount(), 1u);
  EXPECT_EQ(shares->AsList().GetDict(0)->GetString("id"), "J");

  console_.Clear();
  EXPECT_TRUE(Event(R"({"m":"event","event":"transfer_completed","id":"J"})"));
  EXPECT_TRUE(console_.ClientMessages().empty());
  EXPECT_EQ(Scopes(), "7 ");
}

// A path the console asks to scan stays inside its folder: the normal form
// of a relative path, and nothing for one that is absolute or climbs.
TEST(ManagedClientScanPathTest, AScanPathIsRelativeInNormalFormOrRefused) {
  struct Case {
    const char* given;
    std::optional<std::string> normal;
  };
  const Case cases[] = {
      {"", ""},
      {".", ""},
      {"sub", "sub"},
      {"./sub//", "sub"},
      {"a/./b/", "a/b"},
      {"a..b/c", "a..b/c"},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/..", std::nullopt},
      {"a/../b", std::nullopt},
      {"/etc", std::nullopt},
      {"//etc", std::nullopt},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(ManagedClient::NormalizeScanPath(test.given), test.normal) << test.given;
  }
}

}  // namespace
