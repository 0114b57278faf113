#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

class BaseAes;

// The keystream of one direction of an SRP link: AES-128 over counter
// blocks, made 65,536 bytes at a time. A block is the nonce whose first 8
// bytes, read as a little-endian number, are exclusive-ored with the
// counter; the counter grows by 16 a block. Owned by one thread.
class SrpKeystream {
 public:
  static constexpr size_t kSize = 65536;
  static constexpr size_t kNonceSize = 16;
  static constexpr size_t kKeySize = 16;

  SrpKeystream();
  ~SrpKeystream();
  SrpKeystream(const SrpKeystream&) = delete;
  SrpKeystream& operator=(const SrpKeystream&) = delete;

  // Keys the cipher and starts the stream at counter, to be made on the next
  // byte taken.
  void Start(const uint8_t* key, const uint8_t* nonce, uint64_t counter);
  // Replaces the nonce before any byte has been taken (a client learns the
  // server's only after it knows the key).
  void SetNonce(const uint8_t* nonce);
  // Exclusive-ors length bytes of in with the stream into out, at most up to
  // the end of the bytes already made (a refill happens first when none are
  // left); the count done.
  size_t Apply(const uint8_t* in, size_t length, uint8_t* out);

 private:
  void Refill();

  std::unique_ptr<BaseAes> cipher_;
  std::array<uint8_t, kNonceSize> nonce_{};
  uint64_t counter_ = 0;
  size_t position_ = kSize;
  std::array<uint8_t, kSize> buffer_{};
};
