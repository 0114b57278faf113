#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/http/HttpClientConnection.h"
#include "net/http/HttpMsgThreadConfig.h"

class ConnectionPool;
class RunContext;

// The process-wide HTTP/1.1 client of the cloud back-ends: requests go over
// keep-alive connections reused by scheme, host, port and verification mode
// (an https request never rides a plain connection, nor a verified one an
// unverified one), at most twice disk_worker_pool_size asynchronous
// requests are in flight and the rest wait in order, and every request
// accepted is answered once: with the server's response or one the pool
// makes for a failure (SE_SHUTTING_DOWN, SE_NET_RESTART). A network restart
// aborts what is in flight and keeps the queue, which starts again, up to
// the limit, once the network runs again.
//
// Threads: the lists live on the pool's own HttpMessageThread and are
// touched only there; the blocking SendRequest, SuspendForNetworkRestart,
// OnNetworkRunning and the destructor run on other threads and only post
// to it and wait.
class HttpConnectionPool {
 public:
  using Response = std::shared_ptr<HttpServerResponse>;
  using Completion = std::function<void(Response)>;

  // What the pool reads of the agent around it.
  struct Environment {
    // 0 stopped, 1 starting or restarting, 2 running.
    std::function<int32_t()> networkState;
    std::function<bool()> shuttingDown;
    // The network pools that carry HTTP connections: their count and the one
    // at an index (null when absent).
    std::function<size_t()> networkPoolCount;
    std::function<ConnectionPool*(size_t)> networkPool;
  };

  HttpConnectionPool(std::shared_ptr<RunContext> context, Environment environment);
  // Suspends, answers the queued requests with SE_SHUTTING_DOWN on the
  // pool's thread, then stops the thread.
  ~HttpConnectionPool();
  HttpConnectionPool(const HttpConnectionPool&) = delete;
  HttpConnectionPool& operator=(const HttpConnectionPool&) = delete;

  // The pool the network start-up made; null while the network is stopped.
  static HttpConnectionPool* Current();
  // Returns the pool that was current.
  static HttpConnectionPool* SetCurrent(HttpConnectionPool* pool);

  // Blocks until the response is there. Not on the pool's thread.
  Response SendRequest(HttpRequest&& request);
  // completion runs once on the pool's thread. post false: the caller is on
  // the pool's thread; true: any thread.
  void SendRequest(HttpRequest&& request, Completion completion, bool post);
  // Pool's thread: an asynchronous request would start at once.
  bool HasCapacity() const;
  // Aborts the requests in flight (SE_NET_RESTART, "aborted"), closes the
  // idle connections and waits until every connection is destroyed. Not on
  // the pool's thread.
  void SuspendForNetworkRestart();
  // The network runs again: queued requests start up to the limit.
  void OnNetworkRunning();
  // The agent stops: the requests in flight and queued are answered
  // SE_SHUTTING_DOWN at once, and so is every request after them, so that
  // nothing waits for a service that does not answer. Not on the pool's
  // thread.
  void StopRequests();
  // The requests of group in flight and queued are answered code at once
  // ("aborted"), a failure their callers may retry: what they carry is no
  // longer wanted (the credentials that signed them were replaced), and a
  // service that does not answer would hold them for the whole time-out.
  // Any thread.
  void EndRequests(const std::string& group, SYNC_ERROR code);
  DataPipeMessageThreadConfig& GetThreadConfig() { return *config_; }

  // Pool's thread, for tests and statistics.
  size_t BusyCount() const { return busy_.size(); }
  size_t IdleCount() const { return idle_.size(); }
  size_t QueuedCount() const { return queued_.size(); }

  // The key of a request's connection.
  static std::string ConnectionKey(const parsed_url& url, bool untrusted);

 private:
  class SyncSlot;

  int32_t Limit() const;
  bool Untrusted() const;
  void SendRequestInternal(HttpRequest&& request, Completion&& completion);
  std::shared_ptr<HttpClientConnection> GetConnection(const std::string& key);
  std::shared_ptr<HttpClientConnection> ReleaseBusyConnection(HttpClientConnection* connection);
  // The busy connections whose request is of group; empty: all of them.
  std::vector<std::shared_ptr<HttpClientConnection>> BusyConnections(
      const std::string& group) const;
  // After a completion: back to the idle list when it can carry another.
  void Recycle(const std::string& key, std::shared_ptr<HttpClientConnection> connection);
  // Starts the oldest queued requests while there is room; at most limit.
  void StartQueued(size_t most);
  // Answers a request the pool fails itself.
  static void Fail(Completion& completion, SYNC_ERROR code, const std::string& text);

  std::list<std::pair<std::string, std::shared_ptr<HttpClientConnection>>> idle_;
  // A connection carrying a request, and the request's group.
  struct Busy {
    std::shared_ptr<HttpClientConnection> connection;
    std::string group;
  };
  std::list<Busy> busy_;
  std::list<std::pair<HttpRequest, Completion>> queued_;
  std::shared_ptr<HttpMsgThreadConfig> config_;
  std::shared_ptr<RunContext> context_;
  Environment environment_;
  uint32_t roundRobin_ = 0;
  std::atomic<bool> stopped_{false};
};
