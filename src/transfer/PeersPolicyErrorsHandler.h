#pragma once

#include <memory>

#include "net/PeersPolicy.h"

class FolderState;

// Puts a folder error on the transfer while its peers are restricted by both
// "Allowed peers" and "Network policy", which must not be used together, and
// takes it off when one of them goes. Held by value by its transfer and
// bound to the transfer's folder state at initialisation; the reference is
// weak, so a handler outliving its folder state only logs. Core thread only.
class PeersPolicyErrorsHandler final : public PeersPolicyContextListener {
 public:
  static constexpr const char* kConflictText =
      "Conflicting Profile parameters are configured for the Agent at the same time: "
      "\"Allowed peers\" and \"Network policy\". Use only one of them.";

  PeersPolicyErrorsHandler() = default;
  PeersPolicyErrorsHandler(const PeersPolicyErrorsHandler&) = delete;
  PeersPolicyErrorsHandler& operator=(const PeersPolicyErrorsHandler&) = delete;
  ~PeersPolicyErrorsHandler() = default;

  // Binds to folderState and clears a stale conflict error it holds.
  void Bind(const std::shared_ptr<FolderState>& folderState);
  void ClearError();

  void OnPoliciesConflict() override;
  void OnPoliciesConflictCleared() override;

 private:
  // The folder state, or null (logged) when unbound or gone.
  std::shared_ptr<FolderState> LockFolderState() const;

  bool initialized_ = false;
  std::weak_ptr<FolderState> folderState_;
};
