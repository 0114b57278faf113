#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../fs/tree/TreeFixture.h"
#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/ScriptedPartialAvailability.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FullFilesAvailability.h"
#include "core/ScheduledTask.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

PeerID AvailabilityLoopPeer(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x66};
  bytes[18] = 0x5C;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// A peer that notes the files it is told should be downloaded.
class AvailabilityLoopPeerRecording : public SyncPeer {
 public:
  using SyncPeer::SyncPeer;
  void OnFileWantsDownload(SyncFileEntry* entry, bool processNow) override {
    wanted.push_back(entry->GetName() + (processNow ? " now" : ""));
  }
  std::vector<std::string> wanted;
};

// Receives what arrives at the far end of a request connection.
class AvailabilityLoopFarEnd : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection*, BencodedDict& message) override {
    const ByteVector bytes = Bencoding::Serialize(message.AsEntity());
    messages.emplace_back(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::vector<std::string> messages;
};

// A transfer that may start downloads and whose discovery runs.
class AvailabilityLoopTransfer : public InProcTunnelTransfer {
 public:
  using InProcTunnelTransfer::InProcTunnelTransfer;
  bool CanStartNewDownloads() const override { return true; }
  bool HasDiscovery() const override { return discovery; }
  bool discovery = true;
};

// Taken before the tree and the tasks are made, released after they went.
struct AvailabilityLoopLock {
  AvailabilityLoopLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
  std::shared_ptr<ShareContext> share = MakeTreeShare(1);
};

// One online peer of an in-process tunnel with a scripted partial
// availability; its own request connections reach a far end the test
// answers from.
class SyncPeerAvailabilityTest : protected AvailabilityLoopLock,
                                 public TreeFixture,
                                 protected InProcPeerTunnel {
 protected:
  SyncPeerAvailabilityTest()
      : TreeFixture(share),
        InProcPeerTunnel(AvailabilityLoopPeer(1), AvailabilityLoopPeer(2)),
        log_(LogCategory::kNetwork | LogCategory::kCore) {
    peer_ = std::make_shared<AvailabilityLoopPeerRecording>(nullptr, remote_, &transfer_,
                                                            SyncPeer::kStoredPeer, nullptr);
    auto scripted = std::make_unique<ScriptedPartialAvailability>(share, remote_);
    scripted_ = scripted.get();
    peer_->SetAvailability(std::move(scripted));
    peer_->SetAddress(SockAddr::FromIPv4(0x08080808, 4000), TRANSPORT::TCP,
                      PeerVersion(0x04010001), ByteVector(), SyncPeer::kStoredPeer);
  }
  ~SyncPeerAvailabilityTest() override {
    if (farEnd_ != nullptr) farEnd_->Close();
    farEnd_.reset();
    peer_->StopDownloadTasks();
    peer_->Detach();
    peer_.reset();
  }

  // n files below the root; on disk unless missing.
  std::vector<SyncFileEntry*> Files(const std::string& prefix, size_t n, bool missing = false) {
    std::vector<SyncFileEntry*> files;
    for (size_t i = 0; i < n; ++i) {
      SyncFileEntry* entry = File(Root(), prefix + std::to_string(i));
      entry->SetSize(1024);
      entry->SetTotalPieces(1);
      entry->SetHavePieces(missing ? 0 : 1);
      files.push_back(entry);
    }
    return files;
  }
  // The far end of the last request connection, up and holding the
  // request.
  bool AdoptRequest() {
    if (!Until([&] { return incomingSocket_ != nullptr; })) return false;
    farEnd_ = std::make_shared<PeerMessageConnection>(nullptr, &far_, "far end");
    farEnd_->AttachIncoming(std::move(incomingSocket_));
    return Until([&] { return !far_.messages.empty(); });
  }
  void Answer(const char* name) {
    BencEntity answer(BENC_DICT);
    answer.AsDict().InsertString("m", name);
    farEnd_->Send(answer.AsDict());
  }
  static void RunRequestTurn() { SyncMessageThread::Instance().ProcessRemovals(); }

  LogCapture log_;
  AvailabilityLoopTransfer transfer_{this};
  std::shared_ptr<AvailabilityLoopPeerRecording> peer_;
  ScriptedPartialAvailability* scripted_ = nullptr;
  AvailabilityLoopFarEnd far_;
  std::shared_ptr<PeerMessageConnection> farEnd_;
};

TEST_F(SyncPeerAvailabilityTest, OnlinePartialPeersRunTheAvailabilityTasks) {
  ASSERT_TRUE(peer_->AreDownloadTasksRunning());
  ASSERT_NE(peer_->GetMergeTask(), nullptr);
  EXPECT_NE(peer_->GetExpireAvailabilityTask(), nullptr);
  EXPECT_NE(peer_->GetExpireExtendedTask(), nullptr);
  EXPECT_NE(peer_->GetFindToNotifyTask(), nullptr);
  // Only priority servers look for their own files to resolve.
  EXPECT_EQ(peer_->GetFindToResolveTask(), nullptr);
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "starting download tasks"));
  // A full availability has no rings in use: no availability message is
  // its, nothing is queued to resolve, and its tasks are the download ones.
  peer_->StopDownloadTasks();
  peer_->SetAvailability(std::make_unique<FullFilesAvailability>(share));
  BencEntity request(BENC_DICT);
  request.AsDict().InsertString("m", "get_availability");
  PeerMessageConnection unused(nullptr, peer_.get(), "unused");
  EXPECT_FALSE(peer_->OnPeerMessage(&unused, request.AsDict()));
  peer_->ForceResolveAvailability(Files("r", 1)[0]);
  EXPECT_TRUE(peer_->GetResolveQueue().empty());
  peer_->SetPriorityServer(true);
  peer_->StartDownloadTasks();
  EXPECT_TRUE(peer_->AreDownloadTasksRunning());
  EXPECT_EQ(peer_->GetMergeTask(), nullptr);
  EXPECT_EQ(peer_->GetFindToResolveTask(), nullptr);
  EXPECT_NE(peer_->GetFindToDownloadTask(), nullptr);
}

TEST_F(SyncPeerAvailabilityTest, EmptyRingsRequestNothingAndOnlyOneRequestIsOut) {
  EXPECT_TRUE(peer_->SendAvailabilityMergeRequest());
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "AvailabilityMerge: nothing to request"));
  EXPECT_TRUE(transfer_.commands.empty());

  for (SyncFileEntry* entry : Files("n", 3)) peer_->NotifyAvailabilityChange(entry);
  EXPECT_TRUE(peer_->GetMergeTask()->IsArmed());
  EXPECT_TRUE(peer_->SendAvailabilityMergeRequest());
  EXPECT_TRUE(
      log_.Contains(peer_->LogPrefix() + "AvailabilityMerge: going to send notify request with 3 items"));
  ASSERT_NE(peer_->GetAvailabilityRequest(), nullptr);
  EXPECT_EQ(peer_->GetAvailabilityRequest()->GetLabel(), "outgoing availability sync");
  EXPECT_TRUE(peer_->IsNotifyPending());
  EXPECT_EQ(transfer_.commands.size(), 1u);
  ASSERT_TRUE(AdoptRequest());
  EXPECT_EQ(far_.messages, std::vector<std::string>{"d1:m19:notify_availability1:ni3ee"});

  // A second run while it is out opens nothing.
  peer_->ScheduleAvailabilityMerge(true);
  RunRequestTurn();
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() +
                            "AvailabilityMerge: has already pending request "));
  EXPECT_EQ(transfer_.commands.size(), 1u);
}

TEST_F(SyncPeerAvailabilityTest, AnAnswerTakesItsBatchAndTheNextRequestLeavesAtOnce) {
  const std::vector<SyncFileEntry*> files = Files("n", 5);
  for (size_t i = 0; i < 3; ++i) peer_->NotifyAvailabilityChange(files[i]);
  ASSERT_TRUE(peer_->SendAvailabilityMergeRequest());
  ASSERT_TRUE(AdoptRequest());
  const PeerMessageConnection* first = peer_->GetAvailabilityRequest().get();
  // Pushed while the request is out: not part of its batch.
  peer_->NotifyAvailabilityChange(files[3]);
  peer_->NotifyAvailabilityChange(files[4]);
  // The answer also reports a missing file and one on disk as updated.
  const std::vector<SyncFileEntry*> missing = Files("m", 1, true);
  scripted_->updated = {missing[0], files[0]};
  Answer("notify_availability_confirm");
  ASSERT_TRUE(Until([&] { return transfer_.commands.size() == 2; }));
  EXPECT_TRUE(log_.Contains("AvailabilityMerge: finished notify request "));
  EXPECT_TRUE(log_.Contains("got update for 2 files"));
  EXPECT_EQ(peer_->GetNotifyQueue().size(), 2u);
  EXPECT_EQ(peer_->GetNotifyQueue().front().Get(), files[3]);
  EXPECT_EQ(peer_->wanted, std::vector<std::string>{"m0"});
  // The close of the answered connection sent the next one, for the rest.
  ASSERT_NE(peer_->GetAvailabilityRequest(), nullptr);
  EXPECT_NE(peer_->GetAvailabilityRequest().get(), first);
  EXPECT_TRUE(peer_->IsNotifyPending());
  EXPECT_EQ(peer_->GetNotifyBatch(), 2u);
  EXPECT_TRUE(
      log_.Contains(peer_->LogPrefix() + "AvailabilityMerge: going to send notify request with 2 items"));
  // The answered connection left the peer's list; the new one is in it.
  ASSERT_EQ(peer_->GetMessageConnections().size(), 1u);
  EXPECT_EQ(peer_->GetMessageConnections().front(), peer_->GetAvailabilityRequest());
}

TEST_F(SyncPeerAvailabilityTest, BuildersThatWriteNothing) {
  const struct {
    const char* name;
    size_t notified;
    ScriptedPartialAvailability::Builder notify;
    size_t resolving;
    ScriptedPartialAvailability::Builder resolve;
    const char* logged;
    size_t notifyLeft;
    size_t resolveLeft;
    bool sent;
  } kCases[] = {
      {"an empty notify lets a resolve go out", 1, {false, 1}, 2, {true, 2},
       "AvailabilityMerge: going to send resolve request with 2 items", 1, 2, true},
      {"a resolve of nothing skips what it consumed", 0, {}, 7, {false, 5},
       "AvailabilityMerge: skipped  5 items", 0, 2, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    peer_->StopDownloadTasks();
    peer_->StartDownloadTasks();
    log_.Clear();
    transfer_.commands.clear();
    scripted_->notify = c.notify;
    scripted_->resolve = c.resolve;
    for (SyncFileEntry* entry : Files(std::string(c.name, 3), c.notified)) {
      peer_->NotifyAvailabilityChange(entry);
    }
    for (SyncFileEntry* entry : Files(std::string(c.name, 4), c.resolving, true)) {
      peer_->ForceResolveAvailability(entry);
    }
    EXPECT_TRUE(peer_->SendAvailabilityMergeRequest());
    EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + c.logged));
    EXPECT_TRUE(log_.Contains("AvailabilityMerge: going to resolve starting from " +
                              std::string(c.name, 4) + "0"));
    EXPECT_EQ(peer_->GetNotifyQueue().size(), c.notifyLeft);
    EXPECT_EQ(peer_->GetResolveQueue().size(), c.resolveLeft);
    EXPECT_EQ(transfer_.commands.size(), c.sent ? 1u : 0u);
    EXPECT_EQ(peer_->IsResolvePending(), c.sent);
    EXPECT_FALSE(peer_->IsNotifyPending());
    EXPECT_EQ(log_.Contains("AvailabilityMerge: nothing to request"), !c.sent);
  }
}

TEST_F(SyncPeerAvailabilityTest, StoppingTheTasksWithARequestOutLeavesNothingPending) {
  for (SyncFileEntry* entry : Files("n", 2)) peer_->NotifyAvailabilityChange(entry);
  for (SyncFileEntry* entry : Files("r", 3, true)) peer_->ForceResolveAvailability(entry);
  ASSERT_TRUE(peer_->SendAvailabilityMergeRequest());
  ASSERT_NE(peer_->GetAvailabilityRequest(), nullptr);
  const int abortsBefore = scripted_->aborts;
  peer_->StopDownloadTasks();
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "stopping download tasks"));
  EXPECT_FALSE(peer_->AreDownloadTasksRunning());
  EXPECT_EQ(peer_->GetMergeTask(), nullptr);
  EXPECT_EQ(peer_->GetAvailabilityRequest(), nullptr);
  EXPECT_FALSE(peer_->IsNotifyPending());
  EXPECT_FALSE(peer_->IsResolvePending());
  EXPECT_TRUE(peer_->GetNotifyQueue().empty());
  EXPECT_TRUE(peer_->GetResolveQueue().empty());
  EXPECT_TRUE(peer_->GetMessageConnections().empty());
  EXPECT_GT(scripted_->aborts, abortsBefore);
  // The close sent no new request: nothing is out.
  EXPECT_EQ(transfer_.commands.size(), 1u);
  // Entries told while the tasks are stopped wait for them.
  for (SyncFileEntry* entry : Files("w", 2)) peer_->NotifyAvailabilityChange(entry);
  EXPECT_EQ(peer_->GetNotifyQueue().size(), 2u);
}

TEST_F(SyncPeerAvailabilityTest, RequestsOfThePeersAgentAreTakenAndTheirConnectionClosed) {
  // A connection the peer's agent opened, as the transfer holds it.
  scripted_->resolve = {true, 1};
  peer_->ForceResolveAvailability(Files("r", 1, true)[0]);
  ASSERT_TRUE(peer_->SendAvailabilityMergeRequest());
  ASSERT_TRUE(Until([&] { return incomingSocket_ != nullptr; }));
  AvailabilityLoopFarEnd transferSide;
  auto incoming = std::make_shared<PeerMessageConnection>(peer_, &transferSide, "incoming");
  incoming->AttachIncoming(std::move(incomingSocket_));
  peer_->AddMessageConnection(incoming);
  ASSERT_TRUE(Until([&] { return !transferSide.messages.empty(); }));
  // The transfer offers it to the peer first: a request of the peer's agent
  // is the peer's, answered and closed; it is no answer to this agent's own
  // request, which stays out.
  BencEntity request = BencodedDict::FromBytes(transferSide.messages[0].data(),
                                               transferSide.messages[0].size());
  EXPECT_EQ(request.AsDict().GetString("m"), "get_availability");
  EXPECT_TRUE(transfer_.OnPeerMessage(incoming.get(), request.AsDict()));
  EXPECT_EQ(scripted_->offered, std::vector<std::string>{"get_availability"});
  EXPECT_EQ(incoming->GetOwner(), nullptr);
  ASSERT_EQ(peer_->GetMessageConnections().size(), 1u);
  EXPECT_EQ(peer_->GetMessageConnections().front(), peer_->GetAvailabilityRequest());
  EXPECT_TRUE(peer_->IsResolvePending());
  EXPECT_EQ(peer_->GetResolveQueue().size(), 1u);
  // Other messages are the transfer's: the connection is not touched.
  BencEntity other(BENC_DICT);
  other.AsDict().InsertString("m", "get_root");
  auto second = std::make_shared<PeerMessageConnection>(peer_, &transferSide, "second");
  peer_->AddMessageConnection(second);
  EXPECT_FALSE(peer_->OnPeerMessage(second.get(), other.AsDict()));
  EXPECT_EQ(second->GetOwner(), peer_);
  second->Close();
}

TEST_F(SyncPeerAvailabilityTest, ExpiryResetsWhenIdleAndReschedulesOtherwise) {
  scripted_->resetNoPieces = true;
  scripted_->noPiecesCacheEmpty = false;
  peer_->GetFindToDownloadTask()->Cancel();
  EXPECT_TRUE(peer_->ExpireAvailability());
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() + "ExpireAvailability: reset nopieces entries"));
  EXPECT_TRUE(peer_->GetFindToDownloadTask()->IsArmed());
  EXPECT_EQ(peer_->GetFindToDownloadTask()->GetReason(), "ExpireAvailability - reset nopieces");
  EXPECT_EQ(peer_->GetExpireAvailabilityTask()->GetReason(),
            "SyncPeer::ExpireAvailability - no pieces cache not empty");
  peer_->ForceResolveAvailability(Files("r", 1, true)[0]);
  EXPECT_TRUE(peer_->ExpireAvailability());
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() +
                            "ExpireAvailability: skipped, dlset:0 dlqueue:0 resolvequeue:1 "
                            "findfilestask:0"));
  EXPECT_EQ(peer_->GetExpireAvailabilityTask()->GetReason(),
            "SyncPeer::ExpireAvailability - rescheduled");
  peer_->ExpireExtendedAvailability();
  EXPECT_TRUE(log_.Contains(peer_->LogPrefix() +
                            "ExpireExtendedAvailability: no extended entries to reset"));
  // Resolved entries are not asked for again: the expiry is.
  scripted_->resolved = true;
  peer_->ForceResolveAvailability(Files("s", 1, true)[0]);
  EXPECT_EQ(peer_->GetResolveQueue().size(), 1u);
  EXPECT_EQ(peer_->GetExpireAvailabilityTask()->GetReason(), "SyncPeer::ForceResolveAvailability");
}

}  // namespace
