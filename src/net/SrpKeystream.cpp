/*
 * Turns bytes into their encrypted or decrypted form by exclusive-oring them with AES output made
 * one whole buffer at a time. Start leaves position_ at kSize, which marks the buffer as used up,
 * so the first Apply that has bytes to do runs Refill.
 */
#include "net/SrpKeystream.h"

#include <algorithm>

#include "crypto/BaseAes.h"
#include "crypto/CryptoFactory.h"
#include "logging/Log.h"

namespace {

constexpr size_t kSrpBlockSize = 16;
constexpr size_t kSrpCounterBytes = 8;

}  // namespace

SrpKeystream::SrpKeystream() : cipher_(CreateAes()) {}

SrpKeystream::~SrpKeystream() = default;

void SrpKeystream::Start(const uint8_t* key, const uint8_t* nonce, uint64_t counter) {
  cipher_->SetKey(key);
  std::copy(nonce, nonce + kNonceSize, nonce_.begin());
  counter_ = counter;
  position_ = kSize;
}

void SrpKeystream::SetNonce(const uint8_t* nonce) {
  if (position_ != kSize) ASSERT_FAILED();
  std::copy(nonce, nonce + kNonceSize, nonce_.begin());
}

void SrpKeystream::Refill() {
  uint64_t head = 0;
  for (size_t i = 0; i < kSrpCounterBytes; ++i) head |= static_cast<uint64_t>(nonce_[i]) << (8 * i);
  for (size_t offset = 0; offset < kSize; offset += kSrpBlockSize) {
    const uint64_t word = head ^ counter_;
    for (size_t i = 0; i < kSrpCounterBytes; ++i) {
      buffer_[offset + i] = static_cast<uint8_t>(word >> (8 * i));
    }
    std::copy(nonce_.begin() + kSrpCounterBytes, nonce_.end(),
              buffer_.begin() + offset + kSrpCounterBytes);
    // The counter counts bytes: from 0 the blocks of one buffer use 0, 16 and so on up to 65520,
    // and the next Refill goes on at 65536.
    counter_ += kSrpBlockSize;
  }
  size_t produced = 0;
  if (!cipher_->EncryptBlocks(buffer_.data(), kSize, buffer_.data(), produced) ||
      produced != kSize) {
    ASSERT_FAILED();
  }
  position_ = 0;
}

size_t SrpKeystream::Apply(const uint8_t* in, size_t length, uint8_t* out) {
  if (length == 0) return 0;
  if (position_ == kSize) Refill();
  // With position_ at 65530 and a length of 10, 6 bytes are done and the caller asks again for 4.
  const size_t count = std::min(length, kSize - position_);
  const uint8_t* stream = buffer_.data() + position_;
  for (size_t i = 0; i < count; ++i) out[i] = in[i] ^ stream[i];
  position_ += count;
  return count;
}
