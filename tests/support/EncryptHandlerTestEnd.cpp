/*
 * Stands in for the pipe around an encryption handler: arriving bytes go through the handshake and
 * then to decryption, while output and failures are kept for the test.
 */
#include "support/EncryptHandlerTestEnd.h"

bool EncryptHandlerTestEnd::WriteDown(const void* data, size_t length) {
  toPeer_.append(static_cast<const char*>(data), length);
  writeSizes_.push_back(length);
  return true;
}

void EncryptHandlerTestEnd::DeliverUp(const void* data, size_t length) {
  received_.append(static_cast<const char*>(data), length);
}

void EncryptHandlerTestEnd::OnError() {
  ++failures_;
  error_ = handler_->GetError();
  // An assignment keeps the receiver's component.
  error_.component = handler_->GetError().component;
  if (error_.code == SE_NO_ERROR) error_.code = SE_ENC_TLS_ERROR;
}

void EncryptHandlerTestEnd::Arrive(const void* data, size_t length) {
  if (failures_ > 0) return;
  if (ready_) {
    handler_->Decrypt(data, length, this);
    return;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  pending_.insert(pending_.end(), bytes, bytes + length);
  // Process works on the gathered bytes, so a handshake message split over several arrivals is
  // completed here.
  if (!handler_->Process(pending_, this, network_)) return;
  // Set before Decrypt, so a callback made during that call already sees the end as ready.
  ready_ = true;
  handler_->Decrypt(pending_.data(), pending_.size(), this);
  pending_.clear();
  OnReady();
}

void EncryptHandlerTestEnd::UseDirectForm() {
  std::unique_ptr<EncryptHandler> direct = handler_->CreateDirect(this);
  if (direct != nullptr) handler_ = std::move(direct);
}

void ExchangeHandlerBytes(EncryptHandlerTestEnd& client, EncryptHandlerTestEnd& server) {
  // The limit of 20 rounds ends the exchange even if the two handlers keep answering each other.
  for (int round = 0; round < 20; ++round) {
    const std::string up = client.TakeOutput();
    if (!up.empty()) server.Arrive(up);
    const std::string down = server.TakeOutput();
    if (!down.empty()) client.Arrive(down);
    if (up.empty() && down.empty()) return;
  }
}
