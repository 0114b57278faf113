#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/Entry.h"
#include "core/EntryControllerListener.h"
#include "core/EntrySortOptions.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/jobs/RenameFileJobCallback.h"

class SyncFilesController;

// Presents the entries of one folder of one transfer as sorted snapshots,
// keeps that folder under watch so that its listing is sent again when its
// content changes (at most once a core second), compares a set of watched
// entries once a second, and renames entries through rename jobs. Every
// report goes to one listener. The core manager owns one (Start, SecondsTick,
// Clear); nothing in the agent installs a listener yet.
//
// The watched folder and entries are weak references: an unloaded tree (its
// files controller gone) or a vanished entry ends the watch instead of being
// read.
//
// Threads: core thread, under the CoreLock (asserted where marked; Clear and
// the look-ups take it).
class EntryController final : public SyncCoreListener,
                              public RenameFileJobCallback,
                              public std::enable_shared_from_this<EntryController> {
 public:
  EntryController() = default;
  ~EntryController() override = default;
  EntryController(const EntryController&) = delete;
  EntryController& operator=(const EntryController&) = delete;

  void Start() {}
  void SecondsTick();
  void Clear();

  // Appends node's listing to out and sorts all of out. CoreLock.
  void GetEntries(BaseTransfer* transfer, std::vector<Entry>& out, SyncFileEntry* node,
                  bool filesOnly, bool recursive, bool watch);
  // The folder at path (rooted, "/a/b") becomes the watched node; the
  // previous watch stays when it fails. CoreLock.
  bool WatchNode(BaseTransfer* transfer, const std::string& path, bool recursive);
  // Replaces the watched entries (entry, transfer id). CoreLock.
  void WatchEntries(const std::vector<std::pair<SyncFileEntry*, uint64_t>>& entries);
  void UpdateNode(bool immediate);
  void RefreshNode();
  void SetSortOptions(EntrySortOptions options) { sortOptions_ = options; }
  std::function<bool(const Entry&, const Entry&)> CreateComparator();
  void RenameEntry(BaseTransfer* transfer, const std::string& oldPath, const std::string& newPath);
  std::optional<Entry> FindEntry(const std::string& path);
  std::optional<Entry> FindEntryByDownloadPath(const std::string& text);
  bool IsWatched(SyncFileEntry* entry);
  bool IsWatched(BaseTransfer* transfer, SyncFileEntry* entry);
  bool IsWatchedFolder(const std::string& path);
  bool IsWatchedFolder(BaseTransfer* transfer, const std::string& path);
  static bool IsPathUnder(const SyncFileEntry* entry, const std::string& path);
  void NotifyEntriesListed(const std::vector<Entry>& entries);
  void SetListener(EntryControllerListener* listener) { listener_ = listener; }

  // ---- SyncCoreListener
  void OnTransferRemoved(BaseTransfer* transfer) override { OnTransferGone(transfer); }
  void OnTransferInfoChanged(BaseTransfer* transfer) override { OnTransferGone(transfer); }
  void OnTransferPathChanged(BaseTransfer* transfer, int reason) override;
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int code) override;
  void OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer,
                         const PeerID& peer) override;
  void OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileRenamed(const SyncFileEntry& first, const SyncFileEntry& second,
                     BaseTransfer* transfer) override;
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                           const PeerID& peer) override;
  void OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileMoved(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileAdded(BaseTransfer*, const std::string&, const ByteVector&, uint64_t) override {}

  // ---- RenameFileJobCallback
  void OnRenameFailed(uint64_t transferId, const std::string& oldPath) override;
  void OnRenamed(uint64_t transferId, SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;

  // For tests: whether a folder is watched (its tree and entry still there).
  bool HasWatchedNode() { return WatchedNodeEntry() != nullptr; }
  size_t GetWatchedEntryCount() const { return watchedEntries_.size(); }
  bool IsRefreshPending() const { return refreshPending_; }

 private:
  struct WatchedNode {
    FileEntryWeakPtr node;
    BaseTransfer* transfer = nullptr;
    std::weak_ptr<SyncFilesController> filesController;
  };
  struct WatchedEntry {
    SyncFileEntry* entry = nullptr;
    BaseTransfer* transfer = nullptr;
    Entry last;
    bool dirty = false;
    std::weak_ptr<SyncFilesController> filesController;
  };

  // The watched folder's entry, or null; a watch whose tree or entry went
  // is dropped here.
  SyncFileEntry* WatchedNodeEntry();
  BaseTransfer* WatchedTransfer();
  // entry's parent is the watched node, or (recursive) the node is an
  // ancestor of it.
  bool InWatchedListing(const SyncFileEntry* entry);
  void OnEntryEvent(const SyncFileEntry& entry, BaseTransfer* transfer);
  void MarkDirtyFolders(const std::string& path);
  void OnTransferGone(BaseTransfer* transfer);
  bool SortKeyMoved(const Entry& now, const Entry& before) const;

  std::optional<WatchedNode> watchedNode_;
  std::vector<WatchedEntry> watchedEntries_;
  EntrySortOptions sortOptions_;
  int64_t lastRefresh_ = 0;
  bool refreshPending_ = false;
  bool recursive_ = false;
  bool filesOnly_ = false;
  EntryControllerListener* listener_ = nullptr;
};
