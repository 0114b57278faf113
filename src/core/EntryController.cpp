/*
 * Builds sorted listings of a folder's entries and decides when the listener gets a whole listing,
 * single changed entries or the outcome of a rename. File events either ask UpdateNode for a new
 * listing or mark watched folders dirty; SecondsTick then runs a pending listing or compares the
 * watched entries with their last snapshots. RefreshNode lists through GetEntries with the stored
 * filesOnly_ and recursive_. WatchNode empties the watched entries, so WatchEntries has to come
 * after it. Transfers are held as raw pointers, which OnTransferGone has to drop.
 */
#include "core/EntryController.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "fs/FileEntryIterators.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/RenameFileJob.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"

namespace {

bool HasLoadedTree(const BaseTransfer* transfer) {
  return transfer != nullptr && transfer->filesController != nullptr &&
         transfer->filesController->HasTree();
}

std::string RootedPath(const SyncFileEntry& entry) {
  return "/" + entry.GetPath('/');
}

// The parent path of a relative path: "/" for a single component.
std::string ParentPath(const std::string& relative) {
  // With "a/b/c" the last slash is at 3 and the result is "/a/b". Past the next check parent has
  // at least one character, so parent[0] exists.
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos || slash == 0) return "/";
  const std::string parent = relative.substr(0, slash);
  return parent[0] == '/' ? parent : "/" + parent;
}

bool IsAncestor(const SyncFileEntry* ancestor, const SyncFileEntry* entry) {
  for (const SyncFileEntry* link = entry->GetParent(); link != nullptr; link = link->GetParent()) {
    if (link == ancestor) return true;
  }
  return false;
}

BaseTransfer* FindTransfer(uint64_t transferId) {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetTransferById(transferId) : nullptr;
}

}  // namespace

SyncFileEntry* EntryController::WatchedNodeEntry() {
  if (!watchedNode_) return nullptr;
  // The tree goes with its files controller: the entry is read only while
  // the controller that holds the tree lives.
  const std::shared_ptr<SyncFilesController> controller = watchedNode_->filesController.lock();
  SyncFileEntry* node =
      controller != nullptr && controller->HasTree() ? watchedNode_->node.Get() : nullptr;
  // The watch is dropped as soon as it can't be read, so callers may use watchedNode_ only after
  // this has returned non-null, as WatchedTransfer and RefreshNode do.
  if (node == nullptr) watchedNode_.reset();
  return node;
}

BaseTransfer* EntryController::WatchedTransfer() {
  return WatchedNodeEntry() != nullptr ? watchedNode_->transfer : nullptr;
}

// The sort options, the listener and lastRefresh_ survive. The pending flag goes too, or a later
// tick would spend itself on a refresh without a folder.
void EntryController::Clear() {
  ScopedCoreLock lock;
  watchedNode_.reset();
  watchedEntries_.clear();
  refreshPending_ = false;
  recursive_ = false;
  filesOnly_ = false;
}

// The function holds this and reads localFirst and descending at each comparison, while sortBy is
// fixed when it is made. It must not outlive the controller, and the options must not change while
// a sort runs. By size, descending, a folder b and files x of 10 and y of 20 bytes give b, y, x.
std::function<bool(const Entry&, const Entry&)> EntryController::CreateComparator() {
  const int32_t sortBy = sortOptions_.sortBy;
  return [this, sortBy](const Entry& a, const Entry& b) {
    const bool aFolder = a.type == SyncFileEntry::kTypeFolder;
    const bool bFolder = b.type == SyncFileEntry::kTypeFolder;
    if (aFolder && bFolder) return a.path < b.path;
    if (aFolder != bFolder) return aFolder;
    if (sortOptions_.localFirst && a.existsOnDisk != b.existsOnDisk) return a.existsOnDisk;
    if (sortBy == EntrySortOptions::kBySize && a.size != b.size) {
      return sortOptions_.descending ? a.size > b.size : a.size < b.size;
    }
    // Equal sizes skip this and go on to the path, not to the time.
    if (sortBy != EntrySortOptions::kByName && sortBy != EntrySortOptions::kBySize &&
        a.mtime != b.mtime) {
      return sortOptions_.descending ? a.mtime > b.mtime : a.mtime < b.mtime;
    }
    return a.path < b.path;
  };
}

// Logs and returns with out and the current watch untouched when transfer or node is null or the
// tree isn't loaded.
void EntryController::GetEntries(BaseTransfer* transfer, std::vector<Entry>& out,
                                 SyncFileEntry* node, bool filesOnly, bool recursive, bool watch) {
  AssertCoreLockHeld();
  if (transfer == nullptr) {
    LogAlways("Failed to get entries: transfer is null");
    return;
  }
  if (!HasLoadedTree(transfer)) {
    LogAlways("Failed to get entries: fc is null");
    return;
  }
  if (node == nullptr) {
    LogAlways("Failed to get entries: node not found");
    return;
  }
  const auto consider = [&](SyncFileEntry* candidate) {
    // The recursive walk can hand over node itself, which is no part of its own listing. Each
    // entry is judged alone: with filesOnly a skipped folder doesn't keep the files below it out
    // of a recursive listing.
    if (candidate == node || candidate->GetEffectiveState(true) == SyncFileEntry::kStateDeleted ||
        candidate->GetType() == SyncFileEntry::kTypeSymlink ||
        candidate->GetType() == SyncFileEntry::kTypeStream || candidate->IsIgnored() ||
        (filesOnly && candidate->IsFolder())) {
      return;
    }
    out.emplace_back(*transfer, *candidate);
  };
  if (recursive) {
    for (SyncFileEntry::PostOrderIterator it(node); it.Current() != nullptr; it.Next()) {
      consider(it.Current());
    }
  } else {
    const FileEntryArray& children = node->GetChildren();
    for (uint32_t i = 0; i < children.Size(); ++i) consider(children.At(i));
  }
  filesOnly_ = filesOnly;
  if (watch) WatchNode(transfer, RootedPath(*node), recursive);
  std::sort(out.begin(), out.end(), CreateComparator());
}

bool EntryController::WatchNode(BaseTransfer* transfer, const std::string& path, bool recursive) {
  AssertCoreLockHeld();
  if (transfer == nullptr) {
    LogAlways("Failed to watch node: transfer is null");
    return false;
  }
  if (!HasLoadedTree(transfer)) {
    LogAlways("Failed to watch node: fc is null");
    return false;
  }
  const std::string relative = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  SyncFileEntry* node =
      relative.empty()
          ? transfer->filesController->GetRootEntry()
          : transfer->filesController->FindEntryByPathVector(PathVector::FromString(relative, '/'));
  if (node == nullptr) {
    LogAlways("Failed to watch node: node not found");
    return false;
  }
  // State changes only from here on, after all the checks, which is what keeps the old watch when
  // the call fails.
  recursive_ = recursive;
  watchedNode_ = WatchedNode{FileEntryWeakPtr(node), transfer, transfer->filesController};
  watchedEntries_.clear();
  return true;
}

// Null entries and transfers that are unknown or have no loaded tree are skipped silently, so
// fewer entries may be watched than were passed.
void EntryController::WatchEntries(
    const std::vector<std::pair<SyncFileEntry*, uint64_t>>& entries) {
  AssertCoreLockHeld();
  watchedEntries_.clear();
  for (const auto& [entry, transferId] : entries) {
    BaseTransfer* transfer = FindTransfer(transferId);
    if (entry == nullptr || !HasLoadedTree(transfer)) continue;
    // Starting out dirty makes the first comparison report the entry even when nothing has changed
    // since this snapshot.
    watchedEntries_.push_back(
        {entry, transfer, Entry(*transfer, *entry), true, transfer->filesController});
  }
}

void EntryController::RefreshNode() {
  SyncFileEntry* node = WatchedNodeEntry();
  // A request without a folder is answered by nothing: left pending, the
  // per-second pass would end at it every second and never compare the
  // watched entries again.
  refreshPending_ = false;
  if (node == nullptr) return;
  std::vector<Entry> entries;
  // watch is false because watchedNode_ already stands; watching again would empty
  // watchedEntries_.
  GetEntries(watchedNode_->transfer, entries, node, filesOnly_, recursive_, false);
  NotifyEntriesListed(entries);
  lastRefresh_ = CoreClock::seconds.load();
}

// With lastRefresh_ at 100, a call at second 101 posts a listing and sets lastRefresh_ to 101.
// Another call at 101 only sets refreshPending_, and SecondsTick lists at 102 unless the posted
// listing ran after that call and cleared the flag. immediate skips the limit and lists within the
// call.
void EntryController::UpdateNode(bool immediate) {
  if (immediate) {
    RefreshNode();
    return;
  }
  const int64_t now = CoreClock::seconds.load();
  if (now > lastRefresh_) {
    // The listing runs on a later pass; a controller gone by then lists
    // nothing.
    std::weak_ptr<EntryController> self = weak_from_this();
    PostFunctionToMessageThread([self] {
      if (std::shared_ptr<EntryController> controller = self.lock()) controller->RefreshNode();
    });
    refreshPending_ = false;
    lastRefresh_ = now;
    return;
  }
  refreshPending_ = true;
}

void EntryController::NotifyEntriesListed(const std::vector<Entry>& entries) {
  if (listener_ != nullptr) listener_->OnEntriesListed(entries);
}

// Whether the entry's place in the listing may have changed: with kBySize, a size going from 10 to
// 12 counts and a new mtime doesn't. With localFirst, presence on disk counts as well, since it
// outranks the key.
bool EntryController::SortKeyMoved(const Entry& now, const Entry& before) const {
  bool moved = false;
  switch (sortOptions_.sortBy) {
    case EntrySortOptions::kByName:
      moved = now.path != before.path;
      break;
    case EntrySortOptions::kBySize:
      moved = now.size != before.size;
      break;
    case EntrySortOptions::kByTime:
      moved = now.mtime != before.mtime;
      break;
    default:
      break;
  }
  return moved || (sortOptions_.localFirst && now.existsOnDisk != before.existsOnDisk);
}

// A pending listing takes the whole tick; the comparison waits for a later one.
void EntryController::SecondsTick() {
  if (refreshPending_ && CoreClock::seconds.load() > lastRefresh_) {
    RefreshNode();
    return;
  }
  std::vector<Entry> changes;
  for (size_t i = 0; i < watchedEntries_.size();) {
    WatchedEntry& watched = watchedEntries_[i];
    const std::shared_ptr<SyncFilesController> controller = watched.filesController.lock();
    if (controller == nullptr || !controller->HasTree()) {
      // The entry's tree is gone while the watched folder of the same transfer can still be read,
      // so the watched entries are dropped as a set and the folder is listed anew.
      if (WatchedTransfer() == watched.transfer && watched.transfer != nullptr) {
        watchedEntries_.clear();
        RefreshNode();
        return;
      }
      watchedEntries_.erase(watchedEntries_.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    const Entry now(*watched.transfer, *watched.entry);
    // A change that can reorder the listing can't be told entry by entry, so the whole listing is
    // requested and the changes collected so far are not sent.
    if (WatchedTransfer() == watched.transfer && InWatchedListing(watched.entry) &&
        SortKeyMoved(now, watched.last)) {
      for (WatchedEntry& entry : watchedEntries_) entry.dirty = false;
      UpdateNode(false);
      return;
    }
    if (watched.dirty || now != watched.last) {
      changes.push_back(now);
      watched.last = now;
    }
    ++i;
  }
  if (changes.empty()) return;
  if (listener_ != nullptr) listener_->OnEntriesChanged(changes);
  for (WatchedEntry& entry : watchedEntries_) entry.dirty = false;
}

// Unlike in IsWatched, the watched folder itself doesn't count here, and a direct child counts
// even without recursive_.
bool EntryController::InWatchedListing(const SyncFileEntry* entry) {
  const SyncFileEntry* node = WatchedNodeEntry();
  if (node == nullptr || entry == nullptr) return false;
  return entry->GetParent() == node || (recursive_ && IsAncestor(node, entry));
}

bool EntryController::IsWatched(SyncFileEntry* entry) {
  const SyncFileEntry* node = WatchedNodeEntry();
  return node != nullptr && (entry == node || (recursive_ && IsAncestor(node, entry)));
}

bool EntryController::IsWatched(BaseTransfer* transfer, SyncFileEntry* entry) {
  return WatchedTransfer() == transfer && IsWatched(entry);
}

// Whether path is entry's own path or lies below it, by whole components: for entry "a/b", "a/b/c"
// is under it and "a/bc" isn't. A leading slash becomes a component "/" of its own, so path must
// have the form that GetPathVector gives.
bool EntryController::IsPathUnder(const SyncFileEntry* entry, const std::string& path) {
  const PathVector own = entry->GetPathVector();
  std::vector<std::string_view> components;
  size_t start = 0;
  if (!path.empty() && path[0] == '/') {
    components.emplace_back("/");
    start = 1;
  }
  // Empty components are dropped, so "a//b" and "a/b/" both give a and b.
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > start) components.emplace_back(path.data() + start, end - start);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A shorter path can't lie below entry, and this test keeps the loop from reading past
  // components.
  if (components.size() < own.Size()) return false;
  for (size_t i = 0; i < own.Size(); ++i) {
    if (components[i] != own[i]) return false;
  }
  return true;
}

bool EntryController::IsWatchedFolder(const std::string& path) {
  const SyncFileEntry* node = WatchedNodeEntry();
  if (node == nullptr) return false;
  if (path == RootedPath(*node)) return true;
  // Relative components have no leading "/": compared with one, a
  // recursive watch would see only the folder root's subtree.
  const std::string relative = !path.empty() && path[0] == '/' ? path.substr(1) : path;
  return recursive_ && IsPathUnder(node, relative);
}

bool EntryController::IsWatchedFolder(BaseTransfer* transfer, const std::string& path) {
  return WatchedTransfer() == transfer && IsWatchedFolder(path);
}

// Makes the next comparison report the watched folders that contain path, even if their own
// snapshots look the same. Files are not marked.
void EntryController::MarkDirtyFolders(const std::string& path) {
  for (WatchedEntry& watched : watchedEntries_) {
    const std::shared_ptr<SyncFilesController> controller = watched.filesController.lock();
    if (controller == nullptr || !controller->HasTree()) continue;
    watched.dirty =
        watched.last.type == SyncFileEntry::kTypeFolder && IsPathUnder(watched.entry, path);
  }
}

// An event in the watched folder, or below it when the watch is recursive, asks for a new listing:
// for "a/b.txt" the folder tested is "/a". Otherwise watched folders above the entry are marked
// for the next tick.
void EntryController::OnEntryEvent(const SyncFileEntry& entry, BaseTransfer* transfer) {
  const std::string relative = entry.GetRelativePath();
  if (WatchedTransfer() == transfer && transfer != nullptr &&
      IsWatchedFolder(ParentPath(relative))) {
    UpdateNode(false);
    return;
  }
  MarkDirtyFolders(relative);
}

void EntryController::OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnFileMoved(const SyncFileEntry& entry, BaseTransfer* transfer) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer,
                                        const PeerID& /*peer*/) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                          const PeerID& /*peer*/) {
  OnEntryEvent(entry, transfer);
}

void EntryController::OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                              int /*code*/) {
  // Only localFirst makes the order depend on what is on disk, so without it no new listing is
  // needed here.
  if (!sortOptions_.localFirst) return;
  if (WatchedTransfer() == transfer && transfer != nullptr &&
      IsWatchedFolder(ParentPath(entry.GetRelativePath()))) {
    UpdateNode(false);
  }
}

void EntryController::OnFileRenamed(const SyncFileEntry& first, const SyncFileEntry& second,
                                    BaseTransfer* transfer) {
  // Either entry is enough: the file may have left the listing or come into it.
  if (WatchedTransfer() == transfer && transfer != nullptr &&
      (InWatchedListing(&second) || InWatchedListing(&first))) {
    UpdateNode(false);
    return;
  }
  MarkDirtyFolders(second.GetRelativePath());
  MarkDirtyFolders(first.GetRelativePath());
}

void EntryController::OnTransferPathChanged(BaseTransfer* transfer, int reason) {
  // Other reasons, and transfers for which IsTransferJob is true, leave the watches alone.
  if (reason == 2 && !transfer->IsTransferJob()) OnTransferGone(transfer);
}

// Compares the stored pointer without going through WatchedTransfer, so the match is found even if
// the tree is already unloaded. A match also clears the watched entries of other transfers;
// otherwise only this transfer's entries are removed.
void EntryController::OnTransferGone(BaseTransfer* transfer) {
  if (watchedNode_ && watchedNode_->transfer == transfer) {
    Clear();
    return;
  }
  std::erase_if(watchedEntries_,
                [transfer](const WatchedEntry& watched) { return watched.transfer == transfer; });
}

// The outcome comes back through OnRenamed or OnRenameFailed, which the job reaches by the this
// pointer it is given.
void EntryController::RenameEntry(BaseTransfer* transfer, const std::string& oldPath,
                                  const std::string& newPath) {
  AssertCoreLockHeld();
  if (transfer == nullptr || transfer->filesController == nullptr) {
    ASSERT_FAILED();
    return;
  }
  SyncFilesController& controller = *transfer->filesController;
  controller.QueueEntryJob(
      std::make_unique<RenameFileJob>(controller, transfer->transferId, oldPath, newPath, this),
      QueueJobParams{});
}

void EntryController::OnRenameFailed(uint64_t transferId, const std::string& oldPath) {
  AssertCoreLockHeld();
  // The callback carries an id, not a pointer, so a transfer that has gone since is found missing
  // here and nothing is reported.
  BaseTransfer* transfer = FindTransfer(transferId);
  if (transfer != nullptr && listener_ != nullptr) {
    listener_->OnEntryRenameFailed(transfer, oldPath);
  }
}

void EntryController::OnRenamed(uint64_t transferId, SyncFileEntry* oldEntry,
                                SyncFileEntry* newEntry) {
  BaseTransfer* transfer = FindTransfer(transferId);
  if (oldEntry == nullptr || newEntry == nullptr || transfer == nullptr) return;
  if (WatchedTransfer() == transfer && (InWatchedListing(oldEntry) || InWatchedListing(newEntry))) {
    UpdateNode(false);
  } else {
    MarkDirtyFolders(oldEntry->GetRelativePath());
    MarkDirtyFolders(newEntry->GetRelativePath());
  }
  // UpdateNode(false) doesn't list within the call, so the listener hears of the rename before it
  // gets the new listing.
  if (listener_ != nullptr) {
    listener_->OnEntryRenamed(transfer, Entry(*transfer, *oldEntry), Entry(*transfer, *newEntry));
  }
}

// Searches the transfers in the manager's order and returns the first hit, so a path present in
// several folders yields one of them.
std::optional<Entry> EntryController::FindEntry(const std::string& path) {
  ScopedCoreLock lock;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || path.empty()) return std::nullopt;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->IsDeletePending() || !HasLoadedTree(transfer)) continue;
    const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    SyncFileEntry* entry = controller->FindEntryByPathVector(PathVector::FromString(path, '/'));
    if (entry != nullptr) return Entry(*transfer, *entry);
  }
  return std::nullopt;
}

// Returns the first file whose download path contains text anywhere, with case respected; an empty
// text matches the first file that passes the filter. Without a match each eligible tree is walked
// in full under the CoreLock.
std::optional<Entry> EntryController::FindEntryByDownloadPath(const std::string& text) {
  ScopedCoreLock lock;
  SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr) return std::nullopt;
  for (BaseTransfer* transfer : manager->GetAllTransfers()) {
    if (transfer->IsDeletePending() || !HasLoadedTree(transfer)) continue;
    const std::shared_ptr<SyncFilesController> controller = transfer->filesController;
    for (SyncFileEntry::PostOrderIterator it(controller->GetRootEntry()); it.Current() != nullptr;
         it.Next()) {
      SyncFileEntry* entry = it.Current();
      if (entry->GetEffectiveState(true) == SyncFileEntry::kStateDeleted || entry->IsFolder() ||
          entry->GetType() == SyncFileEntry::kTypeSymlink ||
          entry->GetType() == SyncFileEntry::kTypeStream) {
        continue;
      }
      if (entry->GetDownloadPath(controller->GetShare()).find(text) != std::string::npos) {
        return Entry(*transfer, *entry);
      }
    }
  }
  return std::nullopt;
}
