/*
 * Queues the jobs behind the selective strategies and decides whether an entry arriving from a
 * remote agent starts out selected. User actions become entry jobs on the controller, while a
 * remote addition is settled at once by setting flags on the added entry. That decision is a chain
 * of early returns in SelectExisting or SelectNew, so the order of the tests is part of the rule.
 * An entry that matches no rule ends up unselected.
 */
#include "fs/strategy/WebSelectiveStrategyBase.h"

#include <memory>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/CancelDownloadingEntryMessage.h"
#include "fs/jobs/RemovePathJob.h"
#include "fs/jobs/SelectForDownloadJob.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

namespace {

// The dispatch mode that always defers a job to the pending-job list: the
// local API calls these from its own thread under the core lock.
QueueJobParams Deferred() {
  QueueJobParams params;
  params.dispatchMode = 3;
  return params;
}

bool IsFileLike(const SyncFileEntry& entry) {
  return entry.IsFileLike();
}

}  // namespace

bool WebSelectiveStrategyBase::SelectForDownload(SyncFileEntry* entry, bool alwaysSelected) {
  if (entry == nullptr) return false;
  // Queued with the default parameters, unlike the two jobs below, which pass Deferred().
  controller_.QueueEntryJob(
      std::make_unique<SelectForDownloadJob>(controller_, entry, alwaysSelected));
  return true;
}

void WebSelectiveStrategyBase::StopDownloading(SyncFileEntry* entry) {
  controller_.QueueEntryJob(std::make_unique<CancelDownloadingEntryMessage>(controller_, entry),
                            Deferred());
}

void WebSelectiveStrategyBase::QueueRemovePath(SyncFileEntry* entry, bool fromAll) {
  controller_.QueueEntryJob(std::make_unique<RemovePathJob>(controller_, entry, fromAll),
                            Deferred());
}

void WebSelectiveStrategyBase::OnRemoteEntryAdded(SyncFileEntry* existing, SyncFileEntry* added) {
  if (existing != nullptr) {
    SelectExisting(existing, added);
  } else {
    SelectNew(added);
  }
}

void WebSelectiveStrategyBase::SelectExisting(SyncFileEntry* existing, SyncFileEntry* added) {
  const ByteVector* tag = &controller_.GetShare().logTag;
  const SyncFileEntry::PathFmt path = added->GetFullPathFmt();
  const StringSerializable* pathArg = &path;
  const bool addedCreated = added->GetState() == SyncFileEntry::kStateCreated;
  const SyncFileEntry* parent = existing->GetParent();
  // This test comes first so that a stream under a selected parent is selected whatever the state,
  // type or hash of the entry it replaces.
  if (parent != nullptr && parent->GetState() == SyncFileEntry::kStateCreated &&
      parent->IsSelectedForDownload() && addedCreated &&
      added->GetType() == SyncFileEntry::kTypeStream) {
    SelectStream(added);
    return;
  }
  // An entry coming back over one that is no longer in the created state starts unselected; the
  // old entry's selection does not carry over.
  if (addedCreated && existing->GetState() != SyncFileEntry::kStateCreated) {
    controller_.UpdateEntryFlag(added, false);
    return;
  }
  if (added->GetType() != existing->GetType()) {
    controller_.UpdateEntryFlag(added, false);
    return;
  }
  // The lasting mark must be copied along with the flag, or the next version arriving over this
  // one would no longer find it. A version that is not in the created state does not inherit it.
  if (existing->IsAlwaysSelectedForDownload(true) && addedCreated) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Mark remote entry %O as selected for dl - has always_selected_for_download "
             "flag",
             tag, pathArg);
    controller_.UpdateEntryFlag(added, true);
    added->SetAlwaysSelectedForDownload(true);
    return;
  }
  // Equal hashes mean the content has not changed, so the selection is kept as it was. Two empty
  // hashes would also compare equal, hence the test for emptiness first.
  if (!added->IsHashEmpty() && added->GetHashVector() == existing->GetHashVector()) {
    added->SetSelectedForDownload(existing->IsSelectedForDownload());
    return;
  }
  // Of the entries that are not file-like, just a folder takes over the selection.
  if (addedCreated && !IsFileLike(*added)) {
    controller_.UpdateEntryFlag(added, added->IsFolder() && existing->IsSelectedForDownload());
    return;
  }
  controller_.UpdateEntryFlag(added, false);
}

void WebSelectiveStrategyBase::SelectStream(SyncFileEntry* added) {
  const SyncFileEntry::PathFmt path = added->GetFullPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: Mark remote entry %O as selected for dl - it's a stream and parent is "
           "selected for dl",
           &controller_.GetShare().logTag, static_cast<const StringSerializable*>(&path));
  controller_.UpdateEntryFlag(added, true);
}

void WebSelectiveStrategyBase::SelectNew(SyncFileEntry* added) {
  const ByteVector* tag = &controller_.GetShare().logTag;
  const SyncFileEntry::PathFmt path = added->GetFullPathFmt();
  const StringSerializable* pathArg = &path;
  const PathVector full = added->GetFullPathVector();
  // The parent is looked up by path: for a/b/c the key is made of the first two components. A path
  // of one component has no parent to look up and ends up unselected below.
  SyncFileEntry* parent =
      full.Size() > 1
          ? controller_.FindEntry(full.Join(full.Size() - 1, controller_.GetSeparator()))
          : nullptr;
  if (parent == nullptr || parent->GetState() != SyncFileEntry::kStateCreated ||
      added->GetState() != SyncFileEntry::kStateCreated) {
    controller_.UpdateEntryFlag(added, false);
    return;
  }
  // Tested before the stream rule so that a stream under such a parent gets the lasting mark too,
  // not just the flag.
  if (parent->IsAlwaysSelectedForDownload(true)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Mark remote entry %O as selected for dl - it's new and parent has "
             "always_selected_for_download flag",
             tag, pathArg);
    controller_.UpdateEntryFlag(added, true);
    added->SetAlwaysSelectedForDownload(true);
    return;
  }
  if (added->GetType() == SyncFileEntry::kTypeStream && parent->IsSelectedForDownload()) {
    SelectStream(added);
    return;
  }
  controller_.UpdateEntryFlag(added, false);
}
