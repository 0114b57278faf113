#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/EncryptHandler.h"

class RunContext;

// TLS 1.2 with a pre-shared key between agents, over two memory BIOs. The
// key is a console token both folder keys hold (agreed through extension
// 225), or, while the folder key allows the older exchange, the folder
// secret's key with the share id's Base32 text as identity. An accepting
// handler learns the folder from extension 224 (a salted hash of the share
// id) or from the identity, through the discovery registry. The server
// renegotiates when a newer token becomes current.
//
// Network thread of the pipe's pool only; the library's callbacks run inside
// the calls made there.
class PSKEncryptHandler : public EncryptHandler {
 public:
  static constexpr int kShareHashExtension = 224;
  static constexpr int kTokenExtension = 225;
  static constexpr size_t kScratchSize = 16384;
  // The longest wait between two checks of the token in use.
  static constexpr int64_t kMaxRekeyDelay = 300;

  PSKEncryptHandler(std::shared_ptr<RunContext> runContext, std::shared_ptr<FolderKey> key,
                    const PeerID& peer);
  explicit PSKEncryptHandler(std::shared_ptr<RunContext> runContext);
  ~PSKEncryptHandler() override;

  void SetServerMode(bool server) override;
  const char* Name() const override { return "TLS-PSK"; }
  bool ReadyForOutput() override { return backlog_.empty(); }
  bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override;
  std::unique_ptr<EncryptHandler> CreateDirect(EncryptHandlerReturnPipe* pipe) override;
  // Moves queued wire bytes to the pipe; the bytes moved.
  virtual size_t FlushOutput(EncryptHandlerReturnPipe* pipe);

  bool IsReady() const { return ready_; }
  bool IsEstablished() const { return established_; }
  bool InTokenMode() const { return tokenMode_; }
  uint64_t GetTokenVersion() const { return tokenVersion_; }
  int64_t GetNextRekeyCheck() const { return nextRekeyCheck_; }
  int64_t GetMinRekeyDelay() const { return minRekeyDelay_; }

 protected:
  // The empty form a direct handler starts from.
  struct Empty {};
  explicit PSKEncryptHandler(Empty);

  // Takes over the library objects and state of the replaced handler, which
  // is left holding none.
  void TakeOver(PSKEncryptHandler& replaced);
  bool DoHandshake(EncryptHandlerReturnPipe* pipe);
  void Abort(SYNC_ERROR code, EncryptHandlerReturnPipe* pipe);
  // The code of a failed library call whose SSL_get_error is result.
  static SYNC_ERROR Classify(int result);
  // Delivers what the library can decrypt now; the bytes delivered.
  virtual size_t ReadPlaintext(EncryptHandlerReturnPipe* pipe);

  SSL* ssl_ = nullptr;
  std::shared_ptr<RunContext> runContext_;
  SSL_CTX* tlsContext_ = nullptr;
  BIO* inputBio_ = nullptr;
  BIO* outputBio_ = nullptr;
  bool ready_ = false;
  bool established_ = false;
  // Abort ran: the link has failed.
  bool failed_ = false;
  uint64_t tokenVersion_ = 0;
  bool tokenMode_ = false;
  ByteVector scratch_;
  ByteVector backlog_;
  uint64_t peerTokenVersion_ = 0;
  bool peerOfferedToken_ = false;
  int64_t minRekeyDelay_ = 0;
  int64_t nextRekeyCheck_ = 0;

 private:
  void InitTls();
  // The rekey and expiry check of a write; false when the write must fail.
  bool CheckRekey(EncryptHandlerReturnPipe* pipe);
  // The key of the token of version on the folder key, into out; its length
  // or 0.
  size_t FindSharedToken(uint64_t version, uint8_t* out, size_t capacity);
  int64_t NextCheckAfter(int64_t seconds) const;

  static int AddExtension(SSL* ssl, unsigned int type, unsigned int context,
                          const unsigned char** out, size_t* outLength, X509* x509,
                          size_t chainIndex, int* alert, void* arg);
  static void FreeExtension(SSL* ssl, unsigned int type, unsigned int context,
                            const unsigned char* out, void* arg);
  static int ParseExtension(SSL* ssl, unsigned int type, unsigned int context,
                            const unsigned char* in, size_t inLength, X509* x509, size_t chainIndex,
                            int* alert, void* arg);
  static unsigned int ClientPskCallback(SSL* ssl, const char* hint, char* identity,
                                        unsigned int maxIdentityLength, unsigned char* psk,
                                        unsigned int maxPskLength);
  static unsigned int ServerPskCallback(SSL* ssl, const char* identity, unsigned char* psk,
                                        unsigned int maxPskLength);
  static PSKEncryptHandler* FromSsl(SSL* ssl);
};
