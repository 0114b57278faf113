#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fs/Worker.h"
#include "orx/HistoryEventHandler.h"

class HistoryReporter;
struct TransferEventsArchiveContext;
struct TransferEventsWriteContext;

// A handler's batches in the order they were made. The worker pool formats
// batches in parallel and may finish them in any order; each goes to the
// disk only once every earlier one has, so a file's lines are appended in
// reporting order. Core thread only.
struct TransferEventsWriteOrder {
  std::deque<std::shared_ptr<TransferEventsWriteContext>> waiting;
};

// What a transfer's events log and its jobs use of the core: the pools, the
// clock, the transfer look-up, the listeners and the settings. The default
// reaches the core manager; tests give their own (a strand they drain, a
// clock they set). Shared by the handler and every context it makes, so
// jobs never need the handler. Any thread, as each function says.
struct TransferEventsServices {
  // Queue a job; false when it was dropped unrun (no pool). Core thread.
  std::function<bool(std::unique_ptr<Worker::Job>)> runOnDisk;
  std::function<bool(std::unique_ptr<Worker::Job>)> runOnWorker;
  // The core's cached wall-clock second; any thread.
  std::function<int64_t()> now;
  // Core thread.
  std::function<bool(uint64_t transferId)> transferExists;
  std::function<bool()> shuttingDown;
  std::function<void(const std::string& jobId, const std::string& path)> reportArchived;
  // history_log_size, MiB.
  std::function<uint64_t()> maxSizeMb;
  // "<storage>/events", normalised.
  std::string eventsFolder;

  // The core manager's pools (drive -2 for disk jobs, completions on the
  // core thread), clock, transfers and listeners.
  static std::shared_ptr<TransferEventsServices> Default();
};

// One batch of events bound for one file. Made by TransferEventHandler::Flush,
// owned by its FormatEventsJob and then its WriteEventsJob; everyone else
// holds it weakly. finished and waiting: core thread only.
struct TransferEventsWriteContext {
  std::shared_ptr<TransferEventsServices> services;
  std::string path;
  std::deque<HistoryEventPtr> events;
  std::vector<std::string> lines;
  int64_t lastEventTime = 0;
  uint64_t maxSizeMb = 0;
  // Files to zip once the write is over: this hour's file when the hour is
  // over, and each file rotated at the size limit.
  std::vector<std::string> rotated;
  std::shared_ptr<TransferEventsArchiveContext> archive;
  // The second of the transfer's last write-failure line at LogMessage
  // level, shared by its batches: at most one a minute.
  std::shared_ptr<std::atomic<int64_t>> lastFailureLog;
  // Set when the write has ended (or will never run); archive requests that
  // waited for it are queued then.
  bool finished = false;
  std::vector<std::shared_ptr<TransferEventsArchiveContext>> waiting;
  // Its handler's order (gone with the handler) and whether its lines are
  // ready: core thread only.
  std::weak_ptr<TransferEventsWriteOrder> order;
  bool formatted = false;
};

// Core thread: the batch is formatted (or will never be): it and every
// later one whose turn has come go to the disk.
void OnEventsBatchFormatted(const std::shared_ptr<TransferEventsWriteContext>& context);

// One request to zip log files, carried out by an ArchiveEventsLogJob. A
// sweep (folder not empty) takes the files of folder that match pattern and
// begin with filePrefix, except excludedName. A request runs only once every
// write in writes has ended and afterSweep (when set) has ended too: a file
// is never zipped while lines are still being appended to it. finished and
// waiting: core thread only.
struct TransferEventsArchiveContext {
  std::shared_ptr<TransferEventsServices> services;
  uint64_t transferId = 0;
  // The console's job id, as the listeners hear it.
  std::string jobId;
  std::vector<std::string> paths;
  bool alwaysReport = false;
  std::string folder;
  std::string pattern;
  std::string filePrefix;
  std::string excludedName;
  std::vector<std::weak_ptr<TransferEventsWriteContext>> writes;
  std::weak_ptr<TransferEventsArchiveContext> afterSweep;
  bool finished = false;
  std::vector<std::shared_ptr<TransferEventsArchiveContext>> waiting;
};

// Queues the request's job once nothing it waits for runs any more; else
// parks it with the first write or sweep it waits for. Core thread.
void QueueArchiveRequest(const std::shared_ptr<TransferEventsArchiveContext>& request);
// Queues what waited for a write or sweep that has just ended. Core thread.
void ReleaseWaitingArchives(std::vector<std::shared_ptr<TransferEventsArchiveContext>>& waiting);

// The events log of one transfer: the history events of the transfer and the
// agent-wide ones, appended as " | "-separated lines to
// "<storage>/events/<name>/events_log_<job id>_<hour start>.txt", one file
// per hour; finished hours, files rotated at history_log_size MiB and, at the
// job's end, every file of the job are zipped beside them. Only a console job
// with a job id and a display name writes files; until it has both it keeps
// its last kMaxUnnamedPending events.
//
// Threads: OnHistoryEvent on the reporting thread (under the reporter's
// mutex), taking mutex_ only to append; everything else on the core thread
// or under the core lock, taken before mutex_. Formatting runs on the worker
// pool, writing and zipping on the disk I/O pool; their contexts never
// refer to the handler.
class TransferEventHandler : public HistoryEventHandler {
 public:
  static constexpr size_t kMaxUnnamedPending = 10000;

  TransferEventHandler(std::shared_ptr<TransferEventsServices> services, HistoryReporter* reporter,
                       uint64_t transferId);
  ~TransferEventHandler() override;
  TransferEventHandler(const TransferEventHandler&) = delete;
  TransferEventHandler& operator=(const TransferEventHandler&) = delete;

  void OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) override;

  void SetTransferId(uint64_t transferId);
  // The console's job id; empty for a transfer that is no console job.
  void SetJobId(const std::string& jobId);
  // The transfer's display name.
  void SetName(const std::string& displayName);
  // transfer_events_logging_level: 6 and above take every level.
  void SetLevel(int32_t level);
  void OnTick();
  void Flush();
  // At a final job state, then ArchiveAll: no event is taken any more.
  void Stop();
  void ArchiveAll();

  // Empty while job id or name is missing, or when the path would leave the
  // events folder. Core thread or under the core lock.
  std::string GetLogPath(int64_t time) const;
  std::string GetCurrentLogPath() const;
  const std::string& GetEventsFolder() const;
  // Events dropped while the job id or the name was missing.
  uint64_t DroppedUnnamedEvents() const;

 private:
  void ArchiveOldLogs();
  // A request of this handler that waits for every write still running.
  std::shared_ptr<TransferEventsArchiveContext> NewRequest();
  void RequestFinishedHour(int64_t time);
  void ForgetFinishedWrites();
  bool IsEnabled() const;
  void UpdateWritable();

  std::shared_ptr<TransferEventsServices> services_;
  HistoryReporter* reporter_;
  std::atomic<bool> enabled_{true};
  uint64_t transferId_;
  // The console's job id, and its form in file names.
  std::string jobId_;
  std::string jobIdFile_;
  std::string name_;
  std::weak_ptr<TransferEventsWriteContext> currentWrite_;
  std::weak_ptr<TransferEventsArchiveContext> runningSweep_;
  // Every batch not yet written, so that no zip overtakes a write.
  std::vector<std::weak_ptr<TransferEventsWriteContext>> inFlight_;
  std::shared_ptr<TransferEventsWriteOrder> writeOrder_ =
      std::make_shared<TransferEventsWriteOrder>();
  std::shared_ptr<std::atomic<int64_t>> lastFailureLog_ = std::make_shared<std::atomic<int64_t>>(0);
  mutable std::recursive_mutex mutex_;
  // Guarded by mutex_ (transferId_ written under it too, read by the
  // reporting thread).
  int32_t levelThreshold_ = 7;
  // Job id and name both known: what the reporting thread may read of them.
  bool writable_ = false;
  std::deque<HistoryEventPtr> pending_;
  uint64_t droppedUnnamed_ = 0;
  bool droppedLogged_ = false;
  // Core thread.
  int64_t lastWrittenTime_ = 0;
};
