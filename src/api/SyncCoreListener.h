#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <string>

#include "core/SyncError.h"
#include "fs/InvalidatedKind.h"

class AgentTags;
class BaseCoreError;
class BaseError;
class BaseFileEntryError;
class BaseTransfer;
class BencEntity;
class ByteVector;
class ErrorInfo;
class PeerID;
class SharedLockNode;
class SyncFileEntry;
class SyncFilesController;
class SyncPeer;
struct PostponedJob;
struct SLOpenRecord;
struct SLResolvedUser;
struct TrackerAddress;

// The settings-store key named by OnSettingChanged.
struct ChangedSetting {
  uint32_t id;
  std::string name;
};

// The one interface through which the core tells everybody else what
// happened. A component derives from it, overrides the operations it cares
// about and registers itself in a listener list (ListenerList.h): the
// process-wide list for events about the agent, a transfer's own list for
// events about that transfer. Every operation has an empty default, so an
// operation a listener does not override costs nothing but the call, and a
// firing loop may skip it.
//
// The operations keep their order: their places are fixed, including those
// never raised (OnUiPendingEvent, OnPolicyReapplyRequested, OnReserved54,
// OnSelectiveSyncChanged, OnReserved68, OnFileVersionSeen, OnReserved94,
// OnDesktopFileEvent, OnDesktopProgress). The opaque first argument of
// OnFileVersionArrived, OnFileVersionSeen and the shared-lock operations is
// read by no implementer.
//
// Threads: every operation runs on the core thread, or on a thread that holds
// the CoreLock, in the order the events were raised. An implementation that
// serves another thread copies what it needs during the call. A listener is
// owned and destroyed through its own class, never through this interface.
class SyncCoreListener {
 public:
  static constexpr int kOperationCount = 104;

  virtual void OnSettingsLoaded() {}
  virtual void OnCoreStarted() {}
  virtual void OnTransfersLoading() {}
  virtual void OnSecondsTick(time_t /*now*/) {}
  virtual void OnPaused() {}
  virtual void OnResumed() {}
  virtual void OnDebugLogEnabledChanged(bool /*enabled*/) {}
  virtual void OnDeviceNameChanged(const std::string& /*oldName*/, const std::string& /*newName*/) {
  }
  virtual void OnUiPendingEvent() {}
  virtual void OnPolicyReapplyRequested() {}
  virtual void OnShutdown() {}
  virtual void OnNetworkReloaded() {}
  virtual void OnSocketBufferTooSmall(const std::string& /*socketKind*/,
                                      const std::string& /*message*/) {}
  virtual void OnCoreError(std::shared_ptr<BaseCoreError> /*error*/) {}
  virtual void OnManagementConnectionStateChanged(int /*state*/, const std::string& /*message*/) {}
  virtual void OnManagementConnectionError(SYNC_ERROR /*code*/, const std::string& /*message*/) {}
  virtual void OnPendingJobsChanged(const std::deque<std::shared_ptr<PostponedJob>>& /*jobs*/) {}
  virtual void OnAgentTagsChanged(const AgentTags& /*tags*/) {}
  virtual void OnLongRunningTaskResult(const BencEntity& /*result*/) {}
  virtual void OnTransferStateChanged(BaseTransfer* /*job*/) {}
  virtual void OnTransferScriptStarted(BaseTransfer* /*job*/) {}
  virtual void OnTransferCommandFinished(BaseTransfer* /*job*/, int /*result*/) {}
  virtual void OnFileSkipped(BaseTransfer* /*job*/, const std::string& /*path*/,
                             const std::string& /*reason*/) {}
  virtual void OnTransferAdded(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferRemoved(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferError(BaseTransfer* /*transfer*/, const ErrorInfo& /*error*/) {}
  virtual void OnTransferWarningAdded(BaseTransfer* /*transfer*/,
                                      const std::shared_ptr<BaseError>& /*item*/) {}
  virtual void OnTransferWarningUpdated(BaseTransfer* /*transfer*/,
                                        const std::shared_ptr<BaseError>& /*item*/) {}
  virtual void OnTransferWarningRemoved(BaseTransfer* /*transfer*/,
                                        const std::shared_ptr<BaseError>& /*item*/) {}
  virtual void OnTransferCountersChanged(BaseTransfer* /*transfer*/, int64_t /*a*/, int64_t /*b*/) {
  }
  virtual void OnTransferPeersStatChanged(BaseTransfer* /*transfer*/, uint64_t /*outstanding*/,
                                          uint64_t /*bytesToDownload*/) {}
  virtual void OnTransferStatusChanged(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferSyncProgress(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferSizeChanged(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferPaused(BaseTransfer* /*transfer*/, bool /*flag*/) {}
  virtual void OnTransferResumed(BaseTransfer* /*transfer*/, bool /*flag*/) {}
  virtual void OnTransferGotPeersFromTracker(BaseTransfer* /*transfer*/,
                                             const TrackerAddress& /*tracker*/,
                                             uint64_t /*peerCount*/) {}
  virtual void OnTransferEventsLogArchived(const std::string& /*transferId*/,
                                           const std::string& /*archivePath*/) {}
  virtual void OnTransferScanStarted(BaseTransfer* /*transfer*/, int /*kind*/) {}
  virtual void OnTransferPeriodicScanCompleted(BaseTransfer* /*transfer*/, bool /*flag*/) {}
  virtual void OnTransferSyncStarted(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferSyncFinished(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferUploadFinished(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferInfoChanged(BaseTransfer* /*transfer*/) {}
  // reason: 0 a new name, 1 a new path or location, 2 a new path of a sync
  // folder, 3 a new folder key of another access level.
  virtual void OnTransferPathChanged(BaseTransfer* /*transfer*/, int /*reason*/) {}
  virtual void OnHighAvailabilityFailover(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferJobRegistered(BaseTransfer* /*transfer*/) {}
  virtual void OnTransferJobRemoved(BaseTransfer* /*transfer*/) {}
  virtual void OnDeletePendingFolderRegistered(BaseTransfer* /*transfer*/) {}
  virtual void OnSyncFolderDestroyed(BaseTransfer* /*folder*/) {}
  virtual void OnSyncFolderFileEvent(BaseTransfer* /*folder*/, const std::string& /*text*/) {}
  virtual void OnFilesControllerReady(BaseTransfer* /*folder*/,
                                      SyncFilesController* /*controller*/) {}
  virtual void OnFolderLowDiskSpace(BaseTransfer* /*folder*/) {}
  virtual void OnFileEditConflict(const SyncFileEntry& /*entry*/, BaseTransfer* /*folder*/) {}
  virtual void OnReserved54() {}
  virtual void OnSelectiveSyncChanged(BaseTransfer* /*transfer*/) {}
  virtual void OnPeerConnected(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerDisconnected(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerError(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerStatChanged(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/) {}
  virtual void OnPeerInfoChanged(BaseTransfer* /*transfer*/, SyncPeer* /*peer*/, bool /*flag*/) {}
  virtual void OnLocalTreeChanged(BaseTransfer* /*transfer*/) {}
  virtual void OnFileProgress(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/,
                              uint64_t /*pieceCount*/) {}
  virtual void OnFileDownloadCompleted(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/,
                                       int /*code*/) {}
  virtual void OnRemoteFileAdded(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/,
                                 const PeerID& /*peer*/) {}
  virtual void OnLocalFileAdded(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileRenamed(const SyncFileEntry& /*first*/, const SyncFileEntry& /*second*/,
                             BaseTransfer* /*transfer*/) {}
  virtual void OnRemoteFileDeleted(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/,
                                   const PeerID& /*peer*/) {}
  virtual void OnReserved68() {}
  virtual void OnFileVersionArrived(const void* /*opaque*/, const SyncFileEntry& /*entry*/) {}
  virtual void OnFileVersionSeen(const void* /*opaque*/, const SyncFileEntry& /*entry*/) {}
  virtual void OnFileLockStateChanged(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/,
                                      bool /*flag*/) {}
  virtual void OnLocalFileDeleted(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileEntryChanged(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnLocalFileUpdated(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileDeletedNotSynced(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileMoved(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileArchived(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnRemoteFileChanged(const SyncFileEntry& /*first*/, const SyncFileEntry& /*second*/,
                                   BaseTransfer* /*transfer*/, const PeerID& /*peer*/) {}
  virtual void OnSyncFolderStateChanged(BaseTransfer* /*folder*/) {}
  virtual void OnExclusiveMergeFinished(BaseTransfer* /*transfer*/) {}
  virtual void OnFileError(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/,
                           int /*error*/) {}
  virtual void OnPathError(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/,
                           int /*error*/) {}
  // kind: what was done to the file the flag is set for.
  virtual void OnFileInvalidated(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/,
                                 InvalidatedKind /*kind*/) {}
  virtual void OnInvalidatedFileCountChanged(BaseTransfer* /*folder*/, int /*count*/) {}
  virtual void OnFileConflict(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileTooBig(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/) {}
  virtual void OnFileFutureModificationTime(const SyncFileEntry& /*entry*/,
                                            BaseTransfer* /*folder*/) {}
  virtual void OnSyncFolderFlagChanged(uint64_t /*value*/, BaseTransfer* /*folder*/,
                                       bool /*flag*/) {}
  virtual void OnFileAdded(BaseTransfer* /*transfer*/, const std::string& /*path*/,
                           const ByteVector& /*hash*/, uint64_t /*size*/) {}
  virtual void OnFileRemoved(BaseTransfer* /*transfer*/, const ByteVector& /*hash*/) {}
  virtual void OnStateSyncScheduled(BaseTransfer* /*transfer*/) {}
  virtual void OnFileModified(const SyncFileEntry& /*entry*/, BaseTransfer* /*transfer*/) {}
  virtual void OnFileDownloadFailed(BaseTransfer* /*transfer*/, const SyncFileEntry& /*entry*/,
                                    std::shared_ptr<BaseFileEntryError> /*error*/) {}
  virtual void OnReserved94() {}
  virtual void OnDesktopFileEvent(BaseTransfer* /*transfer*/, SYNC_ERROR /*code*/, bool /*flag*/) {}
  virtual void OnDesktopProgress(uint64_t /*a*/, uint64_t /*b*/) {}
  virtual void OnSettingChanged(const ChangedSetting& /*key*/, const std::string& /*oldValue*/,
                                const std::string& /*newValue*/) {}
  virtual void OnUiListChanged(int /*kind*/) {}
  virtual void OnSyncFolderStarted(BaseTransfer* /*folder*/) {}
  virtual void OnSyncFolderStopped(BaseTransfer* /*folder*/) {}
  virtual void OnSharedLockRevoked(const void* /*opaque*/, BaseTransfer* /*folder*/,
                                   const SharedLockNode& /*lock*/, uint64_t /*value*/,
                                   bool /*flag*/) {}
  virtual void OnSharedLockOpened(const void* /*opaque*/, BaseTransfer* /*folder*/,
                                  const SharedLockNode& /*path*/,
                                  const SLOpenRecord& /*record*/,
                                  const std::shared_ptr<SLResolvedUser>& /*owner*/) {}
  virtual void OnSharedLockClosed(const void* /*opaque*/, BaseTransfer* /*folder*/,
                                  const SharedLockNode& /*path*/) {}

 protected:
  SyncCoreListener() = default;
  SyncCoreListener(const SyncCoreListener&) = default;
  SyncCoreListener& operator=(const SyncCoreListener&) = default;
  ~SyncCoreListener() = default;
};
