#include "net/http/HttpsOrRedirectPipe.h"

#include <utility>

#include "net/DataPipeInfo.h"
#include "net/http/RequestHandler.h"
#include "net/http/Response.h"

namespace HttpServer {

HttpsOrRedirectPipe::HttpsOrRedirectPipe(ConnectionPool* pool,
                                         std::unique_ptr<EncryptHandler> handler)
    : EncryptHandlerPipe(pool, nullptr, std::move(handler)) {}

HttpsOrRedirectPipe::~HttpsOrRedirectPipe() = default;

void HttpsOrRedirectPipe::DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                                              SocketPipe::WriteContinue* next) {
  if (plainMode_) {
    FeedPlain(*received);
    *received = {};
    return;
  }
  if (recording_) {
    if (recorded_.size() + received->size() > kMaxRecordedBytes) {
      recording_ = false;
      recorded_ = ByteVector();
    } else {
      recorded_.insert(recorded_.end(), received->begin(), received->end());
    }
  }
  EncryptHandlerPipe::DataPipeOnDataStart(lower, received, next);
  // Established (the pipe reports connected) or failed: the handshake is over.
  if (GetState() != kInitial) ResetTimeoutNT();
  if (!plainMode_) return;
  // The handler gave up: the recorded bytes are the start of a plain request.
  ByteVector recorded = std::move(recorded_);
  recorded_ = ByteVector();
  recording_ = false;
  FeedPlain(std::span<const uint8_t>(recorded.data(), recorded.size()));
}

DataPipe::State HttpsOrRedirectPipe::DataPipeOnState(DataPipe* reporter, State state,
                                                     const DataPipeError& error) {
  const bool starting = state == kConnected && GetState() == kInitial;
  const State result = EncryptHandlerPipe::DataPipeOnState(reporter, state, error);
  if (starting && GetState() == kInitial && !IsTimeoutArmed()) {
    // A record of its own, which no byte renews: a handshake that trickles
    // is cut all the same.
    SetActivityTime(PoolSecond());
    SetTimeoutNT(kHandshakeSeconds);
  }
  return result;
}

void HttpsOrRedirectPipe::DeliverUp(const void* data, size_t length) {
  if (length != 0 && recording_) {
    recording_ = false;
    recorded_ = ByteVector();
  }
  EncryptHandlerPipe::DeliverUp(data, length);
}

void HttpsOrRedirectPipe::OnError() {
  if (plainMode_) return;
  plainMode_ = true;
  // A plain request, which the request time-out above bounds.
  ResetTimeoutNT();
  plainRequest_ =
      std::make_unique<Request>([this](HttpIncomingMessage*) { SendRedirect(); }, GetPool());
}

void HttpsOrRedirectPipe::FeedPlain(std::span<const uint8_t> bytes) {
  if (plainRequest_ == nullptr || redirected_) return;
  plainRequest_->Consume(&bytes);
}

void HttpsOrRedirectPipe::SendRedirect() {
  if (redirected_) return;
  redirected_ = true;
  // Answered as it parsed (a request that did not is sent to "https://"
  // and whatever Host was read), in the clear, straight to the socket.
  const SockAddr local = GetInfo() != nullptr
                             ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetLocalAddress())
                             : SockAddr();
  Response redirect = MakeHttpsRedirect(*plainRequest_, std::string(), local);
  // A Host holding CR or LF is never echoed.
  if (redirect.HasUnsafeHeader()) {
    redirect = Response(400);
    redirect.SetConnectionClose();
  }
  const ByteVector bytes = redirect.Serialize();
  if (DataPipe* lower = GetLower())
    lower->Write(std::span<const uint8_t>(bytes.data(), bytes.size()));
  DataPipeRaiseError(DataPipeError(SE_ENC_NEGOTIATION_ERROR));
}

}  // namespace HttpServer
