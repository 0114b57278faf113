// The periodic statistics pass: for every peer, how much still has to go to
// it and can come from it; for the folder, what is left to download and to
// upload, whether its own files have a copy elsewhere, its recounted size,
// and the status code that follows from all of it.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/FilesAvailability.h"
#include "core/FolderState.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/FileEntryIterators.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

namespace {

constexpr int32_t kStatusPaused = 1;
constexpr int32_t kStatusStopped = 2;
constexpr int32_t kStatusReceiving = 3;
constexpr int32_t kStatusSending = 4;
constexpr int32_t kStatusSyncing = 5;
constexpr int32_t kStatusIncomplete = 6;
constexpr int32_t kStatusSynced = 7;
constexpr int32_t kStatusNoPeers = 8;
constexpr int32_t kStatusNeverConnected = 11;

bool PeersStatInProgress(int32_t code) {
  return code == kStatusReceiving || code == kStatusSending || code == kStatusSyncing;
}

// Accepts the created entries that are not ignored, and enters them.
class PeersStatFilter final : public SyncFileEntry::IteratorFilter {
 public:
  bool Accept(SyncFileEntry* entry) override {
    return entry->IsCreated(true) && !entry->IsIgnored();
  }
  bool ShouldEnter(SyncFileEntry* entry) override { return entry->IsTreeRoot() || Accept(entry); }
};

// One peer's counts of a pass, in step with the peers taken at its start.
struct PeersStatAccumulator {
  std::shared_ptr<SyncPeer> peer;
  SyncPeer::Stats counts;
};

// The decision's named results.
enum class PeersStatOutcome : uint8_t { kFixed, kJoinedRates, kCounted, kBoth, kNeeded, kUpward };

// One row of the status decision: -1 matches either value.
struct PeersStatRow {
  int8_t mergeFull, received, upDiff, sent, incomplete, reference, peers;
  PeersStatOutcome outcome;
  // The fixed code, or for kJoinedRates and kCounted whether the connected
  // peers must have bytes to download.
  int32_t value;
};

using O = PeersStatOutcome;
// First matching row wins.
constexpr PeersStatRow kPeersStatRows[] = {
    {1, 0, 0, 0, 1, -1, -1, O::kJoinedRates, 1},
    {1, 0, 0, 0, 0, -1, -1, O::kFixed, kStatusSynced},
    {1, 0, -1, -1, 1, -1, -1, O::kCounted, 1},
    {1, 0, -1, 1, 0, 0, -1, O::kFixed, kStatusSending},
    {1, 0, -1, -1, 0, -1, 0, O::kFixed, kStatusSynced},
    {1, 0, -1, -1, 0, -1, 1, O::kUpward, 0},
    {1, 1, 1, -1, -1, -1, -1, O::kBoth, 0},
    {1, 1, 0, 0, -1, -1, -1, O::kFixed, kStatusReceiving},
    {1, 1, 0, 1, -1, 0, -1, O::kFixed, kStatusSyncing},
    {1, 1, 0, 1, -1, 1, -1, O::kNeeded, 0},
    {0, 0, 1, -1, 1, 1, -1, O::kCounted, 0},
    {0, 0, -1, 1, 1, 1, -1, O::kCounted, 0},
    {0, 0, 1, -1, 0, 1, 0, O::kFixed, kStatusSynced},
    {0, 0, -1, 1, 0, 1, 0, O::kFixed, kStatusSynced},
    {0, 0, 1, -1, 0, 1, 1, O::kUpward, 0},
    {0, 0, -1, 1, 0, 1, 1, O::kUpward, 0},
    {0, 0, -1, -1, 1, -1, -1, O::kJoinedRates, 0},
    {0, 0, -1, -1, 0, -1, -1, O::kFixed, kStatusSynced},
    {0, 1, 0, 0, -1, -1, -1, O::kFixed, kStatusReceiving},
    {0, 1, 0, 1, -1, 1, -1, O::kNeeded, 0},
    {0, 1, 0, 1, -1, 0, -1, O::kJoinedRates, 0},
    {0, 1, 1, -1, -1, 0, -1, O::kFixed, kStatusReceiving},
    {0, 1, 1, -1, -1, 1, -1, O::kNeeded, 0},
};

bool PeersStatMatches(int8_t pattern, bool value) {
  return pattern < 0 || (pattern == 1) == value;
}

// A connected peer's own "last sync completed": while something is to go
// either way its sync is in progress; once nothing is, the time it was seen
// in sync is kept. A small file can come and go between two passes, so
// payload moved since the last mark counts as a sync too, and so does a
// peer first seen already in sync. Payload is counted by this run's bytes,
// not by the saved times of the last data: those are seconds, and one
// that fell in the second of the kept mark would count again at the first
// pass after a restart, before anything was exchanged with the peer. A
// peer that came back is in sync only once a merge with it has finished:
// until then nothing to exchange is nothing known.
void NotePeerSyncState(SyncPeer& peer, bool inSync, int64_t now) {
  if (!inSync) {
    peer.syncInProgress = true;
    return;
  }
  if (peer.stateUnknown) return;
  const uint64_t payload = peer.GetTotalDownloaded() + peer.GetTotalUploaded();
  if (peer.syncInProgress || peer.GetLastSyncCompleted() == 0 || payload > peer.payloadAtSync) {
    peer.SetLastSyncCompleted(now);
    peer.syncInProgress = false;
    peer.payloadAtSync = payload;
  }
}

}  // namespace

uint64_t BaseTransfer::PieceBytes(uint64_t n, uint64_t size, uint64_t pieces) {
  if (pieces == 0) return 0;
  // The product overflows 64 bits for files above a few TiB.
  return static_cast<uint64_t>(static_cast<unsigned __int128>(n) * size / pieces);
}

int32_t BaseTransfer::DecideSyncStatus(const SyncStatusInputs& in) {
  const auto upward = [&in](int32_t r) {
    if (in.needUp) return r == kStatusReceiving ? kStatusSyncing : kStatusSending;
    return r == 0 ? kStatusSynced : r;
  };
  const auto fromPeers = [&in](bool byDownload) {
    return (byDownload ? in.connectedDown : in.connected) ? kStatusReceiving : kStatusIncomplete;
  };
  const auto needed = [&] { return in.peers ? upward(kStatusReceiving) : kStatusReceiving; };
  const auto both = [&] { return !in.reference && in.sent ? kStatusSyncing : needed(); };
  const auto joinedRates = [&](bool byDownload) {
    if (in.received || in.receiveRate) return kStatusReceiving;
    return in.peers ? fromPeers(byDownload) : kStatusIncomplete;
  };
  const auto counted = [&](bool byDownload) {
    if (in.receiveRate) return both();
    if (!in.peers) {
      if (in.reference) return kStatusIncomplete;
      return in.sent ? kStatusSending : kStatusIncomplete;
    }
    const int32_t r = fromPeers(byDownload);
    if (!in.reference && in.sent) return r == kStatusReceiving ? kStatusSyncing : kStatusSending;
    return upward(r);
  };
  for (const PeersStatRow& row : kPeersStatRows) {
    if (!PeersStatMatches(row.mergeFull, in.mergeFull) ||
        !PeersStatMatches(row.received, in.received) || !PeersStatMatches(row.upDiff, in.upDiff) ||
        !PeersStatMatches(row.sent, in.sent) || !PeersStatMatches(row.incomplete, in.incomplete) ||
        !PeersStatMatches(row.reference, in.reference) || !PeersStatMatches(row.peers, in.peers)) {
      continue;
    }
    switch (row.outcome) {
      case O::kFixed:
        return row.value;
      case O::kJoinedRates:
        return joinedRates(row.value != 0);
      case O::kCounted:
        return counted(row.value != 0);
      case O::kBoth:
        return both();
      case O::kNeeded:
        return needed();
      case O::kUpward:
        return upward(0);
    }
  }
  return kStatusSynced;
}

BaseTransfer::SyncStatusInputs BaseTransfer::GetSyncStatusInputs() const {
  SyncStatusInputs in;
  in.received = downChanged != 0;
  in.sent = upChanged != 0;
  in.upDiff = bytesLeftUp != 0;
  in.receiveRate = downRate != 0;
  const TransferSize& size = GetTransferSizeOrEmpty();
  in.incomplete = size.TotalFolderSize().GetSize() != size.CurrentSizeOnDisk().GetSize();
  in.reference = !referencePeers_.empty();
  in.mergeFull = filesController != nullptr &&
                 SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability);
  in.peers = !peers_.empty();
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    const SyncPeer::Stats& stats = peer->GetStats();
    const bool online = peer->IsOnline();
    in.connected = in.connected || online;
    in.connectedDown = in.connectedDown || (online && stats.bytesToDownload != 0);
    if (stats.bytesToUpload != 0 &&
        ((online && !in.reference) ||
         (in.reference && peer->IsPriorityServer() && stats.ownBytesToUpload != 0))) {
      in.needUp = true;
    }
  }
  return in;
}

int32_t BaseTransfer::GetStatusCode() const {
  if (IsStopped()) return kStatusStopped;
  if (IsPaused()) return kStatusPaused;
  if (!everConnected) {
    if (!peers_.empty()) ASSERT_FAILED();
    return kStatusNeverConnected;
  }
  if (peers_.empty()) return kStatusNoPeers;
  if (!referencePeers_.empty() && bytesLeftDown == 0) {
    bool anyReference = false;
    for (const std::shared_ptr<SyncPeer>& peer : peers_) {
      anyReference = anyReference || peer->IsPriorityServer();
    }
    if (!anyReference) return kStatusNoPeers;
  }
  const int32_t status = DecideSyncStatus(GetSyncStatusInputs());
  // Payload leaving now is a peer still receiving, whatever the counts of
  // what is left to upload say (they count only toward some peers).
  if (status == kStatusSynced && upRate > 0) return kStatusSending;
  // Nothing moves and what is left cannot be written, or waits for room on
  // the drive: no sync is under way, and the folder's warnings or its error
  // name the files and why.
  if (PeersStatInProgress(status) && downRate == 0 &&
      (folderState->HoldsUnwritableFiles() || IsWaitingForDiskSpace())) {
    return kStatusIncomplete;
  }
  return status;
}

const TransferSize& BaseTransfer::GetTransferSizeOrEmpty() const {
  static const TransferSize empty;
  return transferSize_ != nullptr ? *transferSize_ : empty;
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> BaseTransfer::UpdatePeersStat(
    CoUtil::Scheduler& scheduler) {
  const std::shared_ptr<SyncFilesController> controller = filesController;
  if (controller == nullptr || !controller->initialized || !controller->IsRemoteQueueIdle() ||
      controller->initialScanPending) {
    co_return;
  }
  const ByteVector& tag = GetLogTag();
  LogDebug(LogCategory::kCore, "SF[%R]: UpdatePeersStat", &tag);
  // A file put in place while the tree is walked counts toward the next run.
  placedSincePass_ = 0;
  const ShareContext& share = controller->GetShare();
  std::vector<PeersStatAccumulator> counts;
  counts.reserve(peers_.size());
  for (const std::shared_ptr<SyncPeer>& peer : peers_) counts.push_back({peer, {}});
  const ByteVector treeHash = controller->GetTree().CalcEntryTreeHash(false);
  std::unique_ptr<TransferSize> newSize = transferSize_ != nullptr
                                              ? transferSize_->CloneForRecount()
                                              : std::make_unique<TransferSize>();
  uint64_t leftDown = 0;
  bool ownHaveCopy = true;
  const bool referenceConfigured = !referencePeers_.empty();
  const bool mergeFull = SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability);
  const int64_t wallNow = CachedWallClockSeconds();
  // The files no peer can supply now, as the folder shows them.
  std::shared_ptr<BaseFileEntryError> sourceError =
      folderState->FindFileEntryError(BaseFileEntryError::ERROR_SOURCE_HAS_PROBLEM);
  const auto dropFromSourceError = [&sourceError](SyncFileEntry* entry) {
    if (auto* files = dynamic_cast<FileEntryError*>(sourceError.get())) {
      files->RemoveFile(FileEntryWeakPtr(entry));
    }
  };

  PeersStatFilter filter;
  SyncFileEntry::d_iterator walk(controller->GetRootEntry(), &filter);
  while (SyncFileEntry* entry = walk.Current()) {
    const uint64_t size = entry->GetSize();
    const uint64_t pieces = entry->GetTotalPieces();
    const bool hasCopy = entry->HasFlag(1, SyncFileEntry::kHasRemoteCopy);
    const bool own = entry->IsOwnedByMe(share);
    bool noSource = false;
    if (entry->GetType() == SyncFileEntry::kTypeFile && size != 0) {
      bool seenWhole = false;
      bool allUsable = true;
      bool anyOffers = false;
      bool anyConnected = false;
      const bool noSeenTime = entry->GetExtraTime(-1) == -1;
      for (PeersStatAccumulator& slot : counts) {
        SyncPeer& peer = *slot.peer;
        FilesAvailability* availability = peer.GetAvailability();
        if (availability == nullptr) continue;
        const bool connected = peer.IsOnline();
        const bool reference = peer.IsPriorityServer();
        if ((connected || noSeenTime) && !seenWhole) {
          seenWhole = availability->HasAllPieces(*entry, true);
        }
        if (connected) {
          anyConnected = true;
          if (!anyOffers) {
            anyOffers = availability->CountDownloadablePieces(*entry, true, false) != 0;
          }
          if (allUsable) allUsable = availability->IsSeedable(*entry);
        }
        if (mergeFull) {
          const uint64_t down =
              PieceBytes(availability->CountDownloadablePieces(*entry, false, false), size, pieces);
          if (down > 0) {
            ++slot.counts.filesToDownload;
            if (!(entry->ExistsOnDisk(false) && entry->HasAllPieces())) {
              slot.counts.bytesToDownload += down;
            }
          }
        } else if (!reference) {
          continue;
        }
        const uint64_t up = PieceBytes(availability->CountPiecesPeerLacks(*entry), size, pieces);
        if (up == 0) {
          if (availability->HasAllPieces(*entry, false)) {
            ++slot.counts.filesInSync;
            slot.counts.bytesInSync += size;
          }
          if (reference) controller->SetHasRemoteCopy(entry);
        } else {
          slot.counts.bytesToUpload += up;
          ++slot.counts.filesToUpload;
          if (reference && !hasCopy && own) {
            slot.counts.ownBytesToUpload += up;
            peer.ForceResolveAvailability(entry);
          }
        }
      }
      if (referenceConfigured && !entry->HasFlag(1, SyncFileEntry::kHasRemoteCopy) && own) {
        ownHaveCopy = false;
      }
      noSource = anyConnected && !(allUsable || anyOffers);
      if (entry->ShouldDownload(share)) {
        leftDown += size - std::min(size, PieceBytes(entry->GetHavePieces(), size, pieces));
        if (seenWhole) entry->SetExtraTime(wallNow);
      }
    }
    if (entry->ShouldDownload(share) && noSource) {
      ErrorInfo info;
      if (sourceError == nullptr) {
        sourceError = std::make_shared<SourceFileEntryError>();
        sourceError->AddEntry(entry, info);
        folderState->HandleTransferError(std::make_shared<TransferErrorFileEntry>(sourceError));
      } else {
        sourceError->AddEntry(entry, info);
      }
    } else {
      dropFromSourceError(entry);
    }
    newSize->AddEntry(*entry, false, true);
    if (scheduler.CountPollAndYield()) {
      const FileEntryWeakPtr current(entry);
      co_await std::suspend_always{};
      if (filesController != controller) co_return;
      // The entry went while the pass waited: the rest of the tree is
      // walked from the next one.
      if (!current.IsValid()) {
        walk.SkipCurrent();
        continue;
      }
    }
    walk.Next();
  }

  for (PeersStatAccumulator& slot : counts) {
    SyncPeer::Stats& stats = slot.peer->GetStats();
    stats.bytesToUpload = slot.counts.bytesToUpload;
    stats.ownBytesToUpload = slot.counts.ownBytesToUpload;
    stats.bytesToDownload = slot.counts.bytesToDownload;
    stats.filesToUpload = slot.counts.filesToUpload;
    stats.filesToDownload = slot.counts.filesToDownload;
    stats.filesInSync = slot.counts.filesInSync;
    stats.bytesInSync = slot.counts.bytesInSync;
  }
  counts.clear();

  allOwnedFilesHaveRemoteCopy = ownHaveCopy;
  if (!ownHaveCopy && statsTask_ != nullptr) {
    statsTask_->Schedule("UpdatePeersStat - has up diff for own files");
  }

  const SyncFileEntry& root = controller->GetTree().GetRoot();
  if (controller->GetTree().CalcEntryTreeHash(false) != treeHash || root.NeedsTreeHashRecalc() ||
      root.NeedsChildrenTreeHashRecalc()) {
    LogDebug(LogCategory::kCore,
             "SF[%R]: UpdatePeersStat - tree changed, skipping transfer stat update", &tag);
    // The last file put in place lands here, the tree's hash not yet taken
    // again: counted only at the interval, a finished sync read as under way.
    constexpr int kRecountsInARow = 4;
    if (statsTask_ != nullptr && recountsInARow_ < kRecountsInARow) {
      ++recountsInARow_;
      if (root.NeedsTreeHashRecalc() || root.NeedsChildrenTreeHashRecalc()) {
        recountAfterTreeHash_ = true;
      } else {
        statsTask_->ForceRun("Tree changed during the pass");
      }
    }
  } else {
    recountsInARow_ = 0;
    recountAfterTreeHash_ = false;
    const TransferSize& old = GetTransferSizeOrEmpty();
    const bool sizeChanged =
        old.CurrentSizeOnDisk().GetSize() != newSize->CurrentSizeOnDisk().GetSize();
    const bool filesChanged =
        old.CurrentSizeOnDisk().GetFiles() != newSize->CurrentSizeOnDisk().GetFiles();
    if (controller->trashFolder != nullptr) newSize->SetTrashSizes(*controller->trashFolder);
    transferSize_ = std::move(newSize);
    if (sizeChanged) FireTransferSizeChanged();
    if (sizeChanged || filesChanged) {
      OnJobEvent();
      listeners_.Fire(&SyncCoreListener::OnTransferSyncProgress, this);
    }
  }

  bytesLeftDown = static_cast<int64_t>(leftDown);
  if (leftDown == 0) progressDown = 0;
  uint64_t upTotal = 0;
  uint64_t ownUpTotal = 0;
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    SyncPeer::Stats& stats = peer->GetStats();
    const bool reference = peer->IsPriorityServer();
    if (!peer->IsOnline()) {
      if (reference) {
        upTotal += stats.bytesToUpload;
        ownUpTotal += stats.ownBytesToUpload;
      }
      continue;
    }
    upTotal += stats.bytesToUpload;
    if (reference) ownUpTotal += stats.ownBytesToUpload;
    const bool inSync = stats.bytesToDownload == 0 && stats.bytesToUpload == 0;
    NotePeerSyncState(*peer, inSync, wallNow);
    if (inSync) {
      if (stats.outOfSync) {
        stats.inSyncSince = wallNow;
        stats.outOfSync = false;
        listeners_.Fire(&SyncCoreListener::OnPeerStatChanged, this, peer.get());
      } else if (stats.inSyncSince == 0) {
        stats.inSyncSince = wallNow;
      }
      // A sync short enough to fall between two passes never shows the
      // peer out of sync: the peer's own end of sync moves the folder's too.
      lastSyncCompleted =
          std::max({lastSyncCompleted, stats.inSyncSince, peer->GetLastSyncCompleted()});
    } else {
      stats.outOfSync = true;
    }
    stats.lastStatTime = wallNow;
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: up:%Lu down:%Lu", &tag,
             peer->GetPeerID().ShortTag(), stats.bytesToUpload, stats.bytesToDownload);
  }
  const uint64_t upDiff = mergeFull ? upTotal : ownUpTotal;
  if (static_cast<int64_t>(upDiff) != bytesLeftUp) {
    const uint64_t old = static_cast<uint64_t>(uploadLastSeen);
    const uint64_t seen = referenceConfigured ? ownUpTotal : upDiff;
    if (old < seen) {
      uploadRoundTotal += static_cast<int64_t>(seen - old);
      uploadLastSeen = static_cast<int64_t>(seen);
    } else if (seen != 0) {
      uploadLastSeen = static_cast<int64_t>(seen);
    } else {
      uploadRoundTotal = 0;
      uploadLastSeen = 0;
    }
    bytesLeftUp = static_cast<int64_t>(upDiff);
    if (referenceConfigured && old != 0 && ownUpTotal == 0) {
      listeners_.Fire(&SyncCoreListener::OnTransferUploadFinished, this);
    }
  }
  listeners_.Fire(&SyncCoreListener::OnTransferPeersStatChanged, this,
                  static_cast<uint64_t>(bytesLeftUp), static_cast<uint64_t>(bytesLeftDown));
  const ByteVector currentHash = controller->GetTree().CalcEntryTreeHash(false);
  if (currentHash != folderState->GetLastTreeHash()) {
    listeners_.Fire(&SyncCoreListener::OnTransferSyncProgress, this);
    folderState->SetLastTreeHash(currentHash);
  }
  const int32_t status = DecideSyncStatus(GetSyncStatusInputs());
  if (status != lastSyncStatus_) {
    if (PeersStatInProgress(lastSyncStatus_) && !PeersStatInProgress(status)) {
      listeners_.Fire(&SyncCoreListener::OnTransferSyncFinished, this);
    } else if (!PeersStatInProgress(lastSyncStatus_) && PeersStatInProgress(status)) {
      listeners_.Fire(&SyncCoreListener::OnTransferSyncStarted, this);
    }
    lastSyncStatus_ = status;
  }
  const TransferSize& size = GetTransferSizeOrEmpty();
  LogDebug(LogCategory::kCore,
           "SF[%R]: up_diff:%Lu down_diff:%Lu files:%u/%u up_speed:%Lu down_speed:%Lu", &tag,
           static_cast<uint64_t>(bytesLeftUp), static_cast<uint64_t>(bytesLeftDown),
           static_cast<unsigned>(size.TotalFolderSize().GetFiles()),
           static_cast<unsigned>(size.CurrentSizeOnDisk().GetFiles()),
           static_cast<uint64_t>(upRate), static_cast<uint64_t>(downRate));
}
