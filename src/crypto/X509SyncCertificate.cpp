#include "crypto/X509SyncCertificate.h"

#include <openssl/evp.h>
#include <openssl/objects.h>

#include <cstring>
#include <string>

#include "crypto/CryptoLibrary.h"
#include "logging/Log.h"
#include "util/Base32.h"
#include "util/ParseUtil.h"

namespace {

constexpr size_t kFingerprintSize = 32;

// The UTF-8 text of the name's first entry with nid; empty when there is none
// or its data cannot be read.
std::string GetNameEntryText(X509_NAME* name, int nid) {
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  if (data == nullptr) {
    LogMessage(LogCategory::kTls, "X509: failed to get entry data for NID %d", nid);
    return {};
  }
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0) return {};
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// 0 for a text that is not a whole number; a NUL inside the text is no
// number either.
uint64_t ParseSerialNumber(const std::string& text) {
  uint64_t number = 0;
  if (text.find('\0') != std::string::npos) return 0;
  if (ParseUInt64(text.c_str(), &number) != kParseNumberOk) return 0;
  return number;
}

// The id of name, built into cache unless cache holds it already. A missing
// name logs failureLine and leaves the cache empty.
const ByteVector& CertificateId(X509_NAME* name, const char* failureLine, ByteVector& cache) {
  if (!cache.empty()) return cache;
  if (name == nullptr) {
    LogMessage(LogCategory::kTls, "%s", failureLine);
    return cache;
  }
  cache = DecodeBase32Lenient(GetNameEntryText(name, NID_commonName));
  const uint64_t number = ParseSerialNumber(GetNameEntryText(name, NID_serialNumber));
  for (int shift = 56; shift >= 0; shift -= 8) {
    cache.push_back(static_cast<unsigned char>(number >> shift));
  }
  return cache;
}

}  // namespace

X509SyncCertificate::X509SyncCertificate(X509* certificate, bool copy)
    : certificate_(copy && certificate != nullptr ? X509_dup(certificate) : certificate) {
  InitCryptoLibrary();
  if (certificate_ == nullptr) return;
  EVP_PKEY* key = X509_get_pubkey(certificate_);
  if (key == nullptr) {
    LogMessage(LogCategory::kTls, "X509: failed to X509_get_pubkey");
    return;
  }
  publicKey_ = std::make_shared<RSAPublicKey>(key);
}

X509SyncCertificate::~X509SyncCertificate() {
  X509_free(certificate_);
}

SerializedEntity X509SyncCertificate::Serialize() const {
  if (encoding_) return *encoding_;
  if (!IsValid()) {
    encoding_.emplace(ByteVector(), -1);
    return *encoding_;
  }
  const int length = i2d_X509(certificate_, nullptr);
  if (length < 0) {
    LogMessage(LogCategory::kTls, "X509: failed to serialize certificate");
    encoding_.emplace(ByteVector(), length);
    return *encoding_;
  }
  ByteVector bytes;
  bytes.resize(static_cast<size_t>(length));
  unsigned char* out = bytes.data();
  i2d_X509(certificate_, &out);
  encoding_.emplace(std::move(bytes), 0);
  return *encoding_;
}

std::shared_ptr<ByteVector> X509SyncCertificate::GetFingerprint() const {
  auto fingerprint = std::make_shared<ByteVector>();
  fingerprint->resize(kFingerprintSize);
  unsigned int length = 0;
  if (X509_digest(certificate_, EVP_sha256(), fingerprint->data(), &length) != 1 ||
      length != kFingerprintSize) {
    ASSERT_FAILED();
  }
  return fingerprint;
}

const ByteVector& X509SyncCertificate::GetSubject() const {
  return CertificateId(X509_get_subject_name(certificate_),
                       "X509: failed to get certificate subject", subjectId_);
}

const ByteVector& X509SyncCertificate::GetIssuer() const {
  return CertificateId(X509_get_issuer_name(certificate_), "X509: failed to get certificate issuer",
                       issuerId_);
}

int AppendCertificatesFromStack(std::vector<std::shared_ptr<X509SyncCertificate>>& certificates,
                                STACK_OF(X509) * stack) {
  const int count = sk_X509_num(stack);
  for (int index = count - 1; index >= 0; --index) {
    certificates.push_back(
        std::make_shared<X509SyncCertificate>(sk_X509_value(stack, index), true));
  }
  return count < 0 ? 0 : count;
}
