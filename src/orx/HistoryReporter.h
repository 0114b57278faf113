#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "orx/HistoryEventHandler.h"
#include "util/ByteVector.h"

class JsonSerializer;
class SyncFileEntry;

// Turns the core events a user cares about into stamped history records and
// hands each to its handlers (the console events handler, the transfers'
// event logs). One per process; the core manager's start makes it listen to
// the core's event queue as "HistoryReporter" and reads
// enable_history_reporter then: a disabled reporter listens to nothing and
// refuses every handler.
//
// Threads: the hooks run where the queue delivers; ReportEvent on any
// thread. The recursive mutex is held while every handler runs, so a
// handler may report from inside OnHistoryEvent; handlers take their own
// locks after it, never before.
class HistoryReporter final : public AsyncCoreListeners::AsyncListener {
 public:
  using TransferInfo = AsyncCoreListeners::TransferInfo;
  using PeerInfo = AsyncCoreListeners::PeerInfo;

  // The per-file code of a failed download that the reporter wants queued.
  static constexpr int32_t kWantedDownloadFailure = 5;

  // The process's reporter.
  static HistoryReporter& Instance();

  // Enabled until ListenTo reads the setting: the settings are loaded only
  // by the core manager's start.
  HistoryReporter() = default;
  ~HistoryReporter();
  HistoryReporter(const HistoryReporter&) = delete;
  HistoryReporter& operator=(const HistoryReporter&) = delete;

  // Leaves the queue it listens to, if any; for a queue, reads
  // enable_history_reporter and joins the queue when it is on; off, it
  // refuses every handler from then on. Only while the
  // queue delivers nothing: the core manager's start and tear-down.
  void ListenTo(AsyncCoreListeners* events);
  bool IsEnabled() const { return enabled_; }

  // Stamps the record (the core's current second unless the record already
  // carries it; its number within the second) and gives it to every handler
  // in registration order.
  void ReportEvent(const std::shared_ptr<HistoryEvent>& event, uint64_t transferId);
  // False when disabled or already registered. Handlers are not owned and
  // must be removed before they go; never from inside OnHistoryEvent.
  bool AddHandler(HistoryEventHandler* handler);
  bool RemoveHandler(HistoryEventHandler* handler);

  // A new record of the core's current second; empty data becomes "{}".
  static std::shared_ptr<HistoryEvent> MakeEvent(std::string message, int32_t type, int32_t level,
                                                 uint64_t code, std::string source,
                                                 std::string meta, ByteVector data);
  void ReportAgentEvent(std::string message, int32_t type, int32_t level, uint64_t code,
                        std::string source, ByteVector data, uint64_t transferId = 0);
  void ReportTransferEvent(std::string message, int32_t type, int32_t level, uint64_t code,
                           const TransferInfo& transfer, ByteVector data);
  // Adds "path", "name", "size", "state" and, with hash bytes, "hash" after
  // what writer holds; an empty message becomes the default file message.
  void ReportFileEntryEvent(std::string message, const std::string& state, int32_t type,
                            int32_t level, uint64_t code, const SyncFileEntry& entry,
                            const TransferInfo& transfer, JsonSerializer& writer);
  void ReportPathEvent(std::string message, const std::string& state, int32_t type, int32_t level,
                       uint64_t code, const PathVector& path, const TransferInfo& transfer,
                       JsonSerializer& writer);
  // state, " file " and the name in double quotes.
  static std::string MakeDefaultFileMessage(const std::string& state, const std::string& name);

  // The queue's two questions, by what they decide.
  static bool AcceptDownloadFailure(int32_t kind) { return kind == kWantedDownloadFailure; }
  static bool AcceptTransferErrorChange(const std::shared_ptr<BaseTransferError>& item,
                                        int32_t change);

  // ---- AsyncCoreListeners::AsyncListener (HistoryReporterEvents.cpp)
  void OnSyncCoreStarted() override;
  void OnSyncCoreStopped() override;
  void OnSyncCoreDeviceNameChanged(const std::string& name) override;
  void OnSyncCoreError(SYNC_ERROR code, const std::string& message) override;
  void OnSyncNetworkReloaded() override;
  void OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName,
                                         const std::string& message) override;
  void OnSyncTransferAdded(const TransferInfo* transfer) override;
  void OnSyncTransferRemoved(const TransferInfo* transfer) override;
  void OnSyncTransferStateChanged(const TransferInfo* transfer, int32_t state,
                                  SYNC_ERROR lastError) override;
  void OnSyncTransferGotPeersFromTracker(const TransferInfo* transfer, const SockAddr& tracker,
                                         int32_t protocol, uint64_t peerCount) override;
  void OnSyncTransferWarning(const TransferInfo* transfer, int32_t change, int32_t warningType,
                             const std::string& message, SYNC_ERROR code) override;
  void OnSyncTransferTrackerError(
      const TransferInfo* transfer, int32_t change,
      const std::vector<AsyncCoreListeners::TrackerErrorRecord>& errors) override;
  void OnSyncTransferScriptStarted(const TransferInfo* transfer,
                                   const std::string& scriptName) override;
  void OnSyncTransferCommandFinished(const TransferInfo* transfer, const std::string& scriptName,
                                     int32_t result) override;
  void OnSyncTransferPaused(const TransferInfo* transfer, bool flag) override;
  void OnSyncTransferResumed(const TransferInfo* transfer, bool flag) override;
  void OnSyncTransferScanStarted(const TransferInfo* transfer, const TransferSize& size,
                                 bool firstScan) override;
  void OnSyncTransferScanFinished(const TransferInfo* transfer, const TransferSize& size,
                                  bool firstScan) override;
  void OnSyncTransferSyncStarted(const TransferInfo* transfer, const TransferSize& size) override;
  void OnSyncTransferSyncFinished(const TransferInfo* transfer, const TransferSize& size) override;
  void OnSyncTransferHighAvailabilityFailover(const TransferInfo* transfer) override;
  void OnSyncPeerConnected(const TransferInfo* transfer, const PeerInfo* peer,
                           const SockAddr& address, int32_t transport) override;
  void OnSyncPeerDisconnected(const TransferInfo* transfer, const PeerInfo* peer,
                              const SockAddr& address, int32_t transport) override;
  void OnSyncPeerError(const TransferInfo* transfer, const PeerInfo* peer, const SockAddr& address,
                       int32_t transport, SYNC_ERROR code, const std::string& message,
                       bool timeDifferenceError) override;
  void OnSyncRemoteFileAdded(const TransferInfo* transfer, const PeerID& peer,
                             const SyncFileEntry& entry) override;
  void OnSyncRemoteFileDeleted(const TransferInfo* transfer, const PeerID& peer,
                               const SyncFileEntry& entry) override;
  void OnSyncLocalFileAdded(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncLocalFileDeleted(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncLocalFileUpdated(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileDeletedNotSynced(const TransferInfo* transfer,
                                  const SyncFileEntry& entry) override;
  void OnSyncFileRenamed(const TransferInfo* transfer, const SyncFileEntry& oldEntry,
                         const SyncFileEntry& newEntry) override;
  void OnSyncFileArchived(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileDownloadCompleted(const TransferInfo* transfer, const SyncFileEntry& entry,
                                   bool succeeded) override;
  void OnSyncFileConflict(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileModified(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  // Per-file problems and their fixes (HistoryReporterFileProblems.cpp).
  void OnSyncFileError(const TransferInfo* transfer, const SyncFileEntry& entry, int32_t resolved,
                       int32_t kind) override;
  void OnSyncFileDownloadFailed(const TransferInfo* transfer, const SyncFileEntry& entry,
                                int32_t error, const std::string& message,
                                bool folderErrorActive) override;
  void OnSyncFileTooBig(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileInvalidated(const TransferInfo* transfer, const SyncFileEntry& entry,
                             InvalidatedKind kind) override;
  void OnSyncFileSkipped(const TransferInfo* transfer, const std::string& path,
                         const std::string& details) override;
  void OnSyncSharedLockRevoked(const TransferInfo* transfer, const PathVector& path,
                               uint64_t lockValue, bool timedOut) override;
  void OnSyncSharedLockOpened(const TransferInfo* transfer, const PathVector& path,
                              const SLOpenRecord& lock,
                              const std::shared_ptr<SLResolvedUser>& owner) override;
  void OnSyncSharedLockClosed(const TransferInfo* transfer, const PathVector& path) override;

  bool WantsTransferWarning(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& item,
                            int32_t change) override;
  bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int32_t error,
                                bool folderErrorActive) override;

  // The type of the socket-buffer record (reported one core pass later).
  void ReportSocketBufferTooSmall(const std::string& bufferName);

 private:
  void ReportFileRow(int32_t hook, const TransferInfo* transfer, const SyncFileEntry& entry);

  AsyncCoreListeners* events_ = nullptr;
  std::recursive_mutex mutex_;
  std::vector<HistoryEventHandler*> handlers_;
  bool enabled_ = true;
  int64_t lastSecond_ = 0;
  int32_t secondSeq_ = 0;
};
