#include "gui/SyncUIEventCallbackListener.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/BaseCoreError.h"
#include "core/CoreLock.h"
#include "core/CoreState.h"
#include "core/ErrorInfo.h"
#include "core/PeerID.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "orx/PostponedJob.h"
#include "support/RunTool.h"
#include "support/TestTransfer.h"
#include "util/BencEntity.h"

namespace {

struct SentCallback {
  int32_t id;
  std::string value;
  bool canDeferred;

  bool operator==(const SentCallback& other) const {
    return id == other.id && value == other.value && canDeferred == other.canDeferred;
  }
};

void PrintTo(const SentCallback& c, std::ostream* out) {
  *out << "{" << c.id << ", " << c.value << ", " << c.canDeferred << "}";
}

class RecordingListener final : public SyncUIEventCallbackListener {
 public:
  bool SendCallback(int32_t id, const std::string& value, bool canDeferred) override {
    sent.push_back({id, value, canDeferred});
    return true;
  }
  std::vector<SentCallback> sent;
};

// True when python3's json.loads reads every text whole.
bool PythonReadsJson(const std::vector<std::string>& texts) {
  std::vector<std::string> command = {
      "python3", "-c", "import json, sys\nfor t in sys.argv[1:]: json.loads(t)\nprint('ok')"};
  command.insert(command.end(), texts.begin(), texts.end());
  const ToolResult result = RunTool(command);
  return result.exitCode == 0 && result.output == "ok\n";
}

class SyncUIEventCallbackListenerTest : public ::testing::Test {
 protected:
  SyncUIEventCallbackListenerTest()
      : folder_(BaseTransfer::kSyncFolder, 1, 0),
        job_(BaseTransfer::kTransferJob, 2, 0),
        peer_(PeerID::FromString("0123456789abcdef0123456789abcdef01234567")) {
    folder_.folderPath = "/data/photos";
    peer_.SetName("nas");
    saved_ = CoreSettings().sync_max_time_diff.load();
    CoreSettings().sync_max_time_diff.store(600);
  }
  ~SyncUIEventCallbackListenerTest() override { CoreSettings().sync_max_time_diff.store(saved_); }

  static SyncFileEntry File(const std::string& name, const std::string& diskName = "") {
    SyncFileEntry entry;
    entry.SetType(SyncFileEntry::kTypeFile);
    entry.SetName(name);
    if (!diskName.empty()) entry.SetNameOnDisk(diskName);
    return entry;
  }

  std::vector<SentCallback> Run(const std::function<void(SyncUIEventCallbackListener&)>& event) {
    RecordingListener listener;
    ScopedCoreLock lock;
    event(listener);
    return listener.sent;
  }

  TestTransfer folder_;
  TestTransfer job_;
  SyncPeer peer_;
  int32_t saved_ = 0;
};

TEST_F(SyncUIEventCallbackListenerTest, EachEventMakesItsCallbacks) {
  auto pending = std::make_shared<PostponedJob>();
  pending->type = "sync";
  pending->name = "job \"A\"";
  pending->path = "/in";
  pending->shareId = ByteVector("\x01\xab", 2);
  auto failed = std::make_shared<PostponedJob>(*pending);
  failed->errorCode = SE_FS_NO_PERMISSIONS;
  failed->errorMessage = "denied";
  const std::deque<std::shared_ptr<PostponedJob>> jobs = {pending, failed};
  BencEntity result(BENC_DICT);
  result.InsertInt("done", 1);
  const SyncFileEntry future = File("clock.txt");
  SyncFileEntry folderEntry = File("dir");
  folderEntry.SetType(SyncFileEntry::kTypeFolder);
  const SyncFileEntry big = File("big.iso");
  const SyncFileEntry replaced = File("a:b", "a_b");
  const SyncFileEntry longer = File("a:b", "a%3Ab");

  struct Case {
    const char* name;
    std::function<void(SyncUIEventCallbackListener&)> event;
    std::vector<SentCallback> expected;
  };
  const std::vector<Case> cases = {
      {"settings loaded", [](auto& l) { l.OnSettingsLoaded(); }, {{54, "", false}}},
      {"core started", [](auto& l) { l.OnCoreStarted(); }, {{53, "", false}}},
      {"paused", [](auto& l) { l.OnPaused(); }, {{3, "{ \"value\": true}", false}}},
      {"resumed", [](auto& l) { l.OnResumed(); }, {{3, "{ \"value\": false}", false}}},
      {"debug log on",
       [](auto& l) { l.OnDebugLogEnabledChanged(true); },
       {{13, "{ \"value\": true}", false}}},
      {"debug log off",
       [](auto& l) { l.OnDebugLogEnabledChanged(false); },
       {{13, "{ \"value\": false}", false}}},
      {"device name: the new one only",
       [](auto& l) { l.OnDeviceNameChanged("old", "new \"box\""); },
       {{56, "{\"value\":\"new \\\"box\\\"\"}", false}}},
      {"ui pending event", [](auto& l) { l.OnUiPendingEvent(); }, {{43, "", false}}},
      {"console state with a message",
       [](auto& l) { l.OnManagementConnectionStateChanged(4, "up"); },
       {{59, "{\"message\":\"up\",\"value\":4}", false}}},
      {"console state without a message",
       [](auto& l) { l.OnManagementConnectionStateChanged(1, ""); },
       {{59, "{\"value\":1}", false}}},
      {"pending jobs",
       [&](auto& l) { l.OnPendingJobsChanged(jobs); },
       {{61,
         "{\"value\":[{\"name\":\"job "
         "\\\"A\\\"\",\"path\":\"/in\",\"share_id\":\"01ab\",\"type\":\"sync\"},"
         "{\"error\":{\"code\":1000000000101,\"message\":\"denied\"},\"name\":\"job \\\"A\\\"\","
         "\"path\":\"/in\",\"share_id\":\"01ab\",\"type\":\"sync\"}]}",
         false}}},
      {"no pending jobs",
       [](auto& l) { l.OnPendingJobsChanged({}); },
       {{61, "{\"value\":[]}", false}}},
      {"long-running task result",
       [&](auto& l) { l.OnLongRunningTaskResult(result); },
       {{62, "{\"done\":1}", false}}},
      {"folder not found",
       [&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_NO_FOLDER)); },
       {{12,
         "{\"value\":\"Can't find '/data/photos', because it must have been moved or deleted. "
         "Please "
         "choose correct location in Folder preferences.\"}",
         true}}},
      {"no permissions",
       [&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_NO_PERMISSIONS)); },
       {{12, "{\"value\":\"You don't have enough permissions to access '/data/photos'.\"}", true}}},
      {"service files missing",
       [&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_NOT_MOUNTED_FOLDER)); },
       {{12,
         "{\"value\":\"Can't sync '/data/photos', because its service files are not correct or "
         "missing. "
         "Please re-add the folder.\"}",
         true}}},
      {"database error",
       [&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_DATABASE_ERROR)); },
       {{12, "{\"value\":\"Can't sync '/data/photos' because of a database error.\"}", true}}},
      {"another folder error code",
       [&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_DATABASE_ERROR + 1)); },
       {}},
      {"a transfer job's folder error",
       [&](auto& l) { l.OnTransferError(&job_, ErrorInfo(SE_FS_NO_FOLDER)); },
       {}},
      {"replaced characters",
       [&](auto& l) { l.OnFileConflict(replaced, &folder_); },
       {{12,
         "{\"value\":\"Illegal characters in 'a:b' on this device were replaced by the supported "
         "ones.\"}",
         false}}},
      {"replaced characters, disk name of another length",
       [&](auto& l) { l.OnFileConflict(longer, &folder_); },
       {}},
      {"file too big",
       [&](auto& l) { l.OnFileTooBig(&folder_, big); },
       {{12,
         "{\"value\":\"Can't sync 'big.iso', because the file system on your disk doesn't support "
         "writing large files.\"}",
         true}}},
      {"future modification time",
       [&](auto& l) { l.OnFileFutureModificationTime(future, &folder_); },
       {{12,
         "{\"value\":\"clock.txt has invalid modification time and may cause other files to be "
         "rewritten.\"}",
         true}}},
      {"future modification time of a folder",
       [&](auto& l) { l.OnFileFutureModificationTime(folderEntry, &folder_); },
       {}},
      {"future modification time without a transfer",
       [&](auto& l) { l.OnFileFutureModificationTime(future, nullptr); },
       {}},
      {"ui list changed", [](auto& l) { l.OnUiListChanged(7); }, {{60, "{\"value\":7}", false}}},
  };
  std::vector<std::string> json;
  for (const Case& c : cases) {
    const std::vector<SentCallback> sent = Run(c.event);
    EXPECT_EQ(sent, c.expected) << c.name;
    for (const SentCallback& callback : sent) {
      if (!callback.value.empty()) json.push_back(callback.value);
    }
  }
  EXPECT_TRUE(PythonReadsJson(json));

  // A folder pending deletion says nothing of its errors and files.
  folder_.SetDeletePending(true);
  EXPECT_TRUE(
      Run([&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_NO_FOLDER)); }).empty());
  EXPECT_TRUE(Run([&](auto& l) { l.OnFileTooBig(&folder_, big); }).empty());
  EXPECT_TRUE(Run([&](auto& l) { l.OnFileConflict(replaced, &folder_); }).empty());
  EXPECT_TRUE(Run([&](auto& l) { l.OnFileFutureModificationTime(future, &folder_); }).empty());
}

TEST_F(SyncUIEventCallbackListenerTest, AVirtualFolderNamesItsVirtualPath) {
  folder_.virtualFolder = "/mnt/virtual";
  const auto sent =
      Run([&](auto& l) { l.OnTransferError(&folder_, ErrorInfo(SE_FS_DATABASE_ERROR)); });
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].value,
            "{\"value\":\"Can't sync '/mnt/virtual' because of a database error.\"}");
}

TEST_F(SyncUIEventCallbackListenerTest, APeerErrorSendsTheClockTextThenTheErrorWhole) {
  peer_.SetLastError(SE_MC_EXCESSIVE_TIME_DIFF);
  peer_.SetLastErrorMessage("clock \"off\" \\ by far");
  folder_.name = "Photos";
  folder_.transferId = 18446744073709551615ULL;
  const auto sent = Run([&](auto& l) { l.OnPeerError(&folder_, &peer_); });
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      (SentCallback{12,
                    "{\"value\":\"'nas' is not syncing with 'Photos' because the time difference "
                    "between these devices is more than 10 minutes.\"}",
                    false}));
  EXPECT_EQ(sent[1].id, 22);
  EXPECT_EQ(sent[1].value,
            "{\"value\":{\"errmsg\":\"clock \\\"off\\\" \\\\ by far\",\"error\":1000000000300,"
            "\"folderid\":\"18446744073709551615\",\"peerid\":\"" +
                peer_.GetPeerID().ToBase32() + "\"}}");
  EXPECT_FALSE(sent[1].canDeferred);
  EXPECT_TRUE(PythonReadsJson({sent[0].value, sent[1].value}));

  // Another code: only the peer error, with its 64-bit code whole.
  peer_.SetLastError(SE_MC_EXCESSIVE_TIME_DIFF + (1ULL << 33));
  const auto other = Run([&](auto& l) { l.OnPeerError(&folder_, &peer_); });
  ASSERT_EQ(other.size(), 1u);
  EXPECT_NE(
      other[0].value.find("\"error\":" + std::to_string(SE_MC_EXCESSIVE_TIME_DIFF + (1ULL << 33))),
      std::string::npos)
      << other[0].value;
}

TEST_F(SyncUIEventCallbackListenerTest, AnActiveClockErrorLeavesOnlyThePeerError) {
  peer_.SetLastError(SE_MC_EXCESSIVE_TIME_DIFF);
  SyncManager* manager = SyncManager::Create();
  {
    ScopedCoreLock lock;
    manager->GetCoreState().AddError(BaseCoreError::kError, SE_MC_EXCESSIVE_TIME_DIFF, "clock", 0,
                                     0);
  }
  const auto sent = Run([&](auto& l) { l.OnPeerError(&folder_, &peer_); });
  SyncManager::Destroy();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].id, 22);

  // And a folder pending deletion gets no clock text either.
  folder_.SetDeletePending(true);
  const auto pending = Run([&](auto& l) { l.OnPeerError(&folder_, &peer_); });
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, 22);
}

}  // namespace
