// Keeping the folder's state in step with its peers: of two agents the one
// with the greater PeerID opens the merge ("SyncState"), the other only
// tells it that its state changed ("StateNotify"); each peer holds its task.
// The waits before a merge (a merge of the folder still applying, the
// admission, initial indexing) make the task try again a second later.
// Core thread.

#include <memory>
#include <string>
#include <utility>

#include "core/ConcurrentMergeController.h"
#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/PeerMessageConnection.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// The core-clock period of the state sync every peer gets anyway.
constexpr int64_t kPeriodicStateSyncSeconds = 600;

using PeerStateTaskBody = ScheduledTaskCallbackWithArg<BaseTransfer, std::weak_ptr<SyncPeer>,
                                                       &BaseTransfer::SyncStateWithPeer>;
using PeerNotifyTaskBody = ScheduledTaskCallbackWithArg<BaseTransfer, std::weak_ptr<SyncPeer>,
                                                        &BaseTransfer::SendStateNotifyToPeer>;

// Whether the tree hash may be computed at once for a state notify: nothing
// of a merge is still being applied (the hash would miss it) and the first
// scan is over. After a scan only the changed folders are hashed again.
bool MayHashTreeNow(const SyncFilesController& controller, bool applyingMerge) {
  return !applyingMerge && !controller.processingRemoteFiles && !controller.initialPeriodic;
}

}  // namespace

void BaseTransfer::SetupPeerStateTask(const std::shared_ptr<SyncPeer>& peer) {
  const uint8_t role = filesController != nullptr ? filesController->GetShare().clusterRole : 0;
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  if (peer->GetPeerType() == SyncPeerTypes::kOwnCluster && role > 4) {
    peer->stateSyncTask.reset();
    LogMessage(LogCategory::kCore, "SF[%R]: reset state update for sibling %04X", &tag, shortTag);
    return;
  }
  // A high-availability follower takes its state from its siblings only.
  if (role == 5 && peer->GetPeerType() >= SyncPeerTypes::kOtherLeader) {
    if (peer->stateSyncTask != nullptr) {
      peer->stateSyncTask.reset();
      LogMessage(LogCategory::kCore, "SF[%R]: HA follower resets state update for %04X", &tag,
                 shortTag);
    }
    return;
  }
  if (peer->stateSyncTask != nullptr) {
    peer->stateSyncTask->Schedule("OnPeerFound");
    return;
  }
  const PeerID own = folderKey != nullptr ? folderKey->GetPeerIDOrEmpty() : PeerID();
  // The interval is read each time the task is armed.
  ScheduledTask::IntervalFn interval = [this] {
    return static_cast<int32_t>(SettingsLevel().GetInt(TransferSettings::kStateNotifyInterval));
  };
  const std::weak_ptr<SyncPeer> weak = peer;
  if (peer->GetPeerID() > own) {
    peer->stateSyncTask = std::make_shared<ScheduledTask>(
        std::move(interval), std::make_unique<PeerNotifyTaskBody>(this, weak), "StateNotify");
    return;
  }
  peer->stateSyncTask = std::make_shared<ScheduledTask>(
      std::move(interval), std::make_unique<PeerStateTaskBody>(this, weak), "SyncState");
  peer->stateSyncTask->Schedule("OnPeerFound");
}

void BaseTransfer::ScheduleStateSyncWithPeers() {
  if (CachedMonotonicSeconds() % kPeriodicStateSyncSeconds != 0) return;
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->IsOnline() && peer->stateSyncTask != nullptr) {
      peer->stateSyncTask->Schedule("ScheduleStateSyncWithPeers");
    }
  }
}

bool BaseTransfer::IsApplyingPreviousMerge() const {
  return filesController->liveEntryJobs > 0 || filesController->GetRemoteFilesQueueLength() > 0;
}

bool BaseTransfer::SyncStateWithPeer(std::weak_ptr<SyncPeer> weak) {
  const ByteVector& tag = GetLogTag();
  if (!HasDiscovery()) {
    LogDebug(LogCategory::kCore, "SF[%R]: %s - discovery is disabled", &tag, "SyncStateWithPeer");
    return true;
  }
  if (filesController == nullptr) return true;
  const std::shared_ptr<SyncPeer> peer = weak.lock();
  if (peer == nullptr) return false;
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  if (peer->StateSyncConnection() != nullptr) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SyncStateWithPeer - already pending request [%p]", &tag, shortTag,
             static_cast<const void*>(peer->StateSyncConnection().get()));
    return false;
  }
  if (!peer->IsOnline()) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - no valid addr", &tag,
             shortTag);
    return true;
  }
  if (!mergeController_->CanStartMerge()) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - waiting concurrent merge",
             &tag, shortTag);
    return false;
  }
  if (!IsFilesControllerLoaded()) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - waiting for fc to load",
             &tag, shortTag);
    return false;
  }
  if (IsApplyingPreviousMerge()) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SyncStateWithPeer - waiting for previous merge to complete", &tag,
             shortTag);
    return false;
  }
  if (filesController->GetStorageError(false) != SE_NO_ERROR) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - blocked by an error on FC",
             &tag, shortTag);
    heldBack_.insert(peer->GetPeerID());
    return true;
  }
  if (IsBlockedByInitialIndexing(peer.get())) {
    // One greeting per peer keeps the peer from starting a merge of its own
    // while this agent indexes.
    if (greetings_.find(peer->GetPeerID()) == greetings_.end()) {
      auto greeting =
          std::make_shared<PeerMessageConnection>(peer, this, "greeting during initial indexing");
      const bool connected = greeting->Connect([](PeerMessageConnection* connection) {
        BencEntity message(BENC_DICT);
        message.AsDict().InsertString("m", "greeting during initial indexing");
        connection->Send(message.AsDict());
      });
      if (connected) {
        peer->StateSyncConnection() = greeting;
        peer->AddMessageConnection(greeting);
        greetings_[peer->GetPeerID()] = greeting;
      }
    }
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SyncStateWithPeer - blocked by initial indexing policy", &tag,
             shortTag);
    return true;
  }
  if (const auto greeting = greetings_.find(peer->GetPeerID()); greeting != greetings_.end()) {
    const std::shared_ptr<PeerMessageConnection> held = std::move(greeting->second);
    greetings_.erase(greeting);
    held->Close();
  }
  if (!SettingsLevel().GetBool(TransferSettings::kMergeEnabled)) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - merge is disabled", &tag,
             shortTag);
    return true;
  }
  LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: Going to sync state with peer %A", &tag, shortTag,
           &peer->GetAddress());
  auto connection = std::make_shared<PeerMessageConnection>(peer, this, "outgoing merge");
  if (!connection->Connect()) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SyncStateWithPeer - can't create outgoing req",
             &tag, shortTag);
    return false;
  }
  peer->StateSyncConnection() = connection;
  peer->stateSyncTime = CachedMonotonicSeconds();
  peer->AddMessageConnection(connection);
  mergeController_->AddActive(connection);
  LogDebug(LogCategory::kNetwork,
           "SF[%R] [%04X]: ConcurrentMergeController has started request[%p] processing", &tag,
           shortTag, static_cast<const void*>(connection.get()));
  return true;
}

bool BaseTransfer::SendStateNotifyToPeer(std::weak_ptr<SyncPeer> weak) {
  if (!HasDiscovery() || filesController == nullptr || !filesController->initialized) return true;
  const std::shared_ptr<SyncPeer> peer = weak.lock();
  if (peer == nullptr) return true;
  const ByteVector& tag = GetLogTag();
  const uint32_t shortTag = peer->GetPeerID().ShortTag();
  // The notify connection is cleared when it closes, which the peer does
  // once it has read the message (or the connection fails).
  if (peer->NotifyConnection() != nullptr) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SendStateNotifyToPeer - already pending request [%p]", &tag, shortTag,
             static_cast<const void*>(peer->NotifyConnection().get()));
    return false;
  }
  if (!peer->IsOnline()) return true;
  if (filesController->GetStorageError(false) != SE_NO_ERROR) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SendStateNotifyToPeer - blocked by an error on FC", &tag, shortTag);
    heldBack_.insert(peer->GetPeerID());
    return true;
  }
  if (IsBlockedByInitialIndexing(peer.get())) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SendStateNotifyToPeer - blocked by initial indexing policy", &tag,
             shortTag);
    heldBack_.insert(peer->GetPeerID());
    return true;
  }
  if (!SettingsLevel().GetBool(TransferSettings::kMergeEnabled)) {
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SendStateNotifyToPeer - merge is disabled",
             &tag, shortTag);
    return true;
  }
  SyncFileEntryTree& tree = filesController->GetTree();
  // The peer would take the pending marker for a change and merge only at
  // its next interval: the notify carries the real hash, computed now when
  // it may be, else by the controller's task, and goes once it is known.
  const ByteVector before = tree.GetCachedRootHash();
  const ByteVector root =
      tree.CalcEntryTreeHash(MayHashTreeNow(*filesController, IsApplyingPreviousMerge()));
  if (root != before && !tree.IsOwnHash(root)) OnTreeHashUpdated();
  if (tree.IsOwnHash(root)) {
    filesController->CalcTreeHashNow("state notify");
    LogDebug(LogCategory::kNetwork, "SF[%R] [%04X]: SendStateNotifyToPeer - waiting for tree hash",
             &tag, shortTag);
    return false;
  }
  const ByteVector pieces = SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability)
                                ? tree.GetAvailabilityDigest(peer->GetPeerVersion().Packed())
                                : ByteVector();
  LogDebug(LogCategory::kNetwork,
           "SF[%R] [%04X]: Going to send state notify to peer %A - root:%B pieces:%B", &tag,
           shortTag, &peer->GetAddress(), &root, &pieces);
  auto connection = std::make_shared<PeerMessageConnection>(peer, this, "state notify");
  if (!connection->Connect()) {
    LogDebug(LogCategory::kNetwork,
             "SF[%R] [%04X]: SendStateNotifyToPeer - can't create outgoing req", &tag, shortTag);
    return false;
  }
  peer->NotifyConnection() = connection;
  peer->AddMessageConnection(connection);
  return true;
}

void BaseTransfer::SendStateNotify(PeerMessageConnection* connection) {
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  SyncFileEntryTree& tree = filesController->GetTree();
  const size_t digestSize = filesController->GetShare().GetHashProvider().GetDigestSize();
  BencEntity message(BENC_DICT);
  BencodedDict& dict = message.AsDict();
  dict.InsertString("m", "state_notify");
  SyncFileEntryTree::WriteHash(dict, "tree_hash", tree.CalcEntryTreeHash(false), digestSize);
  if (SettingsLevel().GetBool(TransferSettings::kMergeFullAvailability)) {
    SyncFileEntryTree::WriteHash(dict, "have_pieces_hash",
                                 tree.GetAvailabilityDigest(peer->GetPeerVersion().Packed()),
                                 digestSize);
  }
  // The peer closes the connection once it has read the message (closing
  // here could cut it off before it is delivered); the close clears the
  // peer's notify connection, so that the next change is told too.
  connection->Send(dict);
}

void BaseTransfer::FinishStateSyncWithoutMerge(PeerMessageConnection* connection) {
  const std::shared_ptr<PeerMessageConnection> keep = connection->shared_from_this();
  const std::shared_ptr<SyncPeer> peer = connection->GetOwner();
  if (peer != nullptr && IsOwnPeerConnection(connection)) {
    LogDebug(LogCategory::kMergeController, "SF[%R] [%04X]: State sync finished", &GetLogTag(),
             peer->GetPeerID().ShortTag());
    if (peer->stateSyncTask != nullptr) {
      if (notifiedDuringSync_.erase(peer->GetPeerID()) != 0) {
        peer->stateSyncTask->RunNow("FinishStateSync - failed (no MC)");
      } else {
        peer->stateSyncTask->Schedule("FinishStateSync - failed (no MC)");
      }
    }
    // Only this connection's own request goes: another may have started.
    if (peer->StateSyncConnection().get() == connection) peer->StateSyncConnection().reset();
    peer->stateSyncTime = CachedMonotonicSeconds();
  }
  connection->Close();
  mergeController_->FinishMerge(keep);
}
