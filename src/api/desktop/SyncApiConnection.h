#pragma once

#include <coroutine>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/BaseTask.h"
#include "net/http/RequestHandler.h"
#include "util/BencEntity.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

namespace HttpServer {
class IncomingConnection;
class Request;
}  // namespace HttpServer

// The handler of one request the server routes to the local API (APIv1 calls
// of "/api" and the REST v3 routes under "/api/v3/"), once the server's gate
// has judged its caller (CallerGate). It admits the request on the network
// thread (REST v3 token; otherwise browser cross-site refusal, address
// restriction and the web UI request token of modifying requests), then hands itself to the core
// message thread, where a polled task drives the request coroutine under the core lock: the REST
// router or the APIv1 dispatcher, then the JSON reply, sent back through the
// server. When the core thread no longer takes work the request is answered
// 503 at once.
//
// Threads: constructed and admitted on the service pool's network thread;
// processed on the core thread. Owned through shared pointers: by the server
// while admitting, then by the posted function, then by its process task.
class SyncApiConnection final : public HttpServer::RequestHandler {
 public:
  // Drives the request coroutine from the core thread's passes.
  class ProcessTask final : public BaseTask {
   public:
    explicit ProcessTask(std::shared_ptr<SyncApiConnection> connection);
    ~ProcessTask() override;
    void OnTick() override {}
    void OnRunRequest() override {}
    bool Poll() override;

   private:
    std::shared_ptr<SyncApiConnection> connection_;
    CoUtil::Scheduler scheduler_;
    CoTask::BaseTask<std::suspend_never> coroutine_;
    bool started_ = false;
  };

  SyncApiConnection(const HttpServer::Request& request,
                    std::shared_ptr<HttpServer::IncomingConnection> connection);
  ~SyncApiConnection() override;

  // Network thread, once, right after construction.
  void HandleRequest(HttpServer::Request& request);

  // The APIv1 and REST v3 calls completed since the last call; both reset.
  static std::pair<uint64_t, uint64_t> TakeCallCounters();

  // The browser marks the request as made by a page of another site:
  // "Sec-Fetch-Site" other than "same-origin" and "none", or an "Origin"
  // that is not this listener's own scheme, host and port. Programs that
  // send neither header pass.
  static bool IsCrossSiteRequest(const std::string& secFetchSite, const std::string& origin,
                                 const std::string& localAddress, uint16_t localPort);

 private:
  void StartProcessAction();
  CoTask::BaseTask<std::suspend_never> Process(CoUtil::Scheduler& scheduler);
  bool DispatchRest(bool replyNotFound);
  void Reject(HttpServer::Request& request);
  // The password holder's row of the APIv1 method (the gate let only served
  // ones through); null for any other caller.
  const HttpServer::HolderRow* HolderRow() const;

  // The parts of the request processing reads, copied at admission.
  std::string url_;
  int32_t method_ = 0;
  BencEntity params_{BENC_DICT};
  // REST v3 bodies of POST, PUT and PATCH, parsed at admission.
  BencEntity bodyParams_{BENC_DICT};
  bool bodyParsed_ = true;
  // Why the body did not parse, and its size: the line that reports it
  // quotes neither the body nor a secret of the URL.
  std::string bodyError_;
  size_t bodySize_ = 0;
  std::string contentTypeHeader_;
  std::shared_ptr<ProcessTask> processTask_;
};
