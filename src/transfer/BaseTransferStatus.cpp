// What the user interfaces show of a transfer: its status text, the byte
// totals and rates of each second with the estimated times, and the
// progress of its upload round and of its download. Core thread; the rate
// meters are added to atomically from any thread.

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/TransferSize.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "transfer/BaseTransfer.h"

namespace {

// The job activity of an ACL being written to the folder.
constexpr int32_t kWritingAclActivity = 11;

}  // namespace

std::string BaseTransfer::GetStatus() const {
  if (!statusText_.empty()) return statusText_;
  if (folderState->GetLastErrorInfo().sync_error != SE_NO_ERROR) return "error";
  if (filesController != nullptr && !filesController->initialized) return "loading";
  if (IsPaused()) return "paused";
  if (jobActivityMonitor_ != nullptr &&
      jobActivityMonitor_->GetActiveCount(kWritingAclActivity) > 0) {
    return "writing acl";
  }
  if (filesController != nullptr && !filesController->IsIdle()) return "processing files";
  if (indexing_) return "indexing";
  // No torrent controller here keeps a priority threshold, so no transfer
  // shows "low priority".
  return statusText_;
}

void BaseTransfer::SetStatusText(const std::string& text) {
  if (text == statusText_) return;
  LogDebug(LogCategory::kCore, "SF[%R]: Update transfer status from '%s' to '%s'", &GetLogTag(),
           statusText_.c_str(), text.c_str());
  statusText_ = text;
  listeners_.Fire(&SyncCoreListener::OnTransferStatusChanged, this);
}

BaseTransfer::TrafficTotals BaseTransfer::GetTrafficStats() const {
  TrafficTotals totals;
  const Quota::TransferBytes network =
      Quota::GetTransferBytes(NetQuota::Instance().GetLinks(), quotaOwner_.get());
  totals.networkReceived = network.download;
  totals.networkSent = network.upload;
  totals.payloadReceived = static_cast<uint64_t>(downTransferred);
  totals.payloadSent = static_cast<uint64_t>(upTransferred);
  return totals;
}

void BaseTransfer::UpdateCounters() {
  const TrafficTotals before = lastTotals_;
  // The payload meter counts sent bytes in A and received bytes in B. The
  // totals take its counters, not an update's growth: an update within 0.8 s
  // of the last one (the one at a stop) takes nothing, and the bytes of that
  // last moment were never stored.
  const auto [sent, received] = payloadRateMeter_.Counters();
  upTransferred += static_cast<int64_t>(sent - payloadCounted_.first);
  downTransferred += static_cast<int64_t>(received - payloadCounted_.second);
  payloadCounted_ = {sent, received};
  payloadRateMeter_.Update();
  const TrafficTotals now = GetTrafficStats();
  lastTotals_ = now;
  // The links count from this process's start: the stored totals grow by
  // this second's bytes rather than restart from 0 with every run.
  netDownTransferred += static_cast<int64_t>(now.networkReceived - before.networkReceived);
  netUpTransferred += static_cast<int64_t>(now.networkSent - before.networkSent);
  // The network meter is given the bytes of this second.
  networkRateMeter_.Add(now.networkSent - before.networkSent,
                        now.networkReceived - before.networkReceived);
  networkRateMeter_.Update();
  upRate = static_cast<int64_t>(payloadRateMeter_.GetRateA());
  downRate = static_cast<int64_t>(payloadRateMeter_.GetRateB());
  netUpRate = static_cast<int64_t>(networkRateMeter_.GetRateA());
  netDownRate = static_cast<int64_t>(networkRateMeter_.GetRateB());
  netDownChanged = now.networkReceived != before.networkReceived;
  netUpChanged = now.networkSent != before.networkSent;
  downChanged = now.payloadReceived != before.payloadReceived;
  upChanged = now.payloadSent != before.payloadSent;
  const bool loaded = filesController != nullptr && filesController->initialized;
  // From what is left and the payload moving now: the network's own bytes
  // (keep-alives, state messages) bring nothing closer, and nothing comes
  // without a peer.
  const bool connected = peersOnline != 0;
  const auto estimate = [loaded, connected](uint64_t bytes, int64_t rate) {
    if (!loaded || bytes == 0) return int64_t{0};
    if (!connected || rate <= 0) return kNoEstimate;
    return static_cast<int64_t>((bytes + static_cast<uint64_t>(rate) - 1) /
                                static_cast<uint64_t>(rate));
  };
  // The statistics pass's count of what is left waits for a quiet remote
  // queue: the size counters follow each file.
  secondsLeftDown = estimate(BytesLackedNow(), downRate);
  secondsLeftUp = estimate(static_cast<uint64_t>(std::max<int64_t>(bytesLeftUp, 0)), upRate);
  RefreshStatsRecord();
  if (netUpChanged != 0 || netDownChanged != 0)
    listeners_.Fire(&SyncCoreListener::OnTransferCountersChanged, this, upRate, downRate);
}

uint64_t BaseTransfer::BytesLackedNow() const {
  const TransferSize& size = GetTransferSizeOrEmpty();
  const bool selective = filesController != nullptr && filesController->selectiveSync;
  const uint64_t wanted =
      selective ? size.SelectedSizeOnPeer().GetSize() : size.TotalFolderSize().GetSize();
  const uint64_t present = size.CurrentSizeOnDisk().GetSize();
  return wanted - std::min(wanted, present);
}

int64_t BaseTransfer::GetEtaSeconds() const {
  if (secondsLeftDown > 0 || secondsLeftUp > 0) return std::max(secondsLeftDown, secondsLeftUp);
  return secondsLeftDown == kNoEstimate || secondsLeftUp == kNoEstimate ? kNoEstimate : 0;
}

void BaseTransfer::RefreshStatsRecord() {
  // The two paired counters (a, b) are the record's own: they are left as
  // they stand.
  stats.diffUp = bytesLeftUp;
  stats.diffDown = bytesLeftDown;
  // The console's record has no "no estimate".
  stats.etaUp = std::max<int64_t>(secondsLeftUp, 0);
  stats.etaDown = std::max<int64_t>(secondsLeftDown, 0);
  stats.bytesUp = netUpTransferred;
  stats.bytesDown = netDownTransferred;
  stats.dataUp = upTransferred;
  stats.dataDown = downTransferred;
  stats.filesDown = filesDownloaded;
  stats.disconnects = disconnects;
  stats.connections = peersOnline;
  stats.indexedBytes = bytesIndexed.load();
  stats.indexedFiles = filesIndexed.load();
  stats.bytesDeduplicated = bytesDeduplicated;
  stats.filesScanned = filesScanned;
  stats.uploadRate = upRate;
  stats.downloadRate = downRate;
  stats.priorityPeersUploadComplete = allOwnedFilesHaveRemoteCopy;
  stats.uploading = upRate != 0;
  stats.downloading = downRate != 0;
  stats.indexing = indexing_;
}

uint32_t BaseTransfer::GetUploadProgressPercent() const {
  const auto total = static_cast<uint64_t>(uploadRoundTotal);
  const auto left = static_cast<uint64_t>(uploadLastSeen);
  if (total == 0) return 100;
  // More left than the round's total would wrap below 0 %.
  if (left >= total) return 0;
  return static_cast<uint32_t>(100 - static_cast<unsigned __int128>(left) * 100 / total);
}

uint32_t BaseTransfer::GetDownloadProgressPercent() const {
  if (transferSize_ == nullptr) return 100;
  return DownloadProgressPercent(
      transferSize_->SelectedSizeOnPeer().GetSize(), transferSize_->CurrentSizeOnDisk().GetSize(),
      transferSize_->PayloadSizeOnDisk().GetSize(), static_cast<uint64_t>(progressDown));
}

uint32_t BaseTransfer::DownloadProgressPercent(uint64_t selected, uint64_t current,
                                               uint64_t payload, uint64_t progress) {
  if (selected == current) return 100;
  if (current + progress < payload) return 0;
  if (selected < current) return 99;
  const uint64_t done = progress + current - payload;
  // In 128 bits: a hundred times a folder's size passes 64 bits.
  return static_cast<uint32_t>(static_cast<unsigned __int128>(done) * 100 /
                               (selected - current + done));
}
