#include "transfer/PeersPolicyErrorsHandler.h"

#include <gtest/gtest.h>

#include <memory>

#include "core/FolderState.h"
#include "core/TransferError.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "transfer/BaseTransfer.h"

namespace {

size_t PeersPolicyErrorCount(const FolderState& state) {
  size_t count = 0;
  for (const auto& error : state.GetErrorList()) {
    const auto* plain = dynamic_cast<const TransferError*>(error.get());
    if (plain != nullptr && plain->GetScope() == 7 &&
        plain->GetCode() == SE_PEERS_POLICY_INVALID_USE) {
      EXPECT_EQ(plain->GetText(), PeersPolicyErrorsHandler::kConflictText);
      ++count;
    }
  }
  return count;
}

PeersPolicy::PeerMap OnePeer(uint8_t tail) {
  uint8_t bytes[PeerID::kSize] = {0x20};
  bytes[19] = tail;
  return {{PeerID::FromBytes(bytes, sizeof(bytes)), 0}};
}

// The transfer's policy with both sources set reports the conflict once,
// and losing one source clears it.
TEST(PeersPolicyErrorsHandlerTest, BothSourcesAtOnceAreOneFolderErrorUntilOneGoes) {
  // Errors carry the core clock's time; one at 0 would count as inactive.
  FakeMonotonicSeconds clock;
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  transfer.peersPolicyErrors.Bind(transfer.folderState);
  PeersPolicy& policy = *transfer.peersPolicy;
  policy.Set(PeersPolicy::kAllowedPeersLevel, OnePeer(1));
  EXPECT_EQ(PeersPolicyErrorCount(*transfer.folderState), 0u);
  policy.Set(PeersPolicy::kNetworkPolicyLevel, OnePeer(2));
  EXPECT_EQ(PeersPolicyErrorCount(*transfer.folderState), 1u);
  // A second report merges into the first.
  transfer.peersPolicyErrors.OnPoliciesConflict();
  EXPECT_EQ(PeersPolicyErrorCount(*transfer.folderState), 1u);
  policy.Remove(PeersPolicy::kAllowedPeersLevel);
  EXPECT_EQ(PeersPolicyErrorCount(*transfer.folderState), 0u);
  // Nothing to clear: nothing changes.
  transfer.peersPolicyErrors.OnPoliciesConflictCleared();
  EXPECT_EQ(transfer.folderState->GetErrorList().size(), 0u);
}

TEST(PeersPolicyErrorsHandlerTest, BindingClearsAStaleConflictError) {
  FakeMonotonicSeconds clock;
  BaseTransfer transfer(BaseTransfer::kSyncFolder);
  transfer.folderState->HandleTransferError(std::make_shared<TransferError>(
      7, SE_PEERS_POLICY_INVALID_USE, PeersPolicyErrorsHandler::kConflictText));
  ASSERT_EQ(PeersPolicyErrorCount(*transfer.folderState), 1u);
  transfer.peersPolicyErrors.Bind(transfer.folderState);
  EXPECT_EQ(PeersPolicyErrorCount(*transfer.folderState), 0u);
}

TEST(PeersPolicyErrorsHandlerTest, WithoutAFolderStateItOnlyLogs) {
  LogCapture log(0x8000);
  PeersPolicyErrorsHandler unbound;
  unbound.OnPoliciesConflict();
  EXPECT_EQ(log.CountContaining("assert failed"), 1u);
  EXPECT_EQ(log.CountContaining(
                "PeersPolicyErrorsHandler: Failed to report error. folderState initialized = 0"),
            1u);
  PeersPolicyErrorsHandler orphan;
  {
    auto state = std::make_shared<FolderState>(nullptr);
    orphan.Bind(state);
  }
  orphan.OnPoliciesConflict();
  EXPECT_EQ(log.CountContaining("folderState initialized = 1"), 1u);
}

}  // namespace
