#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "api/SyncCoreListener.h"
#include "core/BaseCoreError.h"
#include "core/SyncError.h"

class BaseTransfer;
class BencEntity;

// What the interfaces are given of an active entry.
struct CoreErrorInfo {
  int32_t kind;
  SYNC_ERROR code;
  std::string message;
  int64_t lastUpdated;
  int32_t priority;
  std::shared_ptr<BencEntity> extraInfo;  // a dictionary when the entry carries extra data
};

// What the load log reports: memory in bytes, processor loads in percent.
struct LoadFigures {
  uint64_t totalMemory;
  uint64_t processMemory;
  uint32_t cpuLoad;
  uint32_t processCpuLoad;
};

// The core's registry of agent-wide errors and warnings: at most one entry per
// SYNC_ERROR code, pending until its delay has passed, then active; a removal
// may be delayed too. A member of the core manager, and a core listener
// ("CoreState") for the console connection's events; the core listeners hear
// of each entry that becomes active (OnCoreError). Its condition monitors
// (CoreStateMonitors.cpp) turn agent-wide conditions into entries.
//
// Threads: the registry lives on the core thread. AddError and RemoveError
// may be called from any thread (they run through RunOnMessageThread); the
// queries, Update and the monitors need the core lock (a non-fatal assertion
// otherwise), except SetSettingsFileStatus and RefreshPeerErrors, which take
// it; the counts are read by any thread; the signal has its own mutex.
class CoreState : public SyncCoreListener {
 public:
  enum class Event : int32_t { ErrorsChanged = 0 };
  using Slot = std::function<void(Event)>;

  // The core manager registers it as a core listener; the destructor
  // unregisters it, disconnects the slots and lets the entries go, telling
  // nobody.
  CoreState() = default;
  ~CoreState();
  CoreState(const CoreState&) = delete;
  CoreState& operator=(const CoreState&) = delete;

  // A registered code keeps its entry as it is; only a scheduled removal of
  // it is cancelled. A kind other than error or warning is a non-fatal
  // assertion and adds nothing.
  void AddError(int32_t kind, SYNC_ERROR code, const std::string& text, int delaySeconds,
                int priority);
  // Registers a ready-made entry; nothing when its code is registered.
  void AddError(std::shared_ptr<BaseCoreError> entry);
  // delaySeconds > 0 marks the entry for removal then (the first mark
  // stands); otherwise the entry goes at once.
  void RemoveError(SYNC_ERROR code, long delaySeconds);

  std::shared_ptr<BaseCoreError> GetError(SYNC_ERROR code) const;
  // True for a registered entry, pending or active. refresh checks the peer
  // conditions first.
  bool IsErrorActive(SYNC_ERROR code, bool refresh);
  // The active entries in ascending code order. refresh checks the peer
  // conditions first.
  std::vector<CoreErrorInfo> GetErrors(bool refresh);

  // Drops the entries that are over, activates those whose delay has passed
  // and recounts; once a second on the core thread.
  void Update();
  // The core's second: the load log when due (the first tick, then every
  // 300 seconds of the core clock), the peer conditions, Update.
  void SecondsTick();

  // ---- Condition monitors, each one entry of its own code.

  // Once, at the core manager's start: the network and the console client's
  // state as they are now.
  void Start();

  void SetNetworkAvailable(bool available);
  // The management console client's connection state (its numbering) and
  // connection errors; the state's message is not used.
  void OnManagementConnectionStateChanged(int state, const std::string& message) override;
  void OnManagementConnectionError(SYNC_ERROR code, const std::string& text) override;
  // Whether loading or saving "sync.dat" or "settings.dat" worked; other
  // names are ignored. systemError is the failing operation's own error
  // number (not read on success), taken where the failing call returned:
  // errno read here could belong to any later call.
  void SetSettingsFileStatus(std::string_view fileName, bool ok, int systemError);
  // Scope 0: enough free space; 1 to 7: the storage the resource monitor
  // found short of space, with its text for the user.
  void SetFreeSpaceScope(int scope, const std::string& text);
  // The error text of the agent tag condition of the setting key; empty when
  // it evaluated without error.
  void SetAgentTagsConditionError(const std::string& key, const std::string& text);
  // Descriptions of the stuck jobs; empty when none is stuck.
  void SetStuckJobs(const std::vector<std::string>& descriptions);
  // Priority peers and shared-locks servers over the core's folders.
  void RefreshPeerErrors();
  // Memory and processor load to the log, and the memory entry (more than
  // 90 % of the machine's memory used). The first form reads the figures.
  void LogLoad();
  void LogLoad(const LoadFigures& figures);

  uint64_t ActiveErrorCount() const { return activeErrorCount_.load(); }
  uint64_t ActiveWarningCount() const { return activeWarningCount_.load(); }

  // Slots are called on the core thread, outside the signal's mutex.
  uint64_t Connect(Slot slot);
  void Disconnect(uint64_t connection);

 private:
  void DoAddError(std::shared_ptr<BaseCoreError> entry);
  void DoRemoveError(SYNC_ERROR code, long delaySeconds);
  void Emit(Event event);
  // The peer checks over the core's folders (expired jobs left out), with
  // the totals over every transfer.
  void CheckPriorityPeers(const std::vector<BaseTransfer*>& folders,
                          const std::vector<BaseTransfer*>& transfers);
  void CheckSharedLocksServers(const std::vector<BaseTransfer*>& folders,
                               const std::vector<BaseTransfer*>& transfers);
  // Adds code with message unless it is registered with that very message;
  // one with another message is replaced (and is pending again).
  void ReplaceErrorMessage(SYNC_ERROR code, const std::string& message, int delaySeconds,
                           int priority);

  std::map<int64_t, std::shared_ptr<BaseCoreError>> errors_;
  std::atomic<uint64_t> activeErrorCount_{0};
  std::atomic<uint64_t> activeWarningCount_{0};
  int64_t nextLoadLogTime_ = 0;  // core seconds (CoreClock::seconds)

  std::mutex slotsMutex_;
  uint64_t nextConnection_ = 1;
  std::map<uint64_t, Slot> slots_;
};
