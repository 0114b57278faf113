#include "net/http/HttpClientConnection.h"

#include <strings.h>

#include <algorithm>
#include <future>
#include <utility>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "crypto/HTTPSEncryptHandler.h"
#include "logging/Log.h"
#include "net/ConnectionFactory.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/TcpSocketPipe.h"
#include "net/http/HttpLogText.h"
#include "net/util/ConfigAddress.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"

namespace {

bool IsSafeHeaderText(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::shared_ptr<RunContext> CoreRunContext() {
  SyncManager* manager = SyncManager::Instance();
  return manager != nullptr ? manager->GetRunContext() : nullptr;
}

}  // namespace

HttpClientConnection::HttpClientConnection(ConnectionPool* pool, bool keepAlive,
                                           DataPipeMessageThreadConfig& config)
    : DataPipePktReader<std::shared_ptr<HttpServerResponse>>(pool, config),
      runContext_(CoreRunContext()),
      keepAlive_(keepAlive) {
  timeoutSeconds_ = TransferSettings::Global().GetInt(TransferSettings::kNetHttpTimeout);
}

HttpClientConnection::~HttpClientConnection() {
  if (request_ != nullptr && request_->log) Log("destroying " + request_->GetDisplay());
}

// ---- Making connections

std::shared_ptr<HttpClientConnection> HttpClientConnection::MakeConnectionInt(
    const Factory& factory) {
  auto run = [&factory]() -> std::shared_ptr<HttpClientConnection> {
    ConnectionPool* pool = Net::GetHttpPool(0);
    if (pool == nullptr || !pool->IsLoopRunning()) return nullptr;
    return factory(pool);
  };
  // A holder of the core lock runs it itself: the core thread, which needs
  // that lock for every pass, could never answer it.
  if (IsOnMessageThread() || CoreLock::IsHeld()) return run();
  // Answered once: by the factory's run, or empty when the core thread drops
  // the task unrun as it stops.
  struct Answer {
    std::promise<std::shared_ptr<HttpClientConnection>> promise;
    bool given = false;
    ~Answer() {
      if (!given) promise.set_value(nullptr);
    }
  };
  auto answer = std::make_shared<Answer>();
  std::future<std::shared_ptr<HttpClientConnection>> future = answer->promise.get_future();
  // A core thread that stops takes no more work: the caller is not left
  // waiting for an answer that never comes.
  if (!PostFunctionToMessageThread([answer, run] {
        answer->given = true;
        answer->promise.set_value(run());
      })) {
    return nullptr;
  }
  answer.reset();
  return future.get();
}

std::shared_ptr<HttpClientConnection> HttpClientConnection::MakeConnection(bool keepAlive) {
  return MakeConnectionInt([keepAlive](ConnectionPool* pool) {
    if (!pool->IsRunning()) return std::shared_ptr<HttpClientConnection>();
    return std::shared_ptr<HttpClientConnection>(
        new HttpClientConnection(pool, keepAlive, DataPipeMessageThreadConfig::Default()),
        DataPipe::Delete);
  });
}

std::shared_ptr<HttpClientConnection> HttpClientConnection::SendRequest(HttpRequest&& request,
                                                                        DoneCallback done,
                                                                        bool keepAlive) {
  auto shared = std::make_shared<HttpRequest>(std::move(request));
  auto callback = std::make_shared<DoneCallback>(std::move(done));
  return MakeConnectionInt([shared, callback, keepAlive](ConnectionPool* pool) {
    if (!pool->IsRunning()) return std::shared_ptr<HttpClientConnection>();
    std::shared_ptr<HttpClientConnection> connection(
        new HttpClientConnection(pool, keepAlive, DataPipeMessageThreadConfig::Default()),
        DataPipe::Delete);
    connection->SendRequestOrConnect(std::move(*shared), std::move(*callback));
    return connection;
  });
}

// ---- Sending

void HttpClientConnection::SendRequestOrConnect(HttpRequest&& request, DoneCallback done) {
  if (state_ == New) {
    const parsed_url url = request.GetUrl();
    const bool safe = HasSafeHeaders(request) && url.IsValid() && !url.GetHost().empty();
    SendRequestWhenConnected(std::move(request), std::move(done));
    if (safe) OpenTransport(url);
    return;
  }
  if (state_ != Ready) ASSERT_FATAL();
  SendRequestWhenConnected(std::move(request), std::move(done));
}

void HttpClientConnection::SendRequestWhenConnected(HttpRequest&& request, DoneCallback done) {
  if (state_ >= Closed) {
    done_ = std::move(done);
    FailLater(SE_CONNECTION_EOF, "Connection closed");
    return;
  }
  const bool validUrl = request.GetUrl().IsValid() && !request.GetUrl().GetHost().empty();
  const bool safe = HasSafeHeaders(request);
  request_ = std::make_unique<HttpRequest>(std::move(request));
  done_ = std::move(done);
  if (!safe || !validUrl) {
    // Nothing of it goes out: a refused request leaves the connection as it
    // was. Its own error: the same request is refused again, so it is no
    // cause for a retry.
    FailLater(SE_INVALID_PARAMETER_VALUE, safe ? "invalid HTTP URL" : "invalid HTTP header");
    request_.reset();
    return;
  }
  const uint64_t own = request_->GetResponseBodyLimit();
  auto response = std::make_shared<HttpServerResponse>(
      [this](HttpIncomingMessage*) { OnParsedNT(); }, *request_, this,
      own != 0 ? std::min(own, bodyLimit_) : bodyLimit_);
  if (runContext_ != nullptr) response->SetWorkers(runContext_->workers);
  const auto paceMs = static_cast<uint32_t>(std::clamp<int64_t>(timeoutSeconds_, 0, 86400) * 1000);
  RunInNetworkThread([this, response, paceMs] {
    if (parseResponse_ != nullptr) parseResponse_->ReleaseRegion();
    parseResponse_ = response;
    paceMs_ = paceMs;
    paceStarted_ = false;
    paceMark_ = 0;
    paceInBody_ = false;
    sendPacing_ = false;
    if (paceMs != 0 && !ticking_ && GetState() < kClosing) {
      ticking_ = true;
      GetPool()->SecondListeners().insert(this);
    }
  });
  if (state_ == Ready) SendRequestInternal();
}

void HttpClientConnection::OpenTransport(const parsed_url& url) {
  if (state_ != New) ASSERT_FATAL();
  ConnectionFactory::Request open(runContext_, nullptr, nullptr);
  open.links = NetQuota::NoLinks();
  open.SetTarget(ConfigAddress(url.GetHost() + ":" + std::to_string(url.GetPort())), TRANSPORT::TCP,
                 nullptr);
  open.pool = GetPool();
  open.local = bypass_;
  if (url.IsHttps()) open.encryptHandler = MakeHttpsHandler(url.GetHost());
  DataPipe* lower = ConnectionFactory::Open(open);
  state_ = Connecting;
  if (lower == nullptr) {
    state_ = Failed;
    FailLater(SE_NET_RESTART, "no connection");
    return;
  }
  BindWithNext(lower);
  if (timeoutSeconds_ > 0) SetTimeoutMT(std::chrono::seconds(timeoutSeconds_), true);
  StackInitialized();
}

void HttpClientConnection::StartOverOwnChain() {
  if (state_ != New || GetLower() == nullptr) ASSERT_FATAL();
  state_ = Connecting;
  if (timeoutSeconds_ > 0) SetTimeoutMT(std::chrono::seconds(timeoutSeconds_), true);
  StackInitialized();
}

std::unique_ptr<EncryptHandler> HttpClientConnection::MakeHttpsHandler(
    const std::string& host) const {
  const bool untrusted = allowUntrusted_ || CoreSettings().allow_untrusted_https.load();
  return HTTPSEncryptHandler::CreateClient(host, untrusted, caLocation_);
}

void HttpClientConnection::SendRequestInternal() {
  if (request_ == nullptr) return;
  if (timeoutSeconds_ > 0) SetTimeoutMT(std::chrono::seconds(timeoutSeconds_), true);
  std::string head = BuildRequestHead(*request_, keepAlive_, userAgent_);
  if (request_->log) {
    const HttpRequest* request = request_.get();
    LogLineProducer producer = [this, request](char*, size_t) -> std::pair<const char*, size_t> {
      const std::string text = RequestLogText(this, *request, keepAlive_, userAgent_);
      return {strdup(text.c_str()), text.size()};
    };
    LogDebugProducer(LogCategory::kNetwork, producer);
  }
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    pendingHead_ = std::move(head);
    pendingBody_ = request_->TakeBody();
  }
  RunInNetworkThread([this] { WritePendingNT(); });
}

void HttpClientConnection::WritePendingNT() {
  std::string head;
  std::shared_ptr<const ByteVector> body;
  {
    std::lock_guard<std::mutex> hold(writeLock_);
    head = std::move(pendingHead_);
    body = std::move(pendingBody_);
    pendingHead_.clear();
    pendingBody_.reset();
  }
  if (GetState() >= kError || GetLower() == nullptr) return;
  const size_t size = body != nullptr ? body->size() : 0;
  if (paceMs_ != 0 && size != 0) {
    if (auto* tcp = dynamic_cast<TcpSocketPipe*>(GetBottomPipe())) {
      sendPacing_ = true;
      sendPaceStartMs_ = GetMonotonicMilliseconds();
      sendStart_ = tcp->BytesTakenByPeer();
      sendMark_ = sendStart_;
      sendSize_ = head.size() + size;
    }
  }
  Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(head.data()), head.size()));
  for (size_t at = 0; at < size; at += kBodySlice) {
    Write(std::span<const uint8_t>(body->data() + at, std::min(kBodySlice, size - at)));
  }
  Flush();
}

std::string HttpClientConnection::BuildRequestHead(const HttpRequest& request, bool keepAlive,
                                                   const std::string& userAgent) {
  std::string target = request.GetUrl().PathAndQuery();
  if (target.empty()) target = "/";
  std::string head = HttpRequestTypeName(request.GetMethod()) + " " + target + " HTTP/1.1\r\n";
  for (const auto& [name, value] : request.headers.Fields()) head += name + ": " + value + "\r\n";
  head += keepAlive ? "Connection: keep-alive" : "Connection: close";
  head += "\r\nUser-Agent: " + (userAgent.empty() ? std::string(kDefaultUserAgent) : userAgent);
  head += "\r\nAccept-Encoding: gzip\r\n\r\n";
  return head;
}

bool HttpClientConnection::HasSafeHeaders(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers.Fields()) {
    if (name.empty() || !IsSafeHeaderText(name) || !IsSafeHeaderText(value)) return false;
  }
  return true;
}

std::string HttpClientConnection::RequestLogText(const void* connection, const HttpRequest& request,
                                                 bool keepAlive, const std::string& userAgent) {
  std::string text;
  FormatString(text, "HTTP[%p][%S]: %S ... HTTP/1.1\n", connection, request.GetDisplay().c_str(),
               HttpRequestTypeName(request.GetMethod()).c_str());
  text += "Params: " +
          (request.hide_query ? std::string("***") : HttpRequest::MaskedQuery(request.GetUrl())) +
          "\n";
  for (const auto& [name, value] : request.headers.Fields()) {
    text +=
        name + ": " + (HttpLogText::IsCredentialHeader(name) ? std::string("***") : value) + "\n";
  }
  text += std::string("Connection: ") + (keepAlive ? "keep-alive" : "close") +
          "\nUser-Agent: " + (userAgent.empty() ? std::string(kDefaultUserAgent) : userAgent) +
          "\nAccept-Encoding: gzip";
  return text;
}

// ---- Receiving (network thread)

void HttpClientConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                               SocketPipe::WriteContinue* next) {
  std::shared_ptr<HttpServerResponse> keep = parseResponse_;
  if (keep == nullptr || keep->IsCompleted()) {
    // Nothing asked for these bytes.
    *received = {};
    return;
  }
  if (!KeepsPace(*keep, received->size())) {
    *received = {};
    return;
  }
  std::span<const uint8_t> view(received->data(), received->size());
  if (keep->Consume(&view, next)) {
    next->continuation = [](void* self, SocketPipe::WriteContinue* record) {
      static_cast<HttpClientConnection*>(self)->Resume(record);
    };
    next->object = this;
  }
  *received = received->subspan(received->size() - view.size());
}

bool HttpClientConnection::KeepsPace(const HttpServerResponse& response, size_t arrived) {
  if (paceMs_ == 0) return true;
  const uint32_t now = GetMonotonicMilliseconds();
  // The head's clock starts with its first byte: a request's own body may
  // take any time to go out, the idle time-out watches that.
  if (!paceStarted_) {
    paceStarted_ = true;
    paceStartMs_ = now;
  }
  if (!paceInBody_ && response.IsHeadComplete()) {
    paceInBody_ = true;
    paceStartMs_ = now;
    paceMark_ = response.BodyBytesReceived();
  }
  if (now - paceStartMs_ < paceMs_) return true;
  const uint64_t body = response.BodyBytesReceived() + (paceInBody_ ? arrived : 0);
  if (paceInBody_ && body - std::min(body, paceMark_) >= kLeastBodyBytes) {
    paceStartMs_ = now;
    paceMark_ = body;
    return true;
  }
  DataPipeRaiseError(
      DataPipeError::WithText(SE_NET_TIMEOUT, std::string(),
                              paceInBody_ ? "response body slower than the least rate"
                                          : "response head not complete within the time-out"));
  return false;
}

void HttpClientConnection::CountOneWayActivity() {
  // An upload that the service reads slowly, or an answer it sends slowly,
  // moves bytes one way only: each is activity for the idle time-out, and
  // the head's deadline and the least rate bound a trickle.
  if (auto* tcp = dynamic_cast<TcpSocketPipe*>(GetBottomPipe())) tcp->CountOneWayActivity();
}

bool HttpClientConnection::KeepsSendPace() {
  auto* tcp = dynamic_cast<TcpSocketPipe*>(GetBottomPipe());
  if (tcp == nullptr) return true;
  const uint64_t taken = tcp->BytesTakenByPeer();
  if (taken - std::min(taken, sendStart_) >= sendSize_) {
    sendPacing_ = false;
    return true;
  }
  const uint32_t now = GetMonotonicMilliseconds();
  if (now - sendPaceStartMs_ < paceMs_) return true;
  if (taken - std::min(taken, sendMark_) >= kLeastBodyBytes) {
    sendPaceStartMs_ = now;
    sendMark_ = taken;
    return true;
  }
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_TIMEOUT, std::string(),
                                             "request body slower than the least rate"));
  return false;
}

void HttpClientConnection::OnSecondTick(int64_t) {
  std::shared_ptr<HttpServerResponse> keep = parseResponse_;
  if (keep == nullptr || keep->IsCompleted() || GetState() >= kError) return;
  if (paceStarted_) {
    KeepsPace(*keep, 0);
    return;
  }
  // Before the answer's first byte the request's body keeps its least rate
  // while it goes out; then the idle time-out alone watches.
  if (sendPacing_) KeepsSendPace();
}

void HttpClientConnection::Resume(SocketPipe::WriteContinue* record) {
  std::shared_ptr<HttpServerResponse> keep = parseResponse_;
  if (keep == nullptr) return;
  std::span<const uint8_t> none;
  keep->Consume(&none, record);
}

void HttpClientConnection::OnParsedNT() {
  ProcessIncomingData(std::move(parseResponse_));
  parseResponse_.reset();
  if (deferredError_ != nullptr && GetState() < kError) {
    const DataPipeError error = *deferredError_;
    deferredError_.reset();
    DataPipeRaiseError(error);
  }
}

namespace {

// The text a transport failure reaches the owner with: the pipe's message,
// else its code's own, so that a refused certificate (a TLS handler raises
// its code without a message) does not read as a closed connection.
std::string FailureText(const DataPipeError& error) {
  if (!error.message.empty()) return error.message;
  if (error.code == SE_NO_ERROR || error.code == SE_CONNECTION_EOF) return "Connection closed";
  return SyncErrorToMessage(error.code);
}

}  // namespace

DataPipe::State HttpClientConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                      const DataPipeError& error) {
  // The chain is built on the owner's thread; it is whole once it reports
  // connected here, on its network thread.
  if (state == kConnected || state == kReady) CountOneWayActivity();
  std::shared_ptr<HttpServerResponse> keep = parseResponse_;
  if (state >= kClosing) {
    if (ticking_) {
      ticking_ = false;
      GetPool()->SecondListeners().erase(this);
    }
    if (keep != nullptr) {
      keep->CancelUnzip();
      // The pipes below may be deleted by now, their read record with them.
      keep->ForgetRegion();
      // A stream that closes without an error first (a TLS close) ends the
      // exchange as the peer's close does: a body read until then is
      // complete, anything else fails.
      if (keep->ReadsUntilClose()) keep->Finish(true);
      if (parseResponse_ != nullptr) {
        parseResponse_.reset();
        ProcessIncomingData(std::make_shared<HttpServerResponse>(
            error.code != SE_NO_ERROR ? error.code : SE_CONNECTION_EOF, FailureText(error)));
      }
    }
    // What was queued in this pass reaches the owner before the reader
    // leaves the pool's pending slot.
    Commit();
  } else if (state == kError && keep != nullptr) {
    if (keep->IsInflating()) {
      // The response goes first; the error follows once it is delivered.
      deferredError_ = std::make_unique<DataPipeError>(error);
      return GetState();
    }
    // A body that lasts until the stream ends is complete when it ends.
    if (error.code == SE_CONNECTION_EOF && keep->ReadsUntilClose()) keep->Finish(true);
    keep = parseResponse_;
    if (keep != nullptr) keep->ReleaseRegion();
  }
  return DataPipePktReader<std::shared_ptr<HttpServerResponse>>::DataPipeOnState(reporter, state,
                                                                                 error);
}

// ---- Delivery (config's thread)

bool HttpClientConnection::OnPacketMT(std::shared_ptr<HttpServerResponse>& response) {
  lastResponse_ = std::move(response);
  if (keepAlive_ && lastResponse_->IsKeepAlive() && GetState() <= kReady && state_ == Ready) {
    ResetTimeoutMT();
  } else if (state_ < Closed) {
    state_ = Closed;
  }
  RunDone();
  return true;
}

void HttpClientConnection::OnStateMT(State state, const DataPipeError& error) {
  if (state == kConnected || state == kReady) {
    if (state_ == Connecting) state_ = Ready;
    if (state_ == Ready && request_ != nullptr && done_) SendRequestInternal();
    return;
  }
  if (state < kError) return;
  if (state_ < Closed) state_ = error.code == SE_CONNECTION_EOF ? Closed : Failed;
  if (!done_) return;
  const SYNC_ERROR code = error.code != SE_NO_ERROR ? error.code : SE_CONNECTION_EOF;
  lastResponse_ = std::make_shared<HttpServerResponse>(code, FailureText(error));
  RunDone();
}

void HttpClientConnection::RunDone() {
  if (!done_) return;
  DoneCallback done = std::move(done_);
  done_ = nullptr;
  done(this);
}

void HttpClientConnection::FailLater(SYNC_ERROR code, const std::string& text) {
  std::weak_ptr<bool> alive = alive_;
  auto failure = std::make_shared<HttpServerResponse>(code, text);
  DoneCallback done = std::move(done_);
  done_ = nullptr;
  if (!done) return;
  auto held = std::make_shared<DoneCallback>(std::move(done));
  GetConfig().PostFunction([this, alive, failure, held] {
    if (alive.lock() == nullptr) return;
    lastResponse_ = failure;
    (*held)(this);
  });
}

// ---- Closing

void HttpClientConnection::RaiseCloseNT() {
  if (GetState() < kError) DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
}

void HttpClientConnection::ResetLater() {
  if (state_ == New) return;
  // Reset at once, not closed in order: what is still queued of the request
  // (an upload's body) would go on flowing to a service whose exchange is
  // given up, after new credentials even to the endpoint they replaced, for
  // as long as the owner holds the connection.
  RunInNetworkThread([this] {
    if (auto* tcp = dynamic_cast<TcpSocketPipe*>(GetBottomPipe())) tcp->ResetNow();
    RaiseCloseNT();
  });
}

void HttpClientConnection::ForceClose() {
  if (request_ != nullptr && request_->log) Log("closing " + request_->GetDisplay());
  done_ = nullptr;
  ResetLater();
  state_ = Closed;
}

void HttpClientConnection::ForceCloseOnCoreThread(
    std::shared_ptr<HttpClientConnection> connection) {
  if (connection == nullptr) return;
  if (!IsOnMessageThread()) {
    auto held = std::make_shared<std::shared_ptr<HttpClientConnection>>(std::move(connection));
    if (PostFunctionToMessageThread([held] { (*held)->ForceClose(); })) return;
    connection = std::move(*held);
  }
  connection->ForceClose();
}

void HttpClientConnection::Abort(SYNC_ERROR code) {
  if (request_ != nullptr && request_->log) Log("aborting " + request_->GetDisplay());
  ResetLater();
  state_ = Closed;
  lastResponse_ = std::make_shared<HttpServerResponse>(code, "aborted");
  RunDone();
}
