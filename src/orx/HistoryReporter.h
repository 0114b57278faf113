#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "core/AsyncCoreListeners.h"
#include "util/ByteVector.h"

// One entry of the agent's event history: what happened (kind), when, two
// values, three texts (title or line, name, metadata) and details.
struct HistoryEvent {
  uint32_t kind = 0;
  int64_t time = 0;
  // Numbers the events of one second, from 0; set by the reporter.
  uint32_t sequence = 0;
  uint32_t value1 = 0;
  uint32_t value2 = 0;
  std::string title;
  std::string name;
  std::string metadata;
  ByteVector details;
};

// Takes the events a reporter passes on.
class HistoryEventHandler {
 public:
  virtual ~HistoryEventHandler() = default;
  virtual void OnHistoryEvent(const HistoryEvent& event, uint64_t folderId) = 0;
};

// Stamps events and hands them to its handlers. The events' store and upload
// to the console are not built: without a handler an event goes nowhere,
// which the first such event says once at debug level. Any thread: handlers
// are called under the reporter's mutex, one event at a time.
//
// It is a listener of the core's event queue, registered as
// "HistoryReporter" by the core manager's start; what it records of the
// queue's events belongs to the history's own work.
class HistoryReporter final : public AsyncCoreListeners::AsyncListener {
 public:
  // The per-file code of a failed download that the reporter wants queued.
  static constexpr int32_t kWantedDownloadFailure = 5;

  // The process's reporter.
  static HistoryReporter& Instance();

  // Leaves the queue it listens to, if any, and registers with events (none
  // for null). Only while the queue delivers nothing: the core manager's
  // start and tear-down.
  void ListenTo(AsyncCoreListeners* events);
  bool WantsFileDownloadFailure(BaseTransfer* transfer, const SyncFileEntry& entry, int32_t error,
                                bool folderErrorActive) override;

  // The time, when its second differs from the event's own, and the
  // sequence number of that second are set; then every handler gets it.
  void ReportEvent(HistoryEvent event, uint64_t folderId);
  // Handlers are not owned and must be removed before they go.
  void AddHandler(HistoryEventHandler* handler);
  void RemoveHandler(HistoryEventHandler* handler);

 private:
  AsyncCoreListeners* events_ = nullptr;
  std::mutex mutex_;
  std::vector<HistoryEventHandler*> handlers_;
  int64_t lastSecond_ = 0;
  uint32_t nextSequence_ = 0;
  bool saidUnbuilt_ = false;
};
