#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/RunningMessageThread.h"
#include "../support/TempFolder.h"
#include "../support/TestTransfer.h"
#include "../support/WaitFor.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/BaseFileEntryJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"

namespace {

PeerID PairMergePeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x50, 0x4D};
  bytes[18] = 0xC0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The job that applies a remote entry, until a folder applies to disk what
// it merges: the entry's copy takes its place in the tree.
class PairEntryJob : public BaseFileEntryJob {
 public:
  using BaseFileEntryJob::BaseFileEntryJob;
  int32_t GetFirstStep(SyncFilesController& controller) override {
    if (!HasRemoteEntry() || !CanInsertRemoteEntry(controller)) return SKIP;
    SyncFileEntry* placed = controller.GetTree().UpdateEntryCopy(GetRemoteEntry());
    if (placed != nullptr) {
      placed->SetFlag(
          2, SyncFileEntry::kNeedToRecalcTreeHash | SyncFileEntry::kNeedToRecalcPiecesHash, false);
      placed->MarkTreeHashStale();
    }
    return SKIP;
  }
  Task CoPerform(SyncFilesController&, CoUtil::Scheduler&) override { co_return; }
  Task CoComplete(SyncFilesController&, CoUtil::Scheduler&) override { co_return; }
};

class PairFilesController : public SyncFilesController {
 public:
  using SyncFilesController::SyncFilesController;
  std::unique_ptr<BaseEntryJob> MakeFileEntryJob(SyncFileEntry& entry,
                                                 const std::shared_ptr<SyncPeer>& peer) override {
    return std::make_unique<PairEntryJob>(*this, &entry, peer);
  }
};

// A folder's transfer whose tunnel to its peer is a pair of in-process
// pipes whose far end the other folder's transfer takes.
class PairTransfer : public TestTransfer {
 public:
  explicit PairTransfer(InProcMergeTunnel* tunnel)
      : TestTransfer(kSyncFolder, 1, 0), tunnel_(tunnel) {}
  bool ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                            TunnelCommand command) override;
  PairTransfer* other = nullptr;
  PeerID ownId;

 private:
  InProcMergeTunnel* tunnel_;
};

// One folder: a temporary folder as its root, the settings, a key of the
// shared secret with its own peer id, the files controller on the shared
// pools, its transfer, and the other folder as its peer.
struct PairSide {
  PairSide(InProcMergeTunnel* tunnel, const Secrets::String& secret, const PeerID& own)
      : id(own), transfer(tunnel) {
    TransferSettings::RegisterDefaults(*settingsRoot);
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret, 2);
    key->SetPeerID(own);
    share->SetFolderKey(key, settings);
    share->logTag = ByteVector(own == PairMergePeerId(1) ? "A" : "B", 1);
    // Merges wait while a folder indexes first; these index nothing.
    EXPECT_TRUE(settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing, "false"));
  }

  PeerID id;
  TempFolder folder;
  std::shared_ptr<TransferSettings> settingsRoot = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(settingsRoot);
  std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
  std::shared_ptr<PairFilesController> files;
  PairTransfer transfer;
  std::shared_ptr<SyncPeer> peer;
};

bool PairTransfer::ConnectTunnelForPeer(SyncPeer*, TunnelSocketFactory factory, TunnelCommand) {
  return other != nullptr && tunnel_->Connect(*other, ownId, factory);
}

// An entry of the folder's own agent at path, with its folders; content
// gives a file's hash bytes, 0 makes a folder. Every change takes an
// otime above the agent's last one and is signed. Core thread.
void PairPut(PairSide& side, const std::string& path, char content, int64_t time = 100,
             uint32_t state = SyncFileEntry::kStateCreated) {
  SyncFileEntryTree& tree = side.files->GetTree();
  const PathVector components = PathVector::FromString(path, '/');
  for (size_t length = 1; length < components.Size(); ++length) {
    const std::string folder = components.Join(length);
    if (tree.FindEntryByPath(&tree.GetRoot(), folder) == nullptr) PairPut(side, folder, 0, time);
  }
  SyncFileEntry detached =
      content == 0
          ? SyncFileEntry(*side.share, components, SyncFileEntry::kTypeFolder)
          : SyncFileEntry(*side.share, components, ByteVector(std::string(32, content).data(), 32),
                          1, 100, SyncFileEntry::kTypeFile);
  detached.SetOwner(0);
  detached.SetState(state);
  detached.SetTime(time);
  detached.SetMTime(time);
  SyncFileEntry* entry = tree.InsertEntryCopy(detached);
  ASSERT_NE(entry, nullptr) << path;
  entry->SetFlag(2, SyncFileEntry::kNeedToRecalcTreeHash | SyncFileEntry::kNeedToRecalcPiecesHash,
                 false);
  entry->MarkTreeHashStale();
  // As the agent stamps a local change: a new otime and the signature.
  entry->UpdateOTime();
  ASSERT_TRUE(side.share->key->SignEntry(*entry, *side.share, side.share->GetHashingMode(), false));
  tree.UpdateOwnerTime(entry);
}

// What each folder holds before the merges; after them both hold the newer
// version at every path.
struct PairMergeCase {
  const char* name;
  std::function<void(PairSide& a, PairSide& b)> build;
};

// Two folders of one secret, each with its files controller on the shared
// pools and its transfer, whose merges run over in-process pipes on the
// core thread, which runs by itself; the test waits on what the merges log.
class SyncFolderPairMergeTest : public ::testing::TestWithParam<std::tuple<size_t, const char*>> {
 protected:
  SyncFolderPairMergeTest() {
    UpdateCachedClocks();
    SyncMessageThread::Instance().SetStopFlag(false);
    runContext_->workers = workers_;
    runContext_->diskIO = diskIO_;
    core_ = std::make_unique<RunningMessageThread>(runContext_);
    OnCore([&] {
      SetUpSide(a_, b_);
      SetUpSide(b_, a_);
    });
  }
  ~SyncFolderPairMergeTest() override {
    EXPECT_TRUE(WaitFor([&] { return Idle(); }));
    OnCore([&] {
      for (PairSide* side : {&a_, &b_}) {
        if (side->peer->StateSyncConnection() != nullptr)
          side->peer->StateSyncConnection()->Close();
        side->transfer.Shutdown();
      }
      tunnel_.CloseAccepted();
    });
    EXPECT_TRUE(tunnel_.WaitPipesGone());
    core_->Stop();
    workers_->Stop();
    diskIO_->Stop();
    ScopedCoreLock lock;
    for (PairSide* side : {&a_, &b_}) {
      side->transfer.filesController.reset();
      side->files.reset();
    }
  }

  void SetUpSide(PairSide& side, PairSide& other) {
    side.files = std::make_shared<PairFilesController>(side.settings, side.share);
    side.files->runContext = runContext_;
    side.files->driveId = diskIO_->CreateDriveId(2, false);
    side.files->SetRootPath(side.folder.Path());
    side.files->InitEntryTrees(side.share, '/');
    side.files->initialized = true;
    side.files->RegisterTasks();
    side.transfer.settings = side.settings;
    // The transfer names its folder and itself to the peer with its key.
    side.transfer.folderKey = side.share->key;
    side.transfer.filesController = side.files;
    side.transfer.other = &other.transfer;
    side.transfer.ownId = side.id;
    bool announce = false;
    side.peer = side.transfer.AddOrUpdatePeer(
        other.id, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000), TRANSPORT::TCP,
        PeerVersion(4, 1, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
  }
  void OnCore(const std::function<void()>& fn) { ASSERT_TRUE(core_->RunAndWait(fn)); }
  bool Idle() {
    bool idle = false;
    OnCore([&] {
      idle = true;
      for (PairSide* side : {&a_, &b_}) {
        idle = idle && side->transfer.GetMergeController().IsIdle() && side->files->IsIdle() &&
               side->files->GetRemoteFilesQueueLength() == 0 && side->files->liveEntryJobs == 0;
      }
    });
    return idle;
  }

  ByteVector RootHash(PairSide& side) {
    ByteVector hash;
    OnCore([&] { hash = side.files->GetTree().CalcEntryTreeHash(true); });
    return hash;
  }
  // "[<short tag>]: <text>" of lines the transfer wrote about peer.
  size_t CountLines(const PairSide& about, const std::string& text) const {
    char tag[8];
    snprintf(tag, sizeof tag, "%04X", about.id.ShortTag());
    const std::string needle = "[" + std::string(tag) + "]: " + text;
    size_t count = 0;
    for (const std::string& line : log_.Lines()) {
      if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
  }
  // A whole merge that from opens to to: its state sync connection, the
  // exchange until both sides finished, and the received entries applied.
  // The names of the messages to received, in order.
  std::vector<std::string> Merge(PairSide& from, PairSide& to) {
    const size_t masterEnds = CountLines(to, "State sync finished");
    const size_t slaveEnds = CountLines(from, "State sync finished");
    const size_t before = log_.Lines().size();
    OnCore([&] {
      auto connection =
          std::make_shared<PeerMessageConnection>(from.peer, &from.transfer, "state sync");
      from.peer->StateSyncConnection() = connection;
      EXPECT_TRUE(connection->Connect());
    });
    EXPECT_TRUE(WaitFor([&] {
      return CountLines(to, "State sync finished") > masterEnds &&
             CountLines(from, "State sync finished") > slaveEnds;
    }));
    EXPECT_TRUE(WaitFor([&] { return Idle(); }));
    OnCore([&] {
      if (from.peer->StateSyncConnection() != nullptr) from.peer->StateSyncConnection()->Close();
      from.peer->StateSyncConnection().reset();
    });
    // What the slave was asked, from its own lines about the master.
    char tag[8];
    snprintf(tag, sizeof tag, "%04X", from.id.ShortTag());
    const std::string asked = "[" + std::string(tag) + "]: got merge request '";
    std::vector<std::string> names;
    const std::vector<std::string> lines = log_.Lines();
    for (size_t i = before; i < lines.size(); ++i) {
      const size_t at = lines[i].find(asked);
      if (at == std::string::npos) continue;
      const std::string rest = lines[i].substr(at + asked.size());
      names.push_back(rest.substr(0, rest.find('\'')));
    }
    return names;
  }
  static bool Has(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  }

  LogCapture log_{LogCategory::kMergeController | 0x80000000u};
  std::shared_ptr<RunContext> runContext_ = std::make_shared<RunContext>();
  std::shared_ptr<WorkerPool> workers_ = std::make_shared<WorkerPool>("workers", 2);
  std::shared_ptr<DiskIO> diskIO_ = std::make_shared<DiskIO>(runContext_);
  InProcMergeTunnel tunnel_{PairMergePeerId(1), PairMergePeerId(2)};
  Secrets::String secret_ = SyncSecret::GenerateNew();
  PairSide a_{&tunnel_, secret_, PairMergePeerId(1)};
  PairSide b_{&tunnel_, secret_, PairMergePeerId(2)};
  std::unique_ptr<RunningMessageThread> core_;
};

const std::vector<PairMergeCase>& PairMergeCases() {
  static const std::vector<PairMergeCase> cases = {
      {"NewFilesOnEachSide",
       [](PairSide& a, PairSide& b) {
         PairPut(a, "docs/a.txt", 'a');
         PairPut(b, "docs/b.txt", 'b');
         PairPut(b, "pics/x/y.png", 'y');
       }},
      {"AChange",
       [](PairSide& a, PairSide& b) {
         PairPut(a, "f.txt", 'a', 100);
         PairPut(b, "g.txt", 'g', 100);
         PairPut(b, "f.txt", 'b', 200);
       }},
      {"ADeletionAndARename",
       [](PairSide& a, PairSide& b) {
         PairPut(a, "keep/gone.txt", 'g', 100);
         PairPut(b, "keep/other.txt", 'o', 100);
         PairPut(a, "keep/gone.txt", 'g', 200, SyncFileEntry::kStateDeleted);
         PairPut(b, "old/name", 'n', 100);
         PairPut(b, "old/name", 'n', 300, SyncFileEntry::kStateDeleted);
         PairPut(b, "new/name", 'n', 300);
       }},
      {"BothSidesChanged",
       [](PairSide& a, PairSide& b) {
         PairPut(a, "one/1", '1', 300);
         PairPut(b, "one/1", '2', 100);
         PairPut(b, "two/2", '3', 400);
         PairPut(a, "two/2", '4', 100);
       }},
      {"AFolderOfTenThousandFiles",
       [](PairSide& a, PairSide& b) {
         PairPut(a, "small", 's');
         for (int i = 0; i < 10000; ++i) {
           PairPut(b, "big/f" + std::to_string(i), 'f');
         }
       }},
  };
  return cases;
}

}  // namespace

TEST_P(SyncFolderPairMergeTest, FoldersAgreeAfterMergesBothWays) {
  const PairMergeCase& scenario = PairMergeCases()[std::get<0>(GetParam())];
  const char* mergeFull = std::get<1>(GetParam());
  for (PairSide* side : {&a_, &b_}) {
    ASSERT_TRUE(side->settings->SetValueFromText(TransferSettings::kMergeFull, mergeFull));
  }
  OnCore([&] { scenario.build(a_, b_); });
  ASSERT_NE(RootHash(a_), RootHash(b_));

  const std::vector<std::string> first = Merge(a_, b_);
  const std::vector<std::string> back = Merge(b_, a_);
  EXPECT_EQ(RootHash(a_), RootHash(b_)) << ::testing::PrintToString(first) << "\n"
                                        << ::testing::PrintToString(back);
  // Each folder's owner times stand for what it took in: the fast merge
  // finds the differences without walking the trees.
  if (std::string(mergeFull) == "0") {
    EXPECT_FALSE(Has(first, "get_nodes")) << ::testing::PrintToString(first);
  } else {
    EXPECT_TRUE(Has(first, "get_nodes")) << ::testing::PrintToString(first);
  }
  // Agreeing folders end their next merge after the root exchange.
  EXPECT_EQ(Merge(a_, b_), std::vector<std::string>{"get_root"});
  EXPECT_EQ(a_.peer->GetLastError(), 0);
  EXPECT_EQ(b_.peer->GetLastError(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, SyncFolderPairMergeTest,
                         ::testing::Combine(::testing::Range<size_t>(0, 5),
                                            ::testing::Values("0", "1")),
                         [](const ::testing::TestParamInfo<std::tuple<size_t, const char*>>& info) {
                           return std::string(PairMergeCases()[std::get<0>(info.param)].name) +
                                  (std::string(std::get<1>(info.param)) == "0" ? "Fast" : "Full");
                         });
