#pragma once

#include <memory>

#include "transfer/SyncFolder.h"

// A sync folder the agent keeps for its own service: no tracker, relay, LAN
// discovery or known hosts of the user's, fast error resets and state
// notices, no lazy indexing and no ACLs, pinned whatever the configuration
// says; and it counts as pending deletion, so it stays out of every list of
// user folders. Nothing in the agent creates one yet.
class ServiceFolder final : public SyncFolder {
 public:
  explicit ServiceFolder(const std::shared_ptr<RunContext>& runContext)
      : SyncFolder(runContext) {}

  void LoadKnownHosts(const BencodedDict& record) override;
  void OnSettingsLoaded() override;
  void ApplyPriorityPeers() override;
  bool IsDeletePending() const override { return true; }
};
