#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "net/ConnectionPool.h"
#include "net/DataPipePktReader.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequest.h"
#include "util/ByteVector.h"

class EncryptHandler;
class RunContext;

// One outgoing HTTP/1.1 connection: the top of a TCP chain, with a TLS
// handler for https URLs (server name, chain and host checked unless
// allow_untrusted_https or SetAllowUntrusted says not to). It carries one
// request at a time: the head and the body are written on the network
// thread, the response is parsed there and crosses to the config's thread
// through the reader's ring, where the done callback hears it once, or the
// failure as a response that carries the error. With keep-alive, a
// response that allows it leaves the connection Ready for the next request
// without a time-out; otherwise it ends Closed. net_http_timeout seconds
// without traffic while a request is open fail it (Failed).
//
// A request whose header names or values hold CR, LF or NUL is refused
// before a byte is sent: they would let a value start a header of its own.
//
// Threads: construction, the sends, ForceClose, Abort, the callback and
// destruction on the config's thread; connecting, writing, reading and
// parsing on the pool's network thread.
class HttpClientConnection : public DataPipePktReader<std::shared_ptr<HttpServerResponse>>,
                             public ITimeAwareDataPipe {
 public:
  enum ConnState : uint8_t { New = 0, Connecting = 1, Ready = 2, Closed = 3, Failed = 4 };
  using DoneCallback = std::function<void(HttpClientConnection*)>;
  using Factory = std::function<std::shared_ptr<HttpClientConnection>(ConnectionPool*)>;

  static constexpr const char kDefaultUserAgent[] = "Quorvex Marlund Agent";
  // Bodies go down in slices of this size.
  static constexpr size_t kBodySlice = 1048576;
  // The body limit unless the owner gives one.
  static constexpr uint64_t kDefaultBodyLimit = 64 * 1048576;

  HttpClientConnection(ConnectionPool* pool, bool keepAlive, DataPipeMessageThreadConfig& config);
  ~HttpClientConnection() override;

  // Runs factory on the core thread with the first pool of the HTTP group:
  // at once on the core thread or under the core lock, else posted there
  // while the caller waits.
  // Empty when the group has no running pool, or at once when the core
  // thread takes no more work.
  static std::shared_ptr<HttpClientConnection> MakeConnectionInt(const Factory& factory);
  // A connection without keep-alive on the core thread's config, held by a
  // pointer that releases it through DataPipe::Delete; empty while the pool
  // is paused.
  static std::shared_ptr<HttpClientConnection> MakeConnection(bool keepAlive = false);
  // MakeConnection and SendRequestOrConnect: empty, and nothing sent, while
  // the pool is paused.
  static std::shared_ptr<HttpClientConnection> SendRequest(HttpRequest&& request, DoneCallback done,
                                                           bool keepAlive);

  // New: connects and sends; Ready: sends. Other states are misuse (fatal).
  // The callback never runs inside this call.
  void SendRequestOrConnect(HttpRequest&& request, DoneCallback done);
  // Installs the request: sent now when Ready, else once connected. Closed
  // or Failed: the callback hears SE_CONNECTION_EOF.
  void SendRequestWhenConnected(HttpRequest&& request, DoneCallback done);
  // Starts a connection whose pipes below its owner bound itself (a relay
  // through another service): the request installed by
  // SendRequestWhenConnected goes out once they report connected. New only.
  void StartOverOwnChain();
  // Closes the connection; the callback is dropped uncalled.
  void ForceClose();
  // ForceClose on the core thread for a connection made there, from any
  // thread, and the release of the caller's handle there.
  static void ForceCloseOnCoreThread(std::shared_ptr<HttpClientConnection> connection);
  // Resets the connection, dropping what it still has to send; the callback
  // hears code with the text "aborted".
  void Abort(SYNC_ERROR code);
  bool IsUsable() const { return state_ < Closed; }
  ConnState GetConnState() const { return state_; }

  // Before the first send.
  void SetAllowUntrusted(bool allow) { allowUntrusted_ = allow; }
  void SetAddressPolicyBypass(bool bypass) { bypass_ = bypass; }
  void SetUserAgent(std::string userAgent) { userAgent_ = std::move(userAgent); }
  void SetBodyLimit(uint64_t limit) { bodyLimit_ = limit; }
  void SetTimeoutSeconds(int64_t seconds) { timeoutSeconds_ = seconds; }
  // The trusted CA file or folder an https server must chain to; empty:
  // the standard ones.
  void SetCaLocation(std::string location) { caLocation_ = std::move(location); }

  // The last response (or failure); the owner reads or takes it inside the
  // done callback.
  const std::shared_ptr<HttpServerResponse>& GetResponse() const { return lastResponse_; }
  std::shared_ptr<HttpServerResponse> TakeResponse() { return std::move(lastResponse_); }

  // The TLS handler of OpenTransport's rule, for an owner that builds its
  // own encryption pipe.
  std::unique_ptr<EncryptHandler> MakeHttpsHandler(const std::string& host) const;

  // The request line, the request's header fields in the map's order, then
  // Connection, User-Agent and Accept-Encoding and the empty line.
  static std::string BuildRequestHead(const HttpRequest& request, bool keepAlive,
                                      const std::string& userAgent);
  // False when a header name or value holds CR, LF or NUL.
  static bool HasSafeHeaders(const HttpRequest& request);
  // The request's debug text: credentials in headers and secret query
  // values written as "***".
  static std::string RequestLogText(const void* connection, const HttpRequest& request,
                                    bool keepAlive, const std::string& userAgent);

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // The answer's pace is looked at every second too: a body read straight
  // into place reaches this pipe only when its region is full.
  void OnSecondTick(int64_t second) override;

 protected:
  bool OnPacketMT(std::shared_ptr<HttpServerResponse>& response) override;
  void OnStateMT(State state, const DataPipeError& error) override;

 private:
  void OpenTransport(const parsed_url& url);
  void SendRequestInternal();
  // Network thread: writes what SendRequestInternal left.
  void WritePendingNT();
  // The callback, once, with the last response.
  void RunDone();
  // The callback, later on this thread, with a response of the error.
  void FailLater(SYNC_ERROR code, const std::string& text);
  void RaiseCloseNT();
  // ForceClose and Abort: the bottom TCP pipe resets the connection on the
  // network thread, then the chain fails. Nothing before the first send.
  void ResetLater();
  // Network thread: the parse response is done.
  void OnParsedNT();
  void Resume(SocketPipe::WriteContinue* record);
  // Measures the answer against its pace, arrived bytes not yet given to it
  // included; false, with the connection failed (SE_NET_TIMEOUT), once the
  // head is late or the body too slow. Network thread.
  bool KeepsPace(const HttpServerResponse& response, size_t arrived);
  // The request's body keeps its pace (sendPacing_); false, with the pipe
  // failed, when it did not.
  bool KeepsSendPace();
  // Network thread: the TCP end below counts a byte moved either way as
  // activity.
  void CountOneWayActivity();

  std::mutex writeLock_;
  std::string pendingHead_;
  std::shared_ptr<const ByteVector> pendingBody_;
  std::shared_ptr<RunContext> runContext_;
  // The request being sent (its URL names the connection in log lines).
  std::unique_ptr<HttpRequest> request_;
  std::shared_ptr<HttpServerResponse> lastResponse_;
  ConnState state_ = New;
  bool allowUntrusted_ = false;
  bool bypass_ = true;
  bool keepAlive_;
  DoneCallback done_;
  std::string caLocation_;
  std::string userAgent_;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  int64_t timeoutSeconds_ = 0;
  // The least body an answer brings in every time-out period: the idle
  // time-out alone is reset by every byte, so a service trickling a byte a
  // second would hold a request for ever.
  static constexpr uint64_t kLeastBodyBytes = 16384;
  // Config's thread: gone with the connection, so that a failure posted
  // before reaches nobody.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Network thread.
  std::shared_ptr<HttpServerResponse> parseResponse_;
  std::unique_ptr<DataPipeError> deferredError_;
  // The pace the answer to parseResponse_ must keep (network thread): its
  // whole head within paceMs_ of its first byte, then at least
  // kLeastBodyBytes of body in every paceMs_; 0: no pace. The idle time-out
  // is reset by every byte either way, so these bound a trickle.
  uint32_t paceMs_ = 0;
  bool paceStarted_ = false;
  uint32_t paceStartMs_ = 0;
  // The body's bytes at the start of the current period.
  uint64_t paceMark_ = 0;
  bool paceInBody_ = false;
  // The pace the request's body keeps on its way out, until the answer's
  // first byte (network thread): the service takes at least kLeastBodyBytes
  // in every paceMs_ while any of the request is left to go, the least rate
  // of an answer's body; off once all of it was taken, or without a body.
  bool sendPacing_ = false;
  uint32_t sendPaceStartMs_ = 0;
  // The bottom pipe's count of bytes its peer took: when the request began
  // to go out, and at the start of the current period.
  uint64_t sendStart_ = 0;
  uint64_t sendMark_ = 0;
  // The request's bytes, head and body.
  uint64_t sendSize_ = 0;
  // In the pool's second listeners (network thread).
  bool ticking_ = false;
};
