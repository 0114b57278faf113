#include "crypto/Aes.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <thread>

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

constexpr size_t kAesBlock = 16;
const unsigned char kZeroIv[kAesBlock] = {};

// Keys a new context from the zero IV. Padding is on only for CBC
// decryption: ECB takes whole blocks, and CBC encryption pads by itself.
bool KeyContext(EVP_CIPHER_CTX* context, const EVP_CIPHER* cipher, bool encrypt, bool padding,
                const unsigned char* key) {
  return EVP_CipherInit_ex2(context, cipher, key, kZeroIv, encrypt ? 1 : 0, nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(context, padding ? 1 : 0) == 1;
}

// One update over length bytes, which must all come out: the contexts run
// without padding, or whole blocks only.
bool Update(EVP_CIPHER_CTX* context, unsigned char* out, const unsigned char* in, size_t length) {
  int updated = 0;
  return EVP_CipherUpdate(context, out, &updated, in, static_cast<int>(length)) == 1 &&
         static_cast<size_t>(updated) == length;
}

void XorBlock(unsigned char* block, const unsigned char* with) {
  for (size_t i = 0; i < kAesBlock; ++i) block[i] ^= with[i];
}

// Shorter inputs are copied into the output with their padding and encrypted
// there in one library call. Longer ones are encrypted straight from the
// input, in three calls, so that no copy comes first: besides its own cost, a
// copy between buffers that lie a few bytes apart modulo a page runs at a
// fraction of its usual speed.
constexpr size_t kCopiedCbcInput = 256;

// CBC encryption with PKCS#7 padding from the zero IV, into out (room for the
// input and one block). The context is not restarted: its chaining value is
// the last ciphertext block it produced, held in chain, and XOR-ing that into
// the first plaintext block cancels it, as if the chaining began from zero.
// A restart would cost more than the cipher itself on a stored secret.
long RunCbcEncrypt(EVP_CIPHER_CTX* context, unsigned char* chain, const unsigned char* in,
                   size_t inLength, unsigned char* out) {
  const size_t whole = inLength - inLength % kAesBlock;
  const size_t padding = kAesBlock - inLength % kAesBlock;
  const size_t total = whole + kAesBlock;
  bool ok = false;
  if (inLength < kCopiedCbcInput) {
    if (inLength > 0) memcpy(out, in, inLength);
    memset(out + inLength, static_cast<int>(padding), padding);
    XorBlock(out, chain);
    ok = Update(context, out, out, total);
  } else {
    unsigned char first[kAesBlock];
    memcpy(first, in, kAesBlock);
    XorBlock(first, chain);
    unsigned char last[kAesBlock];
    memcpy(last, in + whole, inLength - whole);
    memset(last + (inLength - whole), static_cast<int>(padding), padding);
    ok = Update(context, out, first, kAesBlock) &&
         Update(context, out + kAesBlock, in + kAesBlock, whole - kAesBlock) &&
         Update(context, out + whole, last, kAesBlock);
    Secrets::WipeMemory(first, sizeof(first));
    Secrets::WipeMemory(last, sizeof(last));
  }
  if (!ok) return -1;
  memcpy(chain, out + total - kAesBlock, kAesBlock);
  return static_cast<long>(total);
}

// CBC decryption with the padding checked and removed: the context starts
// again from the zero IV. The produced length, or -1 on any failure (a
// partial final block or bad padding included).
long RunCbcDecrypt(EVP_CIPHER_CTX* context, const unsigned char* in, size_t inLength,
                   unsigned char* out) {
  if (EVP_CipherInit_ex2(context, nullptr, nullptr, kZeroIv, 0, nullptr) != 1) return -1;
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
bool AesT<N>::TryTakeContexts() {
  return !contextsBusy_.exchange(true, std::memory_order_acquire);
}

template <size_t N>
void AesT<N>::ReleaseContexts() {
  contextsBusy_.store(false, std::memory_order_release);
}

template <size_t N>
bool AesT<N>::SetKey(const unsigned char* key) {
  // A call holds the contexts for one cipher pass over its input.
  while (!TryTakeContexts()) std::this_thread::yield();
  FreeContexts();
  memcpy(key_, key, sizeof(key_));
  ReleaseContexts();
  return true;
}

template <size_t N>
long AesT<N>::RunOn(ContextSlot slot, EVP_CIPHER_CTX* context, unsigned char* chain,
                    const unsigned char* in, size_t inLength, unsigned char* out) {
  return slot == kCbcEncrypt ? RunCbcEncrypt(context, chain, in, inLength, out)
                             : RunCbcDecrypt(context, in, inLength, out);
}

template <size_t N>
EVP_CIPHER_CTX* AesT<N>::NewContext(ContextSlot slot, const unsigned char* key) {
  const EVP_CIPHER* cipher = Cipher<N>(slot == kCbcEncrypt || slot == kCbcDecrypt);
  if (cipher == nullptr) return nullptr;
  CipherContext context(EVP_CIPHER_CTX_new());
  const bool encrypt = slot == kEcbEncrypt || slot == kCbcEncrypt;
  if (!context || !KeyContext(context.get(), cipher, encrypt, slot == kCbcDecrypt, key)) {
    return nullptr;
  }
  return context.release();
}

template <size_t N>
template <class Pass>
[[gnu::always_inline]] inline long AesT<N>::RunPass(ContextSlot slot, const Pass& pass) {
  if (!TryTakeContexts()) {
    const CipherContext own(NewContext(slot, key_));
    unsigned char chain[kBlockSize] = {};
    return own ? pass(own.get(), chain) : -1;
  }
  EVP_CIPHER_CTX*& context = contexts_[slot];
  if (context == nullptr) {
    context = NewContext(slot, key_);
    if (slot == kCbcEncrypt) memset(cbcChain_, 0, sizeof(cbcChain_));
  }
  long produced = -1;
  if (context != nullptr) {
    produced = pass(context, cbcChain_);
    // A context in an unknown state after a failure is made again by the
    // next call.
    if (produced < 0) {
      EVP_CIPHER_CTX_free(context);
      context = nullptr;
    }
  }
  ReleaseContexts();
  return produced;
}

template <size_t N>
long AesT<N>::Run(ContextSlot slot, const unsigned char* in, size_t inLength, unsigned char* out) {
  if (inLength > static_cast<size_t>(INT32_MAX) - kBlockSize) return -1;
  return RunPass(slot, [&](EVP_CIPHER_CTX* context, unsigned char* chain) {
    return RunOn(slot, context, chain, in, inLength, out);
  });
}

// Folded into each caller, with RunPass: on a stored secret a call of its own
// would be a measurable share of the call.
template <size_t N>
[[gnu::always_inline]] inline long AesT<N>::RunEcbPass(bool encrypt, const unsigned char* in,
                                                       size_t inLength, unsigned char* out) {
  if (inLength % kBlockSize != 0 || inLength > static_cast<size_t>(INT32_MAX) - kBlockSize) {
    return -1;
  }
  if (inLength == 0) return 0;
  // The context holds no partial block between calls, so it needs no
  // restart: one update, straight to the library.
  return RunPass(encrypt ? kEcbEncrypt : kEcbDecrypt, [&](EVP_CIPHER_CTX* context, unsigned char*) {
    return Update(context, out, in, inLength) ? static_cast<long>(inLength) : -1L;
  });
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
  const long produced = RunEcbPass(encrypt, in, inLength, out);
  if (produced < 0) {
    // A library failure may leave some blocks written; a partial block is
    // refused before anything is.
    if (inLength % kBlockSize == 0 && inLength > 0) Secrets::WipeMemory(out, inLength);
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
  if (length == 0 || length > static_cast<size_t>(INT32_MAX) - kBlockSize) return out;
  out.ResizeForOverwrite(length);
  if (RunEcbPass(encrypt, static_cast<const unsigned char*>(data), length, out.data()) < 0) {
    // Whole blocks before the failure may already be written.
    Secrets::WipeMemory(out.data(), out.size());
    return ByteVector();
  }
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
  out.ResizeForOverwrite(length + kKeySize);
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
