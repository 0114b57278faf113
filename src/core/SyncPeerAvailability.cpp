#include <algorithm>
#include <memory>
#include <utility>

#include "core/AvailabilityInfo.h"
#include "core/FolderKey.h"
#include "core/FullFilesAvailability.h"
#include "core/PartialFilesAvailability.h"
#include "core/RepeatedTask.h"
#include "core/ScheduledTask.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/BencodedDict.h"

namespace {

// A producer sleeps while its ring holds more than a fifth of its capacity
// and is woken once it holds less.
bool SyncPeerRingOverFifth(const SyncPeer::EntryRing& ring) {
  return ring.size() * 5 > ring.capacity();
}
bool SyncPeerRingUnderFifth(const SyncPeer::EntryRing& ring) {
  return ring.size() * 5 < ring.capacity();
}

void SyncPeerWakeIfSleeping(SyncPeer::ScanTask* task) {
  if (task != nullptr && task->IsSleeping()) task->WakeUp();
}

}  // namespace

void SyncPeer::CreateAvailability(SyncFilesController& controller) {
  if (availability_ != nullptr) return;
  if (controller.IsMergeFullAvailability()) {
    SetAvailability(std::make_unique<FullFilesAvailability>(controller.GetSharePtr()));
  } else {
    SetAvailability(std::make_unique<PartialFilesAvailability>(controller, peerId_));
  }
}

void SyncPeer::EnsureAvailability() {
  if (transfer_ != nullptr && transfer_->filesController != nullptr) {
    CreateAvailability(*transfer_->filesController);
  }
  TryStartDownloadTasks();
}

const SyncFileEntry* SyncPeer::ReadFullAvailability(const ByteVector& record,
                                                   SyncFilesController& controller,
                                                   AvailabilityMarks* marks) {
  SyncFileEntryTree& tree = controller.GetTree();
  const std::shared_ptr<FolderKey>& key = controller.GetShare().key;
  const ByteVector root = tree.CalcEntryTreeHash(false);
  std::unique_ptr<AvailabilityInfo> reader =
      AvailabilityInfo::CreateReader(PeerVersion::AvailabilityInfoVersion(peerVersion_), root,
                                     record, key != nullptr ? &key->GetHashProvider() : nullptr);
  auto availability = std::make_unique<FullFilesAvailability>(controller.GetSharePtr());
  const SyncFileEntry* invalid = availability->ReadTreeRecord(*reader, tree, true, marks);
  SetAvailability(std::move(availability));
  if (invalid == nullptr) {
    // A later merge offers the digest as what this agent holds of the
    // peer's bits, so that unchanged bits are not sent again.
    stateHashes_[0] = reader->GetDigest();
    stateHashes_[1] = root;
  }
  return invalid;
}

void SyncPeer::SetAvailability(std::unique_ptr<FilesAvailability> availability) {
  availability_ = std::move(availability);
  partialAvailability_ = dynamic_cast<PartialFilesAvailability*>(availability_.get());
  if (partialAvailability_ != nullptr) partialAvailability_->SetPeerVersion(peerVersion_);
}

void SyncPeer::NotifyAvailabilityChange(SyncFileEntry* entry) {
  if (entry->IsTreeRoot()) ASSERT_FATAL();
  if (entry->GetOTime() == static_cast<uint64_t>(-1) || partialAvailability_ == nullptr) return;
  if (notifyQueue_.full()) {
    if (findToNotifyTask_ != nullptr) findToNotifyTask_->Schedule("NotifyAvailabilityChange");
    return;
  }
  notifyQueue_.push_back(FileEntryWeakPtr(entry));
  if (mergeTask_ != nullptr) mergeTask_->Schedule("ScheduleAvailabilityMerge");
}

void SyncPeer::ForceResolveAvailability(SyncFileEntry* entry) {
  if (partialAvailability_ == nullptr) return;
  if (partialAvailability_->IsResolved(*entry)) {
    if (expireAvailabilityTask_ != nullptr) {
      expireAvailabilityTask_->Schedule("SyncPeer::ForceResolveAvailability");
    }
    return;
  }
  if (!resolveQueue_.full()) {
    resolveQueue_.push_back(FileEntryWeakPtr(entry));
    ScheduleAvailabilityMerge(false);
  } else if (findToResolveTask_ != nullptr) {
    findToResolveTask_->Schedule("SyncPeer::ForceResolveAvailability - queue full");
  }
}

void SyncPeer::ScheduleAvailabilityMerge(bool now) {
  if (mergeTask_ == nullptr) return;
  if (now) {
    mergeTask_->RunNow("ScheduleAvailabilityMerge");
  } else {
    mergeTask_->Schedule("ScheduleAvailabilityMerge");
  }
}

bool SyncPeer::SendAvailabilityMergeRequest() {
  if (!IsOnline() || transfer_ == nullptr || !transfer_->HasDiscovery() ||
      partialAvailability_ == nullptr) {
    return true;
  }
  const std::string prefix = LogPrefix();
  if (availabilityRequest_ != nullptr) {
    LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: has already pending request %p",
             prefix.c_str(), availabilityRequest_.get());
    return false;
  }
  BencEntity request(BENC_DICT);
  if (!notifyQueue_.empty()) {
    EntryRing::const_iterator position = notifyQueue_.begin();
    if (partialAvailability_->MakeNotifyRequest(request.AsDict(), position, notifyQueue_.end())) {
      notifyBatch_ = static_cast<uint64_t>(position - notifyQueue_.begin());
      notifyPending_ = true;
      LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: going to send notify request with %z items",
               prefix.c_str(), notifyBatch_);
      return SendAvailabilityRequest(std::move(request));
    }
    // A builder that wrote nothing may have left keys behind.
    request = BencEntity(BENC_DICT);
  }
  if (!resolveQueue_.empty()) {
    const SyncFileEntry* front = resolveQueue_.front().Get();
    LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: going to resolve starting from %s",
             prefix.c_str(), front != nullptr ? front->GetFullPath().c_str() : "<released>");
    EntryRing::const_iterator position = resolveQueue_.begin();
    const bool written =
        partialAvailability_->MakeResolveRequest(request.AsDict(), position, resolveQueue_.end());
    const auto consumed = static_cast<uint64_t>(position - resolveQueue_.begin());
    if (written) {
      resolveBatch_ = consumed;
      resolvePending_ = true;
      LogDebug(LogCategory::kNetwork,
               "%sAvailabilityMerge: going to send resolve request with %z items", prefix.c_str(),
               consumed);
      return SendAvailabilityRequest(std::move(request));
    }
    LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: skipped  %z items", prefix.c_str(),
             consumed);
    resolveQueue_.erase_begin(std::min<size_t>(consumed, resolveQueue_.size()));
    WakeAfterResolveRingShrank();
  }
  LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: nothing to request", prefix.c_str());
  return true;
}

bool SyncPeer::SendAvailabilityRequest(BencEntity&& request) {
  const std::shared_ptr<SyncPeer> self = weak_from_this().lock();
  std::shared_ptr<PeerMessageConnection> connection;
  bool connected = false;
  if (self != nullptr) {
    connection =
        std::make_shared<PeerMessageConnection>(self, this, "outgoing availability sync");
    // The action is kept in a std::function, which copies.
    auto message = std::make_shared<BencEntity>(std::move(request));
    connected = connection->Connect(
        [message](PeerMessageConnection* up) { up->Send(message->AsDict()); });
  }
  if (!connected) {
    LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: can't create outgoing req",
             LogPrefix().c_str());
    partialAvailability_->AbortRequest();
    return false;
  }
  AddMessageConnection(connection);
  availabilityRequest_ = connection;
  LogDebug(LogCategory::kNetwork, "%sAvailabilityMerge: started new request %p",
           LogPrefix().c_str(), connection.get());
  return true;
}

bool SyncPeer::OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) {
  if (partialAvailability_ == nullptr) return false;
  BencEntity reply(BENC_DICT);
  PartialFilesAvailability::AvailabilityUpdate update =
      partialAvailability_->ProcessResponse(message, reply.AsDict());
  if (!update.handled) return false;
  // The connection may be the last thing holding this peer.
  const std::shared_ptr<SyncPeer> keep = weak_from_this().lock();
  const std::shared_ptr<PeerMessageConnection> keepConnection = connection->shared_from_this();
  if (update.acted && transfer_ != nullptr) transfer_->OnLocalTreeChanged();
  if (partialAvailability_->IsRequestComplete()) {
    if (notifyPending_) {
      LogDebug(LogCategory::kNetwork,
               "%sAvailabilityMerge: finished notify request %p, got update for %z files",
               LogPrefix().c_str(), connection, uint64_t{update.entries.size()});
      notifyQueue_.erase_begin(std::min<size_t>(notifyBatch_, notifyQueue_.size()));
      notifyPending_ = false;
      if (SyncPeerRingUnderFifth(notifyQueue_)) SyncPeerWakeIfSleeping(findToNotifyTask_.get());
    } else if (resolvePending_) {
      LogDebug(LogCategory::kNetwork,
               "%sAvailabilityMerge: finished resolve request %p, got update for %z files",
               LogPrefix().c_str(), connection, uint64_t{update.entries.size()});
      resolveQueue_.erase_begin(std::min<size_t>(resolveBatch_, resolveQueue_.size()));
      resolvePending_ = false;
      WakeAfterResolveRingShrank();
    }
  }
  bool wanted = false;
  for (SyncFileEntry* entry : update.entries) {
    if (entry->ExistsOnDisk(false)) continue;
    OnFileWantsDownload(entry, false);
    wanted = true;
  }
  if (wanted) ProcessDownloadQueue();
  if (!reply.GetMapUnchecked().empty()) connection->Send(reply.AsDict());
  // One request and one answer per connection.
  connection->Close();
  return true;
}

void SyncPeer::WakeAfterResolveRingShrank() {
  if (!SyncPeerRingUnderFifth(resolveQueue_)) return;
  SyncPeerWakeIfSleeping(findToResolveTask_.get());
  if (SyncPeerRingUnderFifth(downloadQueue_)) SyncPeerWakeIfSleeping(findToDownloadTask_.get());
}

bool SyncPeer::ExpireAvailability() {
  if (partialAvailability_ == nullptr) return true;
  const bool findRunning = findToDownloadTask_ != nullptr && findToDownloadTask_->IsRunning();
  if (downloading_.empty() && downloadQueue_.empty() && resolveQueue_.empty() && !findRunning) {
    if (partialAvailability_->ResetNoPiecesEntries()) {
      LogDebug(LogCategory::kNetwork, "%sExpireAvailability: reset nopieces entries",
               LogPrefix().c_str());
      if (findToDownloadTask_ != nullptr) {
        findToDownloadTask_->Schedule("ExpireAvailability - reset nopieces");
      }
    } else {
      LogDebug(LogCategory::kNetwork, "%sExpireAvailability: no entries to reset",
               LogPrefix().c_str());
    }
    if (!partialAvailability_->IsNoPiecesCacheEmpty() && expireAvailabilityTask_ != nullptr) {
      expireAvailabilityTask_->Schedule("SyncPeer::ExpireAvailability - no pieces cache not empty");
    }
    return true;
  }
  LogDebug(LogCategory::kNetwork,
           "%sExpireAvailability: skipped, dlset:%z dlqueue:%z resolvequeue:%z findfilestask:%d",
           LogPrefix().c_str(), uint64_t{downloading_.size()}, uint64_t{downloadQueue_.size()},
           uint64_t{resolveQueue_.size()}, findRunning ? 1 : 0);
  if (expireAvailabilityTask_ != nullptr) {
    expireAvailabilityTask_->Schedule("SyncPeer::ExpireAvailability - rescheduled");
  }
  return true;
}

void SyncPeer::ExpireExtendedAvailability() {
  if (partialAvailability_ == nullptr) return;
  if (partialAvailability_->ResetExtendedEntries()) {
    LogDebug(LogCategory::kNetwork, "%sExpireExtendedAvailability: reset extended entries",
             LogPrefix().c_str());
    if (findToDownloadTask_ != nullptr) {
      findToDownloadTask_->Schedule("ExpireExtendedAvailability - reset extended");
    }
  } else {
    LogDebug(LogCategory::kNetwork, "%sExpireExtendedAvailability: no extended entries to reset",
             LogPrefix().c_str());
  }
}

// ---- The producers

bool SyncPeer::WantsNotify(SyncFileEntry* entry) {
  return entry->IsWaitingFullIndexFromRemote(transfer_->filesController->GetShare());
}

void SyncPeer::TakeNotify(SyncFileEntry* entry) { NotifyAvailabilityChange(entry); }

bool SyncPeer::WantsResolve(SyncFileEntry* entry) {
  const ShareContext& share = transfer_->filesController->GetShare();
  return entry->ExistsOnDisk(false) && !entry->HasFlag(0, SyncFileEntry::kHasRemoteCopy) &&
         entry->IsRenamedByMe(share) && partialAvailability_ != nullptr &&
         !partialAvailability_->IsResolved(*entry);
}

void SyncPeer::TakeResolve(SyncFileEntry* entry) {
  // Overwriting: the oldest entry goes when the ring is full.
  resolveQueue_.push_back(FileEntryWeakPtr(entry));
  ScheduleAvailabilityMerge(false);
}

bool SyncPeer::NotifyWalkWaits() const {
  return SyncPeerRingOverFifth(notifyQueue_);
}

bool SyncPeer::ResolveWalkWaits() const {
  return SyncPeerRingOverFifth(resolveQueue_);
}

CoTask::BaseTask<std::suspend_always> SyncPeer::FindFilesToNotify(CoUtil::Scheduler& scheduler) {
  return WalkTreeInto(scheduler, {&SyncPeer::NotifyWalkWaits, &SyncPeer::WantsNotify,
                                  &SyncPeer::TakeNotify, nullptr, nullptr, nullptr});
}

CoTask::BaseTask<std::suspend_always> SyncPeer::FindFilesToResolve(CoUtil::Scheduler& scheduler) {
  return WalkTreeInto(scheduler, {&SyncPeer::ResolveWalkWaits, &SyncPeer::WantsResolve,
                                  &SyncPeer::TakeResolve, nullptr, nullptr, nullptr});
}

QM_COROUTINE CoTask::BaseTask<std::suspend_always> SyncPeer::WalkTreeInto(
    CoUtil::Scheduler& scheduler, TreeWalkRules rules) {
  if (transfer_ == nullptr || transfer_->filesController == nullptr) co_return;
  // Held for the walk: the tree lives as long as its controller.
  const std::shared_ptr<SyncFilesController> controller = transfer_->filesController;
  SyncFileEntry::d_iterator walk(controller->GetRootEntry(),
                                 &SyncFileEntry::IteratorSyncableFilter::Instance());
  // Something was taken since the last flush.
  bool taken = false;
  const auto flush = [&] {
    if (taken && rules.flush != nullptr) (this->*rules.flush)();
    taken = false;
  };
  while (walk.Current() != nullptr) {
    SyncFileEntry* entry = walk.Current();
    bool suspend = false;
    bool sleep = false;
    if (transfer_ != nullptr && (this->*rules.wants)(entry)) {
      if ((this->*rules.wait)()) {
        sleep = true;
      } else {
        (this->*rules.take)(entry);
        taken = true;
      }
    }
    suspend = sleep || scheduler.CountPollAndYield();
    if (suspend) {
      flush();
      // The tree may change while the walk waits: the entry and its folders
      // are held weakly and checked before the walk reads them again.
      const FileEntryChain chain(entry);
      if (sleep) {
        co_await CoTask::Sleep();
      } else {
        co_await std::suspend_always{};
      }
      if (transfer_ == nullptr) co_return;
      const FileEntryChain::State state = chain.Check();
      if (state == FileEntryChain::State::kFolderGone) co_return;
      if (state == FileEntryChain::State::kEntryGone) {
        walk.SkipCurrent();
        continue;
      }
      // Woken: the same entry again.
      if (sleep) continue;
    }
    walk.Next();
  }
  flush();
  if (walk.ChildrenChanged() && rules.task != nullptr && this->*rules.task != nullptr) {
    (this->*rules.task)->Schedule(rules.rescanReason);
  }
}

int32_t SyncPeer::TreeScanInterval() const {
  return SettingsLevelOfTransfer().GetInt(TransferSettings::kTreeScanTaskInterval);
}
