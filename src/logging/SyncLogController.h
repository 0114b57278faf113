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

#include "core/TransferSettings.h"
#include "logging/SyncEvent.h"

class BencodedDict;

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
// Threads: the core thread adds entries and ticks; the UI's queries walk the
// entries from their own threads, and a settings change reaches it on the
// changing thread. Every operation takes the history's recursive mutex.
class SyncLogController final : public TransferSettings::CallbackListener {
 public:
  static constexpr int kMaxEventsSetting = 171;
  static constexpr int64_t kDefaultMaxEvents = 20000;
  // history.dat follows a change after this many seconds of the core clock,
  // so that a crash loses at most that much of the history.
  static constexpr int64_t kSaveDelaySeconds = 5;

  // Listens to settings (when given) for "history_max_events", then loads
  // history.dat from the storage folder.
  explicit SyncLogController(std::shared_ptr<TransferSettings> settings = nullptr);
  // Saves history.dat unless it holds what the history holds, or a save has
  // failed since the last change (and said so); stops listening.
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

 private:
  void MarkChanged();

  std::deque<SyncEvent> entries_;
  std::map<PeerId, std::string> peerNames_;
  std::recursive_mutex lock_;
  std::shared_ptr<TransferSettings> settings_;
  int64_t maxEntries_ = kDefaultMaxEvents;
  bool changed_ = false;
  int64_t changedSince_ = 0;
  bool failedSinceChange_ = false;
};
