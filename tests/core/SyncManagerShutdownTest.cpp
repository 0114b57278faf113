#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncManagerTestPeer.h"
#include "core/SyncMessageThread.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "support/LogCapture.h"
#include "support/TestTransfer.h"

namespace {

constexpr int64_t kNow = 946200000;

// Notes the core events and, through the transfer it watches, when the
// transfers go.
class ShutdownRecorder final : public SyncCoreListener {
 public:
  void OnShutdown() override { events.push_back("shutdown"); }
  void OnTransferAdded(BaseTransfer*) override { events.push_back("added"); }
  std::vector<std::string> events;
};

size_t CountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

TEST(SyncManagerShutdown, DestroyWithoutAManagerChangesNothing) {
  ASSERT_EQ(SyncManager::Instance(), nullptr);
  LogCapture log(0xFFFFFFFF);
  ShutdownRecorder recorder;
  ListenerList<SyncCoreListener*>::Entry entry(&recorder, "recorder");
  {
    ScopedCoreLock lock;
    ASSERT_TRUE(entry.Register());
  }
  SyncManager::Destroy();
  EXPECT_TRUE(recorder.events.empty());
  EXPECT_EQ(log.Count(), 0u);
  ScopedCoreLock lock;
  EXPECT_EQ(ListenerList<SyncCoreListener*>::Core().GetEntries().size(), 1u);
  ListenerList<SyncCoreListener*>::Entry::Unregister(&recorder);
  ListenerList<SyncCoreListener*>::Core().Clear();
}

// Controllers being unloaded, passed over at given core seconds: a busy one
// is logged at most once per second however often the pass runs, an idle one
// is saved, closed and let go.
TEST(SyncManagerShutdown, BusyControllersAreLoggedOncePerSecondAndIdleOnesSavedAndLetGo) {
  LogCapture log(0xFFFFFFFF);
  SyncManager* manager = SyncManager::Create();
  {
    ScopedCoreLock lock;
    auto busy = std::make_shared<SyncFilesController>();
    busy->shareId = ByteVector("busy", 4);
    busy->GetShare().logTag = busy->shareId;
    // Two running jobs hold their paths.
    const PathVector held[] = {PathVector::FromString("a", '/'), PathVector::FromString("b", '/')};
    for (const PathVector& path : held) busy->GetJobTree().Lock(path);
    std::weak_ptr<SyncFilesController> busyRef = busy;
    manager->AddUnloadingFilesController(std::move(busy));
    auto idle = std::make_shared<SyncFilesController>();
    idle->shareId = ByteVector("idle", 4);
    idle->GetShare().logTag = idle->shareId;
    std::weak_ptr<SyncFilesController> idleRef = idle;
    manager->AddUnloadingFilesController(std::move(idle));

    // Three seconds of busy controller, many passes each.
    for (int64_t second = kNow; second < kNow + 3; ++second) {
      CoreClock::seconds.store(second);
      for (int pass = 0; pass < 5; ++pass) manager->SaveIdleUnloadedControllers();
    }
    EXPECT_EQ(CountLines(log,
                         "Waiting for FC[busy] to become idle before unload, status: "
                         "jobs_count: 2/0, strategy_idle: 1, refs: 1"),
              3u);
    EXPECT_EQ(CountLines(log, "Saving dbs for FC[idle] before exiting"), 1u);
    EXPECT_TRUE(idleRef.expired());
    EXPECT_TRUE(manager->HasUnloadingFilesControllers());

    for (const PathVector& path : held) busyRef.lock()->GetJobTree().Unlock(path);
    manager->SaveIdleUnloadedControllers();
    EXPECT_EQ(CountLines(log, "Saving dbs for FC[busy] before exiting"), 1u);
    EXPECT_TRUE(busyRef.expired());
    EXPECT_FALSE(manager->HasUnloadingFilesControllers());
  }
  SyncManager::Destroy();
}

// The whole shutdown with the core thread running: the listeners hear of it
// before the transfers are unloaded and deleted, a files controller that
// unloads is saved, the network session is torn down, and "Shutdown" is the
// last line.
TEST(SyncManagerShutdown, TheCoreThreadUnloadsTheTransfersAfterTheListenersWereTold) {
  LogCapture log(0xFFFFFFFF);
  SyncManager* manager = SyncManager::Create();
  ShutdownRecorder recorder;
  bool destroyed = false;
  {
    ScopedCoreLock lock;
    ASSERT_TRUE(ListenerList<SyncCoreListener*>::Entry(&recorder, "recorder").Register());
    auto* folder = new TestTransfer(BaseTransfer::kSyncFolder, 7, 0);
    folder->shareId = ByteVector("folder", 6);
    folder->filesController = std::make_shared<SyncFilesController>();
    folder->filesController->shareId = folder->shareId;
    folder->filesController->GetShare().logTag = folder->shareId;
    folder->destroyed = &destroyed;
    manager->RegisterSyncFolder(folder);
  }
  SyncMessageThread::Instance().Start(SyncManagerTestPeer::CoreThread(*manager),
                                      manager->GetRunContext());
  SyncManager::Destroy();

  EXPECT_EQ(recorder.events, (std::vector<std::string>{"added", "shutdown"}));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(SyncFilesController::GetLiveCount(), 0);
  const std::vector<std::string> lines = log.Lines();
  const std::vector<std::string> expected = {
      "SF[0000:0000]: disable discovery, keep_cluster = 0",
      "shutdown: waiting for dead FC",
      "Saving dbs for FC[folder] before exiting",
      "shutdown: all FC are gone",
      "Torrent session shutdown: done waiting",
      "shutdown: connection pool empty",
      "Shutdown",
  };
  size_t at = 0;
  for (const std::string& line : lines) {
    if (at < expected.size() && line.find(expected[at]) != std::string::npos) ++at;
  }
  EXPECT_EQ(at, expected.size()) << "missing or out of order: "
                                 << expected[std::min(at, expected.size() - 1)];
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Shutdown");
  EXPECT_FALSE(SyncMessageThread::Instance().Post([] {})) << "the core thread has stopped";
  SyncMessageThread::Instance().SetStopFlag(false);
}

}  // namespace
