#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/WorkCompleter.h"
#include "fs/Worker.h"
#include "net/util/SockAddr.h"

// A look-up handed to the resolver, held by the requester and by its job.
// Run executes on the "dns" worker thread and touches only the request;
// Complete on the thread that drains the job's completion queue (the core
// thread), or on the worker when the core thread is inside a blocking call.
// cancelled goes from false to true only, written by the requester.
class BaseDnsRequest {
 public:
  virtual ~BaseDnsRequest() = default;
  virtual void Complete() = 0;
  virtual void Run() = 0;

  void Cancel() { cancelled_.store(true); }
  bool IsCancelled() const { return cancelled_.load(); }

 private:
  std::atomic<bool> cancelled_{false};
};

// One host name. Its results carry the requested port, ordered by
// SockAddr::Compare (IPv4 first), duplicates collapsed. A cancelled request
// performs no look-up and never calls back.
class DnsRequest : public BaseDnsRequest {
 public:
  using Callback = std::function<void(DnsRequest&)>;

  DnsRequest(std::string host, uint16_t port, Callback callback)
      : host_(std::move(host)), port_(port), callback_(std::move(callback)) {}

  void Complete() override;
  void Run() override;

  const std::set<SockAddr>& GetResults() const { return results_; }
  // 0, or the failure code of ResolveHost.
  int32_t GetError() const { return error_; }
  uint32_t GetDurationMs() const { return durationMs_; }
  const std::string& GetHost() const { return host_; }
  uint16_t GetPort() const { return port_; }

 private:
  std::set<SockAddr> results_;
  uint32_t durationMs_ = 0;
  int32_t error_ = 0;
  std::string host_;
  uint16_t port_;
  Callback callback_;
};

// Several host names in one job, looked up in order with port 0. The error is
// that of the first host that failed; every host looked up has an entry,
// empty when it failed. Cancelling stops between hosts; the callback runs
// all the same.
class BatchDnsRequest : public BaseDnsRequest {
 public:
  using Callback = std::function<void(BatchDnsRequest&)>;

  BatchDnsRequest(std::vector<std::string> hosts, Callback callback)
      : hosts_(std::move(hosts)), callback_(std::move(callback)) {}

  void Complete() override;
  void Run() override;

  const std::map<std::string, std::set<SockAddr>>& GetResults() const { return results_; }
  int32_t GetError() const { return error_; }
  uint32_t GetDurationMs() const { return durationMs_; }

 private:
  uint32_t durationMs_ = 0;
  int32_t error_ = 0;
  std::vector<std::string> hosts_;
  Callback callback_;
  std::map<std::string, std::set<SockAddr>> results_;
};

// The worker job of one request: Execute runs it, Complete completes it.
class ResolveJob : public Worker::Job {
 public:
  explicit ResolveJob(std::shared_ptr<BaseDnsRequest> request) : request_(std::move(request)) {}
  bool Execute() override;
  bool Complete() override;

 private:
  std::shared_ptr<BaseDnsRequest> request_;
};

// The host-name resolver: one worker thread of its own ("dns"), on which the
// look-ups run one at a time, and the completer of their jobs, whose
// completion queue the core thread registers at its start and drains on every
// pass. The core's run context holds it by shared pointer.
//
// Threads: Resolve from any thread; the owner destroys it, which stops and
// joins the thread and drops the jobs not yet completed.
class DnsResolver : public WorkCompleter {
 public:
  DnsResolver();
  ~DnsResolver() override;

  // The queue id of look-ups whose completion runs on the "dns" thread
  // itself, right after the look-up: for requesters that only post the
  // result on (the network threads), so that no core thread need run.
  static constexpr int32_t kCompleteOnWorker = -2;

  // Queues the look-up with the completion queue queueId (-1: the default
  // queue, which must be set by then; kCompleteOnWorker).
  void Resolve(std::shared_ptr<BaseDnsRequest> request, int32_t queueId = -1);
  // Set by the core thread at its start: whether it is inside a blocking
  // call, when a look-up completes on the worker instead of waiting for it.
  void SetBlockingCallProbe(std::function<bool()> probe);
  Worker& GetWorker() { return worker_; }

 private:
  Worker worker_;
  std::mutex probeMutex_;
  std::function<bool()> blockingCallProbe_;  // under probeMutex_
};

// Adds the addresses of host (with port) to results. 0, or getaddrinfo's own
// EAI_ code; for EAI_SYSTEM the system error number.
int32_t ResolveHost(const std::string& host, uint16_t port, std::set<SockAddr>* results);
// The host and the port (0 when none) of a "host:port" text.
std::pair<std::string, uint16_t> SplitHostPort(std::string_view text);
