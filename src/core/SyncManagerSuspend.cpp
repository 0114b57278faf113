// The suspend sources that stop every transfer, and the bandwidth
// schedule's switches with the limits they leave in force.

#include "core/FolderConfigCache.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/NetworkState.h"
#include "scale/Scaleout.h"
#include "transfer/BaseTransfer.h"

namespace {

// The reason the core gives the transfers it starts and stops.
constexpr int32_t kCoreReason = 1;
constexpr int64_t kNoLimit = -1;

}  // namespace

void SyncManager::Stop(SuspendState::Source source, int32_t seconds) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kCore, "stop transfers %d", source);
  stopState_.Add(source, seconds, [this](SuspendState::Source expired) { Start(expired); });
  networkChange_.SetTransfersStopped(true);
  torrentController_.RemoveAllTorrents();
  FolderConfigCache::RetainAll();
  for (size_t i = 0; i < transfers_.GetAll().size(); ++i)
    transfers_.GetAll()[i]->Stop(kCoreReason, false, false);
  Scaleout::ForEachCluster(
      [](Scaleout::ClusterT<BaseTransfer>& cluster) { cluster.SuspendDiscovery(); });
}

void SyncManager::Start(SuspendState::Source source) {
  ScopedCoreLock lock;
  LogDebug(LogCategory::kCore, "start transfers %d", source);
  stopState_.Remove(source);
  networkChange_.SetTransfersStopped(!stopState_.IsEmpty());
  if (!stopState_.IsEmpty()) return;
  Scaleout::ForEachCluster(
      [](Scaleout::ClusterT<BaseTransfer>& cluster) { cluster.ResumeDiscovery(); });
  const NetworkState::Record network = NetworkState::Get();
  for (size_t i = 0; i < transfers_.GetAll().size(); ++i) {
    BaseTransfer* transfer = transfers_.GetAll()[i];
    if (transfer->IsInterfaceAllowed(network.type, network.name)) {
      transfer->Start(kCoreReason, false);
    } else {
      LogDebug(LogCategory::kCore,
               "Start transfers: transfer %Lu is not allowed in current network (type:%d ssid:%s)",
               transfer->transferId, static_cast<int>(network.type), network.name.c_str());
    }
  }
}

void SyncManager::SetUploadPaused(bool paused) {
  uploadsPausedBySchedule_ = paused;
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    if (!transfer->IsDeletePending()) transfer->folderState->SetUploadPaused(paused);
  }
}

void SyncManager::SetDownloadPaused(bool paused) {
  downloadsPausedBySchedule_ = paused;
  for (BaseTransfer* transfer : transfers_.GetAll()) {
    if (!transfer->IsDeletePending()) transfer->folderState->SetDownloadPaused(paused);
  }
}

int64_t SyncManager::GetEffectiveUploadLimit() const {
  if (!pauseState_.IsEmpty() || uploadsPausedBySchedule_) return 0;
  const int64_t limit = CoreSettings().max_ul_rate.load();
  return limit != 0 ? limit : kNoLimit;
}

int64_t SyncManager::GetEffectiveDownloadLimit() const {
  if (!pauseState_.IsEmpty() || downloadsPausedBySchedule_) return 0;
  const int64_t limit = CoreSettings().max_dl_rate.load();
  return limit != 0 ? limit : kNoLimit;
}
