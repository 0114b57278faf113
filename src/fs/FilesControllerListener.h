#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/InvalidatedKind.h"
#include "fs/util/PathVector.h"
#include "transfer/TrafficStatListener.h"
#include "util/ByteVector.h"

class BaseFileEntryError;
class BaseTorrentFile;
class ErrorInfo;
class FileEntryWeakPtr;
class PeerID;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
class SyncPeer;
class TransferSize;
struct SLOpenRecord;
struct SLResolvedUser;
struct ScanHistoryRecord;

// Everything a files controller tells or asks its transfer, in the order of
// the interface's slots. The transfer implements it (the sync folder overrides
// part of it); a controller without a transfer talks to the one shared
// FilesControllerListenerStub, so its listener pointer is never null. The
// controller never deletes its listener. Called on the core thread or under
// the core lock; entries stay valid for the call only.
class FilesControllerListener {
 public:
  using PeerList = std::vector<std::shared_ptr<SyncPeer>>;

  virtual void OnFilesControllerInitialized(SyncFilesController* controller) = 0;
  virtual void OnLocalFileAdded(SyncFileEntry* entry) = 0;
  // An entry is about to change from oldState to newState (a local entry
  // replacing it, for one).
  virtual void OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState, uint32_t newState) = 0;
  virtual void OnLocalFileUpdated(SyncFileEntry* entry) = 0;
  virtual void OnFileDeletedNotSynced(SyncFileEntry* entry) = 0;
  virtual void OnLocalFileDeleted(SyncFileEntry* entry) = 0;
  virtual void OnFileRenamed(SyncFileEntry* entry, const std::string& oldPath) = 0;
  virtual void OnFileMoved(SyncFileEntry* entry) = 0;
  // A version went to the archive. entry is null when the file has already
  // left the tree; archivedPath is its path inside the archive.
  virtual void OnFileArchived(SyncFileEntry* entry, const ByteVector& version, uint64_t size,
                              int64_t time, const std::string& archivedPath) = 0;
  // The file's have-pieces count changed from previous; kPiecesBeforeUnknown
  // when the caller does not know what it was.
  static constexpr uint32_t kPiecesBeforeUnknown = UINT32_MAX;
  virtual void OnFileProgress(SyncFileEntry* file, uint32_t previous) = 0;
  // Tell the peers about the entry; null: the whole tree.
  virtual void OnEntryToAnnounce(SyncFileEntry* entry) = 0;
  // The file (or a folder's children) should be fetched from the peers;
  // null: some files of the tree, which the peers find by a walk.
  virtual void OnFileWantsDownload(SyncFileEntry* entry) = 0;
  // What stood for the entry on the storage is forgotten: a download of it
  // that failed against what stood there (its folder gone, say) is not held
  // back by that failure when the entry is brought again.
  virtual void OnDiskStateForgotten(SyncFileEntry* /*entry*/) {}
  virtual void OnFileDownloadCompleted(SyncFileEntry* file, uint32_t flags) = 0;
  virtual void OnFileConflict(SyncFileEntry* entry) = 0;
  // The edit made here of the file at relativePath lost to a later edit the
  // peer named by peerName made; the version from here went to archivedPath
  // (relative to the folder's root) or, where that is empty, is gone for the
  // reason deletedWhy gives.
  virtual void OnLocalEditLost(const std::string& /*relativePath*/,
                               const std::string& /*archivedPath*/, const std::string& /*peerName*/,
                               const std::string& /*deletedWhy*/) {}
  // The entry's final path on the storage is path, which does not end with
  // the entry's own path.
  virtual void OnConflictingPath(SyncFileEntry* entry, const std::string& path) = 0;
  virtual void OnFileAdded(SyncFileEntry* entry) = 0;
  virtual void OnFileRemoved(SyncFileEntry* entry) = 0;
  virtual void OnFileSkipped(const std::string& path, const std::string& reason) = 0;
  // An operation on path failed (indexing a file named by absolute path).
  virtual void OnOperationFailed(const std::string& path, const ErrorInfo& error) = 0;
  virtual void OnLocalTreeChanged() = 0;
  virtual void OnScanStarted(const ScanHistoryRecord& scan, bool initialPeriodic) = 0;
  virtual void OnPeriodicScanFinished(const ScanHistoryRecord& scan, bool initialPeriodic) = 0;
  virtual void OnRemoteFileAdded(SyncFileEntry* entry) = 0;
  // A peer's form of an entry takes the place of the tree's: oldEntry is the
  // tree's form before (null when there is none to name), newEntry the form
  // that replaces it.
  virtual void OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) = 0;
  virtual void OnFileVersionArrived(SyncFileEntry* version) = 0;
  virtual void OnRemoteFileDeleted(SyncFileEntry* entry) = 0;
  virtual void OnArchiveEntryChanged(SyncFileEntry* entry) = 0;
  virtual void OnRootAclApplied() = 0;
  virtual void OnFileLockStateChanged(const std::string& lock, int32_t state) = 0;
  virtual void OnSyncFolderStateChanged() = 0;
  virtual void OnExclusiveMergeFinished() = 0;
  virtual void OnSyncFolderFlagChanged(uint32_t flag, bool value) = 0;
  virtual void OnExclusiveMergeResumed() = 0;
  // The entry's file-system errors or state changed.
  virtual void OnEntryUpdated(SyncFileEntry* entry) = 0;
  // A per-file or path error of the entry; true when it was taken.
  virtual bool OnFileError(SyncFileEntry* entry, uint32_t errorKind) = 0;
  virtual bool OnPathError(SyncFileEntry* entry, uint32_t errorKind) = 0;
  virtual void OnFileInvalidated(SyncFileEntry* entry, InvalidatedKind kind) = 0;
  // The error records of the entry (its invalidated state among them) must
  // be computed again.
  virtual void OnEntryErrorsChanged(SyncFileEntry* entry) = 0;
  // The controller's count of invalidated files changed.
  virtual void OnInvalidatedFileCountChanged() = 0;
  virtual void OnEntriesErrorsChanged(const std::vector<SyncFileEntry*>& entries) = 0;
  // A file's peer connection changed its interest or disconnected (stopped
  // set for not interested and for a disconnect, with its error code and
  // reason; socketFailure when it ended with a socket error).
  virtual void OnTorrentConnectionChanged(BaseTorrentFile* /*torrent*/,
                                          const std::shared_ptr<SyncPeer>& /*peer*/,
                                          bool /*stopped*/, uint64_t /*error*/,
                                          const std::string& /*reason*/, bool /*socketFailure*/) {}
  // A peer that downloads file asks for other peers that serve it.
  virtual void OnPexRequest(SyncFileEntry* file, const std::shared_ptr<SyncPeer>& peer,
                            uint32_t candidates) = 0;
  // peer named the agents it exchanges file with: the transfer connects the
  // file's torrent to those it can.
  virtual void OnPeersList(const FileEntryWeakPtr& file, const std::shared_ptr<SyncPeer>& peer,
                           const std::vector<PeerID>& peers) = 0;
  // True: the controller's disk jobs run on the agent's storage drive.
  virtual bool UsesAgentStorageDrive() = 0;
  virtual uint64_t GetJobId() = 0;
  virtual void OnAbsolutePathChecked(const std::string& path, const SyncFileInfo& info) = 0;
  // A torrent of file (null once the entry is gone) ended: error is its
  // download failure (null when none), fsErrorKind the file-system error
  // kind it found (0: none).
  virtual void OnFileDownloadFailed(SyncFileEntry* file,
                                    const std::shared_ptr<BaseFileEntryError>& error,
                                    uint32_t fsErrorKind) = 0;
  virtual void SetCurrentDownload(SyncFileEntry* entry, uint64_t flag) = 0;
  virtual void OnBadFileSignature(SyncFileEntry* file, const std::shared_ptr<SyncPeer>& peer) = 0;
  virtual void UpdatePeerFileInfo(SyncFileEntry* entry) = 0;
  virtual int32_t GetTransferValue() = 0;
  virtual std::shared_ptr<SyncPeer> FindPeerById(const PeerID& id) = 0;
  virtual std::shared_ptr<SyncPeer> FindPeerForFile(const PeerID& id) = 0;
  virtual std::shared_ptr<const PeerList> GetPeers() = 0;
  virtual uint32_t GetPeerLimit() = 0;
  virtual bool HasPendingPeers() = 0;
  virtual void OnSyncFolderStarted() = 0;
  virtual void OnSyncFolderStopped() = 0;
  virtual void AddBytesDownloaded(uint64_t count) = 0;
  virtual void AddBytesUploaded(uint64_t count) = 0;
  // Bytes a disk read or write moved, and 0 or 1 (written).
  virtual void AddDiskTraffic(uint64_t bytes, uint32_t flag) = 0;
  virtual void OnTreeHashUpdated() = 0;
  // The entry's selection changed; selected is its new state.
  virtual void OnSizeChanged(SyncFileEntry* entry, bool selected) = 0;
  // The entry's existence, selection or ignored flag changed: the size
  // counters take it again.
  virtual void OnSizeCountersChanged(SyncFileEntry* entry, bool exists, bool selected, bool ignored,
                                     uint64_t size) = 0;
  virtual int32_t GetReservedValue() = 0;
  virtual void OnBecameFollower() = 0;
  virtual void OnBecameLeader() = 0;
  virtual void StopDownloadsUntilLeaderReady() = 0;
  // Never null.
  virtual std::shared_ptr<TransferSize> GetTransferSize() = 0;
  // The folder's lock server tells of its locks: entry may be null (a file
  // the tree does not hold), path is the file's from the folder root.
  // accessShare: the revoked open's access (low half) and share masks.
  virtual void OnSharedLockRevoked(SyncFileEntry* entry, const PathVector& path,
                                   uint64_t accessShare, bool byTimeout) = 0;
  // user: the open's resolved user, may be empty.
  virtual void OnSharedLockOpened(SyncFileEntry* entry, const PathVector& path,
                                  const SLOpenRecord& record,
                                  const std::shared_ptr<SLResolvedUser>& user) = 0;
  virtual void OnSharedLockClosed(SyncFileEntry* entry, const PathVector& path) = 0;
  // The entry's owner must be found among the known peers (it is asked for
  // the file's full hash).
  virtual void FindOwnerPeer(SyncFileEntry* entry) = 0;
  // Files a listing of paths added by absolute path found; counted by the
  // transfer, nothing by default.
  virtual void OnFilesScanned(int64_t /*count*/) {}
  // A RemovePathJob took the entry off this device (removeEverywhere: for
  // every device); nothing by default.
  virtual void OnEntryRemovedFromDevice(SyncFileEntry* /*entry*/, bool /*removeEverywhere*/) {}
  // A file on disk took a peer's version: a gateway cluster's members may
  // be asked to keep copies of it; nothing by default.
  virtual void OnEntryPolicyChanged(SyncFileEntry* /*entry*/) {}
  // A remote copy being applied: whether the folder's cluster wants it
  // selected for download (a member asked this agent to keep it), and the
  // selection made after the copy was applied; false and nothing by default.
  virtual bool ShouldSelectCachedEntry(const SyncFileEntry& /*entry*/) { return false; }
  virtual void SelectCachedEntry(SyncFileEntry& /*entry*/) {}

 protected:
  ~FilesControllerListener() = default;
};

// The listener of a controller without a transfer: does nothing and answers
// neutrally (errors taken, no peers, job id 0, an empty size set). Stateless;
// one instance (Get) serves every controller. Listeners that want a few
// operations only derive from it.
class FilesControllerListenerStub : public FilesControllerListener, public TrafficStatListener {
 public:
  static FilesControllerListenerStub& Get();

  void OnFilesControllerInitialized(SyncFilesController*) override {}
  void OnLocalFileAdded(SyncFileEntry*) override {}
  void OnFileEntryChanged(SyncFileEntry*, uint32_t, uint32_t) override {}
  void OnLocalFileUpdated(SyncFileEntry*) override {}
  void OnFileDeletedNotSynced(SyncFileEntry*) override {}
  void OnLocalFileDeleted(SyncFileEntry*) override {}
  void OnFileRenamed(SyncFileEntry*, const std::string&) override {}
  void OnFileMoved(SyncFileEntry*) override {}
  void OnFileArchived(SyncFileEntry*, const ByteVector&, uint64_t, int64_t,
                      const std::string&) override {}
  void OnFileProgress(SyncFileEntry*, uint32_t) override {}
  void OnEntryToAnnounce(SyncFileEntry*) override {}
  void OnFileWantsDownload(SyncFileEntry*) override {}
  void OnFileDownloadCompleted(SyncFileEntry*, uint32_t) override {}
  void OnFileConflict(SyncFileEntry*) override {}
  void OnConflictingPath(SyncFileEntry*, const std::string&) override {}
  void OnFileAdded(SyncFileEntry*) override {}
  void OnFileRemoved(SyncFileEntry*) override {}
  void OnFileSkipped(const std::string&, const std::string&) override {}
  void OnOperationFailed(const std::string&, const ErrorInfo&) override {}
  void OnLocalTreeChanged() override {}
  void OnScanStarted(const ScanHistoryRecord&, bool) override {}
  void OnPeriodicScanFinished(const ScanHistoryRecord&, bool) override {}
  void OnRemoteFileAdded(SyncFileEntry*) override {}
  void OnEntryReplaced(const SyncFileEntry*, SyncFileEntry*) override {}
  void OnFileVersionArrived(SyncFileEntry*) override {}
  void OnRemoteFileDeleted(SyncFileEntry*) override {}
  void OnArchiveEntryChanged(SyncFileEntry*) override {}
  void OnRootAclApplied() override {}
  void OnFileLockStateChanged(const std::string&, int32_t) override {}
  void OnSyncFolderStateChanged() override {}
  void OnExclusiveMergeFinished() override {}
  void OnSyncFolderFlagChanged(uint32_t, bool) override {}
  void OnExclusiveMergeResumed() override {}
  void OnEntryUpdated(SyncFileEntry*) override {}
  bool OnFileError(SyncFileEntry*, uint32_t) override { return true; }
  bool OnPathError(SyncFileEntry*, uint32_t) override { return true; }
  void OnFileInvalidated(SyncFileEntry*, InvalidatedKind) override {}
  void OnEntryErrorsChanged(SyncFileEntry*) override {}
  void OnInvalidatedFileCountChanged() override {}
  void OnEntriesErrorsChanged(const std::vector<SyncFileEntry*>&) override {}
  void OnPexRequest(SyncFileEntry*, const std::shared_ptr<SyncPeer>&, uint32_t) override {}
  void OnPeersList(const FileEntryWeakPtr&, const std::shared_ptr<SyncPeer>&,
                   const std::vector<PeerID>&) override {}
  bool UsesAgentStorageDrive() override { return false; }
  uint64_t GetJobId() override { return 0; }
  void OnAbsolutePathChecked(const std::string&, const SyncFileInfo&) override {}
  void OnFileDownloadFailed(SyncFileEntry*, const std::shared_ptr<BaseFileEntryError>&,
                            uint32_t) override {}
  void SetCurrentDownload(SyncFileEntry*, uint64_t) override {}
  void OnBadFileSignature(SyncFileEntry*, const std::shared_ptr<SyncPeer>&) override {}
  void UpdatePeerFileInfo(SyncFileEntry*) override {}
  int32_t GetTransferValue() override { return -1; }
  std::shared_ptr<SyncPeer> FindPeerById(const PeerID&) override;
  // A listener that knows its peers by id answers here as well.
  std::shared_ptr<SyncPeer> FindPeerForFile(const PeerID& id) override { return FindPeerById(id); }
  std::shared_ptr<const PeerList> GetPeers() override;
  uint32_t GetPeerLimit() override { return 0; }
  bool HasPendingPeers() override { return false; }
  void OnSyncFolderStarted() override {}
  void OnSyncFolderStopped() override {}
  void AddBytesDownloaded(uint64_t) override {}
  void AddBytesUploaded(uint64_t) override {}
  void AddDiskTraffic(uint64_t, uint32_t) override {}
  void OnTreeHashUpdated() override {}
  void OnSizeChanged(SyncFileEntry*, bool) override {}
  void OnSizeCountersChanged(SyncFileEntry*, bool, bool, bool, uint64_t) override {}
  int32_t GetReservedValue() override { return 0; }
  void OnBecameFollower() override {}
  void OnBecameLeader() override {}
  void StopDownloadsUntilLeaderReady() override {}
  std::shared_ptr<TransferSize> GetTransferSize() override;
  void OnSharedLockRevoked(SyncFileEntry*, const PathVector&, uint64_t, bool) override {}
  void OnSharedLockOpened(SyncFileEntry*, const PathVector&, const SLOpenRecord&,
                          const std::shared_ptr<SLResolvedUser>&) override {}
  void OnSharedLockClosed(SyncFileEntry*, const PathVector&) override {}
  void FindOwnerPeer(SyncFileEntry*) override {}

  void AddDownloaded(uint64_t) override {}
  void AddUploaded(uint64_t) override {}
};
