// The statistics block of the console's status reports: a transfer's record
// from its counters, its keys, and its place in a transfer's entry and in the
// totals of a report.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderState.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "orx/ManagedClient.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "transfer/TransferStats.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

TEST(ManagedClientStatusTest, TheRecordTakesTheTransfersCountersAndTheBlockWritesThemAll) {
  TestTransfer transfer(BaseTransfer::kSyncFolder, 1, 1);
  transfer.bytesLeftUp = 11;
  transfer.bytesLeftDown = 12;
  transfer.secondsLeftUp = 13;
  transfer.secondsLeftDown = 14;
  transfer.netUpTransferred = 15;
  transfer.netDownTransferred = 16;
  transfer.upTransferred = 17;
  transfer.downTransferred = 18;
  transfer.filesDownloaded = 19;
  transfer.disconnects = 20;
  transfer.peersOnline = 3;
  transfer.bytesIndexed = 21;
  transfer.filesIndexed = 22;
  transfer.bytesDeduplicated = 23;
  transfer.filesScanned = 24;
  transfer.allOwnedFilesHaveRemoteCopy = false;
  transfer.stats.a = 25;
  transfer.stats.b = 26;
  transfer.RefreshStatsRecord();
  BencEntity block(BENC_DICT);
  ManagedClient::SerializeTransferStats(block.AsDict(), transfer.stats);
  EXPECT_EQ(block.ToJson(),
            R"({"bytesDeduplicated":23,"connections":3,"diff":{"down":12,"up":11},)"
            R"("eta":{"down":14,"up":13},"filesScanned":24,"indexed":{"bytes":21,"files":22},)"
            R"("priorityPeersUploadComplete":false,"speed":{"disconnects":20},)"
            R"("transferred":{"a":25,"b":26,"dataDown":18,"dataUp":17,"down":16,)"
            R"("files_down":19,"up":15}})");
}

// A connected client whose reports are recorded, on a core manager with two
// folders.
class ManagedClientStatusReportTest : public ::testing::Test {
 protected:
  ManagedClientStatusReportTest() {
    manager_ = SyncManager::Create();
    for (uint64_t id : {1, 2}) {
      auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, id, 1);
      folder->mcInfo.jobIdText = "job" + std::to_string(id);
      folder->bytesLeftDown = static_cast<int64_t>(100 * id);
      folder->secondsLeftDown = static_cast<int64_t>(10 * id);
      folder->RefreshStatsRecord();
      manager_->RegisterSyncFolder(folder);
      folders_.push_back(folder);
    }
    console_.Client()->SetState(ManagedClient::CONNECTED, std::string());
  }
  ~ManagedClientStatusReportTest() override {
    for (TestTransfer* folder : folders_) manager_->RemoveTransfer(folder, false);
    SyncManager::Destroy();
  }

  StorageFolder storage_;
  ScopedCoreLock lock_;
  RecordingConsole console_;
  SyncManager* manager_ = nullptr;
  std::vector<TestTransfer*> folders_;
};

// The integer at a dotted path of a dictionary; -1 when absent.
int64_t At(const BencodedDict& dict, std::string_view path) {
  const BencEntity* value = dict.FindPath(path);
  return value != nullptr ? value->GetInt64(-1) : -1;
}

TEST_F(ManagedClientStatusReportTest, EntriesCarryTheirBlockAndTheTotalsSumAndTakeTheLargest) {
  manager_->UpdateTransferTotals();
  console_.Client()->SendStatus(true, nullptr);
  ASSERT_EQ(console_.ClientMessages().size(), 1u);
  const BencEntity status = BencodedDict::FromJson(console_.ClientMessages()[0].c_str());
  EXPECT_EQ(At(status.AsDict(), "total.diff.down"), 300) << console_.ClientMessages()[0];
  EXPECT_EQ(At(status.AsDict(), "total.eta.down"), 20);
  const BencEntity* complete = status.AsDict().FindPath("total.priorityPeersUploadComplete");
  ASSERT_NE(complete, nullptr);
  EXPECT_TRUE(complete->GetBool(false));
  const BencEntity* shares = status.AsDict().Find("shares");
  ASSERT_NE(shares, nullptr);
  ASSERT_EQ(shares->AsList().GetCount(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const BencodedDict& entry = *shares->AsList().GetDict(i);
    const int64_t id = entry.GetString("id") == "job1" ? 1 : 2;
    EXPECT_EQ(At(entry, "diff.down"), 100 * id);
    EXPECT_EQ(At(entry, "eta.down"), 10 * id);
    EXPECT_EQ(At(entry, "transferred.files_down"), 0);
    EXPECT_EQ(At(entry, "connections"), 0);
  }

  // One folder's outstanding amount changes: its entry carries only that.
  console_.Clear();
  folders_[0]->bytesLeftDown = 150;
  folders_[0]->RefreshStatsRecord();
  manager_->UpdateTransferTotals();
  console_.Client()->MarkTransferForStatus(folders_[0]);
  console_.Client()->SendStatus(false, nullptr);
  ASSERT_EQ(console_.ClientMessages().size(), 1u);
  const BencEntity change = BencodedDict::FromJson(console_.ClientMessages()[0].c_str());
  EXPECT_EQ(change.AsDict().Find("shares")->AsList().GetDict(0)->AsEntity().ToJson(),
            R"({"diff":{"down":150},"id":"job1"})");
  EXPECT_EQ(change.AsDict().Find("total")->ToJson(), R"({"diff":{"down":350}})");
}

// A folder's error that keeps its scope and code but takes a new text (a
// service's refusal after "Invalid credentials") goes with the next status,
// as does its removal, for either kind of error the folder lists.
TEST_F(ManagedClientStatusReportTest, AnErrorsNewTextAndItsRemovalGoWithTheNextStatus) {
  // An error made at clock 0 is not active.
  UpdateCachedClocks();
  ASSERT_TRUE(folders_[0]->AddListener(ListenerList<SyncCoreListener*>::Entry(
      console_.Client().get(), "ManagedClientStatusReportTest")));
  const auto made = [](bool critical,
                       const std::string& text) -> std::shared_ptr<BaseTransferError> {
    if (critical) return std::make_shared<TransferCriticalError>(6, SE_FS_NOT_MOUNTED_FOLDER, text);
    return std::make_shared<TransferError>(6, SE_FS_NOT_MOUNTED_FOLDER, text);
  };
  for (const bool critical : {false, true}) {
    FolderState& state = *folders_[0]->folderState;
    state.HandleTransferError(made(critical, "Invalid credentials"));
    console_.Client()->SendStatus(true, nullptr);
    ASSERT_EQ(console_.ClientMessages().size(), 1u);
    EXPECT_NE(console_.ClientMessages()[0].find("Invalid credentials"), std::string::npos)
        << console_.ClientMessages()[0];

    console_.Clear();
    state.HandleTransferError(made(critical, "We calculated a different signature"));
    ASSERT_EQ(state.GetErrors().size(), 1u);
    console_.Client()->SendStatus(false, nullptr);
    ASSERT_EQ(console_.ClientMessages().size(), 1u) << critical;
    const std::string changed = console_.ClientMessages()[0];
    EXPECT_NE(changed.find("We calculated a different signature"), std::string::npos) << changed;
    EXPECT_EQ(changed.find("Invalid credentials"), std::string::npos) << changed;

    console_.Clear();
    state.ClearError(6, SE_FS_NOT_MOUNTED_FOLDER);
    console_.Client()->SendStatus(false, nullptr);
    ASSERT_EQ(console_.ClientMessages().size(), 1u) << critical;
    const BencEntity cleared = BencodedDict::FromJson(console_.ClientMessages()[0].c_str());
    const BencEntity* shares = cleared.AsDict().Find("shares");
    ASSERT_NE(shares, nullptr) << console_.ClientMessages()[0];
    const BencodedDict& entry = *shares->AsList().GetDict(0);
    EXPECT_EQ(entry.GetString("id"), "job1");
    ASSERT_NE(entry.Find("errors"), nullptr) << console_.ClientMessages()[0];
    EXPECT_EQ(entry.Find("errors")->ToJson(), "[]");
    console_.Clear();
  }
}

TEST_F(ManagedClientStatusReportTest, TheStatisticsReportGoesOnlyWhileCollectedAndNotTurnedOff) {
  const bool saved = CoreSettings().collect_stats.load();
  struct Case {
    bool collect;
    const char* interval;
    bool sent;
  };
  for (const Case& test : {Case{true, "5", true}, Case{false, "5", false}, Case{true, "0", false},
                           Case{true, "-1", false}}) {
    console_.Clear();
    CoreSettings().collect_stats.store(test.collect);
    ASSERT_TRUE(console_.Context()->settings->SetValueFromText(
        TransferSettings::kAgentStatsUpdateInterval, test.interval));
    console_.Client()->SendStats();
    ASSERT_EQ(console_.ClientMessages().size(), test.sent ? 1u : 0u)
        << test.collect << " " << test.interval;
    if (!test.sent) continue;
    const BencEntity message = BencodedDict::FromJson(console_.ClientMessages()[0].c_str());
    EXPECT_EQ(message.AsDict().GetString("m"), "stats");
    // The report is JSON text in a string, of the session statistics'
    // kinds and the two threads' loads (no drives here).
    const BencEntity stats = BencodedDict::FromJson(message.AsDict().GetString("stats").c_str());
    std::string keys;
    for (const auto& [key, value] : stats.GetMapUnchecked()) keys += key + " ";
    EXPECT_EQ(keys, "cpu dn mem mtl ntl up ");
  }
  CoreSettings().collect_stats.store(saved);
}

}  // namespace
