#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "orx/EventsCache.h"
#include "orx/HistoryEventFilter.h"
#include "orx/HistoryEventHandler.h"

class BencodedDict;
class HttpClientConnection;
class ManagedClient;
class RunContext;

// Turns the agent's history into the console's event stream: each record
// is classified by its transfer's filter, numbered, written as a JSON
// record ("id", "eid", "ts", "tick", "t", "e", "src", "meta", "data") and
// kept in the on-disk events cache until the console acknowledges it. The
// seconds tick uploads batches (to the console's events service over
// HTTPS, or over the console connection), expires old events, keeps the
// cache's memory bounded and saves its metadata ("clienthistory.dat").
//
// Records wait aside until the cache metadata is loaded and the console's
// first policy was applied (Resume), then are recorded in reporting order.
//
// Threads: OnHistoryEvent from any thread, under the reporter's mutex and
// then this handler's recursive mutex; everything else on the core thread.
class MCEventHandler : public HistoryEventHandler,
                       public std::enable_shared_from_this<MCEventHandler>,
                       public SyncCoreListener {
 public:
  using ReplyHandler = std::function<void(const BencodedDict* reply)>;
  // Sends a body over the console connection; the reply handler hears the
  // console's confirmation, the failure handler its absence.
  using Sender = std::function<void(const std::string& body, ReplyHandler onReply,
                                    std::function<void()> onFailure)>;
  using Batch = std::array<CachedEventList, 2>;

  // Held records beyond this are dropped oldest first.
  static constexpr size_t kMaxPendingEvents = 100000;

  MCEventHandler(std::shared_ptr<RunContext> runContext, std::weak_ptr<ManagedClient> client);
  ~MCEventHandler() override;
  MCEventHandler(const MCEventHandler&) = delete;
  MCEventHandler& operator=(const MCEventHandler&) = delete;

  // Before Init: where the cache's files go (the storage folder otherwise)
  // and what runs its disk jobs (the disk I/O pool otherwise).
  void SetStorageFolder(std::string folder);
  void SetJobSubmitter(EventsJobSubmitter submitJob);
  // The core's seconds and wall clocks (the cached ones otherwise).
  void SetClocks(std::function<int64_t()> coreSeconds, std::function<int64_t()> wallSeconds) {
    coreSeconds_ = std::move(coreSeconds);
    wallSeconds_ = std::move(wallSeconds);
  }
  // Whether uploads may go (the console client is CONNECTED otherwise).
  void SetConnectedCheck(std::function<bool()> connected) { connected_ = std::move(connected); }

  // Installs the job submitter and starts the metadata load.
  void Init();
  // Saves the cache's metadata when it changed (and queues the writes of
  // changed items).
  void Save();
  // The first policy is applied: held records are recorded once the
  // metadata is loaded too.
  void Resume();
  // Ends an HTTP upload in flight.
  void CloseConnection();
  void Stop() { CloseConnection(); }

  void SetEventsServerUrl(const std::string& url);
  void SetEventsSender(Sender sender);
  const std::string& GetEventsServerUrl() const { return eventsServerUrl_; }

  // The number removed.
  uint64_t RemoveAllEvents();
  uint64_t GetEventCount(bool atPriority);
  bool HasEventsToSend(bool atPriority);
  int64_t GetOldestEventTime(bool atPriority);
  int64_t GetSendInterval();

  // ---- HistoryEventHandler
  void OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) override;
  // ---- SyncCoreListener
  void OnSecondsTick(time_t now) override;
  void OnCoreStarted() override;

  // One upload; core thread.
  void SendEvents();
  // An upload now if events wait at the console's priority and nothing
  // holds it back (one in flight, a delay, no connection).
  void SendIfWaiting();
  void HandleHttpReply(int32_t status, const std::string& body, const Batch& batch);
  void OnSendCompleted(const Batch& batch, int32_t priority, int64_t delay);

  // Rebuilds the filters now (core thread, true) or posts the rebuild.
  bool UpdateTransfersInfo();
  using FilterMap = std::map<uint64_t, std::unique_ptr<HistoryEventFilter>>;
  void ApplyTransfersInfo(FilterMap filters, std::map<uint64_t, std::string> meta);

  // Metadata load and save results (core thread, under the mutex).
  // present: the metadata file existed (data is empty when it could not be
  // read or held nothing).
  void OnMetadataLoaded(const ByteVector& data, bool present);
  void OnMetadataSaved(const ByteVector& hash, bool ok);

  // For tests and the console's status.
  bool IsReady() const { return ready_; }
  int32_t GetPriority() const { return priority_; }
  uint64_t GetNextEventId() const { return nextEventId_; }
  int64_t GetNextSendTime() const { return nextSendTime_; }
  bool IsRequestInFlight() const { return requestInFlight_; }
  size_t GetPendingCount();
  EventsCacheQueues& GetCaches() { return caches_; }
  std::recursive_mutex& GetMutex() { return guard_->mutex; }

 private:
  struct PendingEvent {
    HistoryEventPtr event;
    uint64_t transferId;
  };

  HistoryEventFilter* FindFilter(uint64_t transferId);
  void HoldEvent(const HistoryEventPtr& event, uint64_t transferId);
  void ReplayPending();
  void RecordEvent(const HistoryEventPtr& event, uint64_t transferId, int32_t level);
  void SaveIfDue();
  bool IsClientConnected() const;
  bool EventsWaitAt(int32_t priority) const;
  std::string BuildMessage(const Batch& batch, bool http) const;
  int64_t ReadTransferSetting(uint64_t key) const;
  EventsJobSubmitter MakeDefaultSubmitter();

  std::shared_ptr<RunContext> runContext_;
  std::weak_ptr<ManagedClient> client_;
  std::shared_ptr<EventsCacheGuard> guard_ = std::make_shared<EventsCacheGuard>();
  EventsJobSubmitter submitJob_;
  std::string storageFolder_;
  bool ready_ = false;
  FilterMap filters_;
  std::map<uint64_t, std::string> transferMeta_;
  std::string eventsServerUrl_;
  Sender sendFunction_;
  bool requestInFlight_ = false;
  bool transfersInfoPending_ = false;
  bool suspended_ = true;
  int64_t lastSendAttempt_ = 0;
  std::deque<PendingEvent> pendingEvents_;
  uint64_t droppedPending_ = 0;
  bool replayingPending_ = false;
  int64_t lastMetadataSave_ = 0;
  bool metadataSaveInFlight_ = false;
  ByteVector metadataHash_;
  uint64_t nextEventId_ = 0;
  EventsCacheQueues caches_;
  int32_t priority_ = 2;
  int64_t nextSendTime_ = 0;
  std::shared_ptr<HttpClientConnection> connection_;
  std::function<bool()> connected_;
  std::function<int64_t()> coreSeconds_ = [] { return CachedMonotonicSeconds(); };
  std::function<int64_t()> wallSeconds_ = [] { return CachedWallClockSeconds(); };
};
