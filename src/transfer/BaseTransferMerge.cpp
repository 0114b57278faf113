// The transfer's side of its folder merges: which merge messages are taken
// (a peer of this folder, the folder running, the admission), the request
// that runs each message's handler across passes of the core thread, the
// hand-over of received entries under the exclusive merge, and the end of a
// merge.
#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>

#include "core/AvailabilityInfo.h"
#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/CoreState.h"
#include "core/FolderState.h"
#include "core/PeerMessageConnection.h"
#include "core/SyncFolderMergeController.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"

#include "core/AvailabilityInfo.h"
#include "util/BencodedDict.h"

namespace {

// Above this many queued remote batches the exclusive merge's next message
// waits; the files controller reports when the queue is back at it.
constexpr size_t kMergeHoldQueueLength = SyncFilesController::kMergeResumeQueueLength;

}  // namespace

SyncFolderMergeController* BaseTransfer::FindMerge(const PeerMessageConnection* connection) const {
  const auto found = merges_.find(connection);
  return found != merges_.end() ? found->second.controller.get() : nullptr;
}

bool BaseTransfer::IsOwnPeerConnection(const PeerMessageConnection* connection) const {
  const std::shared_ptr<SyncPeer>& owner = connection->GetOwner();
  if (owner == nullptr || owner->GetTransfer() != this) return false;
  return std::find(peers_.begin(), peers_.end(), owner) != peers_.end();
}

std::unique_ptr<SyncFolderMergeController> BaseTransfer::CreateMergeController(
    const std::shared_ptr<SyncPeer>& peer, bool isMaster) {
  const TransferSettings& level = SettingsLevel();
  const bool fullAvailability = level.GetBool(TransferSettings::kMergeFullAvailability) &&
                                CachedMonotonicSeconds() - peer->fullAvailabilityTime >
                                    level.GetInt(TransferSettings::kRequestAvailabilityInterval);
  SyncFileEntryTree& tree = filesController->GetTree();
  auto controller = std::make_unique<SyncFolderMergeController>(
      settings, filesController, &tree, isMaster, filesController->GetSharePtr(),
      filesController->GetFolderRootPath(), fullAvailability, peer->StateHash(0), peer);
  const ByteVector& merged = peer->StateHash(3);
  if (!merged.empty() && merged == tree.CalcEntryTreeHash(false)) {
    controller->SetForceFullMerge(true);
  }
  return controller;
}

void BaseTransfer::OnPeerMessageConnected(PeerMessageConnection* connection) {
  if (filesController == nullptr || !filesController->initialized) {
    connection->Close();
    return;
  }
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  if (peer == nullptr) return;
  LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: connected", &GetLogTag(),
           peer->GetPeerID().ShortTag());
  if (peer->NotifyConnection().get() == connection) {
    SendStateNotify(connection);
    return;
  }
  if (peer->StateSyncConnection().get() != connection) return;
  if (!IsOwnPeerConnection(connection) || IsStopped()) {
    connection->Close();
    return;
  }
  SendIdMessage(connection);
  RunningMerge& merge = merges_[connection];
  merge.connection = peer->StateSyncConnection();
  merge.controller = CreateMergeController(peer, true);
  BencEntity request(BENC_DICT);
  merge.controller->MakeInitialRequest(request.AsDict());
  connection->Send(request.AsDict());
}

bool BaseTransfer::OnMergeMessage(PeerMessageConnection* connection, BencodedDict& message) {
  const auto found = merges_.find(connection);
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer != nullptr ? peer->GetPeerID().ShortTag() : 0;
  // An empty message: the connection closed.
  if (message.AsEntity().GetMapUnchecked().empty()) {
    if (found == merges_.end()) return false;
    if (found->second.request != nullptr) {
      found->second.closed = true;
    } else {
      FinishStateSync(connection);
    }
    return true;
  }
  // The peer's message answers what this side sent last: an end of the
  // merge from now on closes, or the peer would wait for an answer.
  if (found != merges_.end()) found->second.lastSent = false;
  // On a merge's connection every message is the merge's (an unknown one
  // ends it); elsewhere only the merge messages open one.
  const std::string name = message.GetString("m");
  if (found == merges_.end() && !SyncFolderMergeController::IsMergeMessage(name)) return false;
  LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: got merge request '%s'", &tag, shortTag,
           name.c_str());
  if (IsStopped() || filesController == nullptr) {
    FinishStateSync(connection);
    return true;
  }
  if (found != merges_.end()) {
    // A peer that asks again before the held response went out breaks the
    // exchange: holding a second response is not possible.
    if (mergeController_->IsHolding() && mergeController_->IsExclusive(connection)) {
      LogDebug(LogCategory::kMergeController,
               "SF[%R] [%04X]: got '%s' while a response is held, ending the merge", &tag, shortTag,
               name.c_str());
      FinishStateSync(connection);
      return true;
    }
    StartMergeRequest(found->second, message);
    return true;
  }
  // Entries of a merge reach the folder only from a peer of this folder,
  // reached through this folder's tunnel.
  if (!IsOwnPeerConnection(connection)) {
    LogMessage(LogCategory::kMergeController, "SF[%R]: merge request from an unknown peer, closing",
               &tag);
    connection->Close();
    return true;
  }
  if (filesController->GetStorageError(false) != SE_NO_ERROR) {
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: decline merge request due to an error on FC", &tag, shortTag);
    heldBack_.insert(peer->GetPeerID());
    FinishStateSync(connection);
    return true;
  }
  if (IsBlockedByInitialIndexing(peer.get())) {
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: decline merge request due to initial indexing policy", &tag, shortTag);
    heldBack_.insert(peer->GetPeerID());
    FinishStateSync(connection);
    return true;
  }
  if (!SettingsLevel().GetBool(TransferSettings::kMergeEnabled)) {
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: decline merge request, merge is disabled", &tag, shortTag);
    FinishStateSync(connection);
    return true;
  }
  if (IsApplyingPreviousMerge()) {
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: Got state sync request while processing previous merge, aborting",
             &tag, shortTag);
    TurnAwayBusyMerge(peer);
    connection->Close();
    return true;
  }
  const std::shared_ptr<PeerMessageConnection> shared = connection->shared_from_this();
  if (!mergeController_->CanStartMerge()) {
    mergeController_->Enqueue(message, shared);
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: ConcurrentMergeController can't start merge - adding merge "
             "request[%p] to queue",
             &tag, shortTag, static_cast<const void*>(connection));
    return true;
  }
  RunningMerge& merge = merges_[connection];
  merge.connection = shared;
  merge.controller = CreateMergeController(peer, false);
  mergeController_->AddActive(shared);
  LogDebug(LogCategory::kMergeController,
           "SF[%R] [%04X]: ConcurrentMergeController has started merge request[%p] processing",
           &tag, shortTag, static_cast<const void*>(connection));
  StartMergeRequest(merge, message);
  return true;
}

void BaseTransfer::StartMergeRequest(RunningMerge& merge, BencodedDict& message) {
  // A request that arrives while one runs breaks the ping-pong: the merge
  // ends.
  if (merge.request != nullptr) {
    merge.controller->RejectBadMessage(*merge.request);
    merge.closed = true;
    return;
  }
  merge.request = std::make_shared<SyncFolderMergeController::Request>();
  merge.request->message = message.AsEntity();
  // The request outlives the packet the message was read from.
  merge.request->message.MakeOwned();
  merge.task = merge.controller->ProcessRequest(merge.request);
  WaitMergeRequest(merge.connection);
}

void BaseTransfer::WaitMergeRequest(const std::weak_ptr<PeerMessageConnection>& connection) {
  const std::shared_ptr<PeerMessageConnection> live = connection.lock();
  if (live == nullptr) return;
  const auto found = merges_.find(live.get());
  if (found == merges_.end() || found->second.request == nullptr) return;
  RunningMerge& merge = found->second;
  if (!merge.task.IsDone()) merge.task.ResumeInnermost();
  if (merge.task.IsDone()) {
    OnMergeRequestDone(merge);
    return;
  }
  const std::weak_ptr<BaseTransfer*> self = selfToken_;
  PostFunctionToMessageThread([self, connection] {
    if (const std::shared_ptr<BaseTransfer*> transfer = self.lock()) {
      (*transfer)->WaitMergeRequest(connection);
    }
  });
}

void BaseTransfer::OnMergeRequestDone(RunningMerge& merge) {
  PeerMessageConnection* connection = merge.connection.get();
  SyncFolderMergeController& controller = *merge.controller;
  const SyncFolderMergeController::RequestPtr request = std::move(merge.request);
  merge.task = SyncFolderMergeController::Task();
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = controller.GetPeer()->GetPeerID().ShortTag();
  if (merge.closed || filesController == nullptr) {
    FinishStateSync(connection);
    return;
  }
  BencodedDict& response = request->response.AsDict();
  const bool hasMessage = response.Find("m") != nullptr;
  std::vector<std::unique_ptr<SyncFileEntry>>& entries = controller.ReceivedEntries();
  if (!entries.empty()) {
    if (!mergeController_->TryTakeExclusive(merge.connection)) {
      LogDebug(LogCategory::kMergeController,
               "SF[%R] [%04X]: got '%s' message when already doing exclusive merge with another "
               "peer",
               &tag, shortTag, request->message.AsDict().GetString("m").c_str());
      TurnAwayBusyMerge(controller.GetPeer());
      FinishStateSync(connection);
      return;
    }
    filesController->OnFilesFromRemote(std::move(entries), controller.GetPeer(),
                                       controller.GetPeer()->GetAddress());
    entries.clear();
    const SyncFileEntryTree* cache = filesController->GetMergeTree();
    const int64_t limit = SettingsLevel().GetInt(TransferSettings::kMergeMaxCacheTreeEntries);
    if (cache != nullptr && static_cast<int64_t>(cache->GetEntryCount()) > limit) {
      LogDebug(LogCategory::kMergeController,
               "SF[%R] [%04X]: fast merge cache tree limit reached, abort current merge to restart "
               "in full merge mode",
               &tag, shortTag);
      FinishStateSync(connection);
      return;
    }
    // A response that ends the merge goes at once: only one the merge waits
    // on is held.
    if (filesController->GetRemoteFilesQueueLength() > kMergeHoldQueueLength && hasMessage &&
        request->keepGoing) {
      mergeController_->HoldMessage(std::move(request->response));
      LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: suspended exclusive merge", &tag,
               shortTag);
      return;
    }
  }
  if (hasMessage) connection->Send(response);
  merge.lastSent = hasMessage;
  if (!request->keepGoing || !hasMessage) FinishStateSync(connection);
}

void BaseTransfer::OnExclusiveMergeResumed() {
  if (mergeController_->SendHeldMessage()) {
    LogDebug(LogCategory::kMergeController, "SF[%R]: resumed exclusive merge", &GetLogTag());
  }
}

void BaseTransfer::FinishStateSync(PeerMessageConnection* connection) {
  const auto found = merges_.find(connection);
  if (found == merges_.end()) {
    FinishStateSyncWithoutMerge(connection);
    return;
  }
  // The merge's state leaves the table before anything it calls can reach
  // it again.
  RunningMerge merge = std::move(found->second);
  merges_.erase(found);
  merge.task = SyncFolderMergeController::Task();
  SyncFolderMergeController& controller = *merge.controller;
  const std::shared_ptr<SyncPeer> peer = controller.GetPeer();
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: State sync finished", &tag, shortTag);
  if (filesController != nullptr) {
    const bool notCompleted = !ReadMergedAvailability(controller, *peer);
    const ByteVector& root = filesController->GetTree().CalcEntryTreeHash(false);
    peer->StateHash(2) = controller.GetRemoteHash();
    if (controller.GetAcceptedCount() > 0) peer->StateHash(3) = root;
    ScheduleStateSyncAfterMerge(controller, *peer, notCompleted);
  }
  TakeMergeError(controller, peer);
  peer->stateSyncTime = CachedMonotonicSeconds();
  peer->stateUnknown = false;
  merge.controller.reset();
  const bool exclusive = mergeController_->IsExclusive(merge.connection.get());
  if (peer->StateSyncConnection() == merge.connection) peer->StateSyncConnection().reset();
  // A side that answers nothing more closes, or its peer would wait; after
  // a last message the peer closes: closing in the same pass could drop the
  // message before it is out.
  if (!merge.lastSent) merge.connection->Close();
  mergeController_->FinishMerge(merge.connection);
  if (exclusive && filesController != nullptr) {
    filesController->OnMergeFinished();
    // Downloads held back by the merge may start now.
    if (filesController->IsRemoteQueueIdle()) {
      LogDebug(LogCategory::kCore, "SF[%R]: finished exclusive merge, notifying peers",
               &GetLogTag());
      for (const std::shared_ptr<SyncPeer>& each : peers_) {
        if (each->GetAddress().IsSet()) each->ProcessDownloadQueue();
      }
    }
  }
  TellTurnedAwayPeers();
}

void BaseTransfer::TurnAwayBusyMerge(const std::shared_ptr<SyncPeer>& peer) {
  if (peer != nullptr) turnedAway_.insert(peer->GetPeerID());
}

void BaseTransfer::TellTurnedAwayPeers() {
  if (turnedAway_.empty() || filesController == nullptr || mergeController_ == nullptr ||
      mergeController_->HasExclusive() || IsApplyingPreviousMerge()) {
    return;
  }
  std::set<PeerID> told;
  told.swap(turnedAway_);
  // The side that asks runs its merge now; the side that answers tells the
  // peer its state, which the peer's retry of the refused merge waits for.
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->stateSyncTask != nullptr && told.count(peer->GetPeerID()) != 0) {
      peer->stateSyncTask->RunNow("a busy merge ended");
    }
  }
}

void BaseTransfer::TakeMergeError(const SyncFolderMergeController& controller,
                                  const std::shared_ptr<SyncPeer>& peer) {
  const SYNC_ERROR before = peer->GetLastError();
  const SYNC_ERROR now = controller.GetErrorCode();
  peer->SetLastError(now);
  peer->SetLastErrorMessage(controller.GetErrorText());
  if (now != before) {
    LogDebug(LogCategory::kMergeController,
             "SF[%R] [%04X]: New sync peer error found (code:%Ld, msg:%s, oldCode:%Ld)",
             &GetLogTag(), peer->GetPeerID().ShortTag(), static_cast<long long>(now),
             controller.GetErrorText().c_str(), static_cast<long long>(before));
    FirePeerError(peer);
  }
  if (before != SE_MC_EXCESSIVE_TIME_DIFF && now != SE_MC_EXCESSIVE_TIME_DIFF) return;
  // While the agent-wide error already says the clock is off, the folder
  // adds no warning of its own for the peer.
  SyncManager* manager = Manager();
  if (now == SE_MC_EXCESSIVE_TIME_DIFF && manager != nullptr &&
      manager->GetCoreState().IsErrorActive(SE_MC_EXCESSIVE_TIME_DIFF, false)) {
    return;
  }
  folderState->UpdatePeerTimeDiffWarning(peer);
}

bool BaseTransfer::ReadMergedAvailability(const SyncFolderMergeController& controller,
                                          SyncPeer& peer) {
  const ByteVector root = filesController->GetTree().CalcEntryTreeHash(false);
  // The bits describe the peer's tree as it was when the merge found both
  // trees equal: read against another tree they would name other files.
  const bool equal = !SyncFileEntryTree::IsUncalculatedHash(root) &&
                     SyncFileEntryTree::IsSameHash(controller.GetRemoteHash(), root);
  if (!equal) return false;
  const ByteVector& bits = controller.GetRemoteBitlist();
  if (bits.empty()) return true;
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer.GetPeerID().ShortTag();
  peer.fullAvailabilityTime = CachedMonotonicSeconds();
  LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: Parsing availability info %s%d", &tag,
           shortTag, "AvailabilityInfoV",
           PeerVersion::AvailabilityInfoVersion(peer.GetPeerVersion()));
  // The peer's record may ask this agent to index an entry again, or to set
  // a locked file's local change aside.
  AvailabilityMarks marks;
  marks.controller = filesController.get();
  marks.skipLocked = SettingsLevel().GetBool(TransferSettings::kTransferJobSkipLockedFiles);
  const SyncFileEntry* invalid = peer.ReadFullAvailability(bits, *filesController, &marks);
  if (marks.ignored) OnLocalTreeChanged();
  if (invalid != nullptr) {
    const SyncFileEntry::PathFmt path = invalid->GetPathFmt();
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Invalid have_pieces info for entry %O", &tag,
             shortTag, Obj(path));
    LogDebug(LogCategory::kCore, "SF[%R]: [%04X] Invalid have_pieces info for entry %O", &tag,
             shortTag, Obj(path));
    return false;
  }
  LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: Last pieces hash is %B", &tag, shortTag,
           &peer.StateHash(0));
  peer.OnAvailabilityUpdated();
  return true;
}

void BaseTransfer::ScheduleStateSyncAfterMerge(const SyncFolderMergeController& controller,
                                               SyncPeer& peer, bool notCompleted) {
  // The side that asked tries again; the side that answered waits for the
  // next question.
  if (!controller.IsMaster() || peer.stateSyncTask == nullptr) return;
  bool again = true;
  if (controller.AreTreesEqual()) {
    again = SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability)
                ? notCompleted || !controller.GotHavePieces()
                : false;
  }
  const bool notified = notifiedDuringSync_.erase(peer.GetPeerID()) != 0;
  if (!again) return;
  if (notified) {
    peer.stateSyncTask->RunNow("FinishStateSync - sync not completed");
  } else {
    peer.stateSyncTask->Schedule("FinishStateSync - sync not completed");
  }
}

void BaseTransfer::FinishClosedMerges() {
  std::vector<PeerMessageConnection*> closed;
  for (const auto& [connection, merge] : merges_) {
    if (merge.request == nullptr && merge.connection->GetCallback() == nullptr) {
      closed.push_back(merge.connection.get());
    }
  }
  for (PeerMessageConnection* connection : closed) FinishStateSync(connection);
  mergeController_->CheckExpiredRequests();
}
