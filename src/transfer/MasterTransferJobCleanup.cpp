// The master job's clean-up of its sources after the complete script: the
// reference peers of transfer_priority_peers, one availability resolver
// each, and the clean-up job once every one has answered.
#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "core/CoreLock.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/ScheduledTask.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "fs/jobs/CleanupMasterTransferJob.h"
#include "logging/Log.h"
#include "transfer/MasterTransferJob.h"
#include "util/Base32.h"
#include "util/ParseUtil.h"

namespace {

// Roles above this one are a cluster's followers.
constexpr int32_t kCleanupHighestNonFollowerRole = 4;

}  // namespace

std::vector<ByteVector> MasterTransferJob::ParseReferencePeers(const std::string& text) {
  std::vector<ByteVector> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string token = text.substr(start, end - start);
    start = end + 1;
    if (token.empty()) continue;
    uint8_t hex[PeerID::kSize];
    if (token.size() == 2 * PeerID::kSize && HexToBytes(hex, token.c_str(), token.size(), true)) {
      ids.emplace_back(hex, sizeof hex);
      continue;
    }
    ByteVector decoded = DecodeBase32Lenient(token);
    if (!decoded.empty()) ids.push_back(std::move(decoded));
  }
  return ids;
}

bool MasterTransferJob::MatchesReferencePeer(const ByteVector& id, const PeerID& peer) {
  constexpr size_t kTail = PeerID::kKeyTailSize;
  // Fewer bytes than the comparison takes name no peer.
  if (id.size() < kTail) return false;
  const uint8_t* tail = id.data() + id.size() - kTail;
  const uint8_t* bytes = peer.data();
  if (std::equal(tail, tail + kTail, bytes + 11)) return true;
  return (bytes[0] & 0x0F) == 4 && std::equal(tail, tail + kTail, bytes + 1);
}

bool MasterTransferJob::MaybeResolveReferencePeersAvailability(bool saveConfig) {
  if ((jobState != kExecutingCompleteScript && jobState != kCleaningUpSrc) ||
      !SettingsLevel().GetBool(TransferSettings::kDeleteSyncedFiles)) {
    return false;
  }
  const std::string text = SettingsLevel().GetString(TransferSettings::kTransferPriorityPeers);
  const std::vector<ByteVector> ids = ParseReferencePeers(text);
  if (ids.empty()) {
    if (filesController) {
      if (const std::shared_ptr<ErrorHandler> state = filesController->folderState.lock()) {
        state->HandleTransferError(
            std::make_shared<TransferErrorCleanupFailed>("No reference peers in job profile"));
      }
    }
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: Skip cleanup, no ref peers in job profile: %s",
             &GetLogTag(), text.c_str());
    return false;
  }
  SetJobState(kCleaningUpSrc);
  if (saveConfig) {
    if (SyncManager* manager = Manager()) manager->MarkConfigDirty();
  }
  if (GetClusterRole() > kCleanupHighestNonFollowerRole) {
    // The leader cleans up and reports it done.
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: defer cleanup, not a leader", &GetLogTag());
    return true;
  }
  ScopedCoreLock lock;
  if (!resolveTask_) {
    resolveTask_ = std::make_shared<ScheduledTask>(
        10,
        std::make_unique<ScheduledTaskCallback<
            MasterTransferJob, &MasterTransferJob::OnResolveReferencePeersAvailabilityTask>>(this),
        "ResolveReferencePeersAvailability");
  }
  for (const ByteVector& id : ids) {
    resolvers_[id] = std::make_unique<ReferencePeerAvailabilityResolver>(this);
  }
  resolveTask_->Schedule("MaybeResolveReferencePeersAvailability");
  return true;
}

bool MasterTransferJob::OnResolveReferencePeersAvailabilityTask() {
  if (!filesController) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: cancel cleanup, job expired", &GetLogTag());
    return true;
  }
  if (jobState != kCleaningUpSrc) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: cancel cleanup, failover", &GetLogTag());
    return true;
  }
  if (AreReferencePeersResolved()) return true;
  if (peers_.empty()) return false;
  // A copy: a resolver's connection may change the peer list.
  const std::vector<std::shared_ptr<SyncPeer>> peers = peers_;
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    for (const auto& [id, resolver] : resolvers_) {
      if (!MatchesReferencePeer(id, peer->GetPeerID())) continue;
      if (resolver->GetState() == ReferencePeerAvailabilityResolver::kIdle) resolver->Connect(peer);
      break;
    }
  }
  return false;
}

bool MasterTransferJob::AreReferencePeersResolved() const {
  for (const auto& [id, resolver] : resolvers_) {
    if (resolver->GetState() != ReferencePeerAvailabilityResolver::kResolved) return false;
  }
  return true;
}

void MasterTransferJob::Cleanup() {
  if (!filesController) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: cancel cleanup, job expired", &GetLogTag());
    return;
  }
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: starting cleanup job", &GetLogTag());
  std::shared_ptr<SyncFilesController> controller = filesController;
  const std::weak_ptr<BaseTransfer*> token = GetSelfToken();
  auto onComplete = [token, controller](const ErrorInfo&) {
    if (controller->IsStopped()) return;
    if (const std::shared_ptr<BaseTransfer*> job = token.lock()) {
      static_cast<MasterTransferJob*>(*job)->OnCleanupComplete();
    }
  };
  auto job = std::make_unique<CleanupMasterTransferJob>(*controller, std::move(resolvers_),
                                                        std::move(onComplete),
                                                        static_cast<uint64_t>(mcInfo.jobRunId));
  resolvers_.clear();
  resolveTask_.reset();
  QueueJobParams params;
  params.diskId = -1;
  controller->QueueEntryJob(std::move(job), params);
}

void MasterTransferJob::OnCleanupComplete() {
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: cleanup complete", &GetLogTag());
  Finish();
}
