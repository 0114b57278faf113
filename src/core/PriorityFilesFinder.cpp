/*
 * Finds out whether queued files can be had from the priority peers of the owner's transfer. Files
 * wait in a bounded queue of weak references until a scheduled pass drains it, asks the peers
 * about each and tells the listener whether it was found or is missing. Files whose availability
 * is still unsettled go back into the queue and the task is armed again. The check for a file
 * already downloading is separate and uses neither queue nor task.
 */
#include "core/PriorityFilesFinder.h"

#include <utility>

#include "core/PartialFilesAvailability.h"
#include "core/PeerID.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncPeer.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/PeersPolicy.h"
#include "transfer/BaseTransfer.h"

PriorityFilesFinder::PriorityFilesFinder(SyncPeer* owner, PriorityFilesFinderListener* listener,
                                         size_t capacity, int32_t interval)
    : owner_(owner), listener_(listener), interval_(interval) {
  // circular_buffer throws its length error for a capacity it cannot hold.
  if (capacity != 0) queue_.set_capacity(capacity);
  LogDebug(LogCategory::kDetail29 | LogCategory::kCore,
           "PriorityFilesFinder[%s]: files queue capacity = %d; queue processing interval (secs) "
           "= %d",
           owner_->GetPeerID().ToBase32().c_str(), static_cast<int>(capacity), interval_);
}

PriorityFilesFinder::~PriorityFilesFinder() = default;

// The test for a full queue comes first because circular_buffer's push_back would otherwise
// overwrite the oldest file. Duplicates are not filtered, and the caller learns from false that
// the file was not queued.
bool PriorityFilesFinder::TryPush(SyncFileEntry* entry) {
  if (queue_.full()) return false;
  queue_.push_back(FileEntryWeakPtr(entry));
  return true;
}

void PriorityFilesFinder::Schedule() {
  Arm("schedule find files on priority peers");
}

// The task is created on first use and reused afterwards; after StopTask the next call builds a
// new one. Its callback is bound to this object.
void PriorityFilesFinder::Arm(const char* reason) {
  if (task_ == nullptr) {
    task_ = std::make_shared<ScheduledTask>(
        interval_,
        std::make_unique<ScheduledTaskCallback<
            PriorityFilesFinder, &PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers>>(
            this),
        "PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers");
  }
  task_->Schedule(reason);
}

// With a capacity of 100 and a factor of 0.5 the answer turns true at 50 files. A factor outside
// the range above 0 up to 1 is logged, and then only a completely full queue counts.
bool PriorityFilesFinder::IsFull(float factor) const {
  if (factor > 0 && factor <= 1) {
    return static_cast<float>(queue_.size()) >= factor * static_cast<float>(queue_.capacity());
  }
  LogDebug(LogCategory::kStandard | LogCategory::kCore,
           "PriorityFilesFinder[%s]: invalid value of queue full factor: %f",
           owner_->GetPeerID().ToBase32().c_str(), static_cast<double>(factor));
  return queue_.size() == queue_.capacity();
}

// Null is accepted: passes still run and consume the queue, but their results reach nobody.
void PriorityFilesFinder::SetListener(PriorityFilesFinderListener* listener) {
  if (listener == nullptr) {
    LogDebug(LogCategory::kStandard | LogCategory::kCore,
             "PriorityFilesFinder[%s]: listener is null. file downloading may not work",
             owner_->GetPeerID().ToBase32().c_str());
  }
  listener_ = listener;
}

// Lets go of the task only; queued files stay and are handled once something arms a new one.
void PriorityFilesFinder::StopTask() {
  task_.reset();
}

bool PriorityFilesFinder::CheckDownloadingOnPriorityPeers(
    SyncFileEntry* entry, const std::vector<std::shared_ptr<SyncPeer>>& peers) {
  BaseTransfer* transfer = owner_->GetTransfer();
  if (transfer == nullptr || peers.empty()) return false;
  // For this cluster kind the ranks do not matter: a download from any of the peers counts, and
  // the listener is not told.
  if (transfer->GetClusterKind() == 2) {
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
      if (peer->IsDownloading(entry)) return true;
    }
    return false;
  }
  const std::shared_ptr<PeersPolicy>& policy = transfer->peersPolicy;
  // Only the peers ranked like the first count: a file coming from a
  // lower-ranked priority peer is still looked for on the better ones.
  const int32_t first = policy->GetPriority(peers.front()->GetPeerID());
  for (const std::shared_ptr<SyncPeer>& peer : peers) {
    // The loop ends at the first different rank, so the list is expected to be ordered by
    // priority. With ranks 5, 5, 3, 5 only the first two peers are asked.
    if (policy->GetPriority(peer->GetPeerID()) != first) break;
    if (peer->IsDownloading(entry)) {
      if (listener_ != nullptr)
        listener_->OnFileDownloadingFromPriorityPeer(entry, peer->GetPeerID());
      return true;
    }
  }
  return false;
}

// The early returns leave the queue as it was, arm nothing and skip the listener, so the files
// wait for a later pass.
bool PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers() {
  if (queue_.empty()) return true;
  BaseTransfer* transfer = owner_->GetTransfer();
  if (transfer == nullptr) return true;
  // The list is fetched once and serves the whole pass, files added during it included.
  const std::vector<std::shared_ptr<SyncPeer>> peers = transfer->GetPriorityPeers(*owner_);
  if (peers.empty()) return true;
  const std::string self = owner_->GetPeerID().ToBase32();
  LogDebug(LogCategory::kDetail29 | LogCategory::kCore,
           "PriorityFilesFinder[%s]: start checking %z files on %z priority peers", self.c_str(),
           uint64_t{queue_.size()}, uint64_t{peers.size()});

  std::vector<FileEntryWeakPtr> unresolved;
  // A listener may push more files while the pass runs: they are handled in
  // this pass too, so the queue is consumed from the front until empty.
  while (!queue_.empty()) {
    // A copy, because pop_front destroys the element; it is also what goes back to the queue if
    // the file stays unresolved.
    const FileEntryWeakPtr held = queue_.front();
    queue_.pop_front();
    SyncFileEntry* entry = held.Get();
    // A file that is gone or already on disk drops out without a report.
    if (entry == nullptr || entry->ExistsOnDisk(false)) continue;
    bool resolved = true;
    const SyncPeer* found = nullptr;
    for (const std::shared_ptr<SyncPeer>& peer : peers) {
      if (peer->HasPiecesOf(entry)) {
        found = peer.get();
        break;
      }
      // One peer with unsettled availability is enough to withhold the verdict "missing", but the
      // search goes on, since a later peer that has pieces settles the matter. A peer without a
      // partial availability object does not hold it back. Once resolved is false, no further peer
      // is asked for it.
      PartialFilesAvailability* partial = peer->GetPartialAvailability();
      if (resolved && partial != nullptr) resolved = partial->IsResolved(*entry);
    }
    if (found != nullptr) {
      const SyncFileEntry::PathFmt path = entry->GetPathFmt();
      LogDebug(LogCategory::kDetail29 | LogCategory::kCore,
               "PriorityFilesFinder[%s]: file %O found on priority peer %s(%s)", self.c_str(),
               Obj(path), found->GetPeerID().ToBase32().c_str(),
               found->GetPeerID().ToString().c_str());
      if (listener_ != nullptr) listener_->OnFileFoundOnPriorityPeer(entry, found->GetPeerID());
    } else if (resolved) {
      const SyncFileEntry::PathFmt path = entry->GetPathFmt();
      LogDebug(LogCategory::kDetail29 | LogCategory::kCore,
               "PriorityFilesFinder[%s]: file %O is missing on all priority peers", self.c_str(),
               Obj(path));
      if (listener_ != nullptr) listener_->OnFileMissingOnPriorityPeers(entry, peers);
    } else {
      // Set aside in a separate list: pushed straight back, the file would be met again in this
      // same pass and the loop might not end.
      unresolved.push_back(held);
    }
  }

  if (!unresolved.empty()) {
    LogDebug(LogCategory::kDetail29 | LogCategory::kCore,
             "PriorityFilesFinder[%s]: returning %z files back to find files queue", self.c_str(),
             uint64_t{unresolved.size()});
    // The pass emptied the queue, but files the listener added during it
    // were handled too and may have been more than it holds.
    for (const FileEntryWeakPtr& held : unresolved) {
      // Files are returned in their old order until the queue is full, and the rest are let go.
      // With room for 4 and 6 unresolved files, the last 2 are dropped.
      if (!queue_.full()) queue_.push_back(held);
    }
    Arm("PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers - waiting for file "
        "availability to be resolved");
  }
  // Comes after the return of unresolved files, so a listener that pushes more from here finds
  // them already taking up room. It is also called when the pass reported no file.
  if (listener_ != nullptr) listener_->OnPriorityFilesQueueProcessed();
  return true;
}
