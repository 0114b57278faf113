#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/PeerMessageRecorder.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

PeerID TransferMergePeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x54, 0x4D};
  bytes[18] = 0xB0;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

using TransferMergeFarEnd = PeerMessageRecorder;

// A folder transfer with a files controller on an entry tree and one peer
// of the folder, reached through in-process pipes: the test plays the other
// agent at the pipes' far ends.
class BaseTransferMergeTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  BaseTransferMergeTest()
      : InProcPeerTunnel(TransferMergePeerId(1), TransferMergePeerId(2)),
        log_(LogCategory::kMergeController | 0x80000000u) {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
    TransferSettings::RegisterDefaults(*settings_);
    std::shared_ptr<FolderKey> key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetPeerID(local_);
    share_->SetFolderKey(key, settings_);
    share_->logTag = ByteVector("F", 1);
    // Merges wait while the folder indexes first; this one indexes nothing.
    EXPECT_TRUE(settings_->SetValueFromText(TransferSettings::kPrioritizeInitialIndexing, "false"));
    files_ = std::make_shared<SyncFilesController>(settings_, share_);
    files_->SetRootPath("/data/merge-folder");
    files_->InitEntryTrees(share_, '/');
    // Peers are answered only by a loaded files controller.
    files_->initialized = true;
    transfer_.settings = settings_;
    transfer_.filesController = files_;
    bool announce = false;
    peer_ = transfer_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                      TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                      SyncPeer::kStoredPeer, announce);
  }
  ~BaseTransferMergeTest() override {
    for (const auto& connection : connections_) connection->Close();
    transfer_.Shutdown();
  }

  // A merge connection the other agent opened to the transfer; the test
  // writes on near and hears at far_.
  std::shared_ptr<PeerMessageConnection> Incoming(const std::shared_ptr<SyncPeer>& owner) {
    auto near = std::make_shared<PeerMessageConnection>(peer_, &far_, "other agent");
    bool up = false;
    EXPECT_TRUE(near->Connect([&up](PeerMessageConnection*) { up = true; }));
    EXPECT_TRUE(Until([&] { return up && incomingSocket_ != nullptr; }));
    auto incoming = std::make_shared<PeerMessageConnection>(owner, &transfer_, "incoming merge");
    incoming->AttachIncoming(std::move(incomingSocket_));
    connections_.push_back(near);
    connections_.push_back(incoming);
    near_ = near;
    return incoming;
  }
  void Say(const std::string& text) {
    bool parsed = false;
    BencEntity message = BencodedDict::Parse(text.data(), text.size(), &parsed);
    ASSERT_TRUE(parsed) << text;
    near_->Send(message.AsDict());
  }
  static std::string Name(const BencEntity& message) { return message.AsDict().GetString("m"); }
  // "SF[<folder tag>]" and, with the peer's short tag, " [B002]".
  std::string Sf(bool withPeer = true) const {
    const ByteVector& tag = transfer_.GetLogTag();
    return "SF[" + std::string(tag.begin(), tag.end()) + "]" + (withPeer ? " [B002]" : "");
  }
  std::string GetRoot() const {
    return "d16:force_full_mergei0e4:hash32:" + std::string(32, 'h') + "1:m8:get_root4:timei" +
           std::to_string(CachedWallClockSeconds()) + "ee";
  }

  ScopedCoreLock lock_;
  LogCapture log_;
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<ShareContext> share_ = std::make_shared<ShareContext>();
  std::shared_ptr<SyncFilesController> files_;
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  TransferMergeFarEnd far_;
  std::shared_ptr<PeerMessageConnection> near_;
  std::vector<std::shared_ptr<PeerMessageConnection>> connections_;
};

TEST_F(BaseTransferMergeTest, ASlaveMergeAnswersAndItsEndReachesThePeer) {
  const auto incoming = Incoming(peer_);
  Say(GetRoot());
  const bool gotRoot = Until([&] { return !far_.messages.empty(); });
  ASSERT_TRUE(gotRoot);
  EXPECT_EQ(Name(far_.messages[0]), "root");
  ASSERT_NE(transfer_.FindMerge(incoming.get()), nullptr);
  EXPECT_EQ(transfer_.GetMergeController().GetActiveCount(), 1u);
  EXPECT_FALSE(transfer_.IsIdle());

  // A message the merge does not know ends it with its code on the peer.
  Say("d1:m1:xe");
  ASSERT_TRUE(Until([&] { return transfer_.FindMerge(incoming.get()) == nullptr; }));
  EXPECT_EQ(peer_->GetLastError(), 1000000000301LL);
  EXPECT_EQ(peer_->GetLastErrorMessage(), "Invalid message got from remote.");
  EXPECT_TRUE(log_.Contains(Sf() +
                            ": New sync peer error found (code:1000000000301, msg:Invalid message "
                            "got from remote., oldCode:0)"));
  EXPECT_TRUE(log_.Contains(Sf() + ": State sync finished"));
  EXPECT_TRUE(transfer_.GetMergeController().IsIdle());
}

TEST_F(BaseTransferMergeTest, APeerOfAnotherFolderMakesNoMerge) {
  // The same agent, but as a peer of another transfer.
  InProcTunnelTransfer other(this);
  const auto stranger =
      std::make_shared<SyncPeer>(nullptr, remote_, &other, SyncPeer::kStoredPeer, nullptr);
  for (const char* message : {"get_root", "files"}) {
    const auto incoming = Incoming(stranger);
    Say(message == std::string("files") ? "d5:filesle1:m5:filese" : GetRoot());
    ASSERT_TRUE(Until([&] { return incoming->GetCallback() == nullptr; })) << message;
    EXPECT_EQ(transfer_.FindMerge(incoming.get()), nullptr) << message;
    EXPECT_TRUE(transfer_.GetMergeController().IsIdle()) << message;
    EXPECT_TRUE(far_.messages.empty()) << message;
  }
  EXPECT_TRUE(log_.Contains(Sf(false) + ": merge request from an unknown peer, closing"));
  stranger->Detach();
}

TEST_F(BaseTransferMergeTest, DeclinedRequestsCloseTheConnection) {
  const struct {
    const char* name;
    TransferSettings::Key key;
    const char* value;
    const char* line;
  } cases[] = {
      {"merge disabled", TransferSettings::kMergeEnabled, "false",
       ": decline merge request, merge is disabled"},
      {"indexing first", TransferSettings::kPrioritizeInitialIndexing, "true",
       ": decline merge request due to initial indexing policy"},
  };
  // Indexing goes first always, whatever the scans do, once it is on.
  ASSERT_TRUE(
      settings_->SetValueFromText(TransferSettings::kPrioritizeInitialIndexingMode, "1073741824"));
  for (const auto& c : cases) {
    ASSERT_TRUE(settings_->SetValueFromText(c.key, c.value)) << c.name;
    const auto incoming = Incoming(peer_);
    Say(GetRoot());
    ASSERT_TRUE(Until([&] { return incoming->GetCallback() == nullptr; })) << c.name;
    EXPECT_TRUE(log_.Contains(Sf() + c.line)) << c.name;
    EXPECT_EQ(transfer_.FindMerge(incoming.get()), nullptr) << c.name;
    ASSERT_TRUE(settings_->SetValueFromText(
        c.key, c.key == TransferSettings::kMergeEnabled ? "true" : "false"));
  }
}

TEST_F(BaseTransferMergeTest, TheStateSyncConnectionOpensTheMergeAsMaster) {
  auto connection = std::make_shared<PeerMessageConnection>(peer_, &transfer_, "state sync");
  peer_->StateSyncConnection() = connection;
  connections_.push_back(connection);
  ASSERT_TRUE(connection->Connect());
  ASSERT_TRUE(Until([&] { return incomingSocket_ != nullptr; }));
  auto far = std::make_shared<PeerMessageConnection>(nullptr, &far_, "other agent");
  far->AttachIncoming(std::move(incomingSocket_));
  connections_.push_back(far);
  // This agent says who it is before the merge's first request.
  ASSERT_TRUE(Until([&] { return far_.messages.size() >= 2; }));
  EXPECT_EQ(Name(far_.messages[0]), "id");
  EXPECT_EQ(Name(far_.messages[1]), "get_root");
  SyncFolderMergeController* merge = transfer_.FindMerge(connection.get());
  ASSERT_NE(merge, nullptr);
  EXPECT_TRUE(merge->IsMaster());
  // The master's merge is not one the admission counts.
  EXPECT_EQ(transfer_.GetMergeController().GetActiveCount(), 0u);
}

}  // namespace
