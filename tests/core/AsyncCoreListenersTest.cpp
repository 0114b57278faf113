#include "core/AsyncCoreListeners.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "SyncManagerTestPeer.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "core/TransferWarningTrackerError.h"
#include "fs/ShareContext.h"
#include "fs/WorkerPool.h"
#include "scale/SLResolvedUser.h"
#include "scale/SharedLockNode.h"
#include "support/AsyncEventRecorder.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/StorageFolder.h"
#include "support/TestTransfer.h"
#include "support/WaitFor.h"

namespace {

PeerID MakePeerId(uint8_t seed) {
  uint8_t bytes[20];
  for (int i = 0; i < 20; ++i) bytes[i] = static_cast<uint8_t>(seed + i);
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A lock server's node as the shared-lock events see it.
class TestLockNode final : public SharedLockNode {
 public:
  TestLockNode(std::vector<std::string> components, char separator)
      : components_(std::move(components)), separator_(separator) {}
  std::vector<std::string_view> GetPathComponents() const override {
    return {components_.begin(), components_.end()};
  }
  char GetSeparator() const override { return separator_; }

 private:
  std::vector<std::string> components_;
  char separator_;
};

// A core manager holding one sync folder "a" with one peer, and a queue
// (without a pool: Stop delivers everything on the test thread) with a
// recorder registered.
class QueueEnvironment {
 public:
  QueueEnvironment() : manager_(SyncManager::Create()) {
    folder.name = "a";
    folder.folderPath = "/old";
    peer = std::make_shared<SyncPeer>(MakePeerId(1));
    peer->SetAddress(SockAddr::FromIPv4(0x7F000002, 4000), TRANSPORT(0), PeerVersion(0),
                     ByteVector(), SyncPeer::kStoredPeer);
    ScopedCoreLock lock;
    SyncManagerTestPeer::AddTransfer(*manager_, &folder);
    queue = std::make_unique<AsyncCoreListeners>(nullptr);
    queue->AddListener(&recorder, "recorder");
  }
  ~QueueEnvironment() {
    queue.reset();
    ScopedCoreLock lock;
    SyncManagerTestPeer::ClearTransfers(*manager_);
    SyncManager::Destroy();
  }

  // Stop's delivery, the core-stopped event ("1") last.
  std::vector<std::string> Delivered() {
    queue->Stop();
    return recorder.Texts();
  }
  SyncFileEntry Entry(const std::string& name) {
    return SyncFileEntry(share_, PathVector::FromString(name, '/'), SyncFileEntry::kTypeFile);
  }

  StorageFolder storage;
  TestTransfer folder{BaseTransfer::kSyncFolder, 11, 0};
  TestTransfer other{BaseTransfer::kSyncFolder, 12, 0};
  std::shared_ptr<SyncPeer> peer;
  AsyncEventRecorder recorder;
  std::unique_ptr<AsyncCoreListeners> queue;

 private:
  ShareContext share_;
  SyncManager* manager_;
};

struct EventCase {
  const char* name;
  // Fires core events at the queue, under the CoreLock.
  std::function<void(QueueEnvironment&)> fire;
  // What the recorder hears, core-stopped included; built from the
  // environment where it names addresses or sizes.
  std::function<std::vector<std::string>(QueueEnvironment&)> expected;
};

const EventCase kEventCases[] = {
    {"TransferAddedBeforeTheStartIsNotQueuedAfterItIs",
     [](QueueEnvironment& env) {
       env.other.name = "early";
       env.queue->OnTransferAdded(&env.other);
       env.queue->OnCoreStarted();
       env.other.name = "late";
       env.other.transferId = 13;
       env.queue->OnTransferAdded(&env.other);
     },
     [](QueueEnvironment&) {
       return std::vector<std::string>{"0", "6:late", "1"};
     }},
    {"PathChangeQueuesNothingAndLaterEventsCarryTheNewPath",
     [](QueueEnvironment& env) {
       env.queue->OnTransferPaused(&env.folder, true);
       env.folder.folderPath = "/new";
       env.queue->OnTransferPathChanged(&env.folder, 1);
       env.queue->OnTransferPaused(&env.folder, false);
     },
     [](QueueEnvironment&) {
       return std::vector<std::string>{"15:/old:1", "15:/new:0", "1"};
     }},
    {"TheFirstDeviceNamingIsNotQueuedTheSecondIs",
     [](QueueEnvironment& env) {
       env.queue->OnDeviceNameChanged("", "first");
       env.queue->OnDeviceNameChanged("first", "second");
     },
     [](QueueEnvironment&) {
       return std::vector<std::string>{"2:second", "1"};
     }},
    {"AWarningNoListenerWantsQueuesNothing",
     [](QueueEnvironment& env) {
       env.queue->OnTransferWarningAdded(&env.folder,
                                         std::make_shared<TransferError>(14, SE_NO_ERROR, "x"));
     },
     [](QueueEnvironment&) { return std::vector<std::string>{"1"}; }},
    {"ATrackerErrorWarningGivesKind12WithAddressAndProtocolPairs",
     [](QueueEnvironment& env) {
       env.recorder.wantsWarnings = true;
       TrackerAddress tracker;
       tracker.ipv4 = SockAddr::FromIPv4(0x0A000001, 3000);
       const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
       tracker.ipv6 = SockAddr::FromIPv6(six, 3001);
       TransferWarningTrackerError::ErrorMap errors;
       for (int32_t protocol = 0; protocol < 4; ++protocol) {
         errors[protocol] = ErrorInfo(static_cast<SYNC_ERROR>(100 + protocol));
       }
       env.queue->OnTransferWarningAdded(
           &env.folder, std::make_shared<TransferWarningTrackerError>(tracker, errors));
     },
     [](QueueEnvironment&) {
       const std::string four = SockAddr::FromIPv4(0x0A000001, 3000).ToString();
       const uint8_t six[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
       const std::string sixText = SockAddr::FromIPv6(six, 3001).ToString();
       return std::vector<std::string>{"12:0:" + four + "/UTP/100:" + sixText +
                                           "/UTP/101:" + sixText + "/TCP/102:" + four + "/TCP/103",
                                       "1"};
     }},
    {"AnErrorAddedCarriesItsMessageRemovedOnlyItsCode",
     [](QueueEnvironment& env) {
       env.recorder.wantsWarnings = true;
       auto error = std::make_shared<TransferError>(14, SE_FS_NO_FOLDER, "gone");
       env.queue->OnTransferWarningAdded(&env.folder, error);
       env.queue->OnTransferWarningRemoved(&env.folder, error);
     },
     [](QueueEnvironment&) {
       const std::string code = std::to_string(static_cast<uint64_t>(SE_FS_NO_FOLDER));
       const std::string message = TransferError(14, SE_FS_NO_FOLDER, "gone").GetMessage();
       return std::vector<std::string>{"11:0:0:" + code + ":" + message, "11:1:0:" + code + ":",
                                       "1"};
     }},
    {"APeerWithoutAPrimaryPortIsReportedWithItsSecondaryAddress",
     [](QueueEnvironment& env) {
       env.peer->OnAddressLost();
       env.queue->OnPeerConnected(&env.folder, env.peer.get());
     },
     [](QueueEnvironment& env) {
       return std::vector<std::string>{
           "22:" + env.peer->GetPeerID().ToBase32() + ":" + env.peer->GetLastAddress().ToString(),
           "1"};
     }},
    {"ARenameOfNewFromOldDeliversOldThenNew",
     [](QueueEnvironment& env) {
       env.queue->OnFileRenamed(env.Entry("new.txt"), env.Entry("old.txt"), &env.folder);
     },
     [](QueueEnvironment&) {
       return std::vector<std::string>{"33:old.txt>new.txt", "1"};
     }},
    // The nodes are gone before the delivery: the records hold copies.
    {"SharedLockEventsCarryTheNodesPathAndTheLockData",
     [](QueueEnvironment& env) {
       const SLOpenRecord record{5, 3, 1, -2, "edit.exe", "S-1-5-21", 100, 90, 100};
       env.queue->OnSharedLockOpened(nullptr, &env.folder, TestLockNode({"d", "e", "f.txt"}, '/'),
                                     record,
                                     std::make_shared<SLResolvedUser>(SLResolvedUser{"ann", "CORP"}));
       env.queue->OnSharedLockOpened(nullptr, &env.folder, TestLockNode({"x", "y"}, '\\'), record,
                                     nullptr);
       env.queue->OnSharedLockRevoked(nullptr, &env.folder, TestLockNode({"d", "e", "f.txt"}, '/'),
                                      (uint64_t{7} << 32) | 3, true);
       env.queue->OnSharedLockRevoked(nullptr, &env.folder, TestLockNode({"g"}, '/'), 1, false);
       env.queue->OnSharedLockClosed(nullptr, &env.folder, TestLockNode({"d", "e", "f.txt"}, '/'));
     },
     [](QueueEnvironment&) {
       const std::string data = "5,3,1,-2,edit.exe,S-1-5-21,100,90,100";
       return std::vector<std::string>{"45:a:d|e|f.txt /:" + data + ":CORP\\ann",
                                       "45:a:x|y \\:" + data + ":none",
                                       "44:a:d|e|f.txt /:30064771075:1",
                                       "44:a:g /:1:0",
                                       "46:a:d|e|f.txt /",
                                       "1"};
     }},
    {"AScanOfATransferWithoutCountersCarriesZeroes",
     [](QueueEnvironment& env) { env.queue->OnTransferScanStarted(&env.folder, 1); },
     [](QueueEnvironment&) {
       return std::vector<std::string>{"17:" + TransferSize().ToString() + ":1", "1"};
     }},
};

class AsyncCoreListenersEvents : public testing::TestWithParam<EventCase> {};

TEST_P(AsyncCoreListenersEvents, RecordsReachTheListener) {
  QueueEnvironment env;
  {
    ScopedCoreLock lock;
    GetParam().fire(env);
  }
  EXPECT_EQ(env.Delivered(), GetParam().expected(env));
}

INSTANTIATE_TEST_SUITE_P(Cases, AsyncCoreListenersEvents, testing::ValuesIn(kEventCases),
                         [](const testing::TestParamInfo<EventCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(AsyncCoreListenersTest, TheStartSnapshotsEveryTransferAndPeer) {
  QueueEnvironment env;
  ScopedCoreLock lock;
  bool announce = false;
  const std::shared_ptr<SyncPeer> peer = env.folder.AddOrUpdatePeer(
      MakePeerId(40), std::nullopt, SockAddr::FromIPv4(0x7F000003, 5000), TRANSPORT(0),
      PeerVersion(1, 2, 3), ByteVector(), SyncPeer::kStoredPeer, announce);
  ASSERT_NE(peer, nullptr);
  env.queue->OnCoreStarted();
  const auto transfer = env.queue->FindTransferInfo(11);
  ASSERT_NE(transfer, nullptr);
  EXPECT_EQ(transfer->name, "a");
  const auto info = env.queue->FindPeerInfo(AsyncCoreListeners::PeerKey(peer->GetPeerID()));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->version, PeerVersion(1, 2, 3).Packed());
  EXPECT_EQ(info->peer_id_base32, peer->GetPeerID().ToBase32());
  env.folder.RemovePeer(peer->GetPeerID());
}

TEST(AsyncCoreListenersTest, AListenerIsRegisteredOnceAlsoWhilePending) {
  QueueEnvironment env;
  AsyncEventRecorder second;
  env.queue->AddListener(&env.recorder, "again");
  bool added = false;
  env.recorder.hook = [&] {
    if (added) return;
    added = true;
    env.queue->AddListener(&second, "second");
    env.queue->AddListener(&second, "second again");
  };
  {
    ScopedCoreLock lock;
    env.queue->OnDeviceNameChanged("a", "b");
    env.queue->OnDeviceNameChanged("b", "c");
  }
  EXPECT_EQ(env.Delivered(), (std::vector<std::string>{"2:b", "2:c", "1"}));
  // Added during the first event's pass: from the second event on, once.
  EXPECT_EQ(second.Texts(), (std::vector<std::string>{"2:c", "1"}));
  EXPECT_EQ(env.queue->GetListeners().GetEntries().size(), 2u);
}

TEST(AsyncCoreListenersTest, AListenerLeavingInItsCallbackHearsNothingMoreOfTheBatch) {
  QueueEnvironment env;
  AsyncEventRecorder after;
  env.queue->AddListener(&after, "after");
  env.recorder.hook = [&] { env.queue->RemoveListener(&env.recorder); };
  {
    ScopedCoreLock lock;
    for (const char* name : {"b", "c", "d"}) env.queue->OnDeviceNameChanged("a", name);
  }
  EXPECT_EQ(env.Delivered(), (std::vector<std::string>{"2:b"}));
  EXPECT_EQ(after.Texts(), (std::vector<std::string>{"2:b", "2:c", "2:d", "1"}));
}

TEST(AsyncCoreListenersTest, TransferJsonIsReadByPython) {
  AsyncCoreListeners::TransferInfo scriptOnly;
  scriptOnly.is_transfer_job = true;
  scriptOnly.job_type = 3;
  AsyncCoreListeners::TransferInfo readOnly;
  readOnly.root_path_utf8 = "/data/shared \"x\"";
  readOnly.read_write = false;
  const std::string program =
      "import json,sys; d=json.loads(sys.argv[1]); print(sorted(d.items()))";
  const auto read = [&](const AsyncCoreListeners::TransferInfo& info) {
    const ByteVector json = info.ToJson();
    return RunTool({"python3", "-c", program, std::string(json.begin(), json.end())});
  };
  const ToolResult empty = read(scriptOnly);
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.output, "[]\n");
  const ToolResult folder = read(readOnly);
  EXPECT_EQ(folder.exitCode, 0);
  EXPECT_EQ(folder.output, "[('access', 'RO'), ('path', '/data/shared \"x\"')]\n");
}

// The queue on a running core thread and a "workers" pool of four threads.
class AsyncCoreListenersOnPoolTest : public testing::Test {
 protected:
  AsyncCoreListenersOnPoolTest()
      : pool_(std::make_shared<WorkerPool>("workers", 4)), thread_(MakeContext(pool_)) {
    queue_ = std::make_unique<AsyncCoreListeners>(pool_);
    queue_->AddListener(&recorder_, "recorder");
  }
  ~AsyncCoreListenersOnPoolTest() override {
    thread_.RunAndWait([this] { queue_.reset(); });
  }

  static std::shared_ptr<RunContext> MakeContext(const std::shared_ptr<WorkerPool>& pool) {
    auto context = std::make_shared<RunContext>();
    context->workers = pool;
    return context;
  }
  SyncFileEntry Entry(size_t index) {
    return SyncFileEntry(share_, PathVector::FromString("f" + std::to_string(index), '/'),
                         SyncFileEntry::kTypeFile);
  }
  bool Unregistered() {
    bool gone = false;
    thread_.RunAndWait(
        [&] { gone = !ListenerList<SyncCoreListener*>::Core().Contains(queue_.get()); });
    return gone;
  }

  ShareContext share_;
  TestTransfer folder_{BaseTransfer::kSyncFolder, 21, 0};
  AsyncEventRecorder recorder_;
  std::shared_ptr<WorkerPool> pool_;
  RunningMessageThread thread_;
  std::unique_ptr<AsyncCoreListeners> queue_;
};

TEST_F(AsyncCoreListenersOnPoolTest, BatchesArriveInFiringOrderOneAtATime) {
  constexpr size_t kEvents = 10000;
  constexpr size_t kBursts = 30;
  std::vector<SyncFileEntry> entries;
  for (size_t i = 0; i < kEvents; ++i) entries.push_back(Entry(i));
  // Each burst ends with a drain, as the task's second would, so that many
  // batches meet a batch still in flight.
  for (size_t burst = 0; burst < kBursts; ++burst) {
    ASSERT_TRUE(thread_.RunAndWait([&] {
      for (size_t i = burst * kEvents / kBursts; i < (burst + 1) * kEvents / kBursts; ++i) {
        queue_->OnLocalFileAdded(entries[i], &folder_);
      }
      queue_->OnDrainEventsQueueTask();
    }));
  }
  ASSERT_TRUE(WaitFor([&] { return recorder_.Count() == kEvents; }));
  const std::vector<std::string> texts = recorder_.Texts();
  for (size_t i = 0; i < kEvents; ++i) ASSERT_EQ(texts[i], "29:f" + std::to_string(i)) << i;
  EXPECT_EQ(recorder_.overlaps.load(), 0);
  ASSERT_TRUE(WaitFor([&] { return queue_->GetJobsInFlight() == 0; }));
  queue_->Stop();
  EXPECT_EQ(recorder_.Texts().back(), "1");
}

TEST_F(AsyncCoreListenersOnPoolTest, StopWaitsForTheHeldJobThenDeliversTheRestOnItsThread) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> releasedYet{false};
  std::atomic<int> deliveriesBeforeRelease{0};
  bool first = true;
  recorder_.hook = [&] {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
      return;
    }
    if (!releasedYet.load()) ++deliveriesBeforeRelease;
  };
  ASSERT_TRUE(thread_.RunAndWait([&] {
    queue_->OnLocalFileAdded(Entry(0), &folder_);
    queue_->OnDrainEventsQueueTask();
  }));
  entered.get_future().wait();
  ASSERT_TRUE(thread_.RunAndWait([&] {
    for (size_t i = 1; i <= 3; ++i) queue_->OnLocalFileAdded(Entry(i), &folder_);
  }));
  std::thread::id stopper;
  std::thread stopping([&] {
    stopper = std::this_thread::get_id();
    queue_->Stop();
  });
  // Stop has left the core's list and dropped its task: nothing else drains.
  ASSERT_TRUE(WaitFor([&] { return Unregistered(); }));
  releasedYet.store(true);
  release.set_value();
  stopping.join();
  EXPECT_EQ(deliveriesBeforeRelease.load(), 0);
  EXPECT_EQ(queue_->GetJobsInFlight(), 0);
  const std::vector<AsyncEventRecorder::Heard> heard = recorder_.Take();
  ASSERT_EQ(heard.size(), 5u);
  const std::vector<std::string> order = {"29:f0", "29:f1", "29:f2", "29:f3", "1"};
  for (size_t i = 0; i < heard.size(); ++i) {
    EXPECT_EQ(heard[i].text, order[i]);
    EXPECT_EQ(heard[i].thread == stopper, i != 0) << i;
  }
}

TEST_F(AsyncCoreListenersOnPoolTest, AStoppedPoolDropsTheBatch) {
  pool_->Stop();
  ASSERT_TRUE(thread_.RunAndWait([&] {
    queue_->OnLocalFileAdded(Entry(0), &folder_);
    queue_->OnDrainEventsQueueTask();
    EXPECT_EQ(queue_->GetJobsInFlight(), 0);
    EXPECT_EQ(queue_->GetQueuedCount(), 0u);
  }));
  queue_->Stop();
  EXPECT_EQ(recorder_.Texts(), (std::vector<std::string>{"1"}));
}

}  // namespace
