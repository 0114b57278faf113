#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/ErrorInfo.h"
#include "core/PeerID.h"
#include "core/TransferSize.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/PathVector.h"
#include "net/util/SockAddr.h"
#include "shared-locks/SLOpenRecord.h"
#include "util/ByteVector.h"

class BaseTransfer;
class BaseTransferError;
class ScheduledTask;
class SyncPeer;
class WorkerPool;
struct SLResolvedUser;
struct ShareContext;

// The queue of core events for listeners that do slow work with them (the
// user event history, the history reporter). As a core listener it turns each
// event into a self-contained record (copies, and shared snapshots of the
// transfer and the peer, never pointers into live core objects), queues it,
// and hands the queue at most once per core second, as one job, to the
// "workers" pool, whose thread delivers every record to every registered
// AsyncListener. One batch is in flight at a time, so batches arrive in queue
// order; a drain while one runs leaves the queue for the next second. Stop
// delivers what is left on the stopping thread.
//
// Threads: the overrides, the queue, the caches and the drain run on the core
// thread under the CoreLock; DispatchEvent runs on a worker thread (and once
// on the stopping thread). AddListener and RemoveListener run only while
// nothing is delivered: during the core manager's start and after Stop.
class AsyncCoreListeners final : public SyncCoreListener {
 public:
  // Kinds run from 0 to kKindCount - 1; they double as history kinds.
  static constexpr int32_t kKindCount = 48;
  static constexpr int32_t kChangeAdded = 0;
  static constexpr int32_t kChangeRemoved = 1;
  static constexpr int32_t kChangeUpdated = 2;
  // The core error whose state kind 24 carries.
  static constexpr SYNC_ERROR kTimeDifferenceError = 1000000000300ULL;

  // A snapshot of a transfer, never changed once built (a refresh builds a
  // new one), shared by the cache and by every record that names it.
  struct TransferInfo {
    uint64_t id = 0;
    bool is_transfer_job = false;
    // 4 for a sync folder; else the job's type (3: script only).
    int32_t job_type = 4;
    std::string name;
    std::string path;
    std::string metadata;
    std::string root_path_utf8;
    std::string root_path;
    uint64_t date_added = 0;
    bool read_write = false;
    std::shared_ptr<ShareContext> share_context;

    // {"path": root_path_utf8 when set, "access": "RW" or "RO" unless a
    // script-only job}.
    ByteVector ToJson() const;
  };

  // A snapshot of a peer, held the same way.
  struct PeerInfo {
    // Bytes 12 to 19 of the id as one little-endian number: the cache key.
    uint64_t key = 0;
    PeerID peer_id;
    std::string peer_id_base32;
    std::string peer_id_text;
    std::string name_utf8;
    std::string name;
    std::string display_name_utf8;
    std::string display_name;
    uint32_t version = 0;
  };

  // ---- Records, one class per shape; kinds as listed at each.
  struct Event {
    explicit Event(int32_t eventKind) : kind(eventKind) {}
    virtual ~Event() = default;
    int32_t kind;
  };
  using TransferInfoPtr = std::shared_ptr<const TransferInfo>;
  using PeerInfoPtr = std::shared_ptr<const PeerInfo>;

  // 6, 7, 21.
  struct TransferEvent : Event {
    TransferEvent(int32_t k, TransferInfoPtr t) : Event(k), transfer(std::move(t)) {}
    TransferInfoPtr transfer;
  };
  // 22, 23, 25, 47.
  struct PeerEvent : Event {
    using Event::Event;
    TransferInfoPtr transfer;
    PeerInfoPtr peer;
    SockAddr address;
    int32_t transport = 0;
  };
  // 24.
  struct PeerErrorEvent : Event {
    using Event::Event;
    TransferInfoPtr transfer;
    PeerInfoPtr peer;
    SockAddr address;
    int32_t transport = 0;
    SYNC_ERROR error_code = SE_NO_ERROR;
    std::string error_message;
    bool time_difference_error = false;
  };
  // 29, 30, 31, 32, 34, 36, 37, 40, 41, 43.
  struct FileEvent : Event {
    FileEvent(int32_t k, TransferInfoPtr t, const SyncFileEntry& e)
        : Event(k), transfer(std::move(t)), entry(e) {}
    TransferInfoPtr transfer;
    SyncFileEntry entry;
    // 41's kind of local change.
    InvalidatedKind invalidatedKind = InvalidatedKind::kChanged;
  };
  // 26, 27.
  struct RemoteFileEvent : Event {
    RemoteFileEvent(int32_t k, TransferInfoPtr t, const PeerID& p, const SyncFileEntry& e)
        : Event(k), transfer(std::move(t)), peer_id(p), entry(e) {}
    TransferInfoPtr transfer;
    PeerID peer_id;
    SyncFileEntry entry;
  };
  // 28.
  struct RemoteFileChangedEvent : Event {
    RemoteFileChangedEvent(TransferInfoPtr t, const PeerID& p, const SyncFileEntry& e,
                           const SyncFileEntry& second)
        : Event(28), transfer(std::move(t)), peer_id(p), entry(e), second_entry(second) {}
    TransferInfoPtr transfer;
    PeerID peer_id;
    SyncFileEntry entry;
    SyncFileEntry second_entry;
  };
  // 33.
  struct FileRenamedEvent : Event {
    FileRenamedEvent(TransferInfoPtr t, const SyncFileEntry& oldEntry,
                     const SyncFileEntry& newEntry)
        : Event(33), transfer(std::move(t)), old_entry(oldEntry), new_entry(newEntry) {}
    TransferInfoPtr transfer;
    SyncFileEntry old_entry;
    SyncFileEntry new_entry;
  };
  // 35.
  struct FileDownloadCompletedEvent : Event {
    FileDownloadCompletedEvent(TransferInfoPtr t, const SyncFileEntry& e, bool ok)
        : Event(35), transfer(std::move(t)), entry(e), succeeded(ok) {}
    TransferInfoPtr transfer;
    SyncFileEntry entry;
    bool succeeded;
  };
  // 38.
  struct FileErrorEvent : Event {
    FileErrorEvent(TransferInfoPtr t, const SyncFileEntry& e, int32_t pathError, int32_t code)
        : Event(38), transfer(std::move(t)), entry(e), is_path_error(pathError), error(code) {}
    TransferInfoPtr transfer;
    SyncFileEntry entry;
    int32_t is_path_error;
    int32_t error;
  };
  // 39.
  struct FileEntryErrorEvent : Event {
    FileEntryErrorEvent(TransferInfoPtr t, const SyncFileEntry& e)
        : Event(39), transfer(std::move(t)), entry(e) {}
    TransferInfoPtr transfer;
    SyncFileEntry entry;
    int32_t error = 0;
    std::string message;
    bool folder_error_active = false;
  };
  // 42.
  struct FileSkippedEvent : Event {
    FileSkippedEvent(TransferInfoPtr t, std::string p, std::string d)
        : Event(42), transfer(std::move(t)), path(std::move(p)), details(std::move(d)) {}
    TransferInfoPtr transfer;
    std::string path;
    std::string details;
  };
  // 2.
  struct DeviceNameChangedEvent : Event {
    explicit DeviceNameChangedEvent(std::string n) : Event(2), name(std::move(n)) {}
    std::string name;
  };
  // 3.
  struct CoreErrorEvent : Event {
    CoreErrorEvent(SYNC_ERROR c, std::string m) : Event(3), code(c), message(std::move(m)) {}
    SYNC_ERROR code;
    std::string message;
  };
  // 5.
  struct SocketTooSmallEvent : Event {
    SocketTooSmallEvent(std::string b, std::string m)
        : Event(5), buffer_name(std::move(b)), message(std::move(m)) {}
    std::string buffer_name;
    std::string message;
  };
  // 8.
  struct TransferStateChangedEvent : Event {
    TransferStateChangedEvent(TransferInfoPtr t, int32_t s, SYNC_ERROR e)
        : Event(8), transfer(std::move(t)), state(s), last_error(e) {}
    TransferInfoPtr transfer;
    int32_t state;
    SYNC_ERROR last_error;
  };
  // 9.
  struct TransferGotPeersFromTrackerEvent : Event {
    TransferGotPeersFromTrackerEvent(TransferInfoPtr t, const SockAddr& a, int32_t f, uint64_t n)
        : Event(9), transfer(std::move(t)), tracker_address(a), address_family(f), peer_count(n) {}
    TransferInfoPtr transfer;
    SockAddr tracker_address;
    int32_t address_family;
    // The tracker connection's kind: 1 TCP, 2 uTP, else the transport's own
    // number.
    int32_t protocol = 0;
    uint64_t peer_count;
  };
  // 10.
  struct TransferErrorEvent : Event {
    TransferErrorEvent(TransferInfoPtr t, const ErrorInfo& e)
        : Event(10), transfer(std::move(t)), error(e) {}
    TransferInfoPtr transfer;
    ErrorInfo error;
  };
  // 11.
  struct TransferWarningEvent : Event {
    TransferWarningEvent(TransferInfoPtr t, int32_t c)
        : Event(11), transfer(std::move(t)), change(c) {}
    TransferInfoPtr transfer;
    int32_t change;
    int32_t warning_type = 0;
    std::string message;
    SYNC_ERROR code = SE_NO_ERROR;
  };
  // One tracker and connection kind of a tracker-error warning.
  struct TrackerErrorRecord {
    SockAddr address;
    // "UTP" or "TCP".
    std::string_view protocol;
    ErrorInfo error;
  };
  // 12.
  struct TrackerErrorEvent : Event {
    TrackerErrorEvent(TransferInfoPtr t, int32_t c)
        : Event(12), transfer(std::move(t)), change(c) {}
    TransferInfoPtr transfer;
    int32_t change;
    std::vector<TrackerErrorRecord> errors;
  };
  // 13 (a text), 15, 16 (a flag).
  struct TransferGenericEvent : Event {
    using Value = std::variant<std::monostate, bool, std::string>;
    TransferGenericEvent(int32_t k, TransferInfoPtr t, Value v)
        : Event(k), transfer(std::move(t)), value(std::move(v)) {}
    TransferInfoPtr transfer;
    Value value;
  };
  // 14.
  struct TransferCommandFinishedEvent : Event {
    TransferCommandFinishedEvent(TransferInfoPtr t, std::string s, int32_t r)
        : Event(14), transfer(std::move(t)), script_name(std::move(s)), result(r) {}
    TransferInfoPtr transfer;
    std::string script_name;
    int32_t result;
  };
  // 17, 18.
  struct TransferScanEvent : Event {
    TransferScanEvent(int32_t k, TransferInfoPtr t, const TransferSize& s, bool first)
        : Event(k), transfer(std::move(t)), size(s), is_first_scan(first) {}
    TransferInfoPtr transfer;
    TransferSize size;
    bool is_first_scan;
  };
  // 19, 20.
  struct TransferSyncEvent : Event {
    TransferSyncEvent(int32_t k, TransferInfoPtr t, const TransferSize& s)
        : Event(k), transfer(std::move(t)), size(s) {}
    TransferInfoPtr transfer;
    TransferSize size;
  };

  // 44.
  struct SharedLockRevokedEvent : Event {
    SharedLockRevokedEvent(TransferInfoPtr t, PathVector p, uint64_t value, bool timedOut)
        : Event(44),
          transfer(std::move(t)),
          path(std::move(p)),
          lock_value(value),
          timed_out(timedOut) {}
    TransferInfoPtr transfer;
    PathVector path;
    uint64_t lock_value;
    // True when the lock ended by time-out, false when an administrator
    // revoked it.
    bool timed_out;
  };
  // 45.
  struct SharedLockOpenEvent : Event {
    SharedLockOpenEvent(TransferInfoPtr t, PathVector p, const SLOpenRecord& record,
                        std::shared_ptr<SLResolvedUser> user)
        : Event(45),
          transfer(std::move(t)),
          path(std::move(p)),
          lock(record),
          owner(std::move(user)) {}
    TransferInfoPtr transfer;
    PathVector path;
    SLOpenRecord lock;
    // The resolved user of the open; may be empty.
    std::shared_ptr<SLResolvedUser> owner;
  };
  // 46.
  struct SharedLockCloseEvent : Event {
    SharedLockCloseEvent(TransferInfoPtr t, PathVector p)
        : Event(46), transfer(std::move(t)), path(std::move(p)) {}
    TransferInfoPtr transfer;
    PathVector path;
  };

  // What a slow consumer receives: one operation per kind, in kind order, on
  // the delivery thread with the record's data only, then two queries asked
  // on the core thread under the CoreLock, inside the core event, with the
  // live objects. Every default does nothing or answers false. Implementers
  // are destroyed through their own type.
  class AsyncListener {
   public:
    virtual void OnSyncCoreStarted() {}
    virtual void OnSyncCoreStopped() {}
    virtual void OnSyncCoreDeviceNameChanged(const std::string& /*name*/) {}
    virtual void OnSyncCoreError(SYNC_ERROR /*code*/, const std::string& /*message*/) {}
    virtual void OnSyncNetworkReloaded() {}
    virtual void OnSyncNetworkSocketBufferTooSmall(const std::string& /*bufferName*/,
                                                   const std::string& /*message*/) {}
    virtual void OnSyncTransferAdded(const TransferInfo* /*transfer*/) {}
    virtual void OnSyncTransferRemoved(const TransferInfo* /*transfer*/) {}
    virtual void OnSyncTransferStateChanged(const TransferInfo* /*transfer*/, int32_t /*state*/,
                                            SYNC_ERROR /*lastError*/) {}
    virtual void OnSyncTransferGotPeersFromTracker(const TransferInfo* /*transfer*/,
                                                   const SockAddr& /*tracker*/, int32_t /*protocol*/,
                                                   uint64_t /*peerCount*/) {}
    virtual void OnSyncTransferError(const TransferInfo* /*transfer*/, const ErrorInfo& /*error*/) {
    }
    virtual void OnSyncTransferWarning(const TransferInfo* /*transfer*/, int32_t /*change*/,
                                       int32_t /*warningType*/, const std::string& /*message*/,
                                       SYNC_ERROR /*code*/) {}
    virtual void OnSyncTransferTrackerError(const TransferInfo* /*transfer*/, int32_t /*change*/,
                                            const std::vector<TrackerErrorRecord>& /*errors*/) {}
    virtual void OnSyncTransferScriptStarted(const TransferInfo* /*transfer*/,
                                             const std::string& /*scriptName*/) {}
    virtual void OnSyncTransferCommandFinished(const TransferInfo* /*transfer*/,
                                               const std::string& /*scriptName*/,
                                               int32_t /*result*/) {}
    virtual void OnSyncTransferPaused(const TransferInfo* /*transfer*/, bool /*flag*/) {}
    virtual void OnSyncTransferResumed(const TransferInfo* /*transfer*/, bool /*flag*/) {}
    virtual void OnSyncTransferScanStarted(const TransferInfo* /*transfer*/,
                                           const TransferSize& /*size*/, bool /*firstScan*/) {}
    virtual void OnSyncTransferScanFinished(const TransferInfo* /*transfer*/,
                                            const TransferSize& /*size*/, bool /*firstScan*/) {}
    virtual void OnSyncTransferSyncStarted(const TransferInfo* /*transfer*/,
                                           const TransferSize& /*size*/) {}
    virtual void OnSyncTransferSyncFinished(const TransferInfo* /*transfer*/,
                                            const TransferSize& /*size*/) {}
    virtual void OnSyncTransferHighAvailabilityFailover(const TransferInfo* /*transfer*/) {}
    virtual void OnSyncPeerConnected(const TransferInfo* /*transfer*/, const PeerInfo* /*peer*/,
                                     const SockAddr& /*address*/, int32_t /*transport*/) {}
    virtual void OnSyncPeerDisconnected(const TransferInfo* /*transfer*/, const PeerInfo* /*peer*/,
                                        const SockAddr& /*address*/, int32_t /*transport*/) {}
    virtual void OnSyncPeerError(const TransferInfo* /*transfer*/, const PeerInfo* /*peer*/,
                                 const SockAddr& /*address*/, int32_t /*transport*/,
                                 SYNC_ERROR /*code*/, const std::string& /*message*/,
                                 bool /*timeDifferenceError*/) {}
    virtual void OnSyncPeerStatChanged(const TransferInfo* /*transfer*/, const PeerInfo* /*peer*/) {
    }
    // A peer's snapshot made again after its reported name or its version
    // changed: the name a peer reports comes after the event of its
    // connection.
    virtual void OnSyncPeerInfoChanged(const TransferInfo* /*transfer*/, const PeerInfo* /*peer*/) {
    }
    virtual void OnSyncRemoteFileAdded(const TransferInfo* /*transfer*/, const PeerID& /*peer*/,
                                       const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncRemoteFileDeleted(const TransferInfo* /*transfer*/, const PeerID& /*peer*/,
                                         const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncRemoteFileChanged(const TransferInfo* /*transfer*/, const PeerID& /*peer*/,
                                         const SyncFileEntry& /*entry*/,
                                         const SyncFileEntry& /*secondEntry*/) {}
    virtual void OnSyncLocalFileAdded(const TransferInfo* /*transfer*/,
                                      const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncLocalFileDeleted(const TransferInfo* /*transfer*/,
                                        const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncLocalFileUpdated(const TransferInfo* /*transfer*/,
                                        const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileDeletedNotSynced(const TransferInfo* /*transfer*/,
                                            const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileRenamed(const TransferInfo* /*transfer*/,
                                   const SyncFileEntry& /*oldEntry*/,
                                   const SyncFileEntry& /*newEntry*/) {}
    virtual void OnSyncFileArchived(const TransferInfo* /*transfer*/,
                                    const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileDownloadCompleted(const TransferInfo* /*transfer*/,
                                             const SyncFileEntry& /*entry*/, bool /*succeeded*/) {}
    virtual void OnSyncFileConflict(const TransferInfo* /*transfer*/,
                                    const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileModified(const TransferInfo* /*transfer*/,
                                    const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileError(const TransferInfo* /*transfer*/, const SyncFileEntry& /*entry*/,
                                 int32_t /*isPathError*/, int32_t /*error*/) {}
    virtual void OnSyncFileDownloadFailed(const TransferInfo* /*transfer*/,
                                          const SyncFileEntry& /*entry*/, int32_t /*error*/,
                                          const std::string& /*message*/,
                                          bool /*folderErrorActive*/) {}
    virtual void OnSyncFileTooBig(const TransferInfo* /*transfer*/,
                                  const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncFileInvalidated(const TransferInfo* /*transfer*/,
                                       const SyncFileEntry& /*entry*/, InvalidatedKind /*kind*/) {}
    virtual void OnSyncFileSkipped(const TransferInfo* /*transfer*/, const std::string& /*path*/,
                                   const std::string& /*details*/) {}
    virtual void OnSyncFileAccessError(const TransferInfo* /*transfer*/,
                                       const SyncFileEntry& /*entry*/) {}
    virtual void OnSyncSharedLockRevoked(const TransferInfo* /*transfer*/,
                                         const PathVector& /*path*/, uint64_t /*lockValue*/,
                                         bool /*timedOut*/) {}
    virtual void OnSyncSharedLockOpened(const TransferInfo* /*transfer*/,
                                        const PathVector& /*path*/,
                                        const SLOpenRecord& /*lock*/,
                                        const std::shared_ptr<SLResolvedUser>& /*owner*/) {}
    virtual void OnSyncSharedLockClosed(const TransferInfo* /*transfer*/,
                                        const PathVector& /*path*/) {}

    // Whether this listener wants a record of the error or warning change
    // (kChangeAdded, kChangeRemoved, kChangeUpdated).
    virtual bool WantsTransferWarning(BaseTransfer* /*transfer*/,
                                      const std::shared_ptr<BaseTransferError>& /*item*/,
                                      int32_t /*change*/) {
      return false;
    }
    // Whether this listener wants a record of the failed download.
    virtual bool WantsFileDownloadFailure(BaseTransfer* /*transfer*/,
                                          const SyncFileEntry& /*entry*/, int32_t /*error*/,
                                          bool /*folderErrorActive*/) {
      return false;
    }

   protected:
    AsyncListener() = default;
    AsyncListener(const AsyncListener&) = default;
    AsyncListener& operator=(const AsyncListener&) = default;
    ~AsyncListener() = default;
  };

  using EventQueue = std::deque<std::unique_ptr<Event>>;

  // Registers as core listener "AsyncCoreListeners" and makes the drain task
  // "QueueEvents"; takes the CoreLock itself. workerPool is the core
  // manager's "workers" pool, whose default completion queue is the core
  // thread's.
  explicit AsyncCoreListeners(std::shared_ptr<WorkerPool> workerPool);
  // Frees the listener records and every event still queued, undelivered.
  ~AsyncCoreListeners();
  AsyncCoreListeners(const AsyncCoreListeners&) = delete;
  AsyncCoreListeners& operator=(const AsyncCoreListeners&) = delete;

  // No effect for a listener already registered (live or pending).
  void AddListener(AsyncListener* listener, const std::string& name);
  // No effect for one not registered.
  void RemoveListener(AsyncListener* listener);

  // Ends collection, waits until no delivery job is left, then delivers what
  // is queued and the core-stopped event last, on the calling thread, which
  // must not hold the CoreLock (reported otherwise). Called once, by the
  // thread that destroys the core manager.
  void Stop();

  // The drain task's body (core thread): the whole queue becomes one
  // delivery job, unless one is in flight.
  void OnDrainEventsQueueTask();
  // Every event of the batch, front to back, to every live listener; the
  // batch keeps its events.
  void DispatchEvent(const EventQueue& events);
  // Appends the event and arms the drain task; core thread, CoreLock.
  void EnqueueEvent(std::unique_ptr<Event> event);

  TransferInfoPtr GetTransferInfo(BaseTransfer* transfer);
  TransferInfoPtr MakeTransferInfo(BaseTransfer* transfer);
  PeerInfoPtr GetPeerInfo(SyncPeer* peer);
  PeerInfoPtr MakePeerInfo(SyncPeer* peer);
  // The cache key of a peer id.
  static uint64_t PeerKey(const PeerID& id);
  // A lock node's path: its components joined by its separator, read back
  // as a path with that separator.
  static PathVector LockPath(const SharedLockNode& node);

  // For tests and diagnostics (core thread, but the counter any thread).
  int32_t GetJobsInFlight() const { return jobsInFlight_.load(); }
  size_t GetQueuedCount() const { return queue_.size(); }
  TransferInfoPtr FindTransferInfo(uint64_t id) const;
  PeerInfoPtr FindPeerInfo(uint64_t key) const;
  const ListenerList<AsyncListener*>& GetListeners() const { return listeners_; }

  // ---- SyncCoreListener
  void OnCoreStarted() override;
  void OnDeviceNameChanged(const std::string& oldName, const std::string& newName) override;
  void OnShutdown() override {}
  void OnNetworkReloaded() override;
  void OnSocketBufferTooSmall(const std::string& socketKind, const std::string& message) override;
  void OnCoreError(std::shared_ptr<BaseCoreError> error) override;
  void OnTransferStateChanged(BaseTransfer* job) override;
  void OnTransferScriptStarted(BaseTransfer* job) override;
  void OnTransferCommandFinished(BaseTransfer* job, int result) override;
  void OnFileSkipped(BaseTransfer* job, const std::string& path,
                     const std::string& reason) override;
  void OnTransferAdded(BaseTransfer* transfer) override;
  void OnTransferRemoved(BaseTransfer* transfer) override;
  void OnTransferError(BaseTransfer* transfer, const ErrorInfo& error) override;
  void OnTransferWarningAdded(BaseTransfer* transfer,
                              const std::shared_ptr<BaseError>& item) override;
  void OnTransferWarningUpdated(BaseTransfer* transfer,
                                const std::shared_ptr<BaseError>& item) override;
  void OnTransferWarningRemoved(BaseTransfer* transfer,
                                const std::shared_ptr<BaseError>& item) override;
  void OnTransferPaused(BaseTransfer* transfer, bool flag) override;
  void OnTransferResumed(BaseTransfer* transfer, bool flag) override;
  void OnTransferGotPeersFromTracker(BaseTransfer* transfer, const TrackerAddress& tracker,
                                     uint64_t peerCount) override;
  void OnTransferScanStarted(BaseTransfer* transfer, int kind) override;
  void OnTransferPeriodicScanCompleted(BaseTransfer* transfer, bool flag) override;
  void OnTransferSyncStarted(BaseTransfer* transfer) override;
  void OnTransferSyncFinished(BaseTransfer* transfer) override;
  void OnTransferInfoChanged(BaseTransfer* transfer) override;
  void OnTransferPathChanged(BaseTransfer* transfer, int reason) override;
  void OnHighAvailabilityFailover(BaseTransfer* transfer) override;
  void OnPeerConnected(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnPeerDisconnected(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnPeerError(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnPeerStatChanged(BaseTransfer* transfer, SyncPeer* peer) override;
  void OnPeerInfoChanged(BaseTransfer* transfer, SyncPeer* peer, bool flag) override;
  void OnFileDownloadCompleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                               int code) override;
  void OnRemoteFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer,
                         const PeerID& peer) override;
  void OnRemoteFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer,
                           const PeerID& peer) override;
  void OnRemoteFileChanged(const SyncFileEntry& first, const SyncFileEntry& second,
                           BaseTransfer* transfer, const PeerID& peer) override;
  void OnLocalFileAdded(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnLocalFileDeleted(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileDeletedNotSynced(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileArchived(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileConflict(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileModified(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  // A modification time too far in the future: kind 43.
  void OnFileFutureModificationTime(const SyncFileEntry& entry, BaseTransfer* transfer) override;
  void OnFileTooBig(BaseTransfer* transfer, const SyncFileEntry& entry) override;
  void OnFileInvalidated(BaseTransfer* transfer, const SyncFileEntry& entry,
                         InvalidatedKind kind) override;
  void OnFileRenamed(const SyncFileEntry& newEntry, const SyncFileEntry& oldEntry,
                     BaseTransfer* transfer) override;
  void OnFileError(BaseTransfer* transfer, const SyncFileEntry& entry, int error) override;
  void OnPathError(BaseTransfer* transfer, const SyncFileEntry& entry, int error) override;
  void OnFileDownloadFailed(BaseTransfer* transfer, const SyncFileEntry& entry,
                            std::shared_ptr<BaseFileEntryError> error) override;
  // The lock server's events; the first value is not used.
  void OnSharedLockRevoked(const void* opaque, BaseTransfer* folder, const SharedLockNode& lock,
                           uint64_t value, bool timedOut) override;
  void OnSharedLockOpened(const void* opaque, BaseTransfer* folder, const SharedLockNode& path,
                          const SLOpenRecord& record,
                          const std::shared_ptr<SLResolvedUser>& owner) override;
  void OnSharedLockClosed(const void* opaque, BaseTransfer* folder,
                          const SharedLockNode& path) override;

 private:
  class InvokeAsyncEventsTask;

  void QueueFileEvent(int32_t kind, BaseTransfer* transfer, const SyncFileEntry& entry);
  void QueuePeerEvent(int32_t kind, BaseTransfer* transfer, SyncPeer* peer);
  void QueueScanEvent(int32_t kind, BaseTransfer* transfer, bool firstScan);
  void QueueSyncEvent(int32_t kind, BaseTransfer* transfer);
  void OnWarningChange(BaseTransfer* transfer, const std::shared_ptr<BaseError>& item,
                       int32_t change);
  // A query pass: true when some listener answers true.
  template <typename Query>
  bool AnyListenerWants(Query&& query);
  static void Deliver(AsyncListener* listener, const Event& event);
  // The delivery job has left the pool's hands; core thread.
  void OnJobCompleted();

  std::unordered_map<uint64_t, TransferInfoPtr> transferInfos_;
  std::unordered_map<uint64_t, PeerInfoPtr> peerInfos_;
  bool coreStarted_ = false;
  std::atomic<int32_t> jobsInFlight_{0};
  EventQueue queue_;
  std::shared_ptr<WorkerPool> workerPool_;
  std::shared_ptr<ScheduledTask> drainTask_;
  ListenerList<AsyncListener*> listeners_;
};
