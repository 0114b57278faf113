#include "net/BaseTLSEncryptHandler.h"

#include <utility>

#include "core/SyncError.h"
#include "logging/Log.h"
#include "net/EncryptHandlerReturnPipe.h"

namespace {

constexpr const char* kComponent = "BaseTLSEncryptHandler";

SYNC_ERROR CodeOfKind(TLSErrorKind kind) {
  switch (kind) {
    case TLSErrorKind::kCertificateExpired:
    case TLSErrorKind::kCertificateRevoked:
    case TLSErrorKind::kCertificateUnknown:
      return SE_ENC_FORBIDDEN_BY_REMOTE;
    case TLSErrorKind::kNoCertificate:
    case TLSErrorKind::kVerifyFailed:
      return SE_ENC_PEER_VERIFY_ERROR;
    default:
      return SE_ENC_UNKNOWN_ERROR;
  }
}

}  // namespace

BaseTLSEncryptHandler::BaseTLSEncryptHandler(std::shared_ptr<BaseTLSConnectionCtx> context)
    : context_(std::move(context)) {
  serverMode_ = false;
  context_->SetListener(this);
  context_->SetServerMode(BaseTLSConnectionCtx::kClient);
  if (context_->Init()) return;
  // Only the crypto library's own objects can fail here: this link fails,
  // the agent goes on.
  context_.reset();
  error_ = DataPipeError::WithText(SE_ENC_TLS_ERROR, kComponent, "TLS initialization failed");
}

BaseTLSEncryptHandler::~BaseTLSEncryptHandler() = default;

void BaseTLSEncryptHandler::SetServerMode(bool server) {
  if (context_ && context_->GetRole() !=
                      (server ? BaseTLSConnectionCtx::kServer : BaseTLSConnectionCtx::kClient)) {
    ASSERT_FAILED();
  }
  serverMode_ = server;
}

bool BaseTLSEncryptHandler::Encrypt(const void* data, size_t length,
                                    EncryptHandlerReturnPipe* pipe) {
  returnPipe_ = pipe;
  if (!context_) return false;
  if (context_->IsEstablished()) {
    context_->Encrypt(data, length, pipe);
    return true;
  }
  if (data != nullptr && length > 0) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    pending_.insert(pending_.end(), bytes, bytes + length);
  }
  return false;
}

bool BaseTLSEncryptHandler::Decrypt(const void* data, size_t length,
                                    EncryptHandlerReturnPipe* pipe) {
  if (!context_) {
    ASSERT_FAILED();
    return false;
  }
  size_t plaintext = length;
  return context_->Decrypt(data, &plaintext, pipe);
}

bool BaseTLSEncryptHandler::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool) {
  returnPipe_ = pipe;
  if (!context_) {
    if (error_.code != SE_NO_ERROR) pipe->OnError();
    return false;
  }
  if (context_->IsEstablished()) return true;
  return context_->Process(input, pipe);
}

DataPipeError BaseTLSEncryptHandler::GetError() const {
  if (error_.code != SE_NO_ERROR) return error_;
  if (!context_ || context_->GetErrorKind() == TLSErrorKind::kNone) return DataPipeError();
  return DataPipeError::WithText(CodeOfKind(context_->GetErrorKind()), kComponent,
                                 context_->GetErrorText());
}

void BaseTLSEncryptHandler::FlushOutput(EncryptHandlerReturnPipe* pipe) {
  if (pending_.empty() || !context_) return;
  const ByteVector data = std::exchange(pending_, ByteVector());
  context_->Encrypt(data.data(), data.size(), pipe);
}

void BaseTLSEncryptHandler::OnHandshakeDone(EncryptHandlerReturnPipe* pipe) {
  FlushOutput(pipe);
}
