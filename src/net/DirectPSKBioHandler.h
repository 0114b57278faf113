#pragma once

#include <cstddef>
#include <span>

#include "net/PSKEncryptHandler.h"

// The TLS-PSK handler of a pipe: it replaces the memory-BIO handler when
// that is installed, and lets the library read records straight from the
// received bytes ("ArenaIn") and write them straight to the lower pipe
// ("ArenaOut"). Network thread of the pipe's pool only.
class DirectPSKBioHandler final : public PSKEncryptHandler {
 public:
  DirectPSKBioHandler(PSKEncryptHandler& replaced, EncryptHandlerReturnPipe* pipe);

  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override;
  std::unique_ptr<EncryptHandler> CreateDirect(EncryptHandlerReturnPipe*) override {
    return nullptr;
  }
  size_t FlushOutput(EncryptHandlerReturnPipe*) override { return 0; }

 private:
  static constexpr size_t kReadSize = 32768;

  size_t ReadPlaintext(EncryptHandlerReturnPipe* pipe) override;
  // Plaintext read into the upper pipe's receive buffer (asked for first
  // when it offers none) until it is full and its continuation offers no
  // more, else one read into a local buffer delivered from there; adds what
  // it read to delivered. The last SSL_read result, or 1.
  int ReadDirect(EncryptHandlerReturnPipe* pipe, size_t* delivered);

  // The bytes the "ArenaIn" BIO reads from, while a call lends them.
  std::span<const uint8_t> span_;
};
