#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "core/PeerID.h"
#include "transfer/TransferJob.h"

class ReferencePeerAvailabilityResolver;

// A transfer job that offers its source files: the source files are cleaned
// up once they are complete on every reference peer, which the job learns
// through one resolver per reference peer. This form keeps the resolvers and
// drives them; the clean-up itself is not started yet (Cleanup says so and
// counts the request), and the job is neither made nor restored yet. Core
// thread only.
class MasterTransferJob : public TransferJob {
 public:
  using Resolvers = std::map<PeerID, std::unique_ptr<ReferencePeerAvailabilityResolver>>;

  explicit MasterTransferJob(const std::shared_ptr<RunContext>& runContext);
  ~MasterTransferJob() override;

  int32_t GetJobType() const override { return kMaster; }
  bool CanAddFiles() const override { return true; }
  bool IsReadWrite() const override { return true; }
  void Commit() override {}
  std::string GetJobPath() const override { return GetPath(); }
  bool Initialize(const std::shared_ptr<FolderKey>&, const std::shared_ptr<DiskIO>&,
                  const BencodedDict&, const void*) override {
    return false;
  }
  bool Restore(const BencodedDict&, bool, const std::shared_ptr<DiskIO>&) override {
    return false;
  }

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
