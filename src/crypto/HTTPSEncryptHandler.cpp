#include "crypto/HTTPSEncryptHandler.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/SyncError.h"
#include "crypto/CryptoFactory.h"
#include "crypto/CryptoLibrary.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/RandomSource.h"

namespace {

// Smaller keys are refused by the crypto library's default security level on
// current systems; SHA-256 for the same reason.
constexpr int kDefaultCertificateBits = 2048;
constexpr int kDefaultCertificateDays = 365;
constexpr long kValidBeforeNowSeconds = 5 * 86400;

constexpr unsigned char kSessionIdContext[4] = {1, 0, 0, 0};

// Reasons of the TLS library that mean the peer's certificate was refused.
constexpr int kReasonCertificateVerifyFailed = 134;
constexpr int kReasonAlertCertificateRevoked = 1044;
constexpr int kReasonAlertCertificateExpired = 1045;
constexpr int kReasonAlertCertificateUnknown = 1046;

// Key files are read without a passphrase: the library's default would ask
// for one on the terminal and block the network thread.
int RefusePassphrase(char*, int, int, void*) {
  return 0;
}

// The process's default certificate and key as PEM text (certificate first,
// then the unencrypted PKCS#8 key), made by the first server handler that
// needs it. Never written to disk; wiped when the process ends.
struct DefaultCertificate {
  ~DefaultCertificate() {
    if (block == nullptr) return;
    Secrets::WipeMemory(block, length);
    free(block);
  }

  std::mutex mutex;
  void* block = nullptr;  // guarded by mutex
  size_t length = 0;      // guarded by mutex
};

DefaultCertificate& GetDefaultCertificate() {
  static DefaultCertificate instance;
  return instance;
}

bool AddSubject(X509_NAME* name) {
  static constexpr std::pair<const char*, const char*> kEntries[] = {
      {"C", "US"},
      {"ST", "CA"},
      {"L", "Sacramento"},
      {"O", "Varomilent"},
      {"OU", "Quorvex Marlund Agent"},
      {"CN", "Quorvex Marlund Agent"},
  };
  for (const auto& [field, value] : kEntries) {
    if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(value), -1, -1, 0) != 1) {
      return false;
    }
  }
  return true;
}

bool FillCertificate(X509* certificate, EVP_PKEY* key, int32_t serialNumber, int days) {
  X509_NAME* name = X509_get_subject_name(certificate);
  return X509_set_version(certificate, 2) == 1 &&
         ASN1_INTEGER_set(X509_get_serialNumber(certificate), serialNumber) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(certificate), -kValidBeforeNowSeconds) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(days) * 86400) !=
             nullptr &&
         X509_set_pubkey(certificate, key) == 1 && AddSubject(name) &&
         X509_set_issuer_name(certificate, name) == 1 &&
         X509_sign(certificate, key, EVP_sha256()) > 0;
}

// Makes the default certificate's PEM block; false, with nothing kept, when a
// step fails.
bool MakeDefaultCertificate(DefaultCertificate& shared) {
  X509* certificate = nullptr;
  EVP_PKEY* key = nullptr;
  if (!GenerateSelfSignedCertificate(kDefaultCertificateBits, NewCertificateSerialNumber(),
                                     kDefaultCertificateDays, &certificate, &key)) {
    return false;
  }
  // Secure memory: the buffer holds the private key and is cleared when freed.
  BIO* pem = BIO_new(BIO_s_secmem());
  bool made = pem != nullptr && PEM_write_bio_X509(pem, certificate) == 1 &&
              PEM_write_bio_PrivateKey(pem, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (made) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(pem, &data);
    shared.block = length > 0 ? MemDup(data, static_cast<size_t>(length)) : nullptr;
    shared.length = shared.block != nullptr ? static_cast<size_t>(length) : 0;
    made = shared.block != nullptr;
  }
  BIO_free(pem);
  X509_free(certificate);
  EVP_PKEY_free(key);
  return made;
}

// Installs the key, then the certificate, read from a PEM block on context.
bool InstallPemBlock(SSL_CTX* context, const void* block, size_t length) {
  if (length > INT_MAX) return false;
  BIO* pem = BIO_new_mem_buf(block, static_cast<int>(length));
  X509* certificate = pem != nullptr ? PEM_read_bio_X509(pem, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = certificate != nullptr
                      ? PEM_read_bio_PrivateKey(pem, nullptr, RefusePassphrase, nullptr)
                      : nullptr;
  const bool installed = key != nullptr && SSL_CTX_use_PrivateKey(context, key) == 1 &&
                         SSL_CTX_use_certificate(context, certificate) == 1;
  EVP_PKEY_free(key);
  X509_free(certificate);
  BIO_free(pem);
  return installed;
}

bool UseDefaultCertificate(SSL_CTX* context) {
  DefaultCertificate& shared = GetDefaultCertificate();
  std::lock_guard<std::mutex> lock(shared.mutex);
  if (shared.block == nullptr && !MakeDefaultCertificate(shared)) return false;
  return InstallPemBlock(context, shared.block, shared.length);
}

// The server's certificate and key: both files, or neither for the default
// certificate.
bool LoadCertificate(SSL_CTX* context, const std::string& certificateFile,
                     const std::string& privateKeyFile) {
  const bool haveCertificate = !certificateFile.empty();
  const bool haveKey = !privateKeyFile.empty();
  if (haveCertificate && haveKey) {
    if (SSL_CTX_use_certificate_file(context, certificateFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      LogMessage(LogCategory::kTls, "HTTPS: failed to load certificate from file");
      return false;
    }
    if (SSL_CTX_use_PrivateKey_file(context, privateKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
      LogMessage(LogCategory::kTls, "HTTPS: failed to load private key from file");
      return false;
    }
    return true;
  }
  if (!haveCertificate && !haveKey) return UseDefaultCertificate(context);
  LogMessage(LogCategory::kTls, "HTTPS: ssl_certificate or ssl_private_key not set");
  return false;
}

// A file as it stands: a context made from it is made again once it changes.
std::string FileStamp(const std::string& path) {
  struct stat status = {};
  if (path.empty() || stat(path.c_str(), &status) != 0) return path + "|none;";
  return path + "|" + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino) + ":" +
         std::to_string(status.st_size) + ":" + std::to_string(status.st_mtim.tv_sec) + "." +
         std::to_string(status.st_mtim.tv_nsec) + ";";
}

// The contexts handlers share, by role and source, with the stamp of the
// files each was made from (null: it could not be made; tried again once
// the files change). The contexts in use by connections outlive a
// replacement through their handlers' references.
struct ContextCache {
  std::mutex mutex;
  std::map<std::string, std::pair<std::string, std::shared_ptr<SSL_CTX>>> entries;
};

ContextCache& GetContextCache() {
  static ContextCache* cache = new ContextCache();
  return *cache;
}

std::shared_ptr<SSL_CTX> NewContext(const std::string& caLocation) {
  InitCryptoLibrary();
  ERR_clear_error();
  SSL_CTX* context = SSL_CTX_new(TLS_method());
  if (context == nullptr) {
    LogMessage(LogCategory::kTls, "HTTPS: Can't initialize OpenSSL context: %S",
               ERR_reason_error_string(ERR_get_error()));
    ERR_clear_error();
    return nullptr;
  }
  LoadTrustedCaCertificates(context, caLocation);
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
  // An idle connection gives its record buffers back.
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_SERVER);
  SSL_CTX_set_session_id_context(context, kSessionIdContext, sizeof(kSessionIdContext));
  SSL_CTX_set_default_passwd_cb(context, RefusePassphrase);
  return std::shared_ptr<SSL_CTX>(context, SSL_CTX_free);
}

std::shared_ptr<SSL_CTX> SharedContext(const std::string& key, const std::string& stamp,
                                       const std::function<std::shared_ptr<SSL_CTX>()>& make) {
  ContextCache& cache = GetContextCache();
  std::lock_guard<std::mutex> lock(cache.mutex);
  auto& entry = cache.entries[key];
  if (entry.first != stamp) {
    entry = {stamp, make()};
  }
  return entry.second;
}

std::shared_ptr<SSL_CTX> ServerContext(const std::string& certificateFile,
                                       const std::string& privateKeyFile) {
  const std::string stamp =
      FileStamp(certificateFile) + FileStamp(privateKeyFile) + FileStamp(TrustedCaPath({}));
  return SharedContext("server|" + certificateFile + "|" + privateKeyFile, stamp, [&] {
    std::shared_ptr<SSL_CTX> context = NewContext({});
    if (context != nullptr && !LoadCertificate(context.get(), certificateFile, privateKeyFile)) {
      ERR_clear_error();
      LogMessage(LogCategory::kTls, "HTTPS: failed to load certificate");
      context = nullptr;
    }
    return context;
  });
}

std::shared_ptr<SSL_CTX> ClientContext(bool skipPeerVerification, const std::string& caLocation) {
  return SharedContext(std::string("client|") + (skipPeerVerification ? "1|" : "0|") + caLocation,
                       FileStamp(TrustedCaPath(caLocation)),
                       [&] { return NewContext(caLocation); });
}

}  // namespace

int32_t NewCertificateSerialNumber() {
  uint32_t random = 0;
  if (ReadRandomBytes(&random, sizeof(random)) != sizeof(random)) {
    random = static_cast<uint32_t>(rand());
  }
  // A certificate's serial number must be positive: strict clients refuse a
  // negative or zero one.
  const auto serial = static_cast<int32_t>(random & 0x7FFFFFFFu);
  return serial != 0 ? serial : 1;
}

bool GenerateSelfSignedCertificate(int bits, int32_t serialNumber, int days, X509** certificate,
                                   EVP_PKEY** key) {
  if (certificate == nullptr || key == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  *certificate = nullptr;
  *key = nullptr;
  EVP_PKEY* newKey = bits > 0 ? EVP_RSA_gen(static_cast<unsigned>(bits)) : nullptr;
  X509* newCertificate = newKey != nullptr ? X509_new() : nullptr;
  if (newCertificate == nullptr || !FillCertificate(newCertificate, newKey, serialNumber, days)) {
    X509_free(newCertificate);
    EVP_PKEY_free(newKey);
    return false;
  }
  *certificate = newCertificate;
  *key = newKey;
  return true;
}

std::unique_ptr<HTTPSEncryptHandler> HTTPSEncryptHandler::CreateClient(std::string hostName,
                                                                       bool skipPeerVerification,
                                                                       std::string caLocation) {
  return std::unique_ptr<HTTPSEncryptHandler>(new HTTPSEncryptHandler(
      std::move(hostName), skipPeerVerification, {}, {}, std::move(caLocation)));
}

std::unique_ptr<HTTPSEncryptHandler> HTTPSEncryptHandler::CreateServer(
    std::string certificateFile, std::string privateKeyFile,
    std::shared_ptr<LogThrottle> abortLines) {
  std::unique_ptr<HTTPSEncryptHandler> handler(
      new HTTPSEncryptHandler({}, false, std::move(certificateFile), std::move(privateKeyFile)));
  handler->abortLines_ = std::move(abortLines);
  return handler;
}

HTTPSEncryptHandler::HTTPSEncryptHandler(std::string hostName, bool skipPeerVerification,
                                         std::string certificateFile, std::string privateKeyFile,
                                         std::string caLocation)
    : skipPeerVerification_(skipPeerVerification),
      hostName_(std::move(hostName)),
      certificateFile_(std::move(certificateFile)),
      privateKeyFile_(std::move(privateKeyFile)),
      caLocation_(std::move(caLocation)) {
  context_ = hostName_.empty() ? ServerContext(certificateFile_, privateKeyFile_)
                               : ClientContext(skipPeerVerification_, caLocation_);
  CreateConnection();
}

HTTPSEncryptHandler::~HTTPSEncryptHandler() {
  SSL_free(connection_);
}

void HTTPSEncryptHandler::CreateConnection() {
  if (context_ == nullptr) return;
  connection_ = SSL_new(context_.get());
  incoming_ = BIO_new(BIO_s_mem());
  outgoing_ = BIO_new(BIO_s_mem());
  bool ready = connection_ != nullptr && incoming_ != nullptr && outgoing_ != nullptr;
  if (ready && !hostName_.empty()) {
    ready = SSL_set_tlsext_host_name(connection_, hostName_.c_str()) == 1;
  }
  if (ready && !skipPeerVerification_) {
    SSL_set_verify(connection_, SSL_VERIFY_PEER, nullptr);
    // Without this the chain would be checked but not whose it is.
    if (!hostName_.empty()) ready = SSL_set1_host(connection_, hostName_.c_str()) == 1;
  }
  if (!ready) {
    LogMessage(LogCategory::kTls, "HTTPS: OpensslEncryptHandler error in constructor");
    SSL_free(connection_);
    BIO_free(incoming_);
    BIO_free(outgoing_);
    connection_ = nullptr;
    incoming_ = nullptr;
    outgoing_ = nullptr;
    ERR_clear_error();
    return;
  }
  if (skipPeerVerification_) {
    LogMessage(LogCategory::kTls, "HTTPS: peer verification switched off for connection [%s]",
               hostName_.c_str());
  }
  SSL_set_bio(connection_, incoming_, outgoing_);
}

void HTTPSEncryptHandler::DrainOutput(EncryptHandlerReturnPipe* pipe) {
  // A buffer of its own: an answer written while received plaintext is being
  // delivered must not overwrite it.
  unsigned char block[kBufferSize];
  while (BIO_ctrl_pending(outgoing_) > 0) {
    const int count = BIO_read(outgoing_, block, static_cast<int>(sizeof(block)));
    if (count > 0) {
      pipe->WriteDown(block, static_cast<size_t>(count));
      continue;
    }
    if (!BIO_should_retry(outgoing_)) {
      LogMessage(LogCategory::kTls, "HTTPS: OpensslEncryptHandler::encrypt (2) error %d", count);
    }
    return;
  }
}

bool HTTPSEncryptHandler::Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool) {
  if (context_ == nullptr || connection_ == nullptr || incoming_ == nullptr ||
      outgoing_ == nullptr) {
    return false;
  }
  if (GetError().code != SE_NO_ERROR) return false;
  if (SSL_is_init_finished(connection_)) return true;
  if (!input.empty()) {
    if (input.size() > INT_MAX) return false;
    const int written = BIO_write(incoming_, input.data(), static_cast<int>(input.size()));
    if (written <= 0) return false;
    input.erase(input.begin(), input.begin() + written);
  }
  const int result = hostName_.empty() ? SSL_accept(connection_) : SSL_connect(connection_);
  DrainOutput(pipe);
  if (SSL_get_error(connection_, result) == SSL_ERROR_SSL) ReportHandshakeError(pipe);
  return result == 1;
}

void HTTPSEncryptHandler::ReportHandshakeError(EncryptHandlerReturnPipe* pipe) {
  const unsigned long code = ERR_get_error();
  if (code == 0) return;
  ERR_clear_error();
  if (abortLines_ == nullptr) {
    LogMessage(LogCategory::kTls,
               "HTTPS: connection [%S] has been aborted - code: %d, reason: \"%S\"",
               hostName_.empty() ? "server" : hostName_.c_str(), static_cast<int>(code),
               ERR_reason_error_string(code));
  } else if (const uint64_t count = abortLines_->Count(); count != 0) {
    LogMessage(LogCategory::kTls,
               "HTTPS: connection [%S] has been aborted - code: %d, reason: \"%S\" (%u times)",
               hostName_.empty() ? "server" : hostName_.c_str(), static_cast<int>(code),
               ERR_reason_error_string(code), static_cast<uint32_t>(count));
  }
  if (!ERR_SYSTEM_ERROR(code) && ERR_GET_LIB(code) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(code)) {
      case kReasonCertificateVerifyFailed:
      case kReasonAlertCertificateRevoked:
      case kReasonAlertCertificateExpired:
      case kReasonAlertCertificateUnknown:
        SetLogContext(SE_ENC_PEER_VERIFY_ERROR);
        break;
      default:
        SetLogContext(SE_ENC_UNKNOWN_ERROR);
        break;
    }
  }
  pipe->OnError();
}

bool HTTPSEncryptHandler::Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  if (connection_ == nullptr) {
    LogMessage(LogCategory::kTls, "HTTPS: Can't encrypt without ssl member");
    return false;
  }
  if (length > 0) {
    const int written =
        length > INT_MAX ? -1 : SSL_write(connection_, data, static_cast<int>(length));
    if (written <= 0) {
      ERR_clear_error();
      LogMessage(LogCategory::kTls, "HTTPS: encrypt error %d", written);
      return false;
    }
  }
  DrainOutput(pipe);
  return true;
}

bool HTTPSEncryptHandler::Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) {
  if (incoming_ == nullptr || connection_ == nullptr) {
    pipe->DeliverUp(data, length);
    return true;
  }
  if (length != 0) {
    const int written =
        length > INT_MAX ? -1 : BIO_write(incoming_, data, static_cast<int>(length));
    if (written < 0) {
      LogMessage(LogCategory::kTls, "HTTPS: HTTPSEncryptHandler::decrypt error %d", written);
      return true;
    }
  }
  bool closed = false;
  if (buffer_ == nullptr) buffer_ = std::make_unique<unsigned char[]>(kBufferSize);
  for (;;) {
    const int count = SSL_read(connection_, buffer_.get(), static_cast<int>(kBufferSize));
    if (count <= 0) {
      closed = SSL_get_error(connection_, count) == SSL_ERROR_ZERO_RETURN;
      break;
    }
    pipe->DeliverUp(buffer_.get(), static_cast<size_t>(count));
    DrainOutput(pipe);
  }
  ERR_clear_error();
  DrainOutput(pipe);
  if (closed && !peerClosed_) {
    // The peer's close_notify ends its stream as a TCP close does: a peer
    // that waits for ours would otherwise hold the connection open.
    peerClosed_ = true;
    StoreError(SE_CONNECTION_EOF, "HTTPS", "Connection closed");
    pipe->OnError();
  }
  return true;
}
