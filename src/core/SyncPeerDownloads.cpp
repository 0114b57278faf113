/*
 * Runs the download side of one peer. Files come from a tree walk or from single requests, pass an
 * availability check and the finder of priority peers, and wait in a bounded ring.
 * ProcessDownloadQueue moves them from there into the set of running downloads, and reports from
 * their torrents take them out again. Byte and big-file totals are kept beside that set and must
 * change with it. The tasks are made by StartDownloadTasks and dropped by StopDownloadTasks, and
 * null task pointers tell the other methods that the peer is stopped. Calls into torrents can
 * reenter this code, so owners are held across them.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ArchiveTorrentsQueue.h"
#include "core/CoreClock.h"
#include "core/DownloadQueueSorting.h"
#include "core/FilesAvailability.h"
#include "core/PartialFilesAvailability.h"
#include "core/PriorityFilesFinder.h"
#include "core/RepeatedTask.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/FileEntryArray.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "transfer/BaseTransfer.h"

namespace {

// The cluster kind whose members download only what no other peer has.
constexpr int32_t kDownloadClusterLeaderAndFollowers = 1;
// The cluster kind in which members serve data like any peer.
constexpr int32_t kDownloadClusterOfEquals = 2;
// A choke is refused for this long after an unchoke.
constexpr int64_t kUnchokeHoldSeconds = 60;
// The finder's queue holds back the scan from this fill on.
constexpr float kFinderFullFactor = 0.8f;

// Multiplying instead of dividing keeps the bound exact: a ring with room for 1000 passes it at
// 201 entries, not at 200. A ring without capacity gives false, since 0 > 0 does not hold.
bool SyncPeerDownloadRingOverFifth(const SyncPeer::EntryRing& ring) {
  return ring.size() * 5 > ring.capacity();
}

}  // namespace

void SyncPeer::StartDownloadTasks() {
  // downloadTask_ doubles as the running flag, so a second call leaves the running tasks and
  // queues as they are.
  if (downloadTask_ != nullptr || transfer_ == nullptr) return;
  const std::shared_ptr<SyncFilesController>& controller = transfer_->filesController;
  // On a cluster follower no task is made, so findToDownloadTask_ stays null and the methods that
  // test it do nothing.
  if (controller != nullptr &&
      controller->GetShare().clusterRole == SyncFilesController::kClusterFollowerRole) {
    return;
  }
  LogDebug(LogCategory::kNetwork, "%sstarting download tasks", LogPrefix().c_str());
  // The rings need their room before a task can run: ReleaseQueues may have swapped them for new
  // ones, and a full ring turns files away.
  ReserveQueues();
  downloadTask_ = std::make_shared<ScheduledTask>(
      1, std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ProcessDownloadQueue>>(this),
      "SyncPeer::ProcessDownloadQueue");
  // The interval is a function, so it can be asked for anew instead of being fixed when the task
  // is made. Both lambdas capture this, so the task must not outlive the peer.
  findToDownloadTask_ = std::make_unique<ScanTask>(
      [this] { return TreeScanInterval(); },
      [this](CoUtil::Scheduler& scheduler) { return FindFilesToDownload(scheduler); },
      "SyncPeer::FindFilesToDownload");
  // The interval function holds its own share of the settings and does not go through the peer.
  std::shared_ptr<TransferSettings> peerSettings = settings_;
  expireFailedTask_ = std::make_shared<ScheduledTask>(
      [peerSettings] { return peerSettings->GetInt(TransferSettings::kResetFileErrorInterval); },
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireFailedDownloads>>(this),
      "SyncPeer::ExpireFailedDownloads");
  retryRefusedTask_ = std::make_shared<ScheduledTask>(
      1, std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::RetryRefusedDownloads>>(this),
      "SyncPeer::RetryRefusedDownloads");
  // The stop emptied the rings, so the first walk has to find everything that still wants
  // downloading.
  findToDownloadTask_->Schedule("StartDownloadTasks");
  // Partial mode: the peer keeps a partial availability, made by the
  // folder's merge_full_availability setting (CreateAvailability).
  if (partialAvailability_ == nullptr) return;

  findToNotifyTask_ = std::make_unique<ScanTask>(
      [this] { return TreeScanInterval(); },
      [this](CoUtil::Scheduler& scheduler) { return FindFilesToNotify(scheduler); },
      "SyncPeer::FindFilesToNotify");
  mergeTask_ = std::make_shared<ScheduledTask>(
      1,
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::SendAvailabilityMergeRequest>>(
          this),
      "MergeAvailability");
  // This timeout is read once, when the task is made. The one for expireAvailabilityTask_ is read
  // through a function.
  expireExtendedTask_ = std::make_shared<RepeatedTask<void()>>(
      [this] { ExpireExtendedAvailability(); },
      SettingsLevelOfTransfer().GetInt(TransferSettings::kPartialAvailabilityTimeoutExtended));
  expireAvailabilityTask_ = std::make_shared<ScheduledTask>(
      [this] {
        return SettingsLevelOfTransfer().GetInt(TransferSettings::kPartialAvailabilityTimeout);
      },
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireAvailability>>(this),
      "SyncPeer::ExpireAvailability");
  findToNotifyTask_->Schedule("StartDownloadTasks");
  // Unlike the other two walks, this one is created without being scheduled here.
  if (priorityServer_) {
    findToResolveTask_ = std::make_unique<ScanTask>(
        [this] { return TreeScanInterval(); },
        [this](CoUtil::Scheduler& scheduler) { return FindFilesToResolve(scheduler); },
        "SyncPeer::FindFilesToResolve");
  }
}

void SyncPeer::ReserveQueues() {
  downloadQueue_.set_capacity(downloadQueueCapacity_);
  resolveQueue_.set_capacity(resolveQueueCapacity_);
  notifyQueue_.set_capacity(notifyQueueCapacity_);
}

// Swapping with a temporary hands the old buffer over to it, and the buffer is freed at the end of
// the statement. ReserveQueues has to run before the rings are used again, which
// StartDownloadTasks sees to.
void SyncPeer::ReleaseQueues() {
  // Emptied, a ring keeps its whole capacity (megabytes), and the agent
  // keeps a peer it lost for days: each new peer that came and went would
  // add its rings for good. The scans of the next start find again what
  // they would have held.
  for (EntryRing* ring : {&downloadQueue_, &resolveQueue_, &notifyQueue_}) EntryRing().swap(*ring);
}

void SyncPeer::StopDownloadTasks() {
  if (downloadTask_ == nullptr) return;
  LogDebug(LogCategory::kNetwork, "%sstopping download tasks", LogPrefix().c_str());
  // The tasks go before anything is closed. With them null, a report that comes back into this
  // object finds the peer stopped: ProcessDownloadQueue returns at its first test, and a pass
  // already in its loop ends at its next turn.
  downloadTask_.reset();
  findToDownloadTask_.reset();
  findToNotifyTask_.reset();
  findToResolveTask_.reset();
  mergeTask_.reset();
  expireAvailabilityTask_.reset();
  expireExtendedTask_.reset();
  expireFailedTask_.reset();
  retryRefusedTask_.reset();
  if (partialAvailability_ != nullptr) partialAvailability_->AbortRequest();
  if (availabilityRequest_ != nullptr) {
    // Its close report may send a request at once for what is still
    // queued; the queues are emptied below, after it.
    const std::shared_ptr<PeerMessageConnection> request = availabilityRequest_;
    // The local copy keeps the connection alive through Close, even if its report resets the
    // member.
    request->Close();
    availabilityRequest_.reset();
  }
  notifyPending_ = false;
  resolvePending_ = false;
  notifyQueue_.clear();
  resolveQueue_.clear();
  downloadQueue_.clear();
  // Clearing the set gives up this peer's shares in the torrents without calling
  // StopDownloadingFromPeer. A later report for one of them finds no record here, so nothing is
  // subtracted twice. Both totals must be zeroed along with the set.
  downloading_.clear();
  downloadingBytes_ = 0;
  bigDownloads_ = 0;
  failedDownloads_.clear();
  refusedDownloads_.clear();
  // The finder object itself stays, and GetPriorityFilesFinder hands out the same one after a
  // restart.
  if (priorityFinder_ != nullptr) priorityFinder_->StopTask();
}

void SyncPeer::Deactivate() {
  // The stop comes first because it still uses partialAvailability_ to abort a request under way.
  StopDownloadTasks();
  availability_.reset();
  partialAvailability_ = nullptr;
}

// ---- Choking

bool SyncPeer::Choke() {
  // True means the peer is choked on return, false that the hold refused it. After an unchoke at
  // second 1000, a choke is refused up to and including 1060 and accepted from 1061.
  if (choked_) return true;
  if (CachedMonotonicSeconds() - unchokeTime_ <= kUnchokeHoldSeconds) return false;
  LogDebug(LogCategory::kNetwork, "%schoked", LogPrefix().c_str());
  choked_ = true;
  unchokeTime_ = 0;
  StopDownloadTasks();
  return true;
}

void SyncPeer::Unchoke() {
  // A call on a peer that is not choked must not stamp the time again, or repeated calls would
  // stretch the hold that Choke tests.
  if (!choked_) return;
  LogDebug(LogCategory::kNetwork, "%sunchoked", LogPrefix().c_str());
  choked_ = false;
  unchokeTime_ = CachedMonotonicSeconds();
  TryStartDownloadTasks();
}

// ---- Files that want downloading

void SyncPeer::OnFileWantsDownload(SyncFileEntry* entry, bool processNow) {
  // Sends one file down one of several ways: to a priority peer, to this peer's queue, to the
  // resolve ring, or to a later walk or expiry. While the peer is offline, choked or stopped the
  // request is dropped, and the walk of the next start has to find the file.
  if (!IsOnline() || choked_ || findToDownloadTask_ == nullptr) return;
  // Null stands for a file that is not known, so the whole tree is walked instead.
  if (entry == nullptr) {
    findToDownloadTask_->Schedule("OnFileWantsDownload - null fe");
    return;
  }
  if (transfer_ == nullptr || !transfer_->IsEntryBusy(entry)) return;
  if (entry->ExistsOnDisk(false)) ASSERT_FAILED();
  if (availability_ != nullptr &&
      availability_->CountDownloadablePieces(*entry, true, false) != 0) {
    // The order of the tests matters. OfferToPriorityPeers returns true when it has dealt with the
    // file, and only when there are no priority peers does the file go straight into this peer's
    // own queue.
    if (!IsDownloading(entry) && !OfferToPriorityPeers(entry)) QueueDownload(entry, processNow);
    return;
  }
  // The peer is not known to have any piece of it: ask, unless asked.
  if (partialAvailability_ == nullptr || partialAvailability_->IsResolved(*entry)) {
    // There is an answer already, or no partial availability to ask about, so the file does not
    // enter the resolve ring. The expiry task exists only in partial mode; in full mode nothing
    // happens here.
    if (expireAvailabilityTask_ != nullptr) {
      expireAvailabilityTask_->Schedule("SyncPeer::OnFileWantsDownload - file with no down diff");
    }
  } else if (resolveQueue_.full()) {
    // Pushing into a full ring would cost another file its place, so the file is left for the walk
    // to find again.
    findToDownloadTask_->Schedule("OnFileWantsDownload - resolve queue full");
  } else {
    resolveQueue_.push_back(FileEntryWeakPtr(entry));
    ScheduleAvailabilityMerge(true);
  }
}

// True means the caller must not queue the file: it is already being downloaded from a priority
// peer, is now in the finder's queue, or is left to a later walk because that queue is full.
// Callers must have checked transfer_ and findToDownloadTask_, which are used here without a test.
bool SyncPeer::OfferToPriorityPeers(SyncFileEntry* entry) {
  const std::vector<std::shared_ptr<SyncPeer>> peers = transfer_->GetPriorityPeers(*this);
  if (peers.empty()) return false;
  PriorityFilesFinder& finder = GetPriorityFilesFinder();
  if (finder.CheckDownloadingOnPriorityPeers(entry, peers)) return true;
  if (finder.TryPush(entry)) {
    finder.Schedule();
  } else {
    findToDownloadTask_->Schedule("OnFileWantsDownload - priority files finder queue full");
  }
  return true;
}

void SyncPeer::OnChildrenWantDownload(SyncFileEntry* folder, bool processNow) {
  // Only direct children are offered; OnFileWantsDownload does not descend further. With
  // processNow set, each child that gets queued starts its own pass over the queue.
  for (FileEntryArray::Iterator child(&folder->GetChildren(), 0); !child.IsEnd(); child.Next()) {
    OnFileWantsDownload(child.Get(), processNow);
  }
}

void SyncPeer::OnFileUpdated(SyncFileEntry* entry) {
  if (entry != nullptr && transfer_ != nullptr && transfer_->IsEntryBusy(entry)) {
    OnFileWantsDownload(entry, true);
  } else {
    // The file itself needs nothing, but its change may have freed room in the window for others.
    ProcessDownloadQueue();
  }
}

// The result does not tell whether the file was queued. It is false when the file was turned away
// and also when it was queued with processNow unset; otherwise it is the result of the pass.
bool SyncPeer::QueueDownload(SyncFileEntry* entry, bool processNow) {
  // Outside a cluster of equals a member serves no data that is missing
  // here; a plain peer of a member's type can still get this far.
  const bool member = peerType_ == kLeader || peerType_ == kFollower;
  if (member && (transfer_ == nullptr || transfer_->GetClusterKind() != kDownloadClusterOfEquals) &&
      !entry->ExistsOnDisk(false)) {
    LogMessage(LogCategory::kNetwork, "%sQueueDownload: not queued on cluster member: %s",
               LogPrefix().c_str(), entry->GetFullPath().c_str());
    return false;
  }
  // A full ring would push out its oldest entry to take this one. The file is left out instead,
  // and the walk finds it again.
  if (downloadQueue_.full()) {
    if (findToDownloadTask_ != nullptr) {
      findToDownloadTask_->Schedule("OnFileWantsDownload - dl queue full");
    }
    return false;
  }
  downloadQueue_.push_back(FileEntryWeakPtr(entry));
  // Marks the order as stale, so that the next pass sorts once for however many files were added.
  queueUnsorted_ = true;
  return processNow ? ProcessDownloadQueue() : false;
}

void SyncPeer::OnTransferStateChanged() {
  if (transfer_ != nullptr && findToDownloadTask_ != nullptr && transfer_->CanStartNewDownloads() &&
      transfer_->CanLoadTorrents(BaseTorrentFile::kKindFile)) {
    findToDownloadTask_->Schedule("OnTransferStateChanged");
  }
}

void SyncPeer::OnAvailabilityUpdated() {
  if (CanFindFiles()) findToDownloadTask_->Schedule("OnAvailabilityUpdated");
}

bool SyncPeer::CanFindFiles() const {
  // The same three conditions open OnFileWantsDownload; keep the two in step.
  return IsOnline() && !choked_ && findToDownloadTask_ != nullptr;
}

bool SyncPeer::IsDownloading(SyncFileEntry* entry) const {
  return downloading_.count(FileEntryWeakPtr(entry)) != 0;
}

// Enters a download whose byte count is not at hand yet. StartQueuedDownload has already worked it
// out and calls TakeDownloading directly.
void SyncPeer::AddDownloading(SyncFileEntry* entry, std::shared_ptr<BaseTorrentFile> torrent) {
  const uint32_t pieces =
      availability_ != nullptr ? availability_->CountDownloadablePieces(*entry, true, false) : 0;
  TakeDownloading(FileEntryWeakPtr(entry), std::move(torrent), DownloadableBytes(*entry, pieces));
}

void SyncPeer::TakeDownloading(const FileEntryWeakPtr& ref,
                               std::shared_ptr<BaseTorrentFile> torrent, uint64_t bytes) {
  // The bytes and the big flag are fixed at this moment. The peer's pieces may change while the
  // download runs, and DropDownloading must subtract exactly what was added here.
  Download download{std::move(torrent), WindowBytes(bytes), IsBigDownload(bytes)};
  if (download.torrent != nullptr) download.torrent->AddDownloadingPeer(weak_from_this());
  const auto [at, added] = downloading_.emplace(ref, std::move(download));
  // An existing record keeps its torrent and sizes, so a file entered twice is counted once.
  if (!added) return;
  downloadingBytes_ += at->second.windowBytes;
  if (at->second.big) ++bigDownloads_;
}

// Erases the record and hands its torrent to the caller, who thereby decides when the last owner
// may let go. The iterator is invalid afterwards.
std::shared_ptr<BaseTorrentFile> SyncPeer::DropDownloading(Downloads::iterator found) {
  // Bounded so that the unsigned total cannot wrap: taking 150 from 100 gives 0, not a number near
  // 2^64 that would keep the window closed.
  downloadingBytes_ -= std::min(downloadingBytes_, found->second.windowBytes);
  if (found->second.big && bigDownloads_ != 0) --bigDownloads_;
  std::shared_ptr<BaseTorrentFile> torrent = std::move(found->second.torrent);
  downloading_.erase(found);
  return torrent;
}

void SyncPeer::OnTorrentRemoved(const BaseTorrentFile& torrent) {
  const auto found = downloading_.find(torrent.GetEntryRef());
  // The file may be running with a different torrent by now, and that record must stay. Hence the
  // comparison by address, not by file alone.
  if (found == downloading_.end() || found->second.torrent.get() != &torrent) return;
  // Held past the erase: this may be the torrent's last owner, and it is
  // still running its removal.
  const std::shared_ptr<BaseTorrentFile> held = DropDownloading(found);
  // The freed room is used by a scheduled pass and not at once, since the torrent is still in the
  // middle of its removal.
  if (downloadTask_ != nullptr) downloadTask_->Schedule("SyncPeer::OnTorrentRemoved");
}

// Recounts both totals from the set, to check that they still agree with it. It walks every
// running download, so it costs more than reading the totals.
bool SyncPeer::DownloadCountsMatchWalk() const {
  uint64_t bytes = 0;
  size_t big = 0;
  for (const auto& [ref, download] : downloading_) {
    bytes += download.windowBytes;
    if (download.big) ++big;
  }
  return bytes == downloadingBytes_ && big == bigDownloads_;
}

bool SyncPeer::CanStartMoreDownloads() const {
  // Selective sync lifts both limits of the peer, the bytes and the count.
  if (transfer_ != nullptr && transfer_->filesController != nullptr &&
      transfer_->filesController->selectiveSync) {
    return true;
  }
  const auto peerMax = static_cast<size_t>(
      std::max(0, settings_->GetInt(TransferSettings::kPeerMaxActiveDownloads)));
  // The window is tested before a file is added, so the last one may overshoot it: with a limit of
  // 1000 bytes and 999 running, one more file of any size can start. A negative maximum counts as
  // 0 and lets nothing start.
  return downloadingBytes_ < queueLimit_ && downloading_.size() < peerMax;
}

bool SyncPeer::HasPiecesOf(SyncFileEntry* entry) {
  if (entry->ExistsOnDisk(false)) ASSERT_FAILED();
  return availability_ != nullptr &&
         availability_->CountDownloadablePieces(*entry, true, false) != 0;
}

// ---- Priority peers

PriorityFilesFinder& SyncPeer::GetPriorityFilesFinder() {
  // Made on first use. Queue size and interval are read from the settings at that moment and not
  // again for the finder's life; a negative size becomes 0.
  if (priorityFinder_ == nullptr) {
    const int32_t capacity = settings_->GetInt(TransferSettings::kPriorityFilesFinderQueueSize);
    priorityFinder_ = std::make_unique<PriorityFilesFinder>(
        this, this, static_cast<size_t>(std::max(0, capacity)),
        settings_->GetInt(TransferSettings::kPriorityFilesFinderQueueProcessingInterval));
  }
  return *priorityFinder_;
}

void SyncPeer::OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) {
  LogDebug(LogCategory::kNetwork, "%sSyncPeer::OnFileFoundOnPriorityPeer[%s]: file %s, peer %s",
           LogPrefix().c_str(), peerId_.ToString().c_str(), entry->GetFullPath().c_str(),
           priorityPeer.ToString().c_str());
  if (transfer_ != nullptr) {
    // Once a priority peer has the file, the other peers give it up, so that it is not fetched
    // from both kinds.
    for (const std::shared_ptr<SyncPeer>& other : transfer_->GetNonPriorityPeers(*this)) {
      if (!other->IsDownloading(entry)) continue;
      StopDownloading(entry, other,
                      "stop downloading file " + entry->GetFullPath() + " from non priority peer " +
                          other->GetPeerID().ToBase32());
    }
  }
  // The finder may name another peer than this one, and then the file does not enter this queue.
  if (priorityPeer == peerId_) QueueDownload(entry, false);
}

void SyncPeer::OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                            const std::vector<std::shared_ptr<SyncPeer>>&) {
  // No priority peer can serve the file, so this peer takes it. No pass is run for each file;
  // OnPriorityFilesQueueProcessed runs one for all of them.
  QueueDownload(entry, false);
}

void SyncPeer::OnPriorityFilesQueueProcessed() {
  // Counterpart of DownloadWalkWaits: the walk sleeps while the finder is filled past this mark
  // and is woken once the fill is below it.
  if (priorityFinder_ != nullptr && !priorityFinder_->IsFull(kFinderFullFactor) &&
      findToDownloadTask_ != nullptr && findToDownloadTask_->IsSleeping()) {
    findToDownloadTask_->WakeUp();
  }
  ProcessDownloadQueue();
}

// Looks the file up in the set of the given peer, which need not be this one. The record is not
// erased here; that happens when the torrent reports the end of the connection.
bool SyncPeer::StopDownloading(SyncFileEntry* entry, const std::shared_ptr<SyncPeer>& peer,
                               const std::string& reason) {
  const std::string prefix = LogPrefix();
  if (entry == nullptr) {
    LogMessage(LogCategory::kNetwork, "%sStopDownloading: file entry is null", prefix.c_str());
    return false;
  }
  const auto found = peer->downloading_.find(FileEntryWeakPtr(entry));
  if (found == peer->downloading_.end()) {
    LogMessage(LogCategory::kNetwork, "%sStopDownloading: torrent not found by file %s",
               prefix.c_str(), entry->GetFullPath().c_str());
    return false;
  }
  // A copy, not a reference: stopping may bring a report that erases the record, and the torrent
  // must outlive its own call.
  const std::shared_ptr<BaseTorrentFile> torrent = found->second.torrent;
  if (torrent == nullptr) return false;
  // Torrents of other kinds are left running, and the caller gets false.
  if (torrent->GetType() == BaseTorrentFile::kKindFile) {
    return torrent->StopDownloadingFromPeer(peer, reason);
  }
  LogDebug(LogCategory::kNetwork, "%sStopDownloading: ignore file %s because torrent type = %d",
           prefix.c_str(), entry->GetFullPath().c_str(), torrent->GetType());
  return false;
}

// ---- The download queue

void SyncPeer::UpdateQueueLimit(uint64_t speed) {
  // The window is the speed times a factor, so a faster peer may have more bytes under way. A
  // speed of 0 asks for the measured rate. At 1000000 bytes a second and a factor of 2 the window
  // is 2000000, if the limits allow it.
  if (speed == 0) speed = rateMeter_.GetRateA();
  double factor = settings_->GetDouble(TransferSettings::kPeerQueueFactor);
  // Written so that a factor that is not a number takes the lower bound.
  if (!(factor >= 0.1)) factor = 0.1;
  factor = std::min(factor, 20.0);
  const auto maximum =
      static_cast<uint64_t>(std::max(0, settings_->GetInt(TransferSettings::kPeerMaxQueue)));
  const auto minimum =
      static_cast<uint64_t>(std::max(0, settings_->GetInt(TransferSettings::kPeerMinQueue)));
  // Bounded before the conversion, which a product past 2^64 would break.
  const double product =
      std::min(static_cast<double>(speed) * factor, static_cast<double>(maximum));
  // The minimum is applied last, so it wins over a smaller maximum. It also gives a peer with no
  // measured speed yet a window to start with.
  queueLimit_ = std::max(static_cast<uint64_t>(product), minimum);
}

uint64_t SyncPeer::DownloadableBytes(const SyncFileEntry& entry, uint32_t pieces) const {
  const uint32_t total = entry.GetTotalPieces();
  if (total == 0) return 0;
  // The peer's share of the file by pieces, rounded down: 3 pieces of 10 in a file of 1000 bytes
  // give 300. The product is formed in 128 bits because size times pieces can exceed 64, as 2^44
  // times 2^21 does.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(entry.GetSize()) * pieces / total);
}

bool SyncPeer::HasDownloadsInFlight() const {
  for (const auto& [ref, download] : downloading_) {
    const SyncFileEntry* entry = ref.Get();
    if (entry == nullptr || (download.torrent != nullptr && download.torrent->IsDeleted())) {
      continue;
    }
    // A file with all its pieces no longer counts, though its record may still be in the set. A
    // total of 0 tells nothing about completion, so such a file counts as under way.
    if (entry->GetTotalPieces() == 0 || entry->GetHavePieces() < entry->GetTotalPieces()) {
      return true;
    }
  }
  return false;
}

void SyncPeer::DropStaleDownloads() {
  const int64_t now = CachedMonotonicSeconds();
  // One sweep per clock second is enough. The queue pass may call this for file after file, and
  // walking a large set each time would be slow.
  if (now == staleDropTime_) return;
  staleDropTime_ = now;
  for (auto it = downloading_.begin(); it != downloading_.end();) {
    // Changed or released since it started (a finished file shows up on
    // disk), or its torrent removed: no longer this peer's download.
    const std::shared_ptr<BaseTorrentFile>& torrent = it->second.torrent;
    if (it->first.Get() == nullptr || (torrent != nullptr && torrent->IsDeleted())) {
      // The iterator moves on before the record is erased, which would invalidate it. The torrent
      // is held until the end of the block, after the set is consistent again.
      const auto stale = it++;
      const std::shared_ptr<BaseTorrentFile> held = DropDownloading(stale);
    } else {
      ++it;
    }
  }
}

// Keeps downloads in the queue's order by comparing the running ones with the front of the queue.
// Those that come after the front are stopped; true is returned if one that comes before it is
// still running, and the pass must then wait. With a and c running and b at the front, c is
// stopped and the result is true because of a. The queue must be sorted already.
bool SyncPeer::CheckDownloadOrder(const DownloadQueueSorting& byFilename) {
  const DownloadQueueSorting::Comparator before = byFilename.GetQueueComparator();
  SyncFileEntry* front = downloadQueue_.empty() ? nullptr : downloadQueue_.front().Get();
  // Without a comparator, or when the front file is gone from the tree, no order is enforced and
  // the pass goes on.
  if (!before || front == nullptr) return false;
  bool postpone = false;
  std::vector<SyncFileEntry*> lower;
  for (const auto& [ref, download] : downloading_) {
    SyncFileEntry* entry = ref.Get();
    if (entry == nullptr || (download.torrent != nullptr && download.torrent->IsDeleted())) {
      continue;
    }
    if (before(front, entry)) {
      lower.push_back(entry);
    } else if (!postpone && before(entry, front)) {
      LogDebug(LogCategory::kNetwork, "%shigh priority file %s is being downloaded",
               LogPrefix().c_str(), entry->GetFullPath().c_str());
      postpone = true;
    }
  }
  // Stopped after the walk: a torrent may report its end into the set.
  uint64_t stopped = 0;
  // Null once the peer has no shared owner left, and then nothing is stopped.
  const std::shared_ptr<SyncPeer> self = weak_from_this().lock();
  for (SyncFileEntry* entry : lower) {
    const std::string reason = "stop downloading file " + entry->GetFullPath() +
                               " because more priority file(s) found in download queue";
    if (self != nullptr && StopDownloading(entry, self, reason)) ++stopped;
  }
  if (stopped != 0) {
    LogDebug(LogCategory::kNetwork, "%sstopped %z lower priority downloads", LogPrefix().c_str(),
             stopped);
  }
  return postpone;
}

// Tries one file from the queue. kDropped takes it out for good, kRetry and kWaitsForBigSlot make
// the caller put it back, and kStarted means it is entered in the set. The tests that need no
// torrent come first, the connect last. transfer_ and its filesController must not be null;
// ProcessDownloadQueue has checked both.
SyncPeer::QueuedFile SyncPeer::StartQueuedDownload(const FileEntryWeakPtr& ref,
                                                   SyncFileEntry* entry, bool scanning,
                                                   bool selective,
                                                   const std::shared_ptr<SyncPeer>& self) {
  const std::string prefix = LogPrefix();
  if (downloading_.count(ref) != 0) return QueuedFile::kDropped;
  const auto failed = failedDownloads_.find(ref);
  // The file stays blocked until ExpireFailedDownloads erases its record.
  if (failed != failedDownloads_.end() && failed->second.count > kMaxDownloadFailures) {
    return QueuedFile::kDropped;
  }
  if (!transfer_->IsEntryBusy(entry)) return QueuedFile::kDropped;
  // A file restored from the archive queue needs no download from a peer.
  if (transfer_->GetArchiveTorrentsQueue().TryRestore(entry)) return QueuedFile::kDropped;
  if (scanning && transfer_->HasTorrentForOtherEntry(entry)) {
    transfer_->SetDownloadFailed(entry);
    return QueuedFile::kDropped;
  }
  // Counted again because the availability may have changed while the file waited in the queue.
  const uint32_t pieces =
      availability_ != nullptr ? availability_->CountDownloadablePieces(*entry, true, false) : 0;
  if (pieces == 0) return QueuedFile::kDropped;
  const uint64_t bytes = DownloadableBytes(*entry, pieces);
  const bool big = IsBigDownload(bytes);
  if (big && !selective && bigDownloads_ >= kBigDownloads) {
    // Finished or removed downloads may still hold the big slots, so they are cleared out before
    // the file is told to wait. Under selective sync the slots are not limited.
    DropStaleDownloads();
    if (bigDownloads_ >= kBigDownloads) return QueuedFile::kWaitsForBigSlot;
  }
  if (transfer_->GetClusterKind() == kDownloadClusterLeaderAndFollowers &&
      (peerType_ == kLeader || peerType_ == kFollower)) {
    LogDebug(LogCategory::kNetwork, "%sWont connect to cluster member for data in %s",
             prefix.c_str(), entry->GetFullPath().c_str());
    // The file goes back to the queue and is not dropped, so it is tried again in a later pass.
    return QueuedFile::kRetry;
  }
  SyncFilesController& controller = *transfer_->filesController;
  std::shared_ptr<BaseTorrentFile> torrent;
  if (const TorrentController* torrents = controller.GetTorrentController(); torrents != nullptr) {
    const std::vector<std::shared_ptr<BaseTorrentFile>> found =
        torrents->FindTorrentsByPath(entry->GetFullPath());
    if (!found.empty()) {
      const std::shared_ptr<BaseTorrentFile>& first = found.front();
      // A torrent already loaded for this path is joined only if it belongs to this very entry,
      // still needs peers and has no error. Otherwise the file waits; a second torrent for the
      // same path is not loaded.
      if (first->GetEntryRef().Get() != entry || !first->NeedsPeers() || first->GetError() != 0) {
        return QueuedFile::kRetry;
      }
      torrent = first;
    }
  }
  if (torrent == nullptr) {
    torrent =
        controller.LoadTorrentForEntry(entry, transfer_->ChooseTorrentKind(entry, *this)).torrent;
    if (torrent == nullptr) {
      LogDebug(LogCategory::kNetwork, "%sFailed to init torrent for file %s, skipping",
               prefix.c_str(), entry->GetFullPath().c_str());
      return QueuedFile::kDropped;
    }
    // Only a torrent loaded just now is registered. One found by its path skips this step.
    transfer_->RegisterTorrent(torrent);
  }
  LogDebug(LogCategory::kNetwork, "%sGoing to connect for file %s", prefix.c_str(),
           entry->GetFullPath().c_str());
  if (!torrent->ConnectPeer(self)) {
    LogDebug(LogCategory::kNetwork, "%sconnection refused", prefix.c_str());
    return QueuedFile::kRetry;
  }
  // Entered only after the connect was accepted, so a refusal leaves the set and its totals
  // untouched.
  TakeDownloading(ref, std::move(torrent), bytes);
  return QueuedFile::kStarted;
}

// With files a and b to retry and c and d still queued, an ordered queue becomes a, b, c, d, and
// an unordered one c, d, a, b. The ordered case keeps the sorting, so queueUnsorted_ need not be
// set. downloadTask_ must exist, as the caller has checked.
void SyncPeer::ReturnToQueue(const std::vector<FileEntryWeakPtr>& retry, bool ordered) {
  LogDebug(LogCategory::kNetwork, "%sreturning %z files back to queue", LogPrefix().c_str(),
           uint64_t{retry.size()});
  if (ordered) {
    // At the front in their order; a full ring loses its back.
    for (auto it = retry.rbegin(); it != retry.rend(); ++it) downloadQueue_.push_front(*it);
  } else {
    for (const FileEntryWeakPtr& ref : retry) downloadQueue_.push_back(ref);
  }
  // The next try comes from the task and not from a loop here, so refused files do not keep the
  // pass going.
  downloadTask_->Schedule("SyncPeer::ProcessDownloadQueue - has files to retry");
}

// Takes files from the front of the ring until a limit or the batch size is reached, then removes
// all those looked at in one step and puts back the ones to retry. The result is false only when
// the transfer cannot load torrents at the moment.
bool SyncPeer::ProcessDownloadQueue() {
  if (transfer_ == nullptr || !transfer_->CanDownloadFromPeerType(peerType_) || !IsOnline() ||
      choked_ || findToDownloadTask_ == nullptr || downloadQueue_.empty() ||
      transfer_->filesController == nullptr) {
    return true;
  }
  if (!transfer_->CanLoadTorrents(BaseTorrentFile::kKindFile)) {
    // findToDownloadTask_ was tested above, and both tasks are made by the same start, so
    // downloadTask_ is there too.
    downloadTask_->Schedule("SyncPeer::ProcessDownloadQueue - transfer can't start new downloads");
    return false;
  }
  const std::string prefix = LogPrefix();
  // Held for the run: the folder may install another ordering meanwhile.
  std::shared_ptr<DownloadQueueSorting> ordering =
      transfer_->filesController->GetDownloadQueueSorting();
  // After a failed sort the queue is treated as unordered for this pass: the filename check is
  // skipped and retries go to the back.
  if (queueUnsorted_ && ordering != nullptr && !ordering->SortQueue(downloadQueue_)) {
    LogMessage(LogCategory::kNetwork, "%sfailed to sort download queue", prefix.c_str());
    ordering.reset();
  }
  queueUnsorted_ = false;
  const bool byFilename =
      ordering != nullptr && ordering->GetType() == DownloadQueueSorting::Type::ByFilename;
  UpdateQueueLimit(0);
  if (byFilename && CheckDownloadOrder(*ordering)) {
    LogDebug(LogCategory::kNetwork,
             "%sdownload queue processing will be postponed because not all priority files have "
             "been downloaded",
             prefix.c_str());
    // Nothing is taken from the queue now. OnTorrentConnectionChanged runs this method again when
    // a running download ends.
    return true;
  }
  const int32_t peerMax = settings_->GetInt(TransferSettings::kPeerMaxActiveDownloads);
  const int32_t folderMax = SettingsLevelOfTransfer().GetInt(TransferSettings::kMaxActiveDownloads);
  // Bounds the work of one pass: a peer maximum of 500 gives batches of 50, and anything below 100
  // gives 10.
  const size_t batch = peerMax >= 100 ? static_cast<size_t>(peerMax / 10) : 10;
  const bool selective = transfer_->filesController->selectiveSync;
  const bool scanning = transfer_->IsScanning();
  const std::shared_ptr<SyncPeer> self = weak_from_this().lock();
  std::vector<FileEntryWeakPtr> retry;
  size_t passed = 0;
  size_t started = 0;
  size_t waiting = 0;
  // Counted once: a count for each file walked every loaded torrent, which
  // made a pass over a window of thousands of small files quadratic.
  const size_t activeBefore = transfer_->GetActiveDownloads();
  // Size and task are read afresh at each turn, because a call into a torrent can stop the tasks
  // and empty the ring.
  while (passed < downloadQueue_.size() && downloadTask_ != nullptr) {
    const auto full = [&] {
      return downloadingBytes_ >= queueLimit_ ||
             downloading_.size() >= static_cast<size_t>(std::max(0, peerMax));
    };
    // The set is swept only when it looks full, and the test is then repeated, since ended
    // downloads may have been filling it.
    if (!selective && full()) {
      DropStaleDownloads();
      if (full()) break;
    }
    const size_t active = activeBefore + started;
    // This limit comes from the transfer's settings and counts its active downloads, so it applies
    // under selective sync as well.
    if (active >= static_cast<size_t>(std::max(0, folderMax))) {
      LogDebug(LogCategory::kNetwork,
               "%sskipping load torrent  - max number of downloads reached (%d/%d)", prefix.c_str(),
               static_cast<int32_t>(active), folderMax);
      break;
    }
    // A copy, since the ring may change during the call below. passed counts every file looked at,
    // whatever its outcome.
    const FileEntryWeakPtr ref = downloadQueue_[passed++];
    SyncFileEntry* entry = ref.Get();
    // Released from the tree while queued: the scans find it again.
    if (entry == nullptr) continue;
    const QueuedFile outcome = StartQueuedDownload(ref, entry, scanning, selective, self);
    if (outcome == QueuedFile::kRetry) retry.push_back(ref);
    if (outcome == QueuedFile::kStarted && ++started >= batch) break;
    // A big file goes back to the queue as a refused one does, and the walk
    // takes the files behind it; a batch of them is as far as it looks.
    if (outcome == QueuedFile::kWaitsForBigSlot) {
      retry.push_back(ref);
      if (++waiting >= batch) break;
    }
  }
  // The tasks may have stopped under a torrent's call, emptying the ring.
  if (downloadTask_ == nullptr) return true;
  // Bounded because the ring may have become shorter than the number of files looked at.
  downloadQueue_.erase_begin(std::min(passed, downloadQueue_.size()));
  if (!retry.empty()) ReturnToQueue(retry, ordering != nullptr);
  LogDebug(LogCategory::kNetwork,
           "%sconnect files to peer, queue:%Lu downloading:%Lu/%Lu limit:%Lu speed:%Lu",
           prefix.c_str(), uint64_t{downloadQueue_.size()}, uint64_t{downloading_.size()},
           downloadingBytes_, queueLimit_, rateMeter_.GetRateA());
  WakeAfterResolveRingShrank();
  return true;
}

// ---- The producer and the failures

bool SyncPeer::DownloadWalkWaits() const {
  // A file found by the walk can end up in either ring or in the finder, so one of them filling up
  // is enough to hold the walk back.
  return SyncPeerDownloadRingOverFifth(downloadQueue_) ||
         SyncPeerDownloadRingOverFifth(resolveQueue_) ||
         (priorityFinder_ != nullptr && priorityFinder_->IsFull(kFinderFullFactor));
}

bool SyncPeer::WantsDownload(SyncFileEntry* entry) {
  return !entry->ExistsOnDisk(false) && transfer_->IsEntryBusy(entry);
}

void SyncPeer::TakeDownload(SyncFileEntry* entry) {
  // No pass for each file found; FlushDownloads runs one for what the walk has gathered.
  OnFileWantsDownload(entry, false);
}

void SyncPeer::FlushDownloads() {
  ProcessDownloadQueue();
}

CoTask::BaseTask<std::suspend_always> SyncPeer::FindFilesToDownload(CoUtil::Scheduler& scheduler) {
  // The walk is given its steps as member pointers: when to wait, which entries to take, where to
  // put them and how to flush them.
  return WalkTreeInto(
      scheduler, {&SyncPeer::DownloadWalkWaits, &SyncPeer::WantsDownload, &SyncPeer::TakeDownload,
                  &SyncPeer::FlushDownloads, &SyncPeer::findToDownloadTask_,
                  "FindFilesToDownload - may have missed items"});
}

bool SyncPeer::ExpireFailedDownloads() {
  // Blocked files wait until the queue has run empty, so they do not compete with files that have
  // not failed.
  if (!downloadQueue_.empty()) return false;
  const int64_t now = CachedMonotonicSeconds();
  const int64_t interval = settings_->GetInt(TransferSettings::kResetFileErrorInterval);
  // Collected first and offered afterwards. Each offer may run the queue, whose torrent reports
  // can change failedDownloads_ and would break the iteration. The record must also be gone by
  // then, or StartQueuedDownload would still see the block. With an interval of 600, a failure at
  // second 1000 expires at 1600.
  std::vector<FileEntryWeakPtr> expired;
  for (auto it = failedDownloads_.begin(); it != failedDownloads_.end();) {
    if (now - it->second.lastFailure >= interval) {
      expired.push_back(it->first);
      it = failedDownloads_.erase(it);
    } else {
      ++it;
    }
  }
  for (const FileEntryWeakPtr& ref : expired) {
    if (SyncFileEntry* entry = ref.Get(); entry != nullptr) OnFileWantsDownload(entry, true);
  }
  return failedDownloads_.empty();
}

const TransferSettings& SyncPeer::SettingsLevelOfTransfer() const {
  return transfer_ != nullptr ? transfer_->SettingsLevel() : *settings_;
}

// ---- Torrents' connection reports

void SyncPeer::OnTorrentConnectionChanged(BaseTorrentFile* torrent, bool disconnected,
                                          SYNC_ERROR code, const char* reason) {
  if (transfer_ == nullptr || torrent == nullptr) return;
  // Keeps the peer alive to the end of the report, whatever the calls below release. The peer must
  // already be owned by a shared_ptr, or this throws.
  const std::shared_ptr<SyncPeer> self = shared_from_this();
  const FileEntryWeakPtr& key = torrent->GetEntryRef();
  SyncFileEntry* entry = key.Get();
  if (!disconnected) {
    // The queue entered the file with its torrent when the connect began.
    if (code != SE_NET_GOT_BETTER_TUNNEL && entry != nullptr) return;
    LogMessage(LogCategory::kNetwork, "%sFailed to add file entry for peer", LogPrefix().c_str());
    return;
  }
  // The torrent may hold its last owner here: it stays until the report ends.
  std::shared_ptr<BaseTorrentFile> held;
  // The held torrent also keeps key valid, which refers into it. Dropping the record before the
  // branches below lets the file be queued again, since a file still in the set would be skipped.
  if (const auto found = downloading_.find(key); found != downloading_.end()) {
    held = DropDownloading(found);
  }
  if (code == SE_NET_GOT_BETTER_TUNNEL) {
    // The file is asked for again at once, over the new tunnel: the tree
    // walk runs at most once per interval, and a download cut off by the
    // switch waited one to two seconds for it.
    if (entry != nullptr) OnFileWantsDownload(entry, true);
    // With entry null, none of the error branches below can count the switch against the file. The
    // first branch then schedules a walk as well.
    entry = nullptr;
  }
  // A close without an error is no answer of the peer's: a direct torrent
  // closes so once the payload is in, before it reads whether the payload
  // is the file or a refusal, so the same attempt reports again. Only the
  // file arriving (the retry pass drops those on disk) ends a run.
  if (code != SE_TORRENT_INIT_ERROR && code != SE_NO_ERROR) refusedDownloads_.erase(key);
  // The order of the branches matters. RetryAfterRefusal counts the refusal and schedules the
  // retry while it is being tested. Once the retries are used up it returns false, and the same
  // code falls through: in partial mode the file's availability is reset, otherwise the file is
  // marked as failed.
  if (entry == nullptr) {
    // The entry the torrent was made for is gone: its pointer is never
    // used again, the tree is walked for what to download instead.
    if (findToDownloadTask_ != nullptr) {
      findToDownloadTask_->Schedule("OnTorrentConnectionChanged - entry gone");
    }
  } else if (code == SE_TORRENT_INIT_ERROR && RetryAfterRefusal(entry)) {
    const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
    LogDebug(LogCategory::kNetwork, "%srefused file %O, asking again shortly", LogPrefix().c_str(),
             Obj(shown));
  } else if (code == SE_TORRENT_FILE_CANT_SEED) {
    if (availability_ != nullptr) availability_->SetSeedable(*entry, false);
    // Emptied with each change this method makes to the availability.
    stateHashes_[0] = ByteVector();
    const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
    LogDebug(LogCategory::kNetwork, "%sset cant seed for file %O", LogPrefix().c_str(), Obj(shown));
  } else if (code == SE_TORRENT_FILE_NOT_FOUND ||
             (code == SE_TORRENT_INIT_ERROR && partialAvailability_ != nullptr)) {
    // With no pieces on record, the file is not queued to this peer again until new availability
    // arrives, which the expiry task scheduled below works toward.
    if (availability_ != nullptr) availability_->SetHavePieces(*entry, 0, nullptr, 0);
    stateHashes_[0] = ByteVector();
    const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
    LogDebug(LogCategory::kNetwork, "%sreset availability for file %O", LogPrefix().c_str(),
             Obj(shown));
    if (expireAvailabilityTask_ != nullptr) {
      expireAvailabilityTask_->Schedule(
          "OnTorrentConnectionChanged - SE_TORRENT_FILE_NOT_FOUND or SE_TORRENT_INIT_ERROR");
    }
  } else if (code != SE_NO_ERROR) {
    // The reason ends up in a %s of the log, so null becomes an empty text.
    MarkDownloadFailed(entry, reason != nullptr ? reason : "");
    if (expireFailedTask_ != nullptr) expireFailedTask_->Schedule("Download failed");
  }
  // A closed connection has freed room in the window, whichever branch was taken.
  ProcessDownloadQueue();
}

// True means the file will be asked for again; false leaves the refusal to the caller's other
// branches.
bool SyncPeer::RetryAfterRefusal(SyncFileEntry* entry) {
  if (retryRefusedTask_ == nullptr) return false;
  const FileEntryWeakPtr key(entry);
  RefusedDownload& refused = refusedDownloads_[key];
  // Refusals of an earlier version (arrived since, with no retry pass to
  // see it on disk) say nothing of this one's.
  ByteVector version = entry->GetVersionKey();
  if (refused.version != version) {
    refused.count = 0;
    refused.version = std::move(version);
  }
  // If kRefusalRetries were 3, refusals one to three would each schedule a retry and the fourth
  // would give up. The erase lets a later run start from zero, and refused must not be used after
  // it.
  if (++refused.count > kRefusalRetries) {
    refusedDownloads_.erase(key);
    return false;
  }
  // Due one second from now at the earliest. A due time of 0 means the file has been asked for and
  // its answer is awaited.
  refused.due = CachedMonotonicSeconds() + 1;
  retryRefusedTask_->Schedule("Download refused");
  return true;
}

bool SyncPeer::RetryRefusedDownloads() {
  const int64_t now = CachedMonotonicSeconds();
  bool waiting = false;
  bool asked = false;
  for (auto it = refusedDownloads_.begin(); it != refusedDownloads_.end();) {
    SyncFileEntry* entry = it->first.Get();
    // Gone from the tree, or arrived from elsewhere meanwhile.
    if (entry == nullptr || entry->ExistsOnDisk(false)) {
      it = refusedDownloads_.erase(it);
      continue;
    }
    if (it->second.due != 0 && it->second.due <= now) {
      // The record stays with its count, so that another refusal continues the run and does not
      // start a new one.
      it->second.due = 0;
      // Only queued here, with one pass after the loop. A pass at this point could bring torrent
      // reports that erase records of the map being walked.
      OnFileWantsDownload(entry, false);
      asked = true;
    } else if (it->second.due != 0) {
      waiting = true;
    }
    ++it;
  }
  if (asked) ProcessDownloadQueue();
  // False while a retry is still to come due; files already asked for do not count as waiting.
  return !waiting;
}

uint32_t SyncPeer::CountRefusals(SyncFileEntry* entry) const {
  const auto found = refusedDownloads_.find(FileEntryWeakPtr(entry));
  // Also 0 after the retries were used up, because the record is erased then.
  return found != refusedDownloads_.end() ? found->second.count : 0;
}

void SyncPeer::MarkDownloadFailed(SyncFileEntry* entry, const char* reason) {
  const FileEntryWeakPtr key(entry);
  const int64_t now = CachedMonotonicSeconds();
  const auto found = failedDownloads_.find(key);
  if (found == failedDownloads_.end()) {
    // The first failure is recorded with a count of 1 and is not logged here.
    failedDownloads_.emplace(key, FailedDownload{1, now});
    return;
  }
  // Each further failure moves the time forward, so the interval in ExpireFailedDownloads runs
  // from the latest one and not from the first.
  found->second.lastFailure = now;
  if (++found->second.count > kMaxDownloadFailures) {
    const SyncFileEntry::PathFmt shown = entry->GetFullPathFmt();
    LogMessage(LogCategory::kNetwork, "%sBlocked downloading file %O due %s", LogPrefix().c_str(),
               Obj(shown), reason);
  }
}

const SyncPeer::FailedDownload* SyncPeer::GetFailedDownload(SyncFileEntry* entry) const {
  const auto found = failedDownloads_.find(FileEntryWeakPtr(entry));
  // Points into failedDownloads_, so it must not be kept across a call that may erase the record.
  return found != failedDownloads_.end() ? &found->second : nullptr;
}

bool SyncPeer::IsDownloadBlocked(SyncFileEntry* entry) const {
  const FailedDownload* failed = GetFailedDownload(entry);
  // The same comparison as in StartQueuedDownload and MarkDownloadFailed: a count equal to the
  // maximum is still allowed. Change all three together.
  return failed != nullptr && failed->count > kMaxDownloadFailures;
}
