// The console's realtime data sessions through the action frame: when each
// kind sends and stops, what an update changes, and the payloads that do not
// need a live network (scans, activity of unknown jobs, connections of a
// folder without peers). The client's own messages are recorded; the clock
// is the test's.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/SyncManager.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/SyncFilesController.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "orx/ManagedClient.h"
#include "orx/actions/MCActionsHandler.h"
#include "orx/actions/MCRealtimeDataSessions.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/RecordingConsole.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

std::string Request(const std::string& action, const std::string& fields) {
  return R"({"m":"action","action":")" + action + R"(","token":"t")" + fields + "}";
}

// A core manager with one sync folder of console job id 41 whose files
// controller has a scan history; everything on the core thread of a
// console with pools.
class MCRealtimeDataSessionsTest : public ::testing::Test {
 protected:
  MCRealtimeDataSessionsTest() {
    console_.OnCore([this] {
      manager_ = SyncManager::Create();
      folder_ = new TestTransfer(BaseTransfer::kSyncFolder, 4, 1);
      folder_->mcInfo.jobId = 41;
      folder_->filesController = std::make_shared<SyncFilesController>();
      folder_->filesController->SetRootPath("/data/f");
      folder_->filesController->periodicEnabled = false;
      manager_->RegisterSyncFolder(folder_);
    });
  }
  ~MCRealtimeDataSessionsTest() override {
    console_.OnCore([this] {
      folder_->filesController.reset();
      manager_->RemoveTransfer(folder_, false);
      SyncManager::Destroy();
    });
  }

  void Send(const std::string& action, const std::string& fields) {
    console_.Send(Request(action, fields));
  }
  // One second passes, then the client's tick.
  void Tick() {
    clock_.Advance(1);
    console_.OnCore([this] { console_.Client()->TickRealtimeSessions(); });
  }
  size_t SessionCount() {
    size_t count = 0;
    console_.OnCore([&] { count = console_.Client()->GetRealtimeSessions().size(); });
    return count;
  }
  std::vector<std::string> Messages() const { return console_.ClientMessages(); }
  // The message's payload key parsed from its JSON text (an object or a
  // list).
  static BencEntity Payload(const std::string& message, const char* key) {
    const std::string text = BencodedDict::FromJson(message.c_str()).AsDict().GetString(key);
    BencEntity wrapped = BencodedDict::FromJson(("{\"v\":" + text + "}").c_str());
    const BencEntity* value = wrapped.AsDict().Find("v");
    return value != nullptr ? BencEntity(*value) : BencEntity();
  }

  StorageFolder storage_;
  FakeMonotonicSeconds clock_;
  RecordingConsole console_{RecordingConsole::Pools::kRunning};
  SyncManager* manager_ = nullptr;
  TestTransfer* folder_ = nullptr;
};

TEST_F(MCRealtimeDataSessionsTest, StatisticsGoAtTheFirstTickThenEveryIntervalAndEndAtTheExpiry) {
  Send("sendRealtimeStats", R"(,"source":"s1","interval":5,"duration":60)");
  EXPECT_TRUE(console_.Replies().empty());
  std::vector<int> sentAt;
  for (int second = 1; second <= 75; ++second) {
    const size_t before = Messages().size();
    Tick();
    if (Messages().size() > before) sentAt.push_back(second);
  }
  EXPECT_EQ(sentAt, (std::vector<int>{1, 6, 11, 16, 21, 26, 31, 36, 41, 46, 51, 56, 61}));
  EXPECT_EQ(SessionCount(), 0u);
  const BencEntity first = BencodedDict::FromJson(Messages().front().c_str());
  EXPECT_EQ(first.AsDict().GetString("m"), "rtstats");
  EXPECT_EQ(first.AsDict().GetString("source"), "s1");
  const BencEntity stats = Payload(Messages().front(), "stats");
  for (const char* key : {"cpu", "dn", "mem", "mtl", "ntl", "up"}) {
    EXPECT_NE(stats.AsDict().Find(key), nullptr) << key << " in " << Messages().front();
  }
}

TEST_F(MCRealtimeDataSessionsTest, UpdatesChangeTheRateExtendOrStopASession) {
  struct Step {
    const char* action;  // null: one tick
    const char* fields;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    size_t messages;
    size_t sessions;
  };
  const Case cases[] = {
      {"interval 0: valid, statistics send nothing",
       {{"sendRealtimeStats", R"(,"source":"a","interval":0,"duration":30)"},
        {nullptr, ""},
        {nullptr, ""},
        {nullptr, ""}},
       0,
       1},
      {"interval -1 stops at once",
       {{"sendConnectivity", R"(,"source":"a","interval":1,"duration":30)"},
        {nullptr, ""},
        {"sendConnectivity", R"(,"source":"a","interval":-1)"},
        {nullptr, ""},
        {nullptr, ""}},
       1,
       0},
      {"a stop for an unknown source and a request without one make nothing",
       {{"sendConnectivity", R"(,"source":"a","interval":-1,"duration":30)"},
        {"sendConnectivity", R"(,"interval":1,"duration":30)"},
        {nullptr, ""}},
       0,
       0},
      {"a repeat extends from its own time; without interval every tick",
       {{"sendConnectivity", R"(,"source":"a","interval":2,"duration":2)"},
        {nullptr, ""},
        {"sendConnectivity", R"(,"source":"a","duration":3)"},
        {nullptr, ""},
        {nullptr, ""},
        {nullptr, ""},
        {nullptr, ""},
        {nullptr, ""}},
       4,
       0},
      {"duration 0 sends exactly once",
       {{"sendConnectivity", R"(,"source":"a","interval":1)"},
        {nullptr, ""},
        {nullptr, ""},
        {nullptr, ""}},
       1,
       0},
      {"an invalid request of another kind leaves the session; a valid one replaces it",
       {{"sendConnectivity", R"(,"source":"a","interval":1,"duration":30)"},
        {"sendTransfersActivity", R"(,"source":"a","interval":1,"duration":30,"folderIds":[])"},
        {nullptr, ""},
        {"sendFolderScanStats", R"(,"source":"a","interval":1,"duration":30,"folderId":"41")"},
        {nullptr, ""}},
       2,
       1},
  };
  for (const Case& test : cases) {
    console_.Clear();
    for (const Step& step : test.steps) {
      if (step.action == nullptr) {
        Tick();
      } else {
        Send(step.action, step.fields);
      }
    }
    const std::vector<std::string> messages = Messages();
    EXPECT_EQ(messages.size(), test.messages) << test.name;
    EXPECT_EQ(SessionCount(), test.sessions) << test.name;
    EXPECT_TRUE(console_.Replies().empty()) << test.name;
    if (std::string(test.name).find("replaces") != std::string::npos && messages.size() == 2) {
      EXPECT_NE(messages[0].find(R"("m":"connectivity")"), std::string::npos) << messages[0];
      EXPECT_NE(messages[1].find(R"("m":"scans")"), std::string::npos) << messages[1];
    }
    Send("sendConnectivity", R"(,"source":"a","interval":-1)");
    Send("sendFolderScanStats", R"(,"source":"a","interval":-1)");
    Send("sendRealtimeStats", R"(,"source":"a","interval":-1)");
    ASSERT_EQ(SessionCount(), 0u) << test.name;
  }
}

TEST_F(MCRealtimeDataSessionsTest, ConnectivityHoldsItsThreeParts) {
  Send("sendConnectivity", R"(,"source":"c","interval":1,"duration":5)");
  Tick();
  ASSERT_EQ(Messages().size(), 1u);
  const BencEntity report = Payload(Messages()[0], "connectivity");
  for (const char* key : {"proxies", "trackers", "transfers"}) {
    const BencEntity* part = report.AsDict().Find(key);
    ASSERT_NE(part, nullptr) << key << " in " << Messages()[0];
    EXPECT_TRUE(part->IsDict()) << key;
  }
  // The folder has no discovery (none was started): it is not listed.
  EXPECT_EQ(report.AsDict().Find("transfers")->GetMapUnchecked().size(), 0u) << Messages()[0];
}

TEST_F(MCRealtimeDataSessionsTest, FolderScansListTheHistoryAndNextRescanUntilTheFolderGoes) {
  console_.OnCore([this] {
    ScanHistoryRecord finished;
    finished.root = "/data/f/sub";
    finished.reason = "By schedule";
    finished.periodic = true;
    finished.SetStatus(ScanHistoryRecord::kFinished);
    finished.files = 12;
    folder_->filesController->scanHistory.push_back(finished);
    folder_->filesController->periodicEnabled = true;
  });
  Send("sendFolderScanStats", R"(,"source":"f","interval":1,"duration":30,"folderId":"41")");
  Send("sendFolderScanStats", R"(,"source":"g","interval":1,"duration":30,"folderId":"999")");
  Tick();
  ASSERT_EQ(Messages().size(), 2u);
  // Sources in byte order: "f" first.
  const BencEntity scans = Payload(Messages()[0], "scans");
  ASSERT_TRUE(scans.IsList()) << Messages()[0];
  ASSERT_EQ(scans.AsList().GetCount(), 2u) << Messages()[0];
  const BencodedDict* record = scans.AsList().GetDict(0);
  EXPECT_EQ(record->GetString("root"), "sub");
  EXPECT_EQ(record->GetInt64("files", -1), 12);
  EXPECT_EQ(record->GetInt("status", -1), ScanHistoryRecord::kFinished);
  const BencodedDict* next = scans.AsList().GetDict(1);
  EXPECT_EQ(next->GetInt("status", -1), 0);
  EXPECT_EQ(next->GetString("root"), "/data/f");
  EXPECT_TRUE(next->GetBool("periodic", false));
  EXPECT_GT(next->GetInt64("start_time", 0), 0);
  EXPECT_EQ(BencodedDict::FromJson(Messages()[1].c_str()).AsDict().GetString("scans"), "[]");

  // A scan the console asked for was taken up: the scan sessions send now,
  // the others wait for their interval.
  console_.Clear();
  Send("sendConnectivity", R"(,"source":"h","interval":100,"duration":300)");
  Tick();
  console_.Clear();
  console_.OnCore([this] { console_.Client()->SendFolderScanSessionsNow(); });
  ASSERT_EQ(Messages().size(), 2u);
  for (const std::string& message : Messages()) {
    EXPECT_NE(message.find(R"("m":"scans")"), std::string::npos) << message;
  }
  Send("sendConnectivity", R"(,"source":"h","interval":-1)");

  // The folder's controller goes: the session stays and says nothing of it.
  console_.Clear();
  console_.OnCore([this] { folder_->filesController.reset(); });
  Tick();
  ASSERT_EQ(Messages().size(), 2u);
  EXPECT_EQ(BencodedDict::FromJson(Messages()[0].c_str()).AsDict().GetString("scans"), "[]");
  EXPECT_EQ(SessionCount(), 2u);
}

TEST_F(MCRealtimeDataSessionsTest, ActivityOfUnknownJobsIsAnEmptyListAndEachMissingIdIsLogged) {
  LogCapture log;
  Send("sendTransfersActivity", R"(,"source":"x","interval":1,"duration":30,"folderIds":[])");
  EXPECT_EQ(SessionCount(), 0u);
  Send("sendTransfersActivity",
       R"(,"source":"x","interval":1,"duration":30,"folderIds":["98","",7,"99"])");
  Tick();
  Tick();
  ASSERT_EQ(Messages().size(), 2u);
  for (const std::string& message : Messages()) {
    const BencEntity parsed = BencodedDict::FromJson(message.c_str());
    EXPECT_EQ(parsed.AsDict().GetString("m"), "activity");
    EXPECT_EQ(parsed.AsDict().GetString("activity"), "[]");
    EXPECT_EQ(parsed.AsDict().GetString("source"), "x");
  }
  for (const char* id : {"98", "99"}) {
    EXPECT_EQ(log.CountContaining(
                  std::string("MCRealtimeTransfersActivitySession error: not found transfer "
                              "with id: ") +
                  id),
              2u)
        << id;
  }
}

// A job that is only queued: it counts as pending for its activity.
class QueuedJob final : public Worker::Job {
 public:
  bool Execute() override { return true; }
  bool Complete() override { return true; }
};

TEST_F(MCRealtimeDataSessionsTest, ActivityWatchesTheJobsMonitorForTheSessionsLife) {
  auto monitor = std::make_shared<JobActivityMonitor>(0, false);
  QueuedJob queued;
  console_.OnCore([&] {
    folder_->SetJobActivityMonitor(monitor);
    queued.SetActivity(7, monitor);
    monitor->OnJobQueued(queued);
  });
  EXPECT_FALSE(monitor->HasActivity());
  Send("sendTransfersActivity", R"(,"source":"w","interval":1,"duration":30,"folderIds":["41"])");
  EXPECT_TRUE(monitor->HasActivity());
  Tick();
  ASSERT_EQ(Messages().size(), 1u);
  const BencEntity lines = Payload(Messages()[0], "activity");
  ASSERT_TRUE(lines.IsList()) << Messages()[0];
  bool pending = false;
  for (size_t i = 0; i < lines.AsList().GetCount(); ++i) {
    const BencodedDict* line = lines.AsList().GetDict(i);
    pending = pending || (line->GetString("name") == "Reading file from disk" &&
                          line->GetString("q") == "pending: 1");
  }
  EXPECT_TRUE(pending) << Messages()[0];
  Send("sendTransfersActivity", R"(,"source":"w","interval":-1)");
  EXPECT_EQ(SessionCount(), 0u);
  EXPECT_FALSE(monitor->HasActivity());
  console_.OnCore([&] { folder_->SetJobActivityMonitor(nullptr); });
}

TEST_F(MCRealtimeDataSessionsTest, ConnectionsOfFoldersWithoutPeersAreAnEmptyList) {
  LogCapture log;
  Send("sendActiveConnections", R"(,"source":"p","interval":1,"duration":30)");
  Tick();
  // Written on the worker pool, sent from its completion on the core thread.
  ASSERT_TRUE(WaitFor([this] { return Messages().size() == 1; }));
  const BencEntity parsed = BencodedDict::FromJson(Messages()[0].c_str());
  EXPECT_EQ(parsed.AsDict().GetString("m"), "connections");
  EXPECT_EQ(parsed.AsDict().GetString("connections"), "[]");
  EXPECT_EQ(parsed.AsDict().GetString("source"), "p");
  // The completion ran on the core thread, under its lock.
  EXPECT_EQ(log.CountContaining("assert failed"), 0u);
}

}  // namespace
