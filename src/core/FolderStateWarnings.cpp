// The warnings a folder's state raises itself: its own checks (conflicts,
// names, throttling, peers' clocks), the entries' file-system error records,
// the invalidated files, the trackers, and the periodic recheck.

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/FolderKey.h"
#include "core/FolderState.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferWarning.h"
#include "core/TransferWarningBeingThrottled.h"
#include "core/TransferWarningConflictFileName.h"
#include "core/TransferWarningInvalidatedFiles.h"
#include "core/TransferWarningPeerTimeDiff.h"
#include "core/TransferWarningSilentKnownHosts.h"
#include "core/TransferWarningTrackerError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"
#include "util/TimeBase.h"

namespace {

// The type tag is compared first, because the cast to TransferWarning is only valid for warnings.
bool IsWarningOfType(const BaseTransferError& error, int32_t warningType) {
  return error.type == BaseError::kWarning &&
         static_cast<const TransferWarning&>(error).GetWarningType() == warningType;
}

}  // namespace

// ---- Warnings of the folder's own checks

template <class Warning>
std::shared_ptr<Warning> FolderState::FileWarningFor(const PathVector& path) {
  // Walks in list order. If an ignored warning lists a/x and no live one exists, a/x yields null
  // and the user is not bothered again, while a/y passes the ignored warning and gets a new one.
  for (const auto& error : errors_) {
    if (!IsWarningOfType(*error, Warning::kType)) continue;
    const auto warning = std::dynamic_pointer_cast<Warning>(error);
    if (warning == nullptr) continue;
    if (!warning->IsIgnored()) return warning;
    // The user set this file aside already.
    if (warning->HasFile(path)) return nullptr;
  }
  // The new warning is listed while still empty, and the caller puts the file in right afterwards.
  // If AddError refuses it during a shutdown, the caller still gets a usable object that
  // disappears with its last pointer.
  auto warning = std::make_shared<Warning>();
  AddError(warning);
  return warning;
}

void FolderState::AddConflictWarning(const SyncFileEntry* entry) {
  if (entry == nullptr) return;
  const PathVector path = entry->GetFullPathVector();
  if (auto warning = FileWarningFor<TransferWarningConflict>(path)) {
    // The empty ErrorInfo says that no system error lies behind the entry; a conflict is a state
    // and not a failed operation.
    warning->AddFile(path, ErrorInfo());
  }
}

void FolderState::AddLostEditWarning(const PathVector& path, const std::string& archivedPath,
                                     const std::string& deletedWhy) {
  if (path.IsEmpty()) return;
  // Lost edits share the conflict warning with AddConflictWarning, so a path ignored there is not
  // raised again here.
  if (auto warning = FileWarningFor<TransferWarningConflict>(path)) {
    warning->AddLostEdit(path, archivedPath, deletedWhy);
  }
}

// False means that the user has ignored a warning listing this file. True does not imply that the
// file is new in the warning.
bool FolderState::AddFileModifiedWarning(const SyncFileEntry& entry) {
  const PathVector path = entry.GetFullPathVector();
  const auto warning = FileWarningFor<TransferWarningFileModified>(path);
  if (warning == nullptr) return false;
  warning->AddFile(path, ErrorInfo());
  return true;
}

void FolderState::AddInvalidUnicodeWarning(const PathVector& path) {
  if (auto warning = FileWarningFor<TransferWarningInvalidUnicodeInFileName>(path)) {
    warning->AddFile(path, ErrorInfo());
  }
}

void FolderState::AddConflictFileNameWarning(const SyncFileEntry* entry, const std::string& name) {
  if (entry == nullptr || name.empty()) return;
  const std::string path = entry->GetFullPath();
  // Unlike FileWarningFor, this takes the first warning of the type whether ignored or not. Once
  // the user has ignored it, further names gather there and no second warning appears.
  const Position found = FindWarningOfType(TransferWarningConflictFileName::kType);
  if (found != errors_.end()) {
    if (auto warning = std::dynamic_pointer_cast<TransferWarningConflictFileName>(*found)) {
      warning->AddConflict(path, name);
    }
    // A name added to the listed warning sends no update event from here.
    return;
  }
  // Listeners of the new warning see the file at once.
  auto warning = std::make_shared<TransferWarningConflictFileName>();
  warning->AddConflict(path, name);
  AddError(warning);
}

void FolderState::ReportThrottled() {
  const Position found = FindWarningOfType(TransferWarningBeingThrottled::kType);
  if (found != errors_.end()) {
    if (auto warning = std::dynamic_pointer_cast<TransferWarningBeingThrottled>(*found)) {
      // Repeated throttling only reaches the listed warning's own bookkeeping; the announcement is
      // made once, when the warning is added.
      warning->OnThrottled();
    }
    return;
  }
  // Counted before it is added, so that its announcement shows the request.
  auto warning = std::make_shared<TransferWarningBeingThrottled>();
  warning->OnThrottled();
  AddError(warning);
}

void FolderState::UpdatePeerTimeDiffWarning(const std::shared_ptr<SyncPeer>& peer) {
  if (peer == nullptr) return;
  // The peer's latest error alone decides. Off and not listed adds a warning, off and listed
  // changes nothing, no longer off and listed removes it, and neither does nothing.
  const bool clockOff = peer->GetLastError() == SE_MC_EXCESSIVE_TIME_DIFF;
  for (auto position = errors_.begin(); position != errors_.end(); ++position) {
    if (!IsWarningOfType(**position, TransferWarningPeerTimeDiff::kType)) continue;
    const auto* warning = dynamic_cast<const TransferWarningPeerTimeDiff*>(position->get());
    // Each peer has its own warning of this type, so another peer's is passed over and the search
    // goes on.
    if (warning == nullptr || !(warning->GetPeer() == peer->GetPeerID())) continue;
    // Removal invalidates the iterator; the return right after it keeps the loop from advancing
    // it.
    if (!clockOff) RemoveError(position);
    return;
  }
  if (clockOff) AddError(std::make_shared<TransferWarningPeerTimeDiff>(peer->GetPeerID()));
}

void FolderState::UpdateSilentKnownHostsWarning(std::vector<std::string> hosts) {
  for (auto position = errors_.begin(); position != errors_.end(); ++position) {
    if (!IsWarningOfType(**position, TransferWarningSilentKnownHosts::kType)) continue;
    auto warning = std::dynamic_pointer_cast<TransferWarningSilentKnownHosts>(*position);
    if (warning == nullptr) continue;
    // An empty list ends the warning. Otherwise SetHosts takes the list over, and its result
    // decides whether an update is announced, so an unchanged set stays quiet.
    if (hosts.empty()) {
      RemoveError(position);
    } else if (warning->SetHosts(std::move(hosts))) {
      UpdateError(warning);
    }
    // Has to return here, because hosts may have been moved from and the code after the loop would
    // read it.
    return;
  }
  if (!hosts.empty()) AddError(std::make_shared<TransferWarningSilentKnownHosts>(std::move(hosts)));
}

// ---- Warnings of the entries' file-system error records

ErrorInfo FolderState::FirstStoredError(const SyncFileEntry& entry) const {
  const SyncFilesController* controller = transfer_->filesController.get();
  if (controller == nullptr) return ErrorInfo();
  // Records whose stored error is empty are passed over. When none has an error the caller gets an
  // empty ErrorInfo and lists the file without a cause.
  for (const FileEntryFSError& record : entry.GetFSErrorsVector()) {
    ErrorInfo stored = controller->GetStoredError(record);
    if (stored.IsError()) return stored;
  }
  return ErrorInfo();
}

// Brings one warning class in line with one record kind. The loop finds the warning to use and, if
// the entry no longer holds the kind, takes its path out; the part after the loop runs only while
// the kind is held. The instances are named in the table in UpdateFileWarnings, so the definition
// has to stand before it.
template <class Warning>
void FolderState::UpdateFileWarning(const SyncFileEntry& entry, uint32_t kind) {
  const PathVector path = entry.GetFullPathVector();
  const bool holdsKind = entry.HasFSErrorOfKind(kind);
  // The last warning of the class in the list takes new reports.
  std::shared_ptr<TransferWarningFiles> found;
  for (auto position = errors_.begin(); position != errors_.end();) {
    if (!IsWarningOfType(**position, Warning::kType)) {
      ++position;
      continue;
    }
    // The classes are handled through their common file-list base, which offers HasFile, AddFile
    // and RemoveFile.
    auto warning = std::dynamic_pointer_cast<TransferWarningFiles>(*position);
    if (warning == nullptr) {
      ++position;
      continue;
    }
    found = warning;
    // The path is taken out of every warning of the class, ignored ones included, so a later
    // failure of the same file counts as new.
    if (!holdsKind && warning->HasFile(path)) {
      warning->RemoveFile(path);
      // IsActive() turns false once the last file is gone; an emptied warning leaves the list at
      // once instead of waiting for a recheck.
      if (!warning->IsActive()) {
        position = RemoveError(position);
        continue;
      }
    }
    ++position;
  }
  // Nothing left to report. Past this point the loop has removed nothing, so found is still in the
  // list.
  if (!holdsKind) return;
  std::shared_ptr<TransferWarningFiles> target = found;
  // An ignored warning is reused only for a file it already lists. If it lists a and b now fails,
  // b gets a new visible warning, as the user has not seen that one yet.
  if (target == nullptr || (target->IsIgnored() && !target->HasFile(path))) {
    target = std::make_shared<Warning>();
    AddError(target);
  }
  target->AddFile(path, FirstStoredError(entry));
}

void FolderState::UpdateFileWarnings(SyncFileEntry* entry) {
  if (entry == nullptr) return;
  // This kind is shown as a folder error of scope 8 and not as a warning; the call ends there and
  // leaves the warning classes as they are.
  if (transfer_ != nullptr && entry->HasFSErrorOfKind(kFSErrorAsFolderError)) {
    // The record's error, else what the kind means: an item without an error
    // would be dropped at the next recheck while the entry still fails.
    ErrorInfo error;
    if (const SyncFilesController* controller = transfer_->filesController.get()) {
      error = controller->GetStoredError(entry->FindFSError(kFSErrorAsFolderError));
    }
    if (!error.IsError()) error = ErrorInfo::FromSystemError(ENAMETOOLONG);
    // The item starts without an error of its own; the entry brings its error along in AddEntry.
    auto item = std::make_shared<FileEntryError>(ErrorInfo());
    item->AddEntry(entry, error);
    // Through the merge, so that the same entry reported again stays one
    // error.
    HandleTransferError(std::make_shared<TransferErrorFileEntry>(item));
    return;
  }
  using Update = void (FolderState::*)(const SyncFileEntry&, uint32_t);
  struct Row {
    uint32_t kind;
    Update update;
  };
  // Pairs a record kind of the entry with the warning class that shows it; these numbers are
  // record kinds, not warning types. A new kind needs a row here, or its warning is neither raised
  // nor cleared. Kinds 8 and 12 are handled outside the table.
  static constexpr Row kRows[] = {
      {1, &FolderState::UpdateFileWarning<TransferWarningFileLocked>},
      {2, &FolderState::UpdateFileWarning<TransferWarningFilePermissions>},
      {3, &FolderState::UpdateFileWarning<TransferWarningWriteACL>},
      {4, &FolderState::UpdateFileWarning<TransferWarningReadACL>},
      {11, &FolderState::UpdateFileWarning<TransferWarningReadOwnerGroupACL>},
      {5, &FolderState::UpdateFileWarning<TransferWarningSetModificationTime>},
      {6, &FolderState::UpdateFileWarning<TransferWarningInvalidFileName>},
      {9, &FolderState::UpdateFileWarning<TransferWarningUnsupportSymlink>},
      {10, &FolderState::UpdateFileWarning<TransferWarningInvalidModificationTime>},
      {0x80000001u, &FolderState::UpdateFileWarning<TransferWarningDehydratePostponed>},
      {0x80000002u, &FolderState::UpdateFileWarning<TransferWarningExcessiveFutureModifyTime>},
      {13, &FolderState::UpdateFileWarning<TransferWarningErrorWriteFile>},
      {14, &FolderState::UpdateFileWarning<TransferWarningErrorReadFile>},
      {15, &FolderState::UpdateFileWarning<TransferWarningErrorPlaceholder>},
      {16, &FolderState::UpdateFileWarning<TransferWarningUnableToMoveFileToArchive>},
      {17, &FolderState::UpdateFileWarning<TransferWarningCantDeleteArchiveFile>},
      {18, &FolderState::UpdateFileWarning<TransferWarningCantMoveSuffix>},
      {19, &FolderState::UpdateFileWarning<TransferWarningCantCreateFile>},
      {20, &FolderState::UpdateFileWarning<TransferWarningInvalidSymlink>},
      {21, &FolderState::UpdateFileWarning<TransferWarningWriteFSMeta>},
      {22, &FolderState::UpdateFileWarning<TransferWarningFileUpdateCollision>},
      {23, &FolderState::UpdateFileWarning<TransferWarningSharedLockRejectedDueAccessRace>},
      {0x80000003u, &FolderState::UpdateFileWarning<TransferWarningMoveFailed>},
  };
  // Every row runs, not just those whose kind the entry holds: an entry whose kind 13 record is
  // gone must still be taken out of TransferWarningErrorWriteFile.
  for (const Row& row : kRows) (this->*row.update)(*entry, row.kind);
  // Only a folder can fail to be listed.
  if (entry->IsFolder()) UpdateFileWarning<TransferWarningCantListFolder>(*entry, 12);
}

// ---- Invalidated files

void FolderState::UpdateInvalidatedFiles(const SyncFileEntry* entry, InvalidatedKind kind) {
  // The list is meant to hold at most one ignored and one live warning of invalidated files.
  // Either may be missing, which leaves its pointer null.
  std::shared_ptr<TransferWarningInvalidatedFiles> ignored;
  std::shared_ptr<TransferWarningInvalidatedFiles> active;
  for (const auto& error : errors_) {
    if (!IsWarningOfType(*error, TransferWarningInvalidatedFiles::kType)) continue;
    auto warning = std::static_pointer_cast<TransferWarningInvalidatedFiles>(error);
    std::shared_ptr<TransferWarningInvalidatedFiles>& role =
        warning->IsIgnored() ? ignored : active;
    // A second warning in the same role breaks that rule; the later one then takes the role.
    if (role != nullptr) ASSERT_FAILED();
    role = std::move(warning);
  }
  // The collector works on both warnings for the entry visited, and Finish hands back a further
  // warning to list, or null.
  InvalidatedFilesCollector collector(ignored, active, entriesLimit_);
  collector.Visit(entry, kind);
  const std::shared_ptr<TransferWarningInvalidatedFiles> created = collector.Finish();
  // The list is walked again only if one of the two was emptied by the visit.
  if ((ignored != nullptr && !ignored->IsActive()) || (active != nullptr && !active->IsActive())) {
    for (auto position = errors_.begin(); position != errors_.end();) {
      const bool empty = IsWarningOfType(**position, TransferWarningInvalidatedFiles::kType) &&
                         !(*position)->IsActive();
      position = empty ? RemoveError(position) : std::next(position);
    }
  }
  // Added after the sweep, so the new object does not take part in it.
  if (created != nullptr) AddError(created);
}

bool FolderState::IgnoreInvalidatedFilesPath(uint64_t warningId, const std::string& path) {
  // This shared pointer keeps the warning alive to the end of the method, even after RemoveError
  // has taken it off the list.
  const std::shared_ptr<BaseTransferError> found = FindErrorById(warningId);
  // Files a read-write agent changed are its own changes, never invalidated.
  if (transfer_ != nullptr && transfer_->folderKey != nullptr &&
      transfer_->folderKey->GetSecret() != nullptr &&
      transfer_->folderKey->GetSecret()->HasSigningKey()) {
    return false;
  }
  if (found == nullptr || !IsWarningOfType(*found, TransferWarningInvalidatedFiles::kType)) {
    return false;
  }
  auto& warning = static_cast<TransferWarningInvalidatedFiles&>(*found);
  const SyncFilesController* controller =
      transfer_ != nullptr ? transfer_->filesController.get() : nullptr;
  // The path arrives as text and has to be split with the separator of the folder's storage; '/'
  // serves when there is no controller.
  const char separator = controller != nullptr ? controller->GetSeparator() : '/';
  const InvalidatedFilesTree::Ptr taken = warning.TakePath(PathVector::FromString(path, separator));
  // Nothing has been changed up to here, so false tells the caller that the list is as it was.
  if (taken == nullptr) return false;
  // Taking the path may have emptied the warning. Ignoring x when the warning lists only x/a and
  // x/b moves both and leaves an empty object to be removed.
  bool removalPending = !warning.IsActive();
  std::shared_ptr<TransferWarningInvalidatedFiles> ignored;
  for (auto position = errors_.begin(); position != errors_.end();) {
    // One walk does two jobs, finding the ignored warning and removing the emptied one, and stops
    // as soon as both are done.
    if (ignored != nullptr && !removalPending) break;
    if (!IsWarningOfType(**position, TransferWarningInvalidatedFiles::kType)) {
      ++position;
    } else if ((*position)->IsIgnored()) {
      // This branch comes before the removal on purpose: if the id names the ignored warning
      // itself, it is kept even when emptied, and the taken tree is merged straight back into it
      // below.
      if (ignored != nullptr) ASSERT_FAILED();
      ignored = std::static_pointer_cast<TransferWarningInvalidatedFiles>(*position++);
    } else if (position->get() == found.get() && removalPending) {
      position = RemoveError(position);
      removalPending = false;
    } else {
      ++position;
    }
  }
  if (ignored != nullptr) {
    ignored->MergeTree(*taken);
    return true;
  }
  auto created = std::make_shared<TransferWarningInvalidatedFiles>(taken);
  // The flag is cleared before AddError, so listeners meet the warning as an ignored one from the
  // start.
  created->SetFlag(BaseTransferError::kFlagNotIgnored, false);
  AddError(created);
  return true;
}

// ---- Trackers

void FolderState::RecheckTrackerWarning() {
  if (transfer_ == nullptr) return;
  const Position found = FindWarningOfType(TransferWarningTrackerError::kType);
  if (found == errors_.end()) return;
  // Only a drop is acted on; a mere change is not announced from here.
  if ((*found)->Refresh(transfer_, false) == BaseTransferError::kRefreshDrop) RemoveError(found);
}

void FolderState::OnTrackerError(const TrackerAddress& tracker, const TrackerErrors& errors) {
  // An empty set of errors means that the tracker has none now, so its entry is cleared.
  if (errors.empty()) {
    ClearTrackerError(tracker);
    return;
  }
  const Position found = FindWarningOfType(TransferWarningTrackerError::kType);
  if (found == errors_.end()) {
    // The tracker is passed to the constructor, so the announcement made by AddError already names
    // it.
    AddError(std::make_shared<TransferWarningTrackerError>(tracker, errors));
    return;
  }
  const std::shared_ptr<BaseTransferError> warning = *found;
  // The result is not used: even if the refresh leaves nothing, this warning is about to receive
  // the tracker and must stay listed.
  warning->Refresh(transfer_, false);
  // An update is announced only if UpdateTracker reports a change, so a tracker failing the same
  // way again does not flood the listeners.
  if (static_cast<TransferWarningTrackerError&>(*warning).UpdateTracker(tracker, errors)) {
    UpdateError(warning);
  }
}

void FolderState::ClearTrackerError(const TrackerAddress& tracker) {
  const Position found = FindWarningOfType(TransferWarningTrackerError::kType);
  if (found == errors_.end()) return;
  const std::shared_ptr<BaseTransferError> warning = *found;
  // Read before the tracker is removed, to tell afterwards whether anything changed. With 50
  // before, 51 afterwards is announced and 50 is not.
  const int64_t before = warning->last_updated;
  static_cast<TransferWarningTrackerError&>(*warning).RemoveTracker(tracker);
  // found is still valid here, as only the warning and not the list has changed since the lookup.
  if (warning->Refresh(transfer_, false) == BaseTransferError::kRefreshDrop) {
    RemoveError(found);
  } else if (warning->active && warning->last_updated > before) {
    // A change within the second of the previous one is not announced.
    UpdateError(warning);
  }
}

void FolderState::OnTrackerPeers(const TrackerAddress& tracker, uint64_t count) {
  // An answer with peers shows that the tracker works, so its old error goes before the listeners
  // hear of the peers, whatever the count.
  ClearTrackerError(tracker);
  if (transfer_ != nullptr) {
    transfer_->GetListeners().Fire(&SyncCoreListener::OnTransferGotPeersFromTracker, transfer_,
                                   tracker, count);
  }
}

// ---- Rechecks

FolderState::Position FolderState::RecheckAt(Position position, bool recheck) {
  // Holds the object while the list may drop its own pointer.
  const std::shared_ptr<BaseTransferError> error = *position;
  const int32_t result = error->Refresh(transfer_, recheck);
  if (result == BaseTransferError::kRefreshDrop) return RemoveError(position);
  // Fires directly and does not test the active field, so callers must pass active objects only;
  // UpdateError would also write a log line at each recheck.
  if (result == BaseTransferError::kRefreshChanged) {
    Fire(&SyncCoreListener::OnTransferWarningUpdated, error);
  }
  return std::next(position);
}

void FolderState::RecheckErrors() {
  if (transfer_ == nullptr) return;
  for (auto position = errors_.begin(); position != errors_.end();) {
    // Objects still waiting for their delay are left to Tick; refreshing them here could announce
    // an update of something never shown.
    position = (*position)->active ? RecheckAt(position, true) : std::next(position);
  }
}

void FolderState::Tick() {
  if (errors_.empty() || transfer_ == nullptr) return;
  const int64_t now = CachedMonotonicSeconds();
  const int64_t interval =
      transfer_->SettingsLevel().GetInt(TransferSettings::kRecheckErrorsInterval);
  // With an interval of 10 and a last recheck at 100, a tick at 109 is not due and one at 110 is.
  // An interval of 0 makes every tick due.
  const bool due = now - lastRecheck_ >= interval;
  if (due) lastRecheck_ = now;
  for (auto position = errors_.begin(); position != errors_.end();) {
    // The copy keeps the object valid if RecheckAt or the erase below takes it off the list.
    const std::shared_ptr<BaseTransferError> error = *position;
    if (error->active) {
      // The recheck flag is false here, true in RecheckErrors, so the periodic pass is the lighter
      // of the two.
      position = due ? RecheckAt(position, false) : std::next(position);
      continue;
    }
    // Checked on every tick, due or not, so a delay does not wait for the recheck interval.
    // Created at 100 with a delay of 5, the object is activated from 105 on.
    if (GetMonotonicSeconds() < error->created + error->delay) {
      ++position;
      continue;
    }
    // Set before the refresh and the event. From here RemoveError would announce a removal, which
    // is why a dropped object is erased directly below.
    error->active = true;
    if (error->Refresh(transfer_, false) == BaseTransferError::kRefreshDrop) {
      // It never was shown, so it leaves without a word.
      position = errors_.erase(position);
      continue;
    }
    Fire(&SyncCoreListener::OnTransferWarningAdded, error);
    ++position;
  }
}
