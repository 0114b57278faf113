#pragma once

#include <cstddef>

#include "net/EncryptHandlerReturnPipe.h"
#include "util/ByteVector.h"

// The return pipe of encryption handlers that run outside a pipe chain (the
// speed test's TLS benchmark): what a handler writes towards the network is
// kept while storing is on, for the other handler to read; what it would
// hand up is dropped; a failure is remembered.
//
// Threads: the one thread that drives the handlers.
class EncryptHandlerStoragePipe final : public EncryptHandlerReturnPipe {
 public:
  EncryptHandlerStoragePipe() = default;
  ~EncryptHandlerStoragePipe() override = default;
  EncryptHandlerStoragePipe(const EncryptHandlerStoragePipe&) = delete;
  EncryptHandlerStoragePipe& operator=(const EncryptHandlerStoragePipe&) = delete;

  bool WriteDown(const void* data, size_t length) override;
  void DeliverUp(const void* data, size_t length) override;
  void OnError() override { failed_ = true; }

  // What was stored so far; the store starts empty again.
  ByteVector TakeStored();
  bool HasFailed() const { return failed_; }
  // Off: written bytes are discarded from now on.
  void SetStoring(bool storing) { storing_ = storing; }
  bool IsStoring() const { return storing_; }

 private:
  ByteVector stored_;
  bool failed_ = false;
  bool storing_ = true;
};
