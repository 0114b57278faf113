#pragma once

#include <openssl/types.h>

#include <atomic>
#include <cstddef>

#include "crypto/BaseAes.h"
#include "util/ByteVector.h"

// AES with an N-bit key held inside the object, all zero until SetKey, and
// overwritten with the wipe pattern when the object goes. The CBC helpers
// use PKCS#7 padding and the all-zero IV: equal plaintexts under one key give
// equal ciphertexts, which is the stored form of the agent's secrets.
//
// The object keeps one keyed library context per mode and direction, so that
// a call on a small secret does not pay for a context and a key schedule;
// every call gives what a fresh context from the zero IV would give, so calls
// share no chaining state. Any thread may call at any time: a call that finds the
// kept contexts in use by another thread runs on a context of its own
// instead of waiting (contextsBusy_ guards contexts_ and cbcChain_; SetKey
// waits for it).
template <size_t N>
class AesT : public BaseAes {
 public:
  static_assert(N == 128 || N == 256, "AES-128 and AES-256 only");
  static constexpr size_t kKeySize = N / 8;
  static constexpr size_t kBlockSize = 16;

  AesT() = default;
  ~AesT() override;
  AesT(const AesT&) = delete;
  AesT& operator=(const AesT&) = delete;

  bool SetKey(const unsigned char* key) override;
  bool EncryptBlocks(const unsigned char* in, size_t inLength, unsigned char* out,
                     size_t& outLength) override;
  bool DecryptBlocks(const unsigned char* in, size_t inLength, unsigned char* out,
                     size_t& outLength) override;

  // False, with the key unchanged, unless length is exactly kKeySize.
  bool SetKey(const void* key, size_t length);
  // The key bytes (kKeySize of them), for storing the key under another one.
  const unsigned char* Key() const { return key_; }

  static bool IsValidLength(const void* data, size_t length);
  // ECB over whole blocks: a length that is not a multiple of 16 is a
  // caller's bug that stops the process (fatal assertion). Empty on a
  // library failure.
  ByteVector EncryptEcb(const void* data, size_t length);
  ByteVector DecryptEcb(const void* data, size_t length);
  // CBC with PKCS#7 padding: n bytes encrypt to 16 * (n / 16 + 1). Empty when
  // the library fails, or on decryption when the length is not whole blocks
  // or the padding is wrong; an empty plaintext also decrypts to empty, so a
  // caller that must tell the two apart checks the input.
  ByteVector EncryptCbc(const void* data, size_t length);
  ByteVector DecryptCbc(const void* data, size_t length);
  // The same decryption, telling a failure (false, out empty) from an empty
  // plaintext.
  bool DecryptCbc(const void* data, size_t length, ByteVector& out);

 private:
  enum ContextSlot { kEcbEncrypt, kEcbDecrypt, kCbcEncrypt, kCbcDecrypt, kContextSlots };

  // One CBC pass of the cipher over the whole input into out, on the kept
  // context of the slot when it is free. The produced length, or -1.
  long Run(ContextSlot slot, const unsigned char* in, size_t inLength, unsigned char* out);
  // The same on a keyed context; chain is the CBC encryption context's last
  // ciphertext block (zero for a new context).
  static long RunOn(ContextSlot slot, EVP_CIPHER_CTX* context, unsigned char* chain,
                    const unsigned char* in, size_t inLength, unsigned char* out);
  // pass(context, chain) on the kept context of the slot, made on first use
  // and made again after a failure; on a context of the call's own when
  // another call holds the kept ones. What pass returns: the produced
  // length, or -1.
  template <class Pass>
  long RunPass(ContextSlot slot, const Pass& pass);
  // ECB over whole blocks, the same rules: -1 for a partial block, an input
  // the library cannot take in one call, or a failure; 0 for no input, with
  // no context taken. A stored secret's few blocks reach the library without
  // further layers, which cost close to a tenth of such a call.
  long RunEcbPass(bool encrypt, const unsigned char* in, size_t inLength, unsigned char* out);
  // A keyed context for the slot, or null.
  static EVP_CIPHER_CTX* NewContext(ContextSlot slot, const unsigned char* key);
  void FreeContexts();
  bool RunBlocks(bool encrypt, const unsigned char* in, size_t inLength, unsigned char* out,
                 size_t& outLength);
  ByteVector RunEcb(bool encrypt, const void* data, size_t length);
  bool RunCbc(bool encrypt, const void* data, size_t length, ByteVector& out);

  // Takes the kept contexts: false when another call holds them.
  bool TryTakeContexts();
  void ReleaseContexts();

  unsigned char key_[kKeySize] = {};
  // A flag rather than a mutex: it is taken and given back on every call, and
  // a small secret's cipher pass costs little more than a mutex's two atomic
  // operations.
  std::atomic<bool> contextsBusy_{false};
  // Made and keyed on first use; freed (which clears the key schedule) when
  // the key changes and when the object goes.
  EVP_CIPHER_CTX* contexts_[kContextSlots] = {};
  // The last ciphertext block of the kept CBC encryption context, which that
  // context chains from; zero while it has produced nothing.
  unsigned char cbcChain_[kBlockSize] = {};
};

extern template class AesT<128>;
extern template class AesT<256>;

// AES-128: the link cipher of the SRP connection handler and the start-up
// self-test.
class Aes final : public AesT<128> {};

// AES-256: the cipher of the settings key and of the stored secrets.
class Aes256 final : public AesT<256> {};
