#include "net/http/HttpClientConnection.h"

#include <utility>

#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/NetQuota.h"
#include "net/TcpSocketPipe.h"
#include "net/util/ConfigAddress.h"

HttpClientConnection::HttpClientConnection(ConnectionPool* pool, int,
                                           DataPipeMessageThreadConfig& config)
    : DataPipePktReader<std::shared_ptr<HttpServerResponse>>(pool, config) {
  timeoutSeconds_ = TransferSettings::Global().GetInt(TransferSettings::kNetHttpTimeout);
}

void HttpClientConnection::SendRequestOrConnect(HttpClientConnection* connection,
                                                std::unique_ptr<HttpRequest> request,
                                                ResponseCallback callback) {
  if (connection == nullptr || request == nullptr || connection->callback_) return;
  connection->callback_ = std::move(callback);
  const parsed_url& url = request->GetUrl();
  const char* refusal = nullptr;
  if (!url.IsValid() || url.GetHost().empty()) refusal = "invalid HTTP URL";
  if (request->IsHttps()) refusal = "https is not supported by this HTTP client";
  if (refusal != nullptr) {
    // Failed, but after the caller's own bookkeeping, as any exchange.
    std::weak_ptr<bool> alive = connection->alive_;
    auto failed = std::make_shared<HttpServerResponse>(SE_HTTP_CLIENT_ERROR, refusal);
    connection->GetConfig().PostFunction([connection, alive, failed] {
      if (alive.lock() != nullptr) connection->Deliver(failed);
    });
    return;
  }
  connection->noBody_ = request->GetMethod() == HttpRequestType::HEAD;
  connection->requestText_ = BuildRequestHead(*request, false, "");
  connection->requestText_.append(request->GetBody().begin(), request->GetBody().end());
  TcpSocketPipe* socket = MakeTcpSocketPipe(connection->GetPool(),
                                            ConfigAddress(url.GetHost(), url.GetPort()),
                                            NetQuota::NoLinks(), true);
  connection->BindWithNext(socket);
  connection->StackInitialized();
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

void HttpClientConnection::ForceClose(HttpClientConnection* connection) {
  if (connection == nullptr) return;
  connection->Log("closing");
  connection->callback_ = nullptr;
  connection->alive_.reset();
  connection->DeletePipePtr();
}

void HttpClientConnection::StartNT() {
  DataPipe::StartNT();
  if (timeoutSeconds_ > 0) SetTimeoutNT(timeoutSeconds_);
}

void HttpClientConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                               SocketPipe::WriteContinue*) {
  std::span<const uint8_t> bytes(received->data(), received->size());
  *received = {};
  // Once the response is complete, the rest is discarded.
  if (responseRead_) return;
  if (reading_ == nullptr) {
    reading_ = std::make_shared<HttpServerResponse>(
        [this](HttpIncomingMessage*) {
          responseRead_ = true;
          ProcessIncomingData(std::move(reading_));
        },
        GetPool(), bodyLimit_);
    reading_->SetNoBody(noBody_);
  }
  std::shared_ptr<HttpServerResponse> keep = reading_;
  keep->Consume(&bytes);
}

bool HttpClientConnection::OnPacketMT(std::shared_ptr<HttpServerResponse>& response) {
  Deliver(std::move(response));
  return true;
}

void HttpClientConnection::OnStateMT(State state, const DataPipeError& error) {
  if (state == kConnected) {
    PacketSpan span = AllocSendSpan(requestText_.size(), 64);
    if (span.data == nullptr) {
      Deliver(std::make_shared<HttpServerResponse>(SE_NOT_ENOUGH_MEMORY, "out of memory"));
      return;
    }
    std::copy(requestText_.begin(), requestText_.end(), span.data);
    SendMT(std::move(span));
    return;
  }
  if (state < kError) return;
  // The peer's close after its response is no failure of the exchange.
  const SYNC_ERROR code = error.code != SE_NO_ERROR ? error.code : SE_HTTP_CLIENT_ERROR;
  Deliver(std::make_shared<HttpServerResponse>(
      code, error.message.empty() ? std::string("HTTP connection failed") : error.message));
}

void HttpClientConnection::Deliver(std::shared_ptr<HttpServerResponse> response) {
  if (!callback_ || response_ != nullptr) return;
  response_ = std::move(response);
  ResponseCallback callback = std::move(callback_);
  callback_ = nullptr;
  callback(this);
}
