#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CustomDelaysList.h"
#include "core/PatternList.h"
#include "core/SyncIgnoreList.h"
#include "fs/SyncFolderNotify.h"
#include "fs/SyncNodeBase.h"
#include "fs/SyncTree.h"

class SyncFilesController;
class SyncFolderScannerHolder;
class TransferSettings;

// The intake of file-system events of one storage bridge type: which files
// controllers watch which folder paths (the watch tree), and the events per
// path, debounced by per-path delays, until each due event has been handed
// to every controller whose root contains the path and reported processed.
// Events come from the controllers themselves (PostEvent) and, where a
// storage has a notifier, from the notification operations.
//
// Times are whole seconds of the core thread's cached monotonic clock.
//
// Threads: ProcessEvents on the core thread under the CoreLock; everything
// else on any thread. The tree lock guards the watch tree and the root
// events, the pending lock the pending events; both are recursive, and the
// pending lock is always taken first. Controllers are called with the
// pending lock held (they may post events back), OnRootFolderEvent with the
// tree lock held.
class SyncFolderScanner : public SyncFolderNotifyCallback {
 public:
  // A registration: holds its controller alive until it is removed.
  struct FCHolder {
    std::shared_ptr<SyncFilesController> controller;
  };
  using WatchNode = SyncNodeBase<FCHolder>;

  // What an event says of its path.
  struct FolderEvent {
    bool changed = true;
    bool eventsLost = false;
  };

  // The record of a path's events.
  struct PendingEvent {
    static constexpr uint8_t kProcessed = 0x01;
    static constexpr uint8_t kChanged = 0x02;
    static constexpr uint8_t kHasCustomDelay = 0x04;
    static constexpr uint8_t kPreNotified = 0x08;
    static constexpr uint8_t kEventsLost = 0x10;

    // Due once now - notBefore > 9; 0 is due at once.
    int64_t notBefore = 0;
    // The last dispatch since the last arming; 0 for none.
    int64_t dispatchedAt = 0;
    int64_t firstSeen = 0;
    // The delay chosen at the last arming.
    int64_t delay = 0;
    uint8_t flags = 0;
    // The other path of a rename, posted when this one is not processed.
    std::optional<std::string> complement;

    bool Has(uint8_t flag) const { return (flags & flag) != 0; }
    void Set(uint8_t flag, bool value) { flags = value ? (flags | flag) : (flags & ~flag); }
    bool IsDispatched() const { return dispatchedAt != 0; }
  };

  // Events lost: a record is erased this long after its dispatch once
  // processed; any other record after kProcessedKeepSeconds.
  static constexpr int64_t kLostEventsKeepSeconds = 5;
  static constexpr int64_t kProcessedKeepSeconds = 10;
  // The longest delay the doubling back-off reaches.
  static constexpr int64_t kMaxDelay = 10;

  SyncFolderScanner(int32_t bridgeType, std::shared_ptr<TransferSettings> settings);
  ~SyncFolderScanner() override;
  SyncFolderScanner(const SyncFolderScanner&) = delete;
  SyncFolderScanner& operator=(const SyncFolderScanner&) = delete;

  // The holder's scanner of bridgeType (0 to 8), made when it has none; type
  // 5, no bridge of its own, is served by a scanner of type 0. Takes no lock:
  // the core thread.
  static SyncFolderScanner& Get(SyncFolderScannerHolder& holder, int32_t bridgeType);

  int32_t GetBridgeType() const { return bridgeType_; }
  char GetSeparator() const { return separator_; }

  // Rebuilds the delays list from file_delay and the storage folder's
  // FileDelayConfig; a scanner without settings reads "{}". Core thread.
  void ReloadDelays();
  // The file_delay text the last ReloadDelays read.
  const std::string& GetFileDelayConfig() const { return fileDelay_; }
  // The custom delay of path in seconds; 0 when no pattern decides it.
  uint32_t GetDelay(const std::string& path) const { return delaysList_.GetDelay(path); }

  // ---- Registration
  // The controller watches path; a registration there before is released.
  void AddHolder(const std::string& path, std::shared_ptr<SyncFilesController> controller);
  // Removes the registration at the controller's root path, whoever made it.
  void RemoveHolder(const std::shared_ptr<SyncFilesController>& controller);
  // True for a path at, below or above a registered root, as far as the
  // watch tree reaches; false for an empty path.
  bool IsPathWatched(const std::string& path);

  // ---- Event intake
  void OnNotifyFileChange(const std::string& path) override;
  void OnNotifyAttrChange(const std::string& path) override;
  void OnNotifyFileRename(const std::string& from, const std::string& to) override;
  void OnNotifyEventsLost(const std::string& path) override;
  void Lock() override { pendingLock_.lock(); }
  void Unlock() override { pendingLock_.unlock(); }
  bool IsPathIgnored(const std::string& path) override;
  // A controller's own report of a path it changed or wants checked again.
  void PostEvent(const std::string& path, bool changed);
  // Records the event for path and answers a copy of its record.
  PendingEvent QueueEvent(const std::string& path, const FolderEvent& event);

  // ---- Processing
  // The per-second work: root events, then the due events. Core thread.
  void ProcessEvents();
  // By the check of a dispatched event: whether it handled it. The
  // complement of the path's record when ok and there is one, else empty.
  std::string OnFSEventProcessed(const std::string& path, bool ok);

  // The record of path; none when it has none.
  std::optional<PendingEvent> FindPendingEvent(const std::string& path);
  size_t GetPendingCount();

 private:
  using WatchTree = SyncTree<WatchNode, FCHolder>;
  // Up to two watching controllers are the common case.
  using ControllerList = std::vector<std::shared_ptr<SyncFilesController>>;

  static bool IsRegistered(const WatchNode* node) {
    return node != nullptr && node->GetInfo() != nullptr && node->GetInfo()->controller != nullptr;
  }
  // The node of path when every component has one; the tree lock held.
  WatchNode* FindNode(const std::string& path) const;
  // The controllers registered on the way down path (the root excluded)
  // whose root path is not longer than path; the tree lock held.
  ControllerList CollectWatchers(const std::string& path) const;
  // Whether a path is dropped by the filter of the notification operations.
  bool IsFiltered(const std::string& path) const;
  // The pending lock held.
  void Rearm(PendingEvent& record, const FolderEvent& event, uint32_t customDelay, int64_t now);
  void DispatchEvent(const std::string& path, PendingEvent& record);
  // Reposts the complement of a record whose event was not processed.
  void PostComplement(const std::string& path, const PendingEvent& record, const char* suffix);

  const int32_t bridgeType_;
  std::shared_ptr<TransferSettings> settings_;
  char separator_ = '/';
  std::string fileDelay_;

  std::recursive_mutex treeLock_;
  WatchTree watchTree_{""};
  ControllerList rootEvents_;

  std::recursive_mutex pendingLock_;
  std::map<std::string, PendingEvent> pending_;

  // Fed by nothing, so it matches no path: the filter keeps every event.
  SyncIgnoreList ignoreList_;
  PatternList alwaysReportedList_;
  CustomDelaysList delaysList_;
};
