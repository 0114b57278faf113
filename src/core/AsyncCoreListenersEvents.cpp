// What each core event of the asynchronous queue becomes: the overrides that
// build the records (core thread, CoreLock) and the delivery of a record to
// the listener operation of its kind.

#include <utility>

#include "core/AsyncCoreListeners.h"
#include "core/BaseCoreError.h"
#include "core/CoreState.h"
#include "core/FileEntryError.h"
#include "core/FolderState.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferError.h"
#include "core/TransferWarningTrackerError.h"
#include "logging/Log.h"
#include "net/TrackerAddress.h"
#include "net/TrackerController.h"
#include "net/TrackerServer.h"
#include "net/Transport.h"
#include "shared-locks/SharedLockNode.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJob.h"

namespace {

// The bit of an error's flags word that lets its message travel.
constexpr uint32_t kFlagMessage = 0x4;

std::string ScriptNameOf(BaseTransfer* job) {
  const auto* transferJob = dynamic_cast<const TransferJob*>(job);
  return transferJob != nullptr ? transferJob->GetScriptName() : std::string();
}

// The primary address, or the secondary one while the primary has no port.
const SockAddr& ReportedAddress(const SyncPeer& peer) {
  return peer.GetAddress().GetPort() != 0 ? peer.GetAddress() : peer.GetLastAddress();
}

}  // namespace

template <typename Query>
bool AsyncCoreListeners::AnyListenerWants(Query&& query) {
  bool wanted = false;
  listeners_.Notify([&](AsyncListener* listener) {
    if (!wanted) wanted = query(listener);
  });
  return wanted;
}

void AsyncCoreListeners::OnDeviceNameChanged(const std::string& oldName,
                                             const std::string& newName) {
  if (!oldName.empty()) EnqueueEvent(std::make_unique<DeviceNameChangedEvent>(newName));
}

void AsyncCoreListeners::OnNetworkReloaded() {
  EnqueueEvent(std::make_unique<Event>(4));
}

void AsyncCoreListeners::OnSocketBufferTooSmall(const std::string& socketKind,
                                                const std::string& message) {
  EnqueueEvent(std::make_unique<SocketTooSmallEvent>(socketKind, message));
}

void AsyncCoreListeners::OnCoreError(std::shared_ptr<BaseCoreError> error) {
  if (error == nullptr) return;
  EnqueueEvent(std::make_unique<CoreErrorEvent>(error->code, error->GetMessage()));
}

void AsyncCoreListeners::OnTransferStateChanged(BaseTransfer* job) {
  EnqueueEvent(std::make_unique<TransferStateChangedEvent>(
      GetTransferInfo(job), job->jobState, job->folderState->GetLastErrorInfo().sync_error));
}

void AsyncCoreListeners::OnTransferScriptStarted(BaseTransfer* job) {
  EnqueueEvent(std::make_unique<TransferGenericEvent>(13, GetTransferInfo(job), ScriptNameOf(job)));
}

void AsyncCoreListeners::OnTransferCommandFinished(BaseTransfer* job, int result) {
  EnqueueEvent(std::make_unique<TransferCommandFinishedEvent>(GetTransferInfo(job),
                                                              ScriptNameOf(job), result));
}

void AsyncCoreListeners::OnFileSkipped(BaseTransfer* job, const std::string& path,
                                       const std::string& reason) {
  EnqueueEvent(std::make_unique<FileSkippedEvent>(GetTransferInfo(job), path, reason));
}

PathVector AsyncCoreListeners::LockPath(const SharedLockNode& node) {
  const char separator = node.GetSeparator();
  std::string text;
  for (const std::string_view component : node.GetPathComponents()) {
    if (!text.empty()) text += separator;
    text += component;
  }
  return PathVector::FromString(text, separator);
}

void AsyncCoreListeners::OnSharedLockRevoked(const void* /*opaque*/, BaseTransfer* folder,
                                             const SharedLockNode& lock, uint64_t value,
                                             bool timedOut) {
  EnqueueEvent(std::make_unique<SharedLockRevokedEvent>(GetTransferInfo(folder), LockPath(lock),
                                                        value, timedOut));
}

void AsyncCoreListeners::OnSharedLockOpened(const void* /*opaque*/, BaseTransfer* folder,
                                            const SharedLockNode& path,
                                            const SLOpenRecord& record,
                                            const std::shared_ptr<SLResolvedUser>& owner) {
  EnqueueEvent(std::make_unique<SharedLockOpenEvent>(GetTransferInfo(folder), LockPath(path),
                                                     record, owner));
}

void AsyncCoreListeners::OnSharedLockClosed(const void* /*opaque*/, BaseTransfer* folder,
                                            const SharedLockNode& path) {
  EnqueueEvent(std::make_unique<SharedLockCloseEvent>(GetTransferInfo(folder), LockPath(path)));
}

void AsyncCoreListeners::OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) {
  EnqueueEvent(std::make_unique<TransferErrorEvent>(GetTransferInfo(transfer), error));
}

void AsyncCoreListeners::OnTransferWarningAdded(BaseTransfer* transfer,
                                                const std::shared_ptr<BaseError>& item) {
  OnWarningChange(transfer, item, kChangeAdded);
}

void AsyncCoreListeners::OnTransferWarningUpdated(BaseTransfer* transfer,
                                                  const std::shared_ptr<BaseError>& item) {
  OnWarningChange(transfer, item, kChangeUpdated);
}

void AsyncCoreListeners::OnTransferWarningRemoved(BaseTransfer* transfer,
                                                  const std::shared_ptr<BaseError>& item) {
  OnWarningChange(transfer, item, kChangeRemoved);
}

void AsyncCoreListeners::OnWarningChange(BaseTransfer* transfer,
                                         const std::shared_ptr<BaseError>& item, int32_t change) {
  const std::shared_ptr<BaseTransferError> error =
      std::dynamic_pointer_cast<BaseTransferError>(item);
  if (!AnyListenerWants([&](AsyncListener* listener) {
        return listener->WantsTransferWarning(transfer, error, change);
      })) {
    return;
  }
  const std::shared_ptr<TransferWarning> warning =
      error != nullptr ? error->AsTransferWarning() : nullptr;
  if (warning != nullptr && warning->GetWarningType() == TransferWarningTrackerError::kType) {
    auto event = std::make_unique<TrackerErrorEvent>(GetTransferInfo(transfer), change);
    const auto& trackers = static_cast<const TransferWarningTrackerError&>(*warning).GetTrackers();
    for (const auto& [tracker, errors] : trackers) {
      for (const auto& [protocol, info] : errors) {
        const bool ipv4 = protocol == TransferWarningTrackerError::kUtp4 ||
                          protocol == TransferWarningTrackerError::kTcp4;
        const bool utp = protocol == TransferWarningTrackerError::kUtp4 ||
                         protocol == TransferWarningTrackerError::kUtp6;
        event->errors.push_back({ipv4 ? tracker.ipv4 : tracker.ipv6, utp ? "UTP" : "TCP", info});
      }
    }
    EnqueueEvent(std::move(event));
    return;
  }
  auto event = std::make_unique<TransferWarningEvent>(GetTransferInfo(transfer), change);
  if (warning != nullptr) event->warning_type = warning->GetWarningType();
  const std::shared_ptr<TransferError> transferError =
      error != nullptr ? error->AsTransferError() : nullptr;
  if (transferError != nullptr) {
    event->code = transferError->GetCode();
    if ((transferError->GetFlags() & kFlagMessage) != 0 && change != kChangeRemoved) {
      event->message = transferError->GetMessage();
    }
  }
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::OnTransferPaused(BaseTransfer* transfer, bool flag) {
  EnqueueEvent(std::make_unique<TransferGenericEvent>(15, GetTransferInfo(transfer), flag));
}

void AsyncCoreListeners::OnTransferResumed(BaseTransfer* transfer, bool flag) {
  EnqueueEvent(std::make_unique<TransferGenericEvent>(16, GetTransferInfo(transfer), flag));
}

void AsyncCoreListeners::OnTransferGotPeersFromTracker(BaseTransfer* transfer,
                                                       const TrackerAddress& tracker,
                                                       uint64_t peerCount) {
  // A key the controller does not hold and a tracker already gone look the
  // same here: neither can be asked its family.
  const std::shared_ptr<Tracker::Server> server =
      Tracker::Controller::Instance().FindServer({tracker.ipv4, tracker.ipv6});
  if (server == nullptr) {
    ASSERT_FAILED();
    return;
  }
  const int32_t family = server->GetAddressFamily();
  auto event = std::make_unique<TransferGotPeersFromTrackerEvent>(
      GetTransferInfo(transfer), family == 2 ? tracker.ipv4 : tracker.ipv6, family, peerCount);
  const TRANSPORT transport = server->GetTransport();
  event->protocol = transport == TRANSPORT::TCP ? 1
                    : (transport == TRANSPORT::uTP || transport == TRANSPORT::uTP2 ||
                       transport == TRANSPORT::uTP3)
                        ? 2
                        : static_cast<int32_t>(transport);
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::QueueScanEvent(int32_t kind, BaseTransfer* transfer, bool firstScan) {
  EnqueueEvent(std::make_unique<TransferScanEvent>(kind, GetTransferInfo(transfer),
                                                   transfer->GetTransferSizeOrEmpty(), firstScan));
}

void AsyncCoreListeners::QueueSyncEvent(int32_t kind, BaseTransfer* transfer) {
  EnqueueEvent(std::make_unique<TransferSyncEvent>(kind, GetTransferInfo(transfer),
                                                   transfer->GetTransferSizeOrEmpty()));
}

void AsyncCoreListeners::OnTransferScanStarted(BaseTransfer* transfer, int kind) {
  QueueScanEvent(17, transfer, kind != 0);
}

void AsyncCoreListeners::OnTransferPeriodicScanCompleted(BaseTransfer* transfer, bool flag) {
  QueueScanEvent(18, transfer, flag);
}

void AsyncCoreListeners::OnTransferSyncStarted(BaseTransfer* transfer) {
  QueueSyncEvent(19, transfer);
}

void AsyncCoreListeners::OnTransferSyncFinished(BaseTransfer* transfer) {
  QueueSyncEvent(20, transfer);
}

void AsyncCoreListeners::OnHighAvailabilityFailover(BaseTransfer* transfer) {
  EnqueueEvent(std::make_unique<TransferEvent>(21, GetTransferInfo(transfer)));
}

void AsyncCoreListeners::QueuePeerEvent(int32_t kind, BaseTransfer* transfer, SyncPeer* peer) {
  auto event = std::make_unique<PeerEvent>(kind);
  event->transfer = GetTransferInfo(transfer);
  event->peer = GetPeerInfo(peer);
  event->address = ReportedAddress(*peer);
  event->transport = static_cast<int32_t>(peer->GetTransport());
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::OnPeerConnected(BaseTransfer* transfer, SyncPeer* peer) {
  QueuePeerEvent(22, transfer, peer);
}

void AsyncCoreListeners::OnPeerDisconnected(BaseTransfer* transfer, SyncPeer* peer) {
  QueuePeerEvent(23, transfer, peer);
  peerInfos_.erase(PeerKey(peer->GetPeerID()));
}

void AsyncCoreListeners::OnPeerStatChanged(BaseTransfer* transfer, SyncPeer* peer) {
  QueuePeerEvent(25, transfer, peer);
}

void AsyncCoreListeners::OnPeerError(BaseTransfer* transfer, SyncPeer* peer) {
  auto event = std::make_unique<PeerErrorEvent>(24);
  event->transfer = GetTransferInfo(transfer);
  event->peer = GetPeerInfo(peer);
  event->address = ReportedAddress(*peer);
  event->transport = static_cast<int32_t>(peer->GetTransport());
  event->error_code = peer->GetLastError();
  event->error_message = peer->GetLastErrorMessage();
  SyncManager* manager = SyncManager::Instance();
  event->time_difference_error =
      manager != nullptr && manager->GetCoreState().IsErrorActive(kTimeDifferenceError, true);
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                                 int code) {
  EnqueueEvent(
      std::make_unique<FileDownloadCompletedEvent>(GetTransferInfo(transfer), entry, code != 0));
}

void AsyncCoreListeners::OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer,
                                           const PeerID& peer) {
  EnqueueEvent(std::make_unique<RemoteFileEvent>(26, GetTransferInfo(transfer), peer, entry));
}

void AsyncCoreListeners::OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                                             const PeerID& peer) {
  EnqueueEvent(std::make_unique<RemoteFileEvent>(27, GetTransferInfo(transfer), peer, entry));
}

void AsyncCoreListeners::OnRemoteFileChanged(const SyncFileEntry& first,
                                             const SyncFileEntry& second, BaseTransfer* transfer,
                                             const PeerID& peer) {
  EnqueueEvent(
      std::make_unique<RemoteFileChangedEvent>(GetTransferInfo(transfer), peer, first, second));
}

void AsyncCoreListeners::QueueFileEvent(int32_t kind, BaseTransfer* transfer,
                                        const SyncFileEntry& entry) {
  EnqueueEvent(std::make_unique<FileEvent>(kind, GetTransferInfo(transfer), entry));
}

void AsyncCoreListeners::OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(29, transfer, entry);
}

void AsyncCoreListeners::OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(30, transfer, entry);
}

void AsyncCoreListeners::OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(31, transfer, entry);
}

void AsyncCoreListeners::OnFileDeletedNotSynced(const SyncFileEntry& entry,
                                                BaseTransfer* transfer) {
  QueueFileEvent(32, transfer, entry);
}

void AsyncCoreListeners::OnFileArchived(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(34, transfer, entry);
}

void AsyncCoreListeners::OnFileConflict(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(36, transfer, entry);
}

void AsyncCoreListeners::OnFileModified(const SyncFileEntry& entry, BaseTransfer* transfer) {
  QueueFileEvent(37, transfer, entry);
}

void AsyncCoreListeners::OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) {
  QueueFileEvent(40, transfer, entry);
}

void AsyncCoreListeners::OnFileInvalidated(BaseTransfer* transfer, const SyncFileEntry& entry,
                                           InvalidatedKind kind) {
  auto event = std::make_unique<FileEvent>(41, GetTransferInfo(transfer), entry);
  event->invalidatedKind = kind;
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::OnFileFutureModificationTime(const SyncFileEntry& entry,
                                                      BaseTransfer* transfer) {
  QueueFileEvent(43, transfer, entry);
}

void AsyncCoreListeners::OnFileRenamed(const SyncFileEntry& newEntry, const SyncFileEntry& oldEntry,
                                       BaseTransfer* transfer) {
  EnqueueEvent(std::make_unique<FileRenamedEvent>(GetTransferInfo(transfer), oldEntry, newEntry));
}

void AsyncCoreListeners::OnFileError(BaseTransfer* transfer, const SyncFileEntry& entry,
                                     int error) {
  EnqueueEvent(std::make_unique<FileErrorEvent>(GetTransferInfo(transfer), entry, 0, error));
}

void AsyncCoreListeners::OnPathError(BaseTransfer* transfer, const SyncFileEntry& entry,
                                     int error) {
  EnqueueEvent(std::make_unique<FileErrorEvent>(GetTransferInfo(transfer), entry, 1, error));
}

void AsyncCoreListeners::OnFileDownloadFailed(BaseTransfer* transfer, const SyncFileEntry& entry,
                                              std::shared_ptr<BaseFileEntryError> error) {
  if (error == nullptr) return;
  const bool folderErrorActive = transfer->folderState->IsFileErrorReported(*error);
  const int32_t code = error->GetKind();
  if (!AnyListenerWants([&](AsyncListener* listener) {
        return listener->WantsFileDownloadFailure(transfer, entry, code, folderErrorActive);
      })) {
    return;
  }
  auto event = std::make_unique<FileEntryErrorEvent>(GetTransferInfo(transfer), entry);
  event->error = code;
  event->message = error->GetMessage();
  event->folder_error_active = folderErrorActive;
  EnqueueEvent(std::move(event));
}

void AsyncCoreListeners::Deliver(AsyncListener* listener, const Event& event) {
  switch (event.kind) {
    case 0:
      return listener->OnSyncCoreStarted();
    case 1:
      return listener->OnSyncCoreStopped();
    case 2:
      return listener->OnSyncCoreDeviceNameChanged(
          static_cast<const DeviceNameChangedEvent&>(event).name);
    case 3: {
      const auto& e = static_cast<const CoreErrorEvent&>(event);
      return listener->OnSyncCoreError(e.code, e.message);
    }
    case 4:
      return listener->OnSyncNetworkReloaded();
    case 5: {
      const auto& e = static_cast<const SocketTooSmallEvent&>(event);
      return listener->OnSyncNetworkSocketBufferTooSmall(e.buffer_name, e.message);
    }
    case 6:
      return listener->OnSyncTransferAdded(static_cast<const TransferEvent&>(event).transfer.get());
    case 7:
      return listener->OnSyncTransferRemoved(
          static_cast<const TransferEvent&>(event).transfer.get());
    case 8: {
      const auto& e = static_cast<const TransferStateChangedEvent&>(event);
      return listener->OnSyncTransferStateChanged(e.transfer.get(), e.state, e.last_error);
    }
    case 9: {
      const auto& e = static_cast<const TransferGotPeersFromTrackerEvent&>(event);
      return listener->OnSyncTransferGotPeersFromTracker(e.transfer.get(), e.tracker_address,
                                                         e.protocol, e.peer_count);
    }
    case 10: {
      const auto& e = static_cast<const TransferErrorEvent&>(event);
      return listener->OnSyncTransferError(e.transfer.get(), e.error);
    }
    case 11: {
      const auto& e = static_cast<const TransferWarningEvent&>(event);
      return listener->OnSyncTransferWarning(e.transfer.get(), e.change, e.warning_type, e.message,
                                             e.code);
    }
    case 12: {
      const auto& e = static_cast<const TrackerErrorEvent&>(event);
      return listener->OnSyncTransferTrackerError(e.transfer.get(), e.change, e.errors);
    }
    case 13: {
      const auto& e = static_cast<const TransferGenericEvent&>(event);
      return listener->OnSyncTransferScriptStarted(e.transfer.get(),
                                                   std::get<std::string>(e.value));
    }
    case 14: {
      const auto& e = static_cast<const TransferCommandFinishedEvent&>(event);
      return listener->OnSyncTransferCommandFinished(e.transfer.get(), e.script_name, e.result);
    }
    case 15: {
      const auto& e = static_cast<const TransferGenericEvent&>(event);
      return listener->OnSyncTransferPaused(e.transfer.get(), std::get<bool>(e.value));
    }
    case 16: {
      const auto& e = static_cast<const TransferGenericEvent&>(event);
      return listener->OnSyncTransferResumed(e.transfer.get(), std::get<bool>(e.value));
    }
    case 17: {
      const auto& e = static_cast<const TransferScanEvent&>(event);
      return listener->OnSyncTransferScanStarted(e.transfer.get(), e.size, e.is_first_scan);
    }
    case 18: {
      const auto& e = static_cast<const TransferScanEvent&>(event);
      return listener->OnSyncTransferScanFinished(e.transfer.get(), e.size, e.is_first_scan);
    }
    case 19: {
      const auto& e = static_cast<const TransferSyncEvent&>(event);
      return listener->OnSyncTransferSyncStarted(e.transfer.get(), e.size);
    }
    case 20: {
      const auto& e = static_cast<const TransferSyncEvent&>(event);
      return listener->OnSyncTransferSyncFinished(e.transfer.get(), e.size);
    }
    case 21:
      return listener->OnSyncTransferHighAvailabilityFailover(
          static_cast<const TransferEvent&>(event).transfer.get());
    case 22:
    case 23: {
      const auto& e = static_cast<const PeerEvent&>(event);
      if (event.kind == 22) {
        return listener->OnSyncPeerConnected(e.transfer.get(), e.peer.get(), e.address,
                                             e.transport);
      }
      return listener->OnSyncPeerDisconnected(e.transfer.get(), e.peer.get(), e.address,
                                              e.transport);
    }
    case 24: {
      const auto& e = static_cast<const PeerErrorEvent&>(event);
      return listener->OnSyncPeerError(e.transfer.get(), e.peer.get(), e.address, e.transport,
                                       e.error_code, e.error_message, e.time_difference_error);
    }
    case 25: {
      const auto& e = static_cast<const PeerEvent&>(event);
      return listener->OnSyncPeerStatChanged(e.transfer.get(), e.peer.get());
    }
    case 47: {
      const auto& e = static_cast<const PeerEvent&>(event);
      return listener->OnSyncPeerInfoChanged(e.transfer.get(), e.peer.get());
    }
    case 26:
    case 27: {
      const auto& e = static_cast<const RemoteFileEvent&>(event);
      if (event.kind == 26) {
        return listener->OnSyncRemoteFileAdded(e.transfer.get(), e.peer_id, e.entry);
      }
      return listener->OnSyncRemoteFileDeleted(e.transfer.get(), e.peer_id, e.entry);
    }
    case 28: {
      const auto& e = static_cast<const RemoteFileChangedEvent&>(event);
      return listener->OnSyncRemoteFileChanged(e.transfer.get(), e.peer_id, e.entry,
                                               e.second_entry);
    }
    case 33: {
      const auto& e = static_cast<const FileRenamedEvent&>(event);
      return listener->OnSyncFileRenamed(e.transfer.get(), e.old_entry, e.new_entry);
    }
    case 35: {
      const auto& e = static_cast<const FileDownloadCompletedEvent&>(event);
      return listener->OnSyncFileDownloadCompleted(e.transfer.get(), e.entry, e.succeeded);
    }
    case 38: {
      const auto& e = static_cast<const FileErrorEvent&>(event);
      return listener->OnSyncFileError(e.transfer.get(), e.entry, e.is_path_error, e.error);
    }
    case 39: {
      const auto& e = static_cast<const FileEntryErrorEvent&>(event);
      return listener->OnSyncFileDownloadFailed(e.transfer.get(), e.entry, e.error, e.message,
                                                e.folder_error_active);
    }
    case 42: {
      const auto& e = static_cast<const FileSkippedEvent&>(event);
      return listener->OnSyncFileSkipped(e.transfer.get(), e.path, e.details);
    }
    case 44: {
      const auto& e = static_cast<const SharedLockRevokedEvent&>(event);
      return listener->OnSyncSharedLockRevoked(e.transfer.get(), e.path, e.lock_value,
                                               e.timed_out);
    }
    case 45: {
      const auto& e = static_cast<const SharedLockOpenEvent&>(event);
      return listener->OnSyncSharedLockOpened(e.transfer.get(), e.path, e.lock, e.owner);
    }
    case 46: {
      const auto& e = static_cast<const SharedLockCloseEvent&>(event);
      return listener->OnSyncSharedLockClosed(e.transfer.get(), e.path);
    }
    default:
      break;
  }
  const auto& e = static_cast<const FileEvent&>(event);
  const TransferInfo* transfer = e.transfer.get();
  switch (event.kind) {
    case 29:
      return listener->OnSyncLocalFileAdded(transfer, e.entry);
    case 30:
      return listener->OnSyncLocalFileDeleted(transfer, e.entry);
    case 31:
      return listener->OnSyncLocalFileUpdated(transfer, e.entry);
    case 32:
      return listener->OnSyncFileDeletedNotSynced(transfer, e.entry);
    case 34:
      return listener->OnSyncFileArchived(transfer, e.entry);
    case 36:
      return listener->OnSyncFileConflict(transfer, e.entry);
    case 37:
      return listener->OnSyncFileModified(transfer, e.entry);
    case 40:
      return listener->OnSyncFileTooBig(transfer, e.entry);
    case 41:
      return listener->OnSyncFileInvalidated(transfer, e.entry, e.invalidatedKind);
    case 43:
      return listener->OnSyncFileAccessError(transfer, e.entry);
    default:
      ASSERT_FATAL();
  }
}
