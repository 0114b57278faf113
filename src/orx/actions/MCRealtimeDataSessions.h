#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "orx/TimeTrigger.h"

class BencodedDict;
class JobActivityMonitor;
class ManagedClient;
class SyncFilesController;
class WorkerPool;

// A live data feed the console asked for while an operator watches the
// agent: one message every interval seconds until its expiry, sent from the
// console client's one-second work while it is connected. Keyed by the
// console's "source" text in the client's realtime-session table.
//
// A session never keeps a transfer or a files controller alive, nor a raw
// pointer to one between ticks: it looks transfers up by id at each message
// and holds files controllers weakly, so a folder removed meanwhile gives the
// session's empty payload.
//
// Threads: core thread; only the JSON writing of the active connections
// message runs on a worker.
class BaseMCRealtimeDataSession : public std::enable_shared_from_this<BaseMCRealtimeDataSession> {
 public:
  enum class Kind {
    kStats,
    kActiveConnections,
    kConnectivity,
    kFolderScanStats,
    kTransfersActivity,
  };
  // Takes the built message; core thread.
  using MessageCallback = std::function<void(BencodedDict&& message)>;

  // Copies "source", then does what Update does.
  BaseMCRealtimeDataSession(Kind kind, const BencodedDict& request, bool asynchronous);
  virtual ~BaseMCRealtimeDataSession();
  BaseMCRealtimeDataSession(const BaseMCRealtimeDataSession&) = delete;
  BaseMCRealtimeDataSession& operator=(const BaseMCRealtimeDataSession&) = delete;

  // A session of kind for the request, made as that kind's construction
  // says (it may be invalid: the caller drops it then). The client finds
  // the console's jobs.
  static std::shared_ptr<BaseMCRealtimeDataSession> Create(
      Kind kind, const BencodedDict& request, const std::shared_ptr<ManagedClient>& client);

  // The interval ("interval", 0 when absent) and the expiry ("duration",
  // 0 when absent, from now); the kind's own parameters stay. The last fire
  // time is kept, so a new interval counts from the last message.
  virtual void Update(const BencodedDict& request);
  // Not expired by a stop, and with a source.
  virtual bool IsValid() const;
  // The message ("m" and the payload); nothing in the base.
  virtual void FillMessage(BencodedDict& message);
  // The message built later and handed to the callback on the core thread;
  // nothing in the base.
  virtual void FillMessageAsync(MessageCallback callback);

  // Once a second while the client is connected: sends when the interval
  // has passed since the last message; the message at or after the expiry
  // is the last one.
  void Tick(const std::shared_ptr<ManagedClient>& client);
  // Builds and sends one message now.
  void SendData(const std::shared_ptr<ManagedClient>& client);

  Kind GetKind() const { return kind_; }
  const std::string& GetSource() const { return source_; }
  bool IsAsynchronous() const { return asynchronous_; }
  int64_t GetInterval() const { return trigger_.Period(); }
  int64_t GetLastFireTime() const { return trigger_.Last(); }
  int64_t GetExpiry() const { return expiry_; }

 private:
  const Kind kind_;
  const bool asynchronous_;
  // Period -1 until the request's interval; -1 again once stopped.
  TimeTrigger trigger_{-1, 0};
  int64_t expiry_ = 0;
  std::string source_;
};

// "rtstats": the statistics report's dictionary over the last interval.
// An interval of 0 sends nothing.
class MCRealtimeStatsSession final : public BaseMCRealtimeDataSession {
 public:
  explicit MCRealtimeStatsSession(const BencodedDict& request);
  void FillMessage(BencodedDict& message) override;
};

// "connections": every online peer of every running folder, with its
// connection's kind, rates and the peer's byte totals. The list is gathered
// on the core thread and written as JSON on the worker pool.
class MCRealtimeActiveConnectionsSession final : public BaseMCRealtimeDataSession {
 public:
  // workers: the pool that writes the JSON (the client's).
  MCRealtimeActiveConnectionsSession(const BencodedDict& request, std::weak_ptr<WorkerPool> workers);
  void FillMessageAsync(MessageCallback callback) override;

 private:
  std::weak_ptr<WorkerPool> workers_;
};

// "connectivity": the discoveries' reports of the running folders (those of
// "folderIds", or all), the trackers' and the relays'.
class MCRealtimeConnectivitySession final : public BaseMCRealtimeDataSession {
 public:
  explicit MCRealtimeConnectivitySession(const BencodedDict& request);
  void FillMessage(BencodedDict& message) override;

  const std::set<std::string>& GetFolderIds() const { return folderIds_; }

 private:
  std::set<std::string> folderIds_;
};

// "scans": the scan history of the folder of the console's job "folderId"
// and its next scheduled rescan; an empty list once the folder is gone or
// when it was never a sync folder.
class MCRealtimeFolderScanStatsSession final : public BaseMCRealtimeDataSession {
 public:
  MCRealtimeFolderScanStatsSession(const BencodedDict& request,
                                   std::weak_ptr<SyncFilesController> controller);
  void FillMessage(BencodedDict& message) override;

 private:
  std::weak_ptr<SyncFilesController> controller_;
};

// "activity": the job activity of the console's jobs of "folderIds", with
// lines of the transfers' rates, the disks' and core thread's load. Watches
// the jobs' activity monitors (so they collect details) for its life.
class MCRealtimeTransfersActivitySession final : public BaseMCRealtimeDataSession {
 public:
  // jobIds: the non-empty ids of the request; monitors: those of the jobs
  // found now, each already counted as watched by this session.
  MCRealtimeTransfersActivitySession(const BencodedDict& request, std::set<std::string> jobIds,
                                     std::vector<std::shared_ptr<JobActivityMonitor>> monitors,
                                     const std::shared_ptr<ManagedClient>& client);
  ~MCRealtimeTransfersActivitySession() override;
  bool IsValid() const override;
  void FillMessage(BencodedDict& message) override;

 private:
  std::set<std::string> jobIds_;
  std::vector<std::shared_ptr<JobActivityMonitor>> monitors_;
  // Finds the jobs at each message.
  std::weak_ptr<ManagedClient> client_;
};
