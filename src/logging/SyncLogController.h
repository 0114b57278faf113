#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/AsyncCoreListeners.h"
#include "core/TransferSettings.h"
#include "logging/SyncEvent.h"

class BencodedDict;
struct HistoryTransfer;

// One history entry before it is made: what the event catalogue produces.
struct HistoryEntry {
  std::string message;
  int32_t type = kSyncEventNotice;
  std::optional<SyncEvent::FolderHolder> folder;
  std::optional<SyncEvent::PeerHolder> peer;
};

// The user event history: entries in memory, oldest first, bounded by the
// "history_max_events" setting, kept in history.dat in the storage folder.
//
// It learns of events as a listener of the core's event queue: the
// operations of the kinds that make entries build them with HistoryCatalogue
// and AddEntry on the delivery thread.
//
// Threads: the queue's delivery thread adds entries, the core thread ticks;
// the UI's queries walk the entries from their own threads, and a settings
// change reaches it on the changing thread. Every operation takes the
// history's recursive mutex.
class SyncLogController final : public AsyncCoreListeners::AsyncListener,
                                public TransferSettings::CallbackListener {
 public:
  static constexpr int kMaxEventsSetting = 171;
  static constexpr int64_t kDefaultMaxEvents = 20000;
  // history.dat follows a change after this many seconds of the core clock,
  // so that a crash loses at most that much of the history.
  static constexpr int64_t kSaveDelaySeconds = 5;

  // Registers with the event queue (when given) as "SyncLogController",
  // listens to settings (when given) for "history_max_events", then loads
  // history.dat from the storage folder. The queue outlives the history.
  explicit SyncLogController(std::shared_ptr<TransferSettings> settings = nullptr,
                             AsyncCoreListeners* events = nullptr);
  // Saves history.dat unless it holds what the history holds, or a save has
  // failed since the last change (and said so); leaves the queue and stops
  // listening.
  ~SyncLogController();
  SyncLogController(const SyncLogController&) = delete;
  SyncLogController& operator=(const SyncLogController&) = delete;

  // Makes an entry stamped with the core's cached wall clock and appends it,
  // then trims.
  void AddEntry(const HistoryEntry& entry);
  // Drops the oldest entries beyond max entries (taken as unsigned: a
  // negative limit keeps everything).
  void Trim();

  // Replaces the entries with those of a history.dat dictionary; entries
  // already held follow them with new ids.
  void Load(const BencodedDict& dict);
  // Writes history.dat (0600); false, logged, when the file was not written.
  bool Save();
  // The file's content without its integrity record.
  std::string SerializeEvents();

  // Saves when a change has waited kSaveDelaySeconds of the cached monotonic
  // clock. Called by the core thread's tick.
  void OnTick();

  // The last name the peer reported; "Remote peer" / "remote peer" in the
  // current language when it never connected.
  std::string GetPeerName(const PeerId& peer, bool capitalised);
  void SetPeerName(const PeerId& peer, std::string name);

  // Call visit with each entry under the lock until it returns false.
  void ForEachNewestFirst(const std::function<bool(const SyncEvent&)>& visit);
  void ForEachOldestFirst(const std::function<bool(const SyncEvent&)>& visit);

  // Listens to settings instead of the node it listened to (none for null),
  // and takes its "history_max_events". Under the CoreLock, where the
  // core's settings node is replaced.
  void SetSettings(std::shared_ptr<TransferSettings> settings);

  // Setting index 171 sets max entries and trims; every other index is
  // ignored.
  void OnTransferSettingsChanged(int index, int64_t value);
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override;

  size_t GetCount();

  // ---- The event queue's kinds that make entries.
  using TransferInfo = AsyncCoreListeners::TransferInfo;
  using PeerInfo = AsyncCoreListeners::PeerInfo;
  void OnSyncNetworkSocketBufferTooSmall(const std::string& bufferName,
                                         const std::string& message) override;
  void OnSyncTransferError(const TransferInfo* transfer, const ErrorInfo& error) override;
  void OnSyncTransferScriptStarted(const TransferInfo* transfer,
                                   const std::string& scriptName) override;
  void OnSyncTransferCommandFinished(const TransferInfo* transfer, const std::string& scriptName,
                                     int32_t result) override;
  void OnSyncPeerConnected(const TransferInfo* transfer, const PeerInfo* peer,
                           const SockAddr& address, int32_t transport) override;
  void OnSyncPeerError(const TransferInfo* transfer, const PeerInfo* peer, const SockAddr& address,
                       int32_t transport, SYNC_ERROR code, const std::string& message,
                       bool timeDifferenceError) override;
  void OnSyncPeerStatChanged(const TransferInfo* transfer, const PeerInfo* peer) override;
  void OnSyncPeerInfoChanged(const TransferInfo* transfer, const PeerInfo* peer) override;
  void OnSyncRemoteFileAdded(const TransferInfo* transfer, const PeerID& peer,
                             const SyncFileEntry& entry) override;
  void OnSyncRemoteFileDeleted(const TransferInfo* transfer, const PeerID& peer,
                               const SyncFileEntry& entry) override;
  void OnSyncRemoteFileChanged(const TransferInfo* transfer, const PeerID& peer,
                               const SyncFileEntry& entry,
                               const SyncFileEntry& secondEntry) override;
  void OnSyncLocalFileAdded(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncLocalFileDeleted(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncLocalFileUpdated(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileDeletedNotSynced(const TransferInfo* transfer,
                                  const SyncFileEntry& entry) override;
  void OnSyncFileRenamed(const TransferInfo* transfer, const SyncFileEntry& oldEntry,
                         const SyncFileEntry& newEntry) override;
  void OnSyncFileDownloadCompleted(const TransferInfo* transfer, const SyncFileEntry& entry,
                                   bool succeeded) override;
  void OnSyncFileConflict(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  // Core thread, from the folder that was told (HistoryCatalogue::LocalEditLost).
  void OnLocalEditLost(const HistoryTransfer& transfer, const std::string& path,
                       const std::string& archivedPath, const std::string& peerName,
                       const std::string& deletedWhy);
  void OnSyncFileError(const TransferInfo* transfer, const SyncFileEntry& entry,
                       int32_t isPathError, int32_t error) override;
  void OnSyncFileDownloadFailed(const TransferInfo* transfer, const SyncFileEntry& entry,
                                int32_t error, const std::string& message,
                                bool folderErrorActive) override;
  void OnSyncFileTooBig(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  void OnSyncFileAccessError(const TransferInfo* transfer, const SyncFileEntry& entry) override;
  // Warnings make no entries; a failed download is wanted unless the
  // folder's state lists it already.
  bool WantsTransferWarning(BaseTransfer* transfer, const std::shared_ptr<BaseTransferError>& item,
                            int32_t change) override;
  bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int32_t error,
                                bool folderErrorActive) override;

 private:
  // Adds the entry the catalogue made, if any; under the lock.
  void AddMade(const std::optional<HistoryEntry>& entry);

  void MarkChanged();

  std::deque<SyncEvent> entries_;
  std::map<PeerId, std::string> peerNames_;
  std::recursive_mutex lock_;
  std::shared_ptr<TransferSettings> settings_;
  AsyncCoreListeners* events_ = nullptr;
  int64_t maxEntries_ = kDefaultMaxEvents;
  bool changed_ = false;
  int64_t changedSince_ = 0;
  bool failedSinceChange_ = false;
};
