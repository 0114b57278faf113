#include "crypto/Aes.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "crypto/Secrets.h"
#include "logging/Log.h"

namespace {

// Fetched once per process: a fetch per call would search the providers each
// time. Null when the library cannot give the algorithm; every call then fails.
template <size_t N>
const EVP_CIPHER* Cipher(bool cbc) {
  static const EVP_CIPHER* const ecb =
      EVP_CIPHER_fetch(nullptr, N == 128 ? "AES-128-ECB" : "AES-256-ECB", nullptr);
  static const EVP_CIPHER* const chained =
      EVP_CIPHER_fetch(nullptr, N == 128 ? "AES-128-CBC" : "AES-256-CBC", nullptr);
  return cbc ? chained : ecb;
}

struct ContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, ContextFree>;

const unsigned char kZeroIv[16] = {};

// Makes a context ready for one call. A null key keeps the key schedule the
// context already has and only starts it again from the zero IV, with no
// partial block left from an earlier call; padding stays as it was set.
bool StartCipher(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, bool encrypt, bool padding,
                 const unsigned char* key) {
  if (key == nullptr) {
    return EVP_CipherInit_ex2(context, nullptr, nullptr, kZeroIv, encrypt ? 1 : 0, nullptr) == 1;
  }
  return EVP_CipherInit_ex2(context, cipher, key, kZeroIv, encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1;
}

// The update and final steps over the whole input into out, which has room
// for the input plus one block. The produced length, or -1 on any failure (a
// wrong final block length or bad padding included).
long FinishCipher(EVP_CIPHER_CTX* context, const unsigned char* in, size_t inLength,
                  unsigned char* out) {
  int updated = 0;
  if (inLength > 0 &&
      EVP_CipherUpdate(context, out, &updated, in, static_cast<int>(inLength)) != 1) {
    return -1;
  }
  int finished = 0;
  if (EVP_CipherFinal_ex(context, out + updated, &finished) != 1) return -1;
  return static_cast<long>(updated) + finished;
}

}  // namespace

template <size_t N>
AesT<N>::~AesT() {
  FreeContexts();
  Secrets::WipeMemory(key_, sizeof(key_));
}

template <size_t N>
void AesT<N>::FreeContexts() {
  for (EVP_CIPHER_CTX*& context : contexts_) {
    EVP_CIPHER_CTX_free(context);
    context = nullptr;
  }
}

template <size_t N>
bool AesT<N>::SetKey(const unsigned char* key) {
  const std::lock_guard<std::mutex> lock(contextsLock_);
  FreeContexts();
  memcpy(key_, key, sizeof(key_));
  return true;
}

template <size_t N>
long AesT<N>::Run(ContextSlot slot, const unsigned char* in, size_t inLength, unsigned char* out) {
  const bool cbc = slot == kCbcEncrypt || slot == kCbcDecrypt;
  const bool encrypt = slot == kEcbEncrypt || slot == kCbcEncrypt;
  const EVP_CIPHER* cipher = Cipher<N>(cbc);
  if (cipher == nullptr || inLength > static_cast<size_t>(INT32_MAX) - kBlockSize) return -1;
  std::unique_lock<std::mutex> lock(contextsLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    CipherContext own(EVP_CIPHER_CTX_new());
    if (!own || !StartCipher(own.get(), cipher, encrypt, cbc, key_)) return -1;
    return FinishCipher(own.get(), in, inLength, out);
  }
  EVP_CIPHER_CTX*& context = contexts_[slot];
  const unsigned char* key = nullptr;
  if (context == nullptr) {
    context = EVP_CIPHER_CTX_new();
    if (context == nullptr) return -1;
    key = key_;
  }
  if (!StartCipher(context, cipher, encrypt, cbc, key)) {
    // A context that failed to key is made again by the next call.
    EVP_CIPHER_CTX_free(context);
    context = nullptr;
    return -1;
  }
  return FinishCipher(context, in, inLength, out);
}

template <size_t N>
bool AesT<N>::SetKey(const void* key, size_t length) {
  if (length != kKeySize) return false;
  return SetKey(static_cast<const unsigned char*>(key));
}

template <size_t N>
bool AesT<N>::IsValidLength(const void*, size_t length) {
  return length % kBlockSize == 0;
}

template <size_t N>
bool AesT<N>::RunBlocks(bool encrypt, const unsigned char* in, size_t inLength, unsigned char* out,
                        size_t& outLength) {
  outLength = 0;
  // Without padding the library writes no more than the input; the spare
  // block only guards a library that would.
  unsigned char spare[kBlockSize];
  const long produced =
      Run(encrypt ? kEcbEncrypt : kEcbDecrypt, in, inLength, inLength > 0 ? out : spare);
  if (produced < 0) {
    // Whole blocks before a refused tail may already be written.
    if (inLength > 0) Secrets::WipeMemory(out, inLength);
    return false;
  }
  outLength = static_cast<size_t>(produced);
  return true;
}

template <size_t N>
bool AesT<N>::EncryptBlocks(const unsigned char* in, size_t inLength, unsigned char* out,
                            size_t& outLength) {
  return RunBlocks(true, in, inLength, out, outLength);
}

template <size_t N>
bool AesT<N>::DecryptBlocks(const unsigned char* in, size_t inLength, unsigned char* out,
                            size_t& outLength) {
  return RunBlocks(false, in, inLength, out, outLength);
}

template <size_t N>
ByteVector AesT<N>::RunEcb(bool encrypt, const void* data, size_t length) {
  if (!IsValidLength(data, length)) ASSERT_FATAL();
  ByteVector out;
  out.resize(length);
  size_t produced = 0;
  const auto* in = static_cast<const unsigned char*>(data);
  const bool ok = encrypt ? EncryptBlocks(in, length, out.data(), produced)
                          : DecryptBlocks(in, length, out.data(), produced);
  if (!ok) {
    Secrets::WipeMemory(out.data(), out.size());
    return ByteVector();
  }
  out.resize(produced);
  return out;
}

template <size_t N>
ByteVector AesT<N>::EncryptEcb(const void* data, size_t length) {
  return RunEcb(true, data, length);
}

template <size_t N>
ByteVector AesT<N>::DecryptEcb(const void* data, size_t length) {
  return RunEcb(false, data, length);
}

template <size_t N>
bool AesT<N>::RunCbc(bool encrypt, const void* data, size_t length, ByteVector& out) {
  out.clear();
  out.resize(length + kKeySize);
  const long produced = Run(encrypt ? kCbcEncrypt : kCbcDecrypt,
                            static_cast<const unsigned char*>(data), length, out.data());
  if (produced < 0) {
    // A failed decryption may have written plaintext blocks before the
    // padding check refused the last one.
    Secrets::WipeMemory(out.data(), out.size());
    out.clear();
    return false;
  }
  // Nothing secret lies past the result: the library writes only what it
  // returns.
  out.resize(static_cast<size_t>(produced));
  return true;
}

template <size_t N>
ByteVector AesT<N>::EncryptCbc(const void* data, size_t length) {
  ByteVector out;
  RunCbc(true, data, length, out);
  return out;
}

template <size_t N>
ByteVector AesT<N>::DecryptCbc(const void* data, size_t length) {
  ByteVector out;
  RunCbc(false, data, length, out);
  return out;
}

template <size_t N>
bool AesT<N>::DecryptCbc(const void* data, size_t length, ByteVector& out) {
  return RunCbc(false, data, length, out);
}

template class AesT<128>;
template class AesT<256>;
