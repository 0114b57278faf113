#include "transfer/PeersPolicyErrorsHandler.h"

#include "core/FolderState.h"
#include "core/TransferError.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

constexpr int32_t kPeersPolicyErrorScope = 7;

}  // namespace

void PeersPolicyErrorsHandler::Bind(const std::shared_ptr<FolderState>& folderState) {
  folderState_ = folderState;
  initialized_ = true;
  ClearError();
}

std::shared_ptr<FolderState> PeersPolicyErrorsHandler::LockFolderState() const {
  std::shared_ptr<FolderState> folderState = folderState_.lock();
  if (folderState == nullptr) {
    LogDebug(LogCategory::kCore,
             "PeersPolicyErrorsHandler: Failed to report error. folderState initialized = %d",
             initialized_ ? 1 : 0);
  }
  return folderState;
}

void PeersPolicyErrorsHandler::ClearError() {
  const std::shared_ptr<FolderState> folderState = LockFolderState();
  if (folderState != nullptr) folderState->ClearError(kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE);
}

void PeersPolicyErrorsHandler::OnPoliciesConflict() {
  ASSERT_OR_REPORT(initialized_);
  const std::shared_ptr<FolderState> folderState = LockFolderState();
  if (folderState == nullptr) return;
  folderState->HandleTransferError(std::make_shared<TransferError>(
      kPeersPolicyErrorScope, SE_PEERS_POLICY_INVALID_USE, kConflictText));
}

void PeersPolicyErrorsHandler::OnPoliciesConflictCleared() {
  ASSERT_OR_REPORT(initialized_);
  ClearError();
}
