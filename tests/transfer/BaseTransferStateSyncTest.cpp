#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/PeerMessageRecorder.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/ScheduledTask.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "support/FakeMonotonicSeconds.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

PeerID StateSyncPeerId(uint8_t first, uint8_t last) {
  uint8_t bytes[20] = {first, 0x53, 0x59};
  bytes[18] = 0xC0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

class StateSyncPairTest;

// One agent of the pair: a folder transfer whose tunnel to its peer is an
// in-process pipe pair whose far end the other agent takes as an incoming
// connection.
class StateSyncAgent : public InProcTunnelTransfer {
 public:
  StateSyncAgent(StateSyncPairTest* pair, InProcPeerTunnel* tunnel)
      : InProcTunnelTransfer(tunnel), pair_(pair) {}
  bool ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                            TunnelCommand command) override;
  // The folder's discovery is the test's.
  bool HasDiscovery() const override { return discovery; }
  bool discovery = true;

 private:
  StateSyncPairTest* pair_;
};

using StateSyncFarEnd = PeerMessageRecorder;

// Two folder transfers of one share, each listing the other: greater_ has
// the greater PeerID. The test's thread is the core thread. With a held
// agent set, the connections that agent opens end at the test instead
// (held_), which plays the peer.
class StateSyncPairTest : public ::testing::Test, public InProcPeerTunnel {
 public:
  StateSyncPairTest()
      : InProcPeerTunnel(StateSyncPeerId(0x20, 1), StateSyncPeerId(0x10, 2)),
        log_(LogCategory::kNetwork | LogCategory::kCore | LogCategory::kMergeController |
             LogCategory::kFiles | 0x80000000u) {
    SyncMessageThread::Instance().SetStopFlag(false);
    secret_ = SyncSecret::GenerateNew();
  }
  ~StateSyncPairTest() override {
    for (const auto& connection : held_) connection->Close();
    for (StateSyncAgent* agent : {&greater_, &smaller_}) agent->Shutdown();
  }

  void SetUp() override {
    MakeAgent(greater_, greaterSide_, local_, 2);
    MakeAgent(smaller_, smallerSide_, remote_, 2);
  }

  struct Side {
    std::shared_ptr<TransferSettings> settings = std::make_shared<TransferSettings>(nullptr);
    std::shared_ptr<ShareContext> share = std::make_shared<ShareContext>();
    std::shared_ptr<SyncFilesController> files;
    std::shared_ptr<SyncPeer> peer;
  };

  void MakeAgent(StateSyncAgent& agent, Side& side, const PeerID& own, int32_t hashing) {
    TransferSettings::RegisterDefaults(*side.settings);
    ASSERT_TRUE(
        side.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing, "false"));
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(secret_, hashing);
    key->SetPeerID(own);
    side.share->SetFolderKey(key, side.settings);
    side.share->logTag = ByteVector(&own == &local_ ? "G" : "S", 1);
    side.files = std::make_shared<SyncFilesController>(side.settings, side.share);
    side.files->SetRootPath(&own == &local_ ? "/data/greater" : "/data/smaller");
    side.files->InitEntryTrees(side.share, '/');
    side.files->initialized = true;
    agent.settings = side.settings;
    agent.filesController = side.files;
    agent.SetFolderKey(key);
  }

  // Lists the other agent on agent, as the discovery's report does.
  std::shared_ptr<SyncPeer> List(StateSyncAgent& agent, const PeerID& other, uint16_t port) {
    bool announce = false;
    std::shared_ptr<SyncPeer> peer = agent.AddOrUpdatePeer(
        other, std::nullopt, SockAddr::FromIPv4(0x7F000001, port), TRANSPORT::TCP,
        PeerVersion(4, 1, 1), ByteVector(), SyncPeer::kStoredPeer, announce);
    agent.SetupPeerStateTask(peer);
    return peer;
  }
  void ListBoth() {
    greaterSide_.peer = List(greater_, remote_, 4002);
    smallerSide_.peer = List(smaller_, local_, 4001);
  }

  // The agent whose next connection goes.
  void Connecting(StateSyncAgent* agent) { connecting_ = agent; }

  // Hands the far end to the other agent, or to the test when it holds the
  // connecting agent's connections.
  void AdoptFarEnd(InProcPipe* incoming) override {
    auto* socket = new PeerMessageConnection::Socket(pool_, core_);
    socket->BindWithNext(incoming);
    socket->StackInitialized();
    PeerMessageConnection::SocketPtr wrapped = PeerMessageConnection::WrapSocket(socket);
    if (connecting_ == held_agent_) {
      auto far = std::make_shared<PeerMessageConnection>(nullptr, &far_, "test end");
      far->AttachIncoming(std::move(wrapped));
      held_.push_back(far);
      return;
    }
    pending_.push_back({connecting_, std::move(wrapped)});
  }
  // The incoming connections reach their agent on a later pass, as the
  // handover posts them.
  bool Pump(const std::function<bool()>& condition) {
    return Until([&] {
      std::vector<Pending> ready = std::move(pending_);
      pending_.clear();
      for (Pending& item : ready) {
        StateSyncAgent& to = item.from == &greater_ ? smaller_ : greater_;
        const PeerID& from = item.from == &greater_ ? local_ : remote_;
        to.OnIncomingPeerMessageConnection(std::move(item.socket), from,
                                           TunnelCommand::kPeerMessageConnection);
      }
      return condition();
    });
  }

  // "SF[<folder tag>] [<peer's short tag>]: " of the agent's lines.
  static std::string Sf(const StateSyncAgent& agent, uint16_t shortTag) {
    const ByteVector& tag = agent.GetLogTag();
    char text[16];
    snprintf(text, sizeof text, "] [%04X]: ", shortTag);
    return "SF[" + std::string(tag.begin(), tag.end()) + text;
  }
  static std::string Name(const BencEntity& message) { return message.AsDict().GetString("m"); }
  // A message the test's end sends to the agent on the last held connection.
  void Say(const std::string& text) {
    bool parsed = false;
    BencEntity message = BencodedDict::Parse(text.data(), text.size(), &parsed);
    ASSERT_TRUE(parsed) << text;
    held_.back()->Send(message.AsDict());
  }

  struct Pending {
    StateSyncAgent* from;
    PeerMessageConnection::SocketPtr socket;
  };

  ScopedCoreLock lock_;
  LogCapture log_;
  Secrets::String secret_;
  Side greaterSide_;
  Side smallerSide_;
  StateSyncAgent greater_{this, this};
  StateSyncAgent smaller_{this, this};
  StateSyncAgent* connecting_ = nullptr;
  StateSyncAgent* held_agent_ = nullptr;
  std::vector<Pending> pending_;
  StateSyncFarEnd far_;
  std::vector<std::shared_ptr<PeerMessageConnection>> held_;
};

bool StateSyncAgent::ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                                          TunnelCommand command) {
  pair_->Connecting(this);
  return InProcTunnelTransfer::ConnectTunnelForPeer(peer, std::move(factory), command);
}

TEST_F(StateSyncPairTest, TheGreaterPeerIdMergesAndTheOtherOnlyNotifies) {
  ListBoth();
  ASSERT_NE(greaterSide_.peer->stateSyncTask, nullptr);
  ASSERT_NE(smallerSide_.peer->stateSyncTask, nullptr);
  // The greater one arms its task at once; the other waits for a change.
  EXPECT_TRUE(greaterSide_.peer->stateSyncTask->IsArmed());
  EXPECT_EQ(greaterSide_.peer->stateSyncTask->GetReason(), "OnPeerFound");
  EXPECT_FALSE(smallerSide_.peer->stateSyncTask->IsArmed());

  EXPECT_TRUE(greater_.SyncStateWithPeer(greaterSide_.peer));
  ASSERT_NE(greaterSide_.peer->StateSyncConnection(), nullptr);
  EXPECT_EQ(greater_.GetMergeController().GetActiveCount(), 1u);
  // A second run while the first is out waits.
  EXPECT_FALSE(greater_.SyncStateWithPeer(greaterSide_.peer));
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) + "SyncStateWithPeer - already pending request"));
  ASSERT_TRUE(Pump([&] {
    return log_.CountContaining(": State sync finished") >= 2 &&
           greaterSide_.peer->StateSyncConnection() == nullptr;
  }));
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) + "Going to sync state with peer 127.0.0.1:4002"));
  EXPECT_FALSE(log_.Contains(Sf(smaller_, 0xC001) + "Going to sync state"));
  // Each side told the other who it is.
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "Got state sync request"));
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) + "Got id message from peer"));
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "State sync finished"));
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) + "State sync finished"));
  EXPECT_TRUE(greater_.GetMergeController().IsIdle());
  EXPECT_TRUE(smaller_.GetMergeController().IsIdle());
  EXPECT_EQ(smallerSide_.peer->StateSyncConnection(), nullptr);
}

TEST_F(StateSyncPairTest, EveryChangeOfTheOtherIsNotifiedAndArmsTheMerge) {
  ListBoth();
  greaterSide_.peer->stateSyncTask->Cancel();
  SyncFileEntryTree& tree = smallerSide_.files->GetTree();
  for (int change = 1; change <= 3; ++change) {
    SCOPED_TRACE(change);
    // A change of the smaller one's tree: its root hash moves.
    SyncFileEntry source;
    source.SetName("file" + std::to_string(change));
    source.SetState(SyncFileEntry::kStateCreated);
    source.SetType(SyncFileEntry::kTypeFile);
    source.SetTime(100 + change);
    SyncFileEntry* entry = SyncFileEntry::ConstructInTree(nullptr, source, *tree.GetAllocator());
    ASSERT_TRUE(tree.AddEntry(&tree.GetRoot(), entry));
    const ByteVector root = tree.CalcEntryTreeHash(true);
    ASSERT_FALSE(
        SyncFileEntryTree::IsSameHash(root, greaterSide_.files->GetTree().CalcEntryTreeHash(true)));
    const size_t before = log_.CountContaining("Going to send state notify to peer 127.0.0.1:4001");
    // The task sends one notify; the connection that carried it is gone
    // once it is out, so the next change is told too.
    EXPECT_TRUE(smaller_.SendStateNotifyToPeer(smallerSide_.peer));
    EXPECT_EQ(log_.CountContaining("Going to send state notify to peer 127.0.0.1:4001"),
              before + 1);
    ASSERT_TRUE(Pump([&] {
      return greaterSide_.peer->stateSyncTask->IsArmed() &&
             smallerSide_.peer->NotifyConnection() == nullptr;
    }));
    EXPECT_EQ(greaterSide_.peer->stateSyncTask->GetReason(), "OnReceivedStateNotify");
    EXPECT_FALSE(log_.Contains("SendStateNotifyToPeer - already pending request"));
    greaterSide_.peer->stateSyncTask->Cancel();
  }

  EXPECT_EQ(log_.CountContaining(Sf(greater_, 0xC002) + "Got state notify - tree:"), 3u);
}

TEST_F(StateSyncPairTest, TheStateNotifyMessageCarriesTheRootHashInTheDigestSize) {
  const struct {
    int32_t hashing;
    bool fullAvailability;
    size_t digest;
  } cases[] = {{1, false, 20}, {2, false, 32}, {2, true, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hashing);
    greaterSide_ = Side();
    smallerSide_ = Side();
    greater_.Shutdown();
    smaller_.Shutdown();
    MakeAgent(smaller_, smallerSide_, remote_, c.hashing);
    ASSERT_TRUE(smallerSide_.settings->SetValueFromText(TransferSettings::kMergeFullAvailability,
                                                        c.fullAvailability ? "true" : "false"));
    smallerSide_.peer = List(smaller_, local_, 4001);
    held_agent_ = &smaller_;
    far_.messages.clear();
    // An empty folder's root hash, once computed, is all zeros.
    smallerSide_.files->GetTree().CalcEntryTreeHash(true);
    ASSERT_TRUE(smaller_.SendStateNotifyToPeer(smallerSide_.peer));
    ASSERT_TRUE(Pump([&] { return !far_.messages.empty(); }));
    const ByteVector serialized = Bencoding::Serialize(far_.messages[0]);
    const std::string bytes(serialized.begin(), serialized.end());
    const std::string zeros(c.digest, '\0');
    if (!c.fullAvailability) {
      // An empty folder's root hash is all zeros; the pieces hash is sent
      // only with full availability.
      EXPECT_EQ(bytes,
                "d1:m12:state_notify9:tree_hash" + std::to_string(c.digest) + ":" + zeros + "e");
      EXPECT_EQ(bytes.size(), c.digest == 20 ? 54u : 66u);
    } else {
      const BencodedDict& dict = far_.messages[0].AsDict();
      EXPECT_EQ(dict.GetBytes("have_pieces_hash").size(), c.digest);
      EXPECT_EQ(dict.GetBytes("tree_hash"), ByteVector(zeros.data(), zeros.size()));
    }
    // The peer closes the connection once it has read the message: the
    // next notify may go.
    EXPECT_FALSE(smaller_.SendStateNotifyToPeer(smallerSide_.peer));
    held_.back()->Close();
    ASSERT_TRUE(Pump([&] { return smallerSide_.peer->NotifyConnection() == nullptr; }));
    for (const auto& connection : held_) connection->Close();
    held_.clear();
    far_.closes = 0;
  }
}

// A notify right after a scan found a change carries the tree's real hash,
// computed there and then, never the pending marker, which the peer would
// take for a change of unknown content. While a merge is still being
// applied the hash waits for it, and so does the notify.
TEST_F(StateSyncPairTest, AStateNotifyCarriesTheRealTreeHashNeverThePendingMarker) {
  ListBoth();
  held_agent_ = &smaller_;
  SyncFileEntryTree& tree = smallerSide_.files->GetTree();
  SyncFileEntry source;
  source.SetName("found-by-a-scan");
  source.SetState(SyncFileEntry::kStateCreated);
  source.SetType(SyncFileEntry::kTypeFile);
  source.SetTime(100);
  ASSERT_TRUE(tree.AddEntry(&tree.GetRoot(),
                            SyncFileEntry::ConstructInTree(nullptr, source, *tree.GetAllocator())));
  ASSERT_TRUE(tree.IsOwnHash(tree.CalcEntryTreeHash(false)));

  smallerSide_.files->processingRemoteFiles = true;
  EXPECT_FALSE(smaller_.SendStateNotifyToPeer(smallerSide_.peer));
  EXPECT_TRUE(log_.Contains("SendStateNotifyToPeer - waiting for tree hash"));
  EXPECT_EQ(smallerSide_.peer->NotifyConnection(), nullptr);

  smallerSide_.files->processingRemoteFiles = false;
  ASSERT_TRUE(smaller_.SendStateNotifyToPeer(smallerSide_.peer));
  ASSERT_TRUE(Pump([&] { return !far_.messages.empty(); }));
  const ByteVector sent = far_.messages[0].AsDict().GetBytes("tree_hash");
  EXPECT_FALSE(tree.IsOwnHash(sent));
  EXPECT_EQ(sent, tree.CalcEntryTreeHash(false));
  EXPECT_EQ(sent.size(), 32u);
}

}  // namespace

// The greater agent's requests as the smaller one receives them: the test
// writes on a connection the greater agent's peer entry opens.
class StateSyncRequestTest : public StateSyncPairTest {
 protected:
  void SetUp() override {
    StateSyncPairTest::SetUp();
    ListBoth();
    greaterSide_.peer->stateSyncTask->Cancel();
  }
  // A connection to the smaller agent, as the greater one opens it.
  void OpenToSmaller() {
    auto near = std::make_shared<PeerMessageConnection>(greaterSide_.peer, &far_, "test end");
    bool up = false;
    ASSERT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
    held_.push_back(near);
    ASSERT_TRUE(Pump([&] { return up && !smallerSide_.peer->GetMessageConnections().empty(); }));
  }
  // The smaller agent's connection from the greater one, once it exists.
  std::shared_ptr<PeerMessageConnection> Incoming() const {
    for (const auto& connection : smallerSide_.peer->GetMessageConnections()) {
      if (connection->IsIncoming()) return connection;
    }
    return nullptr;
  }
  // Waits until the smaller agent closed its end (or the line shows).
  bool Closed() {
    return Pump([&] { return Incoming() == nullptr; });
  }
  std::string Id(const std::string& version, const PeerID& sender, const char* name = "greater",
                 const std::string& key = std::string()) const {
    std::string text = "d";
    if (name != nullptr) text += "4:name" + std::to_string(strlen(name)) + ":" + name;
    text += "4:peer20:" + std::string(reinterpret_cast<const char*>(sender.data()), 20);
    if (!key.empty()) text += "2:pk" + std::to_string(key.size()) + ":" + key;
    text += "1:m2:id";
    if (!version.empty()) text += "1:v" + std::to_string(version.size()) + ":" + version;
    return text + "e";
  }
};

TEST_F(StateSyncRequestTest, AnIdFromAnOldOrUnknownPeerEndsTheSyncBeforeOurs) {
  const PeerID stranger = StateSyncPeerId(0x30, 9);
  const struct {
    const char* name;
    std::string message;
    const char* line;
  } cases[] = {
      {"1.0.89", Id("1.0.89", local_),
       "Got sync request from unsupported peer version, cancelling"},
      {"malformed", Id("one.0.90", local_),
       "Got sync request from unsupported peer version, cancelling"},
      {"no version", Id("", local_), "Got sync request from unsupported peer version, cancelling"},
      {"unlisted", Id("1.0.90", stranger), "Got id message from unknown peer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    far_.messages.clear();
    OpenToSmaller();
    Say(c.message);
    ASSERT_TRUE(Closed());
    EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + c.line));
    EXPECT_TRUE(far_.messages.empty()) << "no id of ours";
    EXPECT_EQ(smallerSide_.peer->StateSyncConnection(), nullptr);
  }
}

TEST_F(StateSyncRequestTest, AnIdNamingAnotherListedPeerDoesNotMoveTheConnection) {
  // A third agent is listed too; the greater one's connection names it.
  const PeerID third = StateSyncPeerId(0x05, 3);
  const std::shared_ptr<SyncPeer> other = List(smaller_, third, 4003);
  OpenToSmaller();
  Say(Id("4.1.1", third));
  ASSERT_TRUE(Closed());
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "Got id message from unknown peer"));
  EXPECT_EQ(other->StateSyncConnection(), nullptr);
  EXPECT_EQ(smallerSide_.peer->StateSyncConnection(), nullptr);
  EXPECT_TRUE(far_.messages.empty());
}

TEST_F(StateSyncRequestTest, AnIdIsAnsweredWithOursAndNamesThePeer) {
  OpenToSmaller();
  Say(Id("1.0.90", local_, "greater box"));
  ASSERT_TRUE(Pump([&] { return !far_.messages.empty(); }));
  const BencodedDict& id = far_.messages[0].AsDict();
  EXPECT_EQ(Name(far_.messages[0]), "id");
  EXPECT_EQ(id.GetBytes("peer"), ByteVector(remote_.data(), 20));
  EXPECT_EQ(id.GetString("v"), "4.1.1");
  EXPECT_EQ(id.GetBytes("share"), smaller_.folderKey->GetShareId());
  ASSERT_NE(id.Find("tags"), nullptr);
  EXPECT_TRUE(id.Find("tags")->IsList());
  EXPECT_EQ(smallerSide_.peer->GetName(), "greater box");
  EXPECT_EQ(smallerSide_.peer->StateSyncConnection(), Incoming());
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "Got state sync request"));

  // Without a name the connection is bound and answered first, then ended.
  for (const auto& connection : held_) connection->Close();
  held_.clear();
  ASSERT_TRUE(Closed());
  OpenToSmaller();
  const size_t requests = log_.CountContaining("Got state sync request");
  Say(Id("4.1.1", local_, nullptr));
  ASSERT_TRUE(Closed());
  EXPECT_EQ(log_.CountContaining("Got state sync request"), requests + 1);
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "Got id message without name"));
  EXPECT_EQ(smallerSide_.peer->StateSyncConnection(), nullptr);
}

TEST_F(StateSyncRequestTest, AStateNotifyArmsTheTaskOnlyWhenTheTreesDiffer) {
  // The greater agent's folder is empty: once computed, its root hash is
  // empty, which an all-zero or an empty hash matches.
  greaterSide_.files->GetTree().CalcEntryTreeHash(true);
  const std::string zeros(32, '\0');
  const struct {
    const char* name;
    std::string message;
    bool armed;
  } cases[] = {
      {"equal hash", "d1:m12:state_notify9:tree_hash32:" + zeros + "e", false},
      {"empty hash", "d1:m12:state_notify9:tree_hash0:e", false},
      {"no hash", "d1:m12:state_notifye", false},
      {"other hash", "d1:m12:state_notify9:tree_hash32:" + std::string(32, 'x') + "e", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    greaterSide_.peer->stateSyncTask->Cancel();
    // The smaller agent's peer entry opens the connection to the greater.
    auto near = std::make_shared<PeerMessageConnection>(smallerSide_.peer, &far_, "test end");
    bool up = false;
    ASSERT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
    held_.push_back(near);
    ASSERT_TRUE(Pump([&] { return up; }));
    Say(c.message);
    // The greater agent closes the connection once it has read it.
    ASSERT_TRUE(Pump([&] { return far_.closes > 0; }));
    far_.closes = 0;
    EXPECT_EQ(greaterSide_.peer->stateSyncTask->IsArmed(), c.armed)
        << greaterSide_.peer->stateSyncTask->GetReason();
    if (c.armed) {
      EXPECT_EQ(greaterSide_.peer->stateSyncTask->GetReason(), "OnReceivedStateNotify");
    }
  }
}

// A change the peer tells of is merged at once, not a state interval after
// the last run: after a run that connected nowhere, and after a
// synchronisation that did not complete (here the smaller agent refuses it
// while it indexes first), which the peer follows with a notify once its
// scan ends.
TEST_F(StateSyncPairTest, AStateNotifyRunsTheMergeAtOnce) {
  ListBoth();
  greaterSide_.peer->stateSyncTask->Cancel();
  ScheduledTask& task = *greaterSide_.peer->stateSyncTask;
  auto notify = [&] {
    auto near = std::make_shared<PeerMessageConnection>(smallerSide_.peer, &far_, "test end");
    bool up = false;
    ASSERT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
    held_.push_back(near);
    ASSERT_TRUE(Pump([&] { return up; }));
    Say("d1:m12:state_notify9:tree_hash32:" + std::string(32, 'x') + "e");
    ASSERT_TRUE(Pump([&] { return far_.closes > 0; }));
    far_.closes = 0;
  };
  // A run that connects nowhere (merge off), then a notify: armed for later.
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(TransferSettings::kMergeEnabled, "false"));
  task.RunNow("test");
  task.OnRunRequest();
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(TransferSettings::kMergeEnabled, "true"));
  notify();
  ASSERT_TRUE(task.IsArmed());
  EXPECT_LE(task.GetNextRun(), CoreClock::seconds.load()) << task.GetReason();
  // The smaller agent indexes and refuses the merge the greater one asks.
  ASSERT_TRUE(smallerSide_.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                      "true"));
  ASSERT_TRUE(smallerSide_.settings->SetValueFromText(
      TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  task.RunNow("test");
  task.OnRunRequest();
  ASSERT_TRUE(Pump([&] {
    return log_.Contains("decline merge request due to initial indexing policy") &&
           greaterSide_.peer->StateSyncConnection() == nullptr && task.IsArmed();
  }));
  EXPECT_GT(task.GetNextRun(), CoreClock::seconds.load()) << task.GetReason();
  notify();
  EXPECT_TRUE(task.IsArmed());
  EXPECT_LE(task.GetNextRun(), CoreClock::seconds.load()) << task.GetReason();
}

// A state notify that comes while the synchronisation still runs (the
// peer's refusal and its notify after its scan can cross) makes the retry
// run as soon as that synchronisation ends without completing.
TEST_F(StateSyncPairTest, AStateNotifyDuringASyncRunsItsRetryAtOnce) {
  ListBoth();
  ScheduledTask& task = *greaterSide_.peer->stateSyncTask;
  task.Cancel();
  // The greater agent's merge ends at the test, which does not answer.
  held_agent_ = &greater_;
  task.RunNow("test");
  task.OnRunRequest();
  ASSERT_TRUE(Pump([&] { return !held_.empty(); }));
  const std::shared_ptr<PeerMessageConnection> merge = held_.back();
  held_agent_ = nullptr;
  ASSERT_NE(greaterSide_.peer->StateSyncConnection(), nullptr);
  auto near = std::make_shared<PeerMessageConnection>(smallerSide_.peer, &far_, "test end");
  bool up = false;
  ASSERT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
  held_.push_back(near);
  ASSERT_TRUE(Pump([&] { return up; }));
  Say("d1:m12:state_notify9:tree_hash32:" + std::string(32, 'x') + "e");
  ASSERT_TRUE(Pump([&] { return far_.closes > 0; }));
  far_.closes = 0;
  ASSERT_NE(greaterSide_.peer->StateSyncConnection(), nullptr);
  // The synchronisation ends without completing.
  merge->Close();
  ASSERT_TRUE(Pump([&] { return greaterSide_.peer->StateSyncConnection() == nullptr; }));
  EXPECT_TRUE(task.IsArmed());
  EXPECT_LE(task.GetNextRun(), CoreClock::seconds.load()) << task.GetReason();
}

// A peer this agent told nothing while it indexed first hears as soon as a
// scan ends, not a state interval after the run the policy held back.
TEST_F(StateSyncPairTest, APeerToldNothingWhileIndexingHearsAtTheScansEnd) {
  ListBoth();
  ASSERT_TRUE(smallerSide_.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                      "true"));
  ASSERT_TRUE(smallerSide_.settings->SetValueFromText(
      TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  ScheduledTask& task = *smallerSide_.peer->stateSyncTask;
  task.RunNow("test");
  task.OnRunRequest();
  ASSERT_TRUE(log_.Contains("SendStateNotifyToPeer - blocked by initial indexing policy"));
  ASSERT_FALSE(task.IsArmed());
  ScanHistoryRecord scan;
  smaller_.OnPeriodicScanFinished(scan, true);
  EXPECT_TRUE(task.IsArmed());
  EXPECT_LE(task.GetNextRun(), CoreClock::seconds.load());
}

TEST_F(StateSyncPairTest, EqualPeerIdsMergeAndTheTaskIsArmedEvery600CoreSeconds) {
  // An agent listing an agent with its own PeerID merges with it.
  const std::shared_ptr<SyncPeer> twin = List(greater_, local_, 4005);
  ASSERT_NE(twin->stateSyncTask, nullptr);
  EXPECT_TRUE(twin->stateSyncTask->IsArmed());
  FakeMonotonicSeconds clock(1198);
  for (const int64_t second : {1199, 1200, 1201}) {
    SCOPED_TRACE(second);
    clock.Advance(1);
    twin->stateSyncTask->Cancel();
    greater_.ScheduleStateSyncWithPeers();
    EXPECT_EQ(twin->stateSyncTask->IsArmed(), second == 1200);
  }
  // A peer without an address is left alone.
  twin->OnAddressLost();
  twin->stateSyncTask->Cancel();
  clock.Advance(599);
  greater_.ScheduleStateSyncWithPeers();
  EXPECT_FALSE(twin->stateSyncTask->IsArmed());
}

TEST_F(StateSyncPairTest, TheSyncTaskWaitsOrEndsBeforeItConnects) {
  ListBoth();
  const std::shared_ptr<SyncPeer>& peer = greaterSide_.peer;
  const struct {
    const char* name;
    std::function<void()> set;
    std::function<void()> undo;
    bool done;
    const char* line;
  } cases[] = {
      {"no discovery", [&] { greater_.discovery = false; }, [&] { greater_.discovery = true; },
       true, "SyncStateWithPeer - discovery is disabled"},
      {"files controller loading", [&] { greaterSide_.files->initialized = false; },
       [&] { greaterSide_.files->initialized = true; }, false,
       "SyncStateWithPeer - waiting for fc to load"},
      {"merge disabled",
       [&] {
         ASSERT_TRUE(
             greaterSide_.settings->SetValueFromText(TransferSettings::kMergeEnabled, "false"));
       },
       [&] {
         ASSERT_TRUE(
             greaterSide_.settings->SetValueFromText(TransferSettings::kMergeEnabled, "true"));
       },
       true, "SyncStateWithPeer - merge is disabled"},
      {"no address", [&] { peer->OnAddressLost(); },
       [&] {
         bool announce = false;
         greater_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4002),
                                  TRANSPORT::TCP, PeerVersion(4, 1, 1), ByteVector(),
                                  SyncPeer::kStoredPeer, announce);
       },
       true, "SyncStateWithPeer - no valid addr"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.set();
    EXPECT_EQ(greater_.SyncStateWithPeer(peer), c.done);
    EXPECT_TRUE(log_.Contains(c.line));
    EXPECT_EQ(peer->StateSyncConnection(), nullptr);
    EXPECT_TRUE(greater_.commands.empty()) << "no connection is made";
    c.undo();
  }
  // A gone peer is tried again.
  EXPECT_FALSE(greater_.SyncStateWithPeer(std::weak_ptr<SyncPeer>()));
}

TEST_F(StateSyncPairTest, WhileIndexingFirstOneGreetingGoesPerPeer) {
  ListBoth();
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                      "true"));
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(
      TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  EXPECT_TRUE(greater_.SyncStateWithPeer(greaterSide_.peer));
  ASSERT_EQ(greater_.GetGreetings().size(), 1u);
  // The greeting is the pending sync until the smaller agent answers; the
  // greater one closes it on the answer.
  EXPECT_FALSE(greater_.SyncStateWithPeer(greaterSide_.peer));
  ASSERT_TRUE(Pump([&] {
    return log_.Contains(Sf(greater_, 0xC002) +
                         "Received response for greeting during initial indexing");
  }));
  ASSERT_TRUE(Pump([&] { return greaterSide_.peer->StateSyncConnection() == nullptr; }));
  // Later runs while the block holds greet no more.
  for (int run = 0; run < 2; ++run) EXPECT_TRUE(greater_.SyncStateWithPeer(greaterSide_.peer));
  EXPECT_EQ(log_.CountContaining("SyncStateWithPeer - blocked by initial indexing policy"), 3u);
  EXPECT_EQ(greater_.commands.size(), 1u);
  // Once the block ends, the greeting goes and the merge starts.
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                      "false"));
  EXPECT_TRUE(greater_.SyncStateWithPeer(greaterSide_.peer));
  EXPECT_TRUE(greater_.GetGreetings().empty());
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) + "Going to sync state with peer"));
}

// A peer held back by this agent's first indexing is synced with as soon as
// a scan ends, not a whole state interval after the run that greeted it.
TEST_F(StateSyncPairTest, APeerGreetedWhileIndexingIsSyncedWithAtTheScansEnd) {
  ListBoth();
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing,
                                                      "true"));
  ASSERT_TRUE(greaterSide_.settings->SetValueFromText(
      TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  ScheduledTask& task = *greaterSide_.peer->stateSyncTask;
  task.RunNow("test");
  task.OnRunRequest();
  ASSERT_EQ(greater_.GetGreetings().size(), 1u);
  ASSERT_FALSE(task.IsArmed());
  ScanHistoryRecord scan;
  greater_.OnPeriodicScanFinished(scan, true);
  EXPECT_TRUE(task.IsArmed());
  EXPECT_LE(task.GetNextRun(), CoreClock::seconds.load());
}

// The folder state of a side whose storage fails while code is set.
class StorageErrorState final : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& /*error*/) override {}
  void ClearError(int32_t /*scope*/, SYNC_ERROR /*code*/) override {}
  void ClearTransferErrors(int32_t /*scope*/) override {}
  void RemoveErrorsIf(const ErrorPredicate& /*predicate*/) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t /*scope*/) const override { return code; }

  SYNC_ERROR code = SE_NO_ERROR;
};

// A peer whose merge, state notify or merge request a storage error held
// back hears as soon as the scan after the storage's return ends: it waited
// a whole state interval after the refused run (a cloud folder given its
// credentials sat idle until the other agent's next notify).
TEST_F(StateSyncPairTest, APeerHeldBackByAStorageErrorHearsAtTheScansEnd) {
  ListBoth();
  const struct {
    const char* name;
    bool greaterFails;  // else the smaller side's storage fails
    bool greaterRuns;   // whose task runs while it fails
    const char* line;
  } cases[] = {
      {"merge", true, true, "SyncStateWithPeer - blocked by an error on FC"},
      {"state notify", false, false, "SendStateNotifyToPeer - blocked by an error on FC"},
      {"merge request", false, true, "decline merge request due to an error on FC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = std::make_shared<StorageErrorState>();
    state->code = SE_FS_NOT_MOUNTED_FOLDER;
    Side& failing = c.greaterFails ? greaterSide_ : smallerSide_;
    StateSyncAgent& failingAgent = c.greaterFails ? greater_ : smaller_;
    failing.files->folderState = state;
    ScheduledTask& running = *(c.greaterRuns ? greaterSide_ : smallerSide_).peer->stateSyncTask;
    ScheduledTask& told = *failing.peer->stateSyncTask;
    const size_t before = log_.CountContaining(c.line);
    running.RunNow("test");
    running.OnRunRequest();
    ASSERT_TRUE(Pump([&] {
      return log_.CountContaining(c.line) > before &&
             greaterSide_.peer->StateSyncConnection() == nullptr;
    }));
    told.Cancel();
    state->code = SE_NO_ERROR;
    ScanHistoryRecord scan;
    failingAgent.OnPeriodicScanFinished(scan, false);
    EXPECT_TRUE(told.IsArmed());
    EXPECT_LE(told.GetNextRun(), CoreClock::seconds.load()) << told.GetReason();
    failing.files->folderState.reset();
  }
}

TEST_F(StateSyncRequestTest, ABadSignatureReportIsClosedAndOnlyATreePathIsLookedUp) {
  smallerSide_.share->signFiles = 1;
  for (const char* path : {"../x", "/etc/passwd", "a/../../b"}) {
    SCOPED_TRACE(path);
    OpenToSmaller();
    Say(std::string("d1:f") + std::to_string(strlen(path)) + ":" + path + "1:m13:bad_signaturee");
    ASSERT_TRUE(Closed());
    EXPECT_FALSE(log_.Contains(std::string("got bad signature for file \"") + path));
    EXPECT_TRUE(log_.Contains("bad signature report for an invalid path"));
  }
  OpenToSmaller();
  Say("d1:f5:a.txt1:m13:bad_signaturee");
  ASSERT_TRUE(Closed());
  // A tree path reaches the files controller, which finds no such entry.
  EXPECT_TRUE(log_.Contains("got bad signature for file \"a.txt\" - ignore, path not found"));
}

TEST_F(StateSyncPairTest, ALocalChangeOrAScanEndArmsEveryPeersTask) {
  ListBoth();
  ScheduledTask& task = *smallerSide_.peer->stateSyncTask;
  ASSERT_FALSE(task.IsArmed());
  smaller_.OnLocalTreeChanged();
  EXPECT_TRUE(task.IsArmed());
  EXPECT_EQ(task.GetReason(), "OnLocalTreeChanged");
  for (const bool hot : {false, true}) {
    SCOPED_TRACE(hot);
    task.Cancel();
    ScanHistoryRecord scan;
    scan.hot = hot;
    smaller_.OnPeriodicScanFinished(scan, false);
    EXPECT_EQ(task.GetReason(), "OnPeriodicScanFinished");
    EXPECT_TRUE(task.IsArmed());
  }
}

TEST_F(StateSyncRequestTest, AskingAgainWhileAResponseIsHeldEndsTheMerge) {
  OpenToSmaller();
  Say(Id("4.1.1", local_));
  Say("d16:force_full_mergei0e4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
      std::to_string(CachedWallClockSeconds()) + "ee");
  ASSERT_TRUE(Pump([&] { return far_.messages.size() >= 2; }));
  const std::shared_ptr<PeerMessageConnection> incoming = Incoming();
  ASSERT_NE(incoming, nullptr);
  ASSERT_NE(smaller_.FindMerge(incoming.get()), nullptr);
  // The merge holds its response while the files controller catches up.
  ConcurrentMergeController& admission = smaller_.GetMergeController();
  ASSERT_TRUE(admission.TryTakeExclusive(incoming));
  BencEntity held(BENC_DICT);
  held.AsDict().InsertString("m", "files");
  admission.HoldMessage(std::move(held));
  Say("d5:filesle1:m5:filese");
  ASSERT_TRUE(Pump([&] { return smaller_.FindMerge(incoming.get()) == nullptr; }));
  EXPECT_TRUE(log_.Contains(Sf(smaller_, 0xC001) + "got 'files' while a response is held"));
  EXPECT_FALSE(admission.IsHolding());
  EXPECT_TRUE(admission.IsIdle());
}

TEST_F(StateSyncPairTest, AHighAvailabilityFollowerSyncsWithItsSiblingsOnly) {
  ListBoth();
  smallerSide_.share->clusterRole = 5;
  // An outside peer loses its task, once.
  smaller_.SetupPeerStateTask(smallerSide_.peer);
  EXPECT_EQ(smallerSide_.peer->stateSyncTask, nullptr);
  smaller_.SetupPeerStateTask(smallerSide_.peer);
  EXPECT_EQ(log_.CountContaining("HA follower resets state update for C001"), 1u);
  // And its requests end unread.
  held_agent_ = nullptr;
  auto near = std::make_shared<PeerMessageConnection>(greaterSide_.peer, &far_, "test end");
  bool up = false;
  ASSERT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
  held_.push_back(near);
  ASSERT_TRUE(Pump([&] { return up && !smallerSide_.peer->GetMessageConnections().empty(); }));
  Say("d1:m12:state_notifye");
  ASSERT_TRUE(Pump([&] { return smallerSide_.peer->GetMessageConnections().empty(); }));
  EXPECT_FALSE(log_.Contains(Sf(smaller_, 0xC001) + "Received request"));
}

TEST_F(StateSyncPairTest, ABadSignatureIsReportedToThePeerByPath) {
  FakeMonotonicSeconds clock(5000);
  ListBoth();
  held_agent_ = &greater_;
  const auto entry = [&](const std::string& path) {
    return std::make_unique<SyncFileEntry>(*greaterSide_.share, PathVector::FromString(path, '/'),
                                           SyncFileEntry::kTypeFile);
  };
  const std::unique_ptr<SyncFileEntry> detached = entry("dir/bad.bin");
  greater_.OnBadFileSignature(detached.get(), greaterSide_.peer);
  ASSERT_TRUE(Pump([&] { return !far_.messages.empty(); }));
  EXPECT_EQ(Name(far_.messages[0]), "bad_signature");
  EXPECT_EQ(far_.messages[0].AsDict().GetString("f"), "dir/bad.bin");
  EXPECT_TRUE(log_.Contains(Sf(greater_, 0xC002) +
                            "sending bad signature for file dir/bad.bin (1 since the last such "
                            "line)"));
  // The peer offers the file again and again: one report in the interval,
  // one connection and one line.
  for (int again = 0; again < 1000; ++again) {
    greater_.OnBadFileSignature(detached.get(), greaterSide_.peer);
  }
  // Many files of a second share a line with their count.
  clock.Advance(1);
  std::vector<std::unique_ptr<SyncFileEntry>> flood;
  for (int n = 0; n < 50; ++n) {
    flood.push_back(entry("flood/f" + std::to_string(n)));
    greater_.OnBadFileSignature(flood.back().get(), greaterSide_.peer);
  }
  clock.Advance(1);
  const std::unique_ptr<SyncFileEntry> last = entry("dir/last.bin");
  greater_.OnBadFileSignature(last.get(), greaterSide_.peer);
  const auto reported = [&](const std::string& path) {
    return static_cast<size_t>(std::count_if(
        far_.messages.begin(), far_.messages.end(),
        [&](const BencEntity& message) { return message.AsDict().GetString("f") == path; }));
  };
  ASSERT_TRUE(Pump([&] { return far_.messages.size() >= 52 && reported("dir/last.bin") == 1; }));
  EXPECT_EQ(far_.messages.size(), 52u);
  EXPECT_EQ(reported("dir/bad.bin"), 1u);
  EXPECT_EQ(log_.CountContaining("sending bad signature for file"), 3u);
  EXPECT_EQ(log_.CountContaining("sending bad signature for file dir/bad.bin"), 1u);
  EXPECT_TRUE(
      log_.Contains("sending bad signature for file flood/f0 (1 since the last such line)"));
  EXPECT_TRUE(
      log_.Contains("sending bad signature for file dir/last.bin (50 since the last such line)"));
  // Once the interval is over the file is reported again.
  clock.Advance(BaseTransfer::kBadSignatureReportSeconds);
  greater_.OnBadFileSignature(detached.get(), greaterSide_.peer);
  ASSERT_TRUE(Pump([&] { return reported("dir/bad.bin") == 2; }));
  // Without the folder's discovery no connection is made.
  greater_.discovery = false;
  far_.messages.clear();
  const std::unique_ptr<SyncFileEntry> other = entry("dir/other.bin");
  greater_.OnBadFileSignature(other.get(), greaterSide_.peer);
  EXPECT_TRUE(
      log_.Contains(Sf(greater_, 0xC002) + "OnBadFileSignature - can't create outgoing req"));
  // A connection for each report sent, none for the repeats.
  EXPECT_EQ(greater_.commands.size(), 53u);
}

// A peer that offers thousands of unsigned files gets a bounded share of
// reports a minute, each a connection: the rest wait for a later merge.
TEST_F(StateSyncPairTest, APeerGetsABoundedShareOfBadSignatureReportsAMinute) {
  FakeMonotonicSeconds clock(5000);
  ListBoth();
  held_agent_ = &greater_;
  constexpr size_t kShare = BaseTransfer::kBadSignatureReportsPerPeer;
  std::vector<std::unique_ptr<SyncFileEntry>> offered;
  for (size_t n = 0; n < 3 * kShare; ++n) {
    offered.push_back(std::make_unique<SyncFileEntry>(
        *greaterSide_.share, PathVector::FromString("f" + std::to_string(n), '/'),
        SyncFileEntry::kTypeFile));
  }
  const auto offerAll = [&] {
    for (const std::unique_ptr<SyncFileEntry>& entry : offered) {
      greater_.OnBadFileSignature(entry.get(), greaterSide_.peer);
    }
  };
  offerAll();
  clock.Advance(BaseTransfer::kBadSignatureReportSeconds - 1);
  offerAll();
  EXPECT_EQ(greater_.commands.size(), kShare);
  ASSERT_TRUE(Pump([&] { return far_.messages.size() >= kShare; }));
  // The next interval, the next share.
  clock.Advance(1);
  offerAll();
  EXPECT_EQ(greater_.commands.size(), 2 * kShare);
  ASSERT_TRUE(Pump([&] { return far_.messages.size() >= 2 * kShare; }));
  EXPECT_EQ(far_.messages.size(), 2 * kShare);
}
