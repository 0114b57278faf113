#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/FilesAvailability.h"
#include "core/PeerID.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "util/StringSerializable.h"

int32_t FileEntryJob::Insert(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  SyncFileEntry* local = GetLocalEntry();
  LogDebug(LogCategory::kFiles, "FC[%R]: got file from remote %04X: %O", &share.logTag,
           GetContextShortId(), Obj(copy.GetAllFmt(share)));
  wasNewEntry_ = local == nullptr;
  const bool sameHash = local != nullptr && local->HasSameHash(copy);
  // The sender's report: none of an own version is one no peer may bring.
  // Only where "own" names this agent alone: in a folder without an id of
  // its own every agent's versions read as its own, and a version a fellow
  // receiver relays before it holds any of it is not one lost here.
  const bool ownUnoffered =
      copy.IsOwnedByMe(share) && copy.GetHavePieces() == 0 && share.IsOwnIdKnown();
  if (copy.IsOwnedByMe(share)) {
    if (SyncManager* manager = SyncManager::Instance(); manager != nullptr) {
      manager->GetEventIds().VerifyMaxEventID(copy.GetOTime());
    }
  }
  if (controller.IsRemoteEntryIgnored(local, copy)) return InsertIgnored(controller, local);
  if (!CanInsertRemoteEntry(controller)) {
    TakeSendersAvailabilityOfEqualEntry(local);
    return SKIP;
  }

  bool torrentRemoved = false;
  if (local != nullptr) {
    if (const std::shared_ptr<BaseTorrentFile> torrent =
            controller.FindLoadedTorrent(local).torrent;
        torrent != nullptr) {
      if (torrent->AcceptNewerEntry(GetContext(), &copy)) {
        controller.AdoptEntryVersion(local, copy, false);
        controller.GetTree().UpdateOwnerTime(local);
        torrent->RefreshEntryRef();
        const SyncFileEntry::PathFmt path = local->GetFullPathFmt();
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: won't perform job for entry %O, same entry with calculated file hash (1)",
                 &share.logTag, Obj(path));
        return SKIP;
      }
      torrent->Remove("entry changed (remote)");
      torrentRemoved = true;
    }
  }
  if (!torrentRemoved && local != nullptr && local->IsHashEmpty() &&
      !local->IsPendingDiskOperation() && SettleUnhashedSameEntry(controller, local, sameHash)) {
    return SKIP;
  }

  const bool wasCreated = local != nullptr && local->IsCreated(true);
  wasCreated_ = wasCreated;
  const bool deleted = !copy.IsCreated(true);
  if (deleted && local != nullptr && local->ExistsOnDisk(true)) {
    onCompleted_ = [](SyncFilesController& c, SyncFileEntry* entry) {
      c.GetListener().OnFileRemoved(entry);
    };
  }
  localFolderKind_ = local != nullptr ? local->GetFolderExistenceKind(false) : 0;
  // Taken as the removal arrives: a later merge's figures may count what
  // this side sent the peer since.
  // A peer's entry of another type at a folder's name clears the folder as
  // its removal would, and weighs the folder's files by the same figures.
  const bool replacesFolder = !deleted && local != nullptr &&
                              local->GetType() == SyncFileEntry::kTypeFolder &&
                              copy.GetType() != SyncFileEntry::kTypeFolder;
  if ((deleted || replacesFolder) && GetContext() != nullptr) {
    senderHeld_ = GetContext()->GetOTimesHeld();
  }
  if (wasCreated && !deleted && local->GetType() == SyncFileEntry::kTypeFile) {
    const std::string relative = controller.MakeRelativePath(local->GetFullPath());
    if (IsUnseenOwnEdit(controller, *local)) {
      const std::shared_ptr<SyncPeer>& sender = GetContext();
      controller.NoteLostLocalEdit(relative, sender->GetName());
    } else {
      controller.ForgetLostLocalEdit(relative);
    }
  }
  if (local != nullptr) controller.CopyEntryState(*local, &copy, true);
  SelectCopy(controller, local);
  FilesControllerListener& listener = controller.GetListener();
  if (deleted) {
    listener.OnRemoteFileDeleted(local != nullptr ? local : &copy);
  } else if (!wasCreated) {
    listener.OnRemoteFileAdded(&copy);
  } else {
    listener.OnEntryReplaced(local, &copy);
  }
  const bool wasSelected = local != nullptr && local->IsSelectedForDownload();
  SyncFileEntry* inserted = controller.InsertRemoteEntry(copy);
  if (inserted == nullptr) {
    // The parents were checked a moment ago; a peer's entry still never
    // takes the agent down.
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to insert remote file %O", &share.logTag,
             Obj(copy.GetPathFmt()));
    ASSERT_FAILED();
    return SKIP;
  }
  local = inserted;
  SetLocalEntry(local);
  if (local->IsSelectedForDownload() != wasSelected) {
    listener.OnSizeChanged(local, local->IsSelectedForDownload());
  }
  controller.strategy->OnRemoteEntryApplied(local);

  if (!controller.continuousFileTransfer && controller.HasWriteAccess()) {
    local->SetSelectedForDownload(true);
    const SyncFileEntry* parent = local->GetParentRaw();
    if (wasNewEntry_ && share.clusterRole != SyncFilesController::kClusterFollowerRole &&
        parent != nullptr && parent->IsTreeRoot()) {
      const std::string& destination = controller.GetNativeTransferPath();
      if (destination.empty()) {
        ASSERT_FAILED();
      } else {
        local->SetNameOnDisk(destination + controller.GetSeparator() + local->GetRelativePath());
      }
    }
  }
  // After the selection: a selective folder's copy is selected only above,
  // and the peers' download queues take selected files alone.
  UpdatePeersAvailability(controller, local);
  if (ownUnoffered) FindOwnContentElsewhere(controller, *local);
  if (!controller.strategy->PrepareEntryJob(local, nullptr)) return SKIP;
  if (!local->HasFlag(1, SyncFileEntry::kIgnoredModified)) {
    if (const SyncFileEntry* parent = local->GetParentRaw();
        parent != nullptr && parent->HasFlag(1, SyncFileEntry::kIgnoredModified)) {
      controller.IgnoreModifiedFile(local, false);
      local->SetPendingDiskOperation(false);
      return SKIP;
    }
  }
  local->SetFlag(3, SyncFileEntry::kRemoteEntryInserted, true);
  local->SetModified(true);
  // Its pieces and selection changed above, and with them its presence on
  // disk, which its references follow.
  SetLocalEntry(local);
  copy = *local;
  return PERFORM_DISK;
}

bool FileEntryJob::IsUnseenOwnEdit(SyncFilesController& controller, const SyncFileEntry& local) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  const std::shared_ptr<SyncPeer>& sender = GetContext();
  if (sender == nullptr || !share.IsOwnIdKnown() || !local.IsOwnedByMe(share) ||
      copy.IsOwnedByMe(share)) {
    return false;
  }
  // The sender had this version when its tree held it (or a later one of
  // this agent's) as it last gave its owner times, or when the folder was
  // seen in sync with it since the version was found. With neither known
  // (full merges only, never seen in sync) nothing is said. A peer's
  // holding of a file is no sign: it is kept by path, not by version.
  const std::optional<uint64_t> held = sender->GetOwnOTimeHeld();
  const int64_t inSync = sender->GetLastSyncCompleted();
  if (!held.has_value() && inSync == 0) return false;
  const uint64_t otime = local.GetOTime();
  if (held.has_value() && otime != 0 && otime <= *held) return false;
  return local.GetTime() > inSync;
}

int32_t FileEntryJob::InsertIgnored(SyncFilesController& controller, SyncFileEntry* local) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry& copy = MutableRemoteEntry();
  const SyncFileEntry::PathFmt path = copy.GetPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: remote file %O is in ignore list, skipping it",
           &share.logTag, Obj(path));
  if (local != nullptr) controller.SetEntryIgnored(local, true);
  copy.SetIgnored(true);
  SyncFileEntry* inserted = controller.InsertRemoteEntry(copy);
  if (inserted == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to insert ignored file %O", &share.logTag,
             Obj(path));
    ASSERT_FAILED();
    return SKIP;
  }
  SetLocalEntry(inserted);
  if (wasNewEntry_) controller.GetListener().OnRemoteFileAdded(inserted);
  return COMPLETE;
}

bool FileEntryJob::SettleUnhashedSameEntry(SyncFilesController& controller, SyncFileEntry* local,
                                           bool sameHash) {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  if (copy.IsOwnedByMe(share) || local->IsWaitingFullIndexFromRemote(share) || !sameHash) {
    return false;
  }
  const SyncFileEntry::PathFmt path = local->GetFullPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: won't perform job for entry %O, same entry with calculated file hash (2)",
           &share.logTag, Obj(path));
  controller.AdoptEntryVersion(local, copy, true);
  controller.GetTree().UpdateOwnerTime(local);
  // A gateway cluster may want the unselected file: a member asked this
  // agent to keep a copy.
  const bool clusterSelects =
      !local->IsSelectedForDownload() && controller.GetListener().ShouldSelectCachedEntry(*local);
  if (local->ExistsOnDisk(true)) {
    controller.OnEntryPolicyChanged(local);
  } else if (clusterSelects && controller.strategy->IsSelective()) {
    controller.strategy->SelectForDownload(local, local->IsAlwaysSelectedForDownload(false));
  } else {
    controller.GetListener().OnEntryUpdated(local);
  }
  return true;
}

void FileEntryJob::SelectCopy(SyncFilesController& controller, SyncFileEntry* local) {
  SyncFileEntry& copy = MutableRemoteEntry();
  if (controller.strategy->IsSelective()) {
    controller.strategy->OnRemoteEntryAdded(local, &copy);
    // A copy a member of the folder's gateway cluster asked for.
    controller.GetListener().SelectCachedEntry(copy);
    return;
  }
  if (copy.GetType() == SyncFileEntry::kTypeStream) {
    const PathVector path = copy.GetFullPathVector();
    const SyncFileEntry* file =
        path.IsEmpty() ? nullptr : FindByNames(controller, path.GetParent());
    copy.SetSelectedForDownload(file != nullptr && file->IsSelectedForDownload());
    return;
  }
  copy.SetSelectedForDownload(true);
}

void FileEntryJob::TakeSendersAvailabilityOfEqualEntry(SyncFileEntry* local) {
  const SyncFileEntry& copy = GetRemoteEntry();
  const std::shared_ptr<SyncPeer>& sender = GetContext();
  if (local == nullptr || sender == nullptr || !local->IsNonEmptyFile() ||
      !local->IsCreated(true) || local->ExistsOnDisk(false) || !local->IsSameMeta(copy)) {
    return;
  }
  FilesAvailability* availability = sender->GetAvailability();
  const uint32_t have = copy.GetHavePieces();
  if (availability == nullptr || have == 0) return;
  // The version reached the tree while its folder was not created yet (its
  // availability was not taken then), or from a sender that held none of
  // it: once the trees are equal, only such a record says who has it now.
  availability->SetHavePieces(*local, have, nullptr, 0);
  sender->OnFileWantsDownload(local, false);
  sender->ProcessDownloadQueue();
}

void FileEntryJob::UpdatePeersAvailability(SyncFilesController& controller, SyncFileEntry* local) {
  // The pieces the copy brought are the sender's, also under a folder not
  // created here yet. An entry not selected yet keeps them until it is
  // selected (SelectForDownloadJob clears them then): cleared here too, a
  // file-list receive never fetched its listed files.
  if (local->IsNonEmptyFile() && local->IsSelectedForDownload() && local->IsCreated(false)) {
    controller.ClearEntryPieces(local);
  }
  if (!local->IsCreated(true)) return;
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry& copy = GetRemoteEntry();
  const std::shared_ptr<SyncPeer>& sender = GetContext();
  // The owner's version is whole at the owner; the sender's own count is
  // what it reported, also when it is the owner.
  const PeerID* ownerId = copy.IsOwnedByMe(share) ? nullptr : copy.GetOwnerPeerID(share);
  if (ownerId != nullptr && sender != nullptr && *ownerId == sender->GetPeerID()) {
    ownerId = nullptr;
  }
  std::shared_ptr<SyncPeer> owner;
  std::vector<std::shared_ptr<SyncPeer>> others;
  if (const std::shared_ptr<const FilesControllerListener::PeerList> peers =
          controller.GetListener().GetPeers();
      peers != nullptr) {
    for (const std::shared_ptr<SyncPeer>& peer : *peers) {
      FilesAvailability* availability = peer != nullptr ? peer->GetAvailability() : nullptr;
      if (availability == nullptr) continue;
      availability->Reset(*local);
      if (ownerId != nullptr && peer->GetPeerID() == *ownerId && peer->IsOnline()) {
        owner = peer;
      }
      if (peer != sender && peer->IsOnline()) others.push_back(peer);
    }
  }
  const bool missing = copy.IsNonEmptyFile() && !local->ExistsOnDisk(false);
  bool offered = false;
  bool whole = false;
  if (FilesAvailability* availability = sender != nullptr ? sender->GetAvailability() : nullptr;
      availability != nullptr) {
    const uint32_t have = copy.IsNonEmptyFile() ? copy.GetHavePieces() : 0;
    availability->SetHavePieces(*local, have, nullptr, 0);
    whole = have >= copy.GetTotalPieces();
    // Applied as the peer's own availability updates are: a file missing
    // here that the sender can supply goes to the sender's download queue.
    if (have != 0 && missing) {
      sender->OnFileWantsDownload(local, false);
      sender->ProcessDownloadQueue();
      offered = true;
    }
  }
  if (FilesAvailability* availability = owner != nullptr ? owner->GetAvailability() : nullptr;
      availability != nullptr) {
    availability->SetHavePieces(*local, copy.GetTotalPieces(), nullptr, 0);
  }
  if (!missing || whole) return;
  // A sender that relays a version it does not hold whole (its own download
  // still running) cannot finish the file alone: the owner, known to hold it
  // whole, queues it as well, and its torrent takes the pieces the sender
  // lacks from there. Left to the merges, nothing asks again once the trees
  // are equal, and a file started from a partial sender waited for the
  // owner's next tree walk for its last pieces.
  if (owner != nullptr) {
    owner->OnFileWantsDownload(local, false);
    owner->ProcessDownloadQueue();
  }
  // A sender that holds none of it leaves it to the rest too, asked what
  // they hold.
  if (offered) return;
  for (const std::shared_ptr<SyncPeer>& peer : others) {
    if (peer == owner) continue;
    peer->OnFileWantsDownload(local, false);
    peer->ProcessDownloadQueue();
  }
}
