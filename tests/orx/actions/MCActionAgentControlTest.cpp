#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"

namespace {

std::string Request(const std::string& action, const std::string& fields = "") {
  return R"({"m":"action","action":")" + action + R"(","token":"t")" + fields + "}";
}

class MCActionAgentControlTest : public ::testing::Test {
 protected:
  std::string Ask(const std::string& json) { return console_.Ask(json); }

  ScopedCoreLock coreLock_;
  RecordingConsole console_;
};

TEST_F(MCActionAgentControlTest, FilePolicyActionIsNeverSupported) {
  LogCapture log(0x10200000u);
  EXPECT_EQ(Ask(Request("filePolicyAction", R"(,"policy":{"x":1})")),
            R"({"error":"Not supported","m":"action","token":"t"})");
  EXPECT_TRUE(log.Contains("]: Action filePolicyAction has failed"));
}

TEST_F(MCActionAgentControlTest, SetDeviceNameRefusesEmptyOverLongAndControlCharacterNames) {
  // A started core, whose state a rename is saved in.
  StorageFolder storage;
  SyncManager* manager = SyncManager::Create();
  ASSERT_TRUE(manager->LoadStateFile());
  manager->ApplyState();
  struct Case {
    std::string fields;
    std::string reply;
  };
  const std::string ok = R"({"m":"action","token":"t"})";
  const std::string empty = R"({"error":"Device name cannot be empty","m":"action","token":"t"})";
  const std::string invalid = R"({"error":"Invalid device name","m":"action","token":"t"})";
  const Case cases[] = {
      {"", empty},
      {R"(,"name":"")", empty},
      {R"(,"name":42)", empty},
      {R"(,"name":"box-2")", ok},
      {R"(,"name":")" + std::string(255, 'n') + "\"", ok},
      {R"(,"name":")" + std::string(256, 'n') + "\"", invalid},
      {R"(,"name":"two\nlines")", invalid},
      {R"(,"name":"bell\u0007")", invalid},
      {R"(,"name":"del\u007f")", invalid},
      {R"(,"name":"caf\u00e9 box")", ok},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Ask(Request("set_device_name", test.fields)), test.reply) << test.fields;
  }
  EXPECT_EQ(manager->GetDeviceName(), "caf\xC3\xA9 box");
  SyncManager::Destroy();
}

TEST_F(MCActionAgentControlTest, RecheckLockedFilesNeedsAKnownJob) {
  const std::string unknown =
      R"({"error":"Can't find a transfer with provided job id","m":"action","token":"t"})";
  EXPECT_EQ(Ask(Request("recheckLockedFiles")), unknown);
  EXPECT_EQ(Ask(Request("recheckLockedFiles", R"(,"id":"12")")), unknown);
  EXPECT_EQ(Ask(Request("recheckLockedFiles", R"(,"id":"x")")), unknown);
}

// In a child of its own: a restart is once per process. The console restarts
// a peer of its own, so no re-execution is armed.
TEST(MCActionRestartTest, RestartAnswersOkOnceThenNotSupported) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    TransferSettings::Global().SetValueFromText(TransferSettings::kMgmtServerPeer, "true");
    ScopedCoreLock lock;
    RecordingConsole console;
    if (console.Ask(Request("restart")) != R"({"info":"Ok","m":"action","token":"t"})") _exit(2);
    if (console.Ask(Request("restart")) !=
        R"({"error":"Not supported","m":"action","token":"t"})") {
      _exit(3);
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

class MCActionAddFilesTest : public ::testing::Test {
 protected:
  MCActionAddFilesTest() : manager_(SyncManager::Create()) {
    // A started core, whose state an addition is saved in.
    EXPECT_TRUE(manager_->LoadStateFile());
    manager_->ApplyState();
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 1, 1);
    folder->mcInfo.jobRunId = 5;
    manager_->RegisterSyncFolder(folder);
    auto* job = new TestTransfer(BaseTransfer::kTransferJob, 2, 1);
    job->mcInfo.jobRunId = 6;
    manager_->RegisterTransferJob(job);
  }
  ~MCActionAddFilesTest() override {
    while (!manager_->GetAllTransfers().empty()) {
      auto* transfer = static_cast<TestTransfer*>(manager_->GetAllTransfers().front());
      transfer->removable = true;
      manager_->RemoveTransfer(transfer, false);
    }
    SyncManager::Destroy();
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  ScopedCoreLock coreLock_;
  SyncManager* manager_;
  RecordingConsole console_;
};

TEST_F(MCActionAddFilesTest, RefusalsNameTheirReason) {
  const struct {
    const char* fields;
    const char* error;
  } cases[] = {
      {R"(,"jrid":99,"files":{})", "Can't find a transfer with provided job run id"},
      {R"(,"files":{})", "Can't find a transfer with provided job run id"},
      {R"(,"jrid":5,"files":{"a":"b"})", "Can't add files to this transfer type"},
      {R"(,"jrid":6,"files":["a"])", "Files list is empty"},
      {R"(,"jrid":6)", "Files list is empty"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(console_.Ask(Request("addFiles", test.fields)),
              std::string(R"({"error":")") + test.error + R"(","m":"action","token":"t"})")
        << test.fields;
  }
}

// The files a job takes live in its record in sync.dat: while that cannot
// be written, an addition is refused with the write's error before the job
// is even looked for.
TEST_F(MCActionAddFilesTest, AnAdditionWhileTheStateCannotBeSavedIsRefusedWithTheWritesError) {
  const std::string file = storage_.Folder().Path() + "/a-file";
  ASSERT_TRUE(WriteFileText(file, "x"));
  const std::string saved = Settings::GetStoragePath();
  Settings::SetStoragePath(file + "/storage");
  const std::string reply = console_.Ask(Request("addFiles", R"(,"jrid":6,"files":{"a":"b"})"));
  Settings::SetStoragePath(saved);
  EXPECT_EQ(reply,
            R"({"error":"the state cannot be saved: Not a directory","m":"action","token":"t"})");
}

}  // namespace
