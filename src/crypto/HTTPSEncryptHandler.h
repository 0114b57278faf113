#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "logging/LogThrottle.h"
#include "net/EncryptHandler.h"

// TLS under the agent's HTTP traffic: one TLS connection of the crypto
// library over two memory buffers, inside the encryption pipe of one HTTP
// connection. Its role is fixed when it is made: a client of one host (the
// HTTP client), or a server (the embedded HTTP server) presenting the
// configured certificate and key files, or without them a self-signed
// certificate made once per process and kept in memory only.
//
// The library's context is shared by every handler of the same role: the
// server's by its certificate and key files as they stand (files that change
// make a new one for the connections that follow), a client's by its
// verification and its trusted CA certificates, so that a connection costs
// its handshake and not a load of files. A connection's buffer for received
// plaintext is made with its first application data.
//
// Called only on the network thread of the connection's pool. The contexts
// and the default certificate are the state shared between handlers, each
// under its own lock.
class HTTPSEncryptHandler : public EncryptHandler {
 public:
  // The largest block read from the connection or its outgoing buffer at
  // once: one TLS record's plaintext.
  static constexpr size_t kBufferSize = 16384;

  // Client role. Unless skipPeerVerification is set (an explicit setting of
  // the caller, logged when used), the server's chain must verify against the
  // trusted CA certificates (those of caLocation, a file or folder, when it
  // is given; else the standard ones) and its certificate must name hostName.
  static std::unique_ptr<HTTPSEncryptHandler> CreateClient(std::string hostName,
                                                           bool skipPeerVerification,
                                                           std::string caLocation = {});
  // Server role, with the PEM files of ssl_certificate and ssl_private_key,
  // or both empty for the default certificate. A client certificate is asked
  // for, not required, and must verify when one is sent. abortLines, when
  // given, throttles the line of a failed handshake (with its count): any
  // caller reaching a listener can fail one handshake after another.
  static std::unique_ptr<HTTPSEncryptHandler> CreateServer(
      std::string certificateFile, std::string privateKeyFile,
      std::shared_ptr<LogThrottle> abortLines = nullptr);
  ~HTTPSEncryptHandler() override;

  const char* Name() const override { return "HTTPS"; }
  bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  // Always true: failures after the handshake are seen by the layers below
  // and above.
  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  // One handshake step; true once the handshake is complete. A failed step
  // with a library error sets the error record (TLS-library errors only) and
  // calls OnError.
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override;

 private:
  HTTPSEncryptHandler(std::string hostName, bool skipPeerVerification, std::string certificateFile,
                      std::string privateKeyFile, std::string caLocation = {});

  void CreateConnection();
  void DrainOutput(EncryptHandlerReturnPipe* pipe);
  void ReportHandshakeError(EncryptHandlerReturnPipe* pipe);

  // The peer's close_notify was reported.
  bool peerClosed_ = false;
  bool skipPeerVerification_;
  std::shared_ptr<SSL_CTX> context_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::string hostName_;  // empty in the server role
  SSL* connection_ = nullptr;
  BIO* incoming_ = nullptr;  // ciphertext from the network; owned by connection_
  BIO* outgoing_ = nullptr;  // ciphertext for the network; owned by connection_
  std::string certificateFile_;
  std::string privateKeyFile_;
  // The client's trusted CA file or folder; empty: the standard ones.
  std::string caLocation_;
  // Shared with the listener that made the handler; null: every line.
  std::shared_ptr<LogThrottle> abortLines_;
};

// A self-signed certificate of a new RSA key of bits bits: version 3, the
// serial number, valid from 5 days ago for days days, subject and issuer the
// agent's own name, signed with SHA-256. False, with no outputs, when a step
// fails; both outputs are required.
bool GenerateSelfSignedCertificate(int bits, int32_t serialNumber, int days, X509** certificate,
                                   EVP_PKEY** key);

// The serial number of a new default certificate: 4 bytes of the kernel's
// random source with the top bit cleared, 1 in place of 0, so always
// positive.
int32_t NewCertificateSerialNumber();
