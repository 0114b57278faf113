#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/DataPipeError.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "net/util/SockAddr.h"
#include "util/ByteVector.h"

// One end of an encrypted link in a test: drives its handler as the
// encryption pipe does (every arrival goes to Process until it answers true,
// then Decrypt gets what is left, possibly nothing, and every later arrival),
// keeping what the handler sends towards the peer and what it delivers up.
// A failure is recorded as the pipe raises it: the handler's error, or
// SE_ENC_TLS_ERROR when that has no code. network is what Process is told
// (false: an in-process link); remote is the pipe's remote address. One
// thread.
class EncryptHandlerTestEnd : public EncryptHandlerReturnPipe {
 public:
  explicit EncryptHandlerTestEnd(std::unique_ptr<EncryptHandler> handler, bool network = true,
                                 const SockAddr& remote = SockAddr())
      : handler_(std::move(handler)), network_(network), remote_(remote) {}
  virtual ~EncryptHandlerTestEnd() = default;

  bool WriteDown(const void* data, size_t length) override;
  void DeliverUp(const void* data, size_t length) override;
  void OnError() override;
  SockAddr GetRemoteAddress() const override { return remote_; }
  bool IsRelayed() const override { return relayed; }

  // The link runs through a relay.
  bool relayed = false;

  // Bytes from the peer; with none, starts a client's handshake. Nothing
  // reaches a handler that has failed.
  void Arrive(const void* data, size_t length);
  void Arrive(const std::string& bytes) { Arrive(bytes.data(), bytes.size()); }

  // What went towards the peer, and what came up, since the last take.
  std::string TakeOutput() { return std::exchange(toPeer_, {}); }
  std::string TakeReceived() { return std::exchange(received_, {}); }
  const std::string& Received() const { return received_; }
  // The length of each WriteDown since the last take.
  std::vector<size_t> TakeWriteSizes() { return std::exchange(writeSizes_, {}); }

  // Replaces the handler by its direct form, bound to this end, as the pipe
  // does when it installs one (a handler without one stays).
  void UseDirectForm();

  EncryptHandler& BaseHandler() { return *handler_; }
  bool Ready() const { return ready_; }
  int Failures() const { return failures_; }
  SYNC_ERROR ErrorCode() const { return error_.code; }
  const DataPipeError& Error() const { return error_; }

 protected:
  // Called once the handshake has ended and what came with it went up.
  virtual void OnReady() {}

 private:
  std::unique_ptr<EncryptHandler> handler_;
  const bool network_;
  const SockAddr remote_;
  ByteVector pending_;
  bool ready_ = false;
  int failures_ = 0;
  DataPipeError error_;
  std::string toPeer_;
  std::vector<size_t> writeSizes_;
  std::string received_;
};

// Carries bytes between the two ends until neither has any to send.
void ExchangeHandlerBytes(EncryptHandlerTestEnd& client, EncryptHandlerTestEnd& server);
