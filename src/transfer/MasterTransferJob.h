#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "transfer/TransferJob.h"

class ReferencePeerAvailabilityResolver;

// A transfer job that moves files away from their source: the source files
// are cleaned up once they are complete on every reference peer, which the
// job learns through one resolver per reference peer. This form keeps the
// resolvers and drives them; the clean-up itself is not started yet (Cleanup
// says so and counts the request). Core thread only.
class MasterTransferJob : public TransferJob {
 public:
  using Resolvers = std::map<PeerID, std::unique_ptr<ReferencePeerAvailabilityResolver>>;

  explicit MasterTransferJob(int64_t expiration);
  ~MasterTransferJob() override;

  // One new resolver per reference peer, replacing those made before.
  void PrepareReferencePeers(const std::vector<PeerID>& peers);
  // The periodic step: Connect for every idle resolver whose peer is online.
  void ConnectReferencePeers();
  // Every resolver is resolved (none: true).
  bool AreReferencePeersResolved() const;
  // Starts the clean-up of the source files.
  virtual void Cleanup();
  const Resolvers& GetReferencePeers() const { return resolvers_; }
  uint32_t GetCleanupRequests() const { return cleanupRequests_; }

 private:
  Resolvers resolvers_;
  uint32_t cleanupRequests_ = 0;
};
