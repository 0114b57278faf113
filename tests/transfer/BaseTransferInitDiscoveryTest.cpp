/*
 * The tests start and stop the discovery of a folder transfer and check the conditions a start
 * needs: an attached files controller and network protocols that are not all disabled. The fixture
 * builds the files controller but does not attach it, so a test decides when InitDiscovery can
 * succeed. Protocol switches and the lookup by share id are static and outlive a test, so the
 * fixture saves and restores the former and ends discovery before the transfer goes.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "../support/SyncDiscoveryFixture.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "logging/LogCategory.h"
#include "net/SyncDiscovery.h"
#include "net/util/NetworkInterfaces.h"
#include "transfer/BaseTransfer.h"

namespace {

// A folder transfer of the fixture's share and run context.
class BaseTransferInitDiscoveryTest : public SyncDiscoveryFixture {
 protected:
  BaseTransferInitDiscoveryTest() {
    SetBool(TransferSettings::kFolderDefaultsUseTracker, false);
    transfer_ = std::make_unique<BaseTransfer>(BaseTransfer::kSyncFolder, run_);
    transfer_->SetFolderKey(key_);
    auto share = std::make_shared<ShareContext>();
    share->SetFolderKey(key_, transfer_->settings);
    files_ = std::make_shared<SyncFilesController>(transfer_->settings, share);
    // Set by hand, as the fixture runs no step that loads the folder.
    files_->initialized = true;
    for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
      saved_[family] = NetworkInterfaces::IsProtocolDisabled(family);
    }
  }
  ~BaseTransferInitDiscoveryTest() override {
    for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
      NetworkInterfaces::SetProtocolDisabled(family, saved_[family]);
    }
    // Covers a test that left early at a failed ASSERT with discovery still running; after a full
    // run there is none left to stop.
    transfer_->DisableDiscovery(false);
    transfer_->filesController.reset();
    transfer_.reset();
    Settle();
  }

  // Declared first, so the lock is released only after the members below are destroyed.
  ScopedCoreLock lock_;
  std::unique_ptr<BaseTransfer> transfer_;
  std::shared_ptr<SyncFilesController> files_;
  bool saved_[NetworkInterfaces::kProtocolCount] = {};
};

TEST_F(BaseTransferInitDiscoveryTest, TheFolderDiscoveryStartsWithTheFilesController) {
  // Without its files controller the folder looks for no peer.
  EXPECT_FALSE(transfer_->InitDiscovery());
  EXPECT_FALSE(transfer_->HasDiscovery());
  transfer_->filesController = files_;
  ASSERT_TRUE(transfer_->InitDiscovery());
  ASSERT_TRUE(transfer_->HasDiscovery());
  // The share's discovery is the one incoming connections find.
  EXPECT_NE(SyncDiscovery::FindKeyByShareId(key_->GetShareId()), nullptr);
  // A peer the discovery has no tunnel to gets no connection.
  const auto peer = SyncPeer::Create(transfer_->settings, Peer(0x07), transfer_.get(),
                                     SyncPeer::kStoredPeer, nullptr);
  EXPECT_FALSE(transfer_->ConnectTunnelForPeer(
      peer.get(), [](ConnectionPool*, DataPipeMessageThreadConfig&) { return nullptr; },
      TunnelCommand::kPeerMessageConnection));
  // The peer was given the raw transfer pointer, so it is detached while the transfer still lives.
  peer->Detach();
  transfer_->DisableDiscovery(false);
  EXPECT_FALSE(transfer_->HasDiscovery());
  EXPECT_EQ(SyncDiscovery::FindKeyByShareId(key_->GetShareId()), nullptr);
}

TEST_F(BaseTransferInitDiscoveryTest, WithEveryProtocolDisabledNoDiscoveryStarts) {
  LogCapture log(LogCategory::kCore | 0x80000000u);
  // With the controller attached, the refusal below can't come from a missing one, as it does in
  // the test above.
  transfer_->filesController = files_;
  for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
    NetworkInterfaces::SetProtocolDisabled(family, true);
  }
  EXPECT_FALSE(transfer_->InitDiscovery());
  EXPECT_FALSE(transfer_->HasDiscovery());
  EXPECT_FALSE(log.Contains("init discovery"));
}

}  // namespace
