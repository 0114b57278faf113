#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "net/DataPipePktReader.h"
#include "net/http/HttpIncomingMessage.h"
#include "net/http/HttpRequest.h"

// One HTTP/1.1 exchange on a pool: it connects to the request URL's host,
// sends the request (one per connection, "Connection: close"), reads the
// response (by Content-Length or chunked, the body bounded by the caller's
// limit) and hands it to the response callback, which also hears a failed
// exchange (a response carrying the error). Plain http only: an https URL
// fails the exchange. The connection times out after net_http_timeout
// seconds without traffic.
//
// Threads: construction, SendRequestOrConnect, ForceClose and the callback
// on the config's thread; reading on the pool's network thread.
class HttpClientConnection : public DataPipePktReader<std::shared_ptr<HttpServerResponse>> {
 public:
  using ResponseCallback = std::function<void(HttpClientConnection*)>;
  static constexpr const char kDefaultUserAgent[] = "Quorvex Marlund Agent";
  // The body limit unless the caller gives one.
  static constexpr uint64_t kDefaultBodyLimit = 1048576;

  // kind: 0, the one kind there is.
  HttpClientConnection(ConnectionPool* pool, int kind, DataPipeMessageThreadConfig& config);

  // Connects and sends the request; the callback runs once, with the
  // response or the failure.
  static void SendRequestOrConnect(HttpClientConnection* connection,
                                   std::unique_ptr<HttpRequest> request, ResponseCallback callback);
  // Ends the exchange at once and releases the connection: no callback
  // follows and the caller's pointer is gone.
  static void ForceClose(HttpClientConnection* connection);

  // The request line, the request's header fields in the map's order, then
  // Connection, User-Agent and Accept-Encoding and the empty line.
  static std::string BuildRequestHead(const HttpRequest& request, bool keepAlive,
                                      const std::string& userAgent);

  // Before SendRequestOrConnect.
  void SetBodyLimit(uint64_t limit) { bodyLimit_ = limit; }
  void SetTimeoutSeconds(int64_t seconds) { timeoutSeconds_ = seconds; }
  // The response the callback was given (null before).
  const std::shared_ptr<HttpServerResponse>& GetResponse() const { return response_; }

  void StartNT() override;
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;

 protected:
  bool OnPacketMT(std::shared_ptr<HttpServerResponse>& response) override;
  void OnStateMT(State state, const DataPipeError& error) override;

 private:
  // Hands the response to the callback, once.
  void Deliver(std::shared_ptr<HttpServerResponse> response);

  std::string requestText_;
  bool noBody_ = false;
  uint64_t bodyLimit_ = kDefaultBodyLimit;
  int64_t timeoutSeconds_ = 0;
  ResponseCallback callback_;
  std::shared_ptr<HttpServerResponse> response_;
  // Config's thread: gone with ForceClose, so that a failure posted before
  // reaches nobody.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // Network thread.
  std::shared_ptr<HttpServerResponse> reading_;
  bool responseRead_ = false;
};
