#include "crypto/Pkcs12ToPem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>
#include <memory>

#include "crypto/CryptoLibrary.h"

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct Pkcs12Free {
  void operator()(PKCS12* bundle) const { PKCS12_free(bundle); }
};
struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

Pkcs12ToPemResult Failed(const char* step) {
  Pkcs12ToPemResult result;
  result.failedStep = step;
  char text[256] = "";
  const unsigned long code = ERR_peek_last_error();
  if (code != 0) ERR_error_string_n(code, text, sizeof(text));
  result.libraryError = text;
  ERR_clear_error();
  return result;
}

}  // namespace

Pkcs12ToPemResult Pkcs12ToPem(const ByteVector& bundle, const char* password) {
  InitCryptoLibrary();
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> input(BIO_new(BIO_s_mem()));
  if (input == nullptr) return Failed("bio create");
  if (bundle.size() > INT_MAX ||
      BIO_write(input.get(), bundle.data(), static_cast<int>(bundle.size())) !=
          static_cast<int>(bundle.size())) {
    return Failed("bio write");
  }
  std::unique_ptr<PKCS12, Pkcs12Free> parsed(d2i_PKCS12_bio(input.get(), nullptr));
  if (parsed == nullptr) return Failed("read pkcs12");
  EVP_PKEY* rawKey = nullptr;
  X509* rawCertificate = nullptr;
  const int parsedOk = PKCS12_parse(parsed.get(), password, &rawKey, &rawCertificate, nullptr);
  std::unique_ptr<EVP_PKEY, KeyFree> key(rawKey);
  std::unique_ptr<X509, X509Free> certificate(rawCertificate);
  if (parsedOk != 1 || key == nullptr || certificate == nullptr) return Failed("parse pkcs12");

  // Secure memory: the text holds the private key and is cleared when freed.
  std::unique_ptr<BIO, BioFree> output(BIO_new(BIO_s_secmem()));
  if (output == nullptr) return Failed("bio create");
  if (PEM_write_bio_X509(output.get(), certificate.get()) != 1) return Failed("write X509");
  if (PEM_write_bio_PrivateKey(output.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    return Failed("write pk");
  }
  char* data = nullptr;
  const long length = BIO_get_mem_data(output.get(), &data);
  Pkcs12ToPemResult result;
  result.ok = true;
  result.pem.Append(data, length > 0 ? static_cast<size_t>(length) : 0);
  return result;
}
