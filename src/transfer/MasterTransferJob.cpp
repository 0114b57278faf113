#include "transfer/MasterTransferJob.h"

#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

MasterTransferJob::MasterTransferJob(const std::shared_ptr<RunContext>& runContext)
    : TransferJob(runContext) {}

MasterTransferJob::~MasterTransferJob() = default;

void MasterTransferJob::PrepareReferencePeers(const std::vector<PeerID>& peers) {
  resolvers_.clear();
  for (const PeerID& peer : peers) {
    resolvers_[peer] = std::make_unique<ReferencePeerAvailabilityResolver>(this);
  }
}

void MasterTransferJob::ConnectReferencePeers() {
  for (const auto& [id, resolver] : resolvers_) {
    if (resolver->GetState() != ReferencePeerAvailabilityResolver::kIdle) continue;
    const std::shared_ptr<SyncPeer>& peer = FindPeer(id);
    if (peer != nullptr && peer->IsOnline()) resolver->Connect(peer);
  }
}

bool MasterTransferJob::AreReferencePeersResolved() const {
  for (const auto& [id, resolver] : resolvers_) {
    if (resolver->GetState() != ReferencePeerAvailabilityResolver::kResolved) return false;
  }
  return true;
}

void MasterTransferJob::Cleanup() {
  ++cleanupRequests_;
  LogMessage(LogCategory::kCore,
             "TRANSFER[%R]: reference peers resolved; the source files are left in place",
             &GetLogTag());
}
