#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "net/EncryptHandler.h"
#include "net/SrpKeystream.h"
#include "net/SyncPacket.h"

class BencEntity;
class RunContext;
struct SrpSession;

// SRP-6a between two agents of one share, then the stream either encrypted
// with SrpKeystream per direction or passed on in plain, as the client chose.
// The user name is the share id and the password the folder secret's key
// material. The client speaks first: "TEMRI", a zero byte, then each
// handshake message as a 4-byte big-endian length (at most 1,024) and a
// bencoded dictionary. The server learns the share from the first message
// through the discovery registry and follows the client's choice of plain
// or encrypted from the first data it receives; on a network link it takes
// plain only when lan_encrypt_data is off and the remote end is on the LAN.
//
// Network thread of the pipe's pool only. Every call into the SRP engine,
// whose sessions share process-wide state, runs under one process-wide
// mutex.
class SyncEncryptHandler : public EncryptHandler {
 public:
  static constexpr size_t kMaxMessageLength = 1024;
  // The kind-2 sync packet header that opens the client's stream.
  static constexpr size_t kPrefixLength = SyncPacket::kHeaderLength;
  // The longest first plain peer message the server waits for before it
  // decides the stream mode.
  static constexpr uint32_t kMaxPlainMessageLength = 1048576;

  enum State : uint32_t {
    STATE_BEGIN = 0,
    STATE_WAITING_SERVER_PUB = 1,
    STATE_WAITING_CLIENT_PUB = 2,
    STATE_WAITING_SERVER_RESP = 3,
    STATE_ESTABLISHED = 4,
  };

  // The accepting side; the share comes with the client's first message.
  // runContext (may be null: lan_encrypt_data counts as on) decides whether a
  // LAN peer may drop encryption.
  explicit SyncEncryptHandler(std::shared_ptr<RunContext> runContext);
  // The connecting side of key's share; encrypt false asks for a plain
  // stream.
  SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer, bool encrypt);
  ~SyncEncryptHandler() override;

  const char* Name() const override { return "SRP"; }
  bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) override;
  bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) override;

  // Writes one handshake message in one WriteDown: the prefix when asked, the
  // length and the dictionary's bytes. A dictionary over kMaxMessageLength
  // bytes is not sent and fails the link with SE_ENC_SRP_ERROR: false.
  bool SendMessage(const BencEntity& dict, EncryptHandlerReturnPipe* pipe, bool withPrefix);

  uint32_t GetState() const { return state_; }
  uint32_t GetStreamMode() const { return streamMode_; }

 private:
  SyncEncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer, uint32_t streamMode,
                     std::shared_ptr<RunContext> runContext);

  // Appends count bytes to the message being assembled. complete is set when
  // a whole message is in dict; count becomes the number of input bytes
  // after it. False on a framing error (logged).
  bool ReadMessage(BencEntity& dict, const uint8_t* input, size_t& count, bool& complete,
                   bool prefixExpected);
  // One handshake step of the current state over count input bytes; false
  // when the message is incomplete or the step failed, else count is what
  // follows the message.
  bool Step(const uint8_t* input, size_t& count, EncryptHandlerReturnPipe* pipe);
  bool ServerBegin(const BencEntity& message, EncryptHandlerReturnPipe* pipe);
  bool ClientServerPub(const BencEntity& message, EncryptHandlerReturnPipe* pipe);
  bool ServerClientPub(const BencEntity& message, EncryptHandlerReturnPipe* pipe);
  bool ClientServerResp(const BencEntity& message, EncryptHandlerReturnPipe* pipe);
  // A new session of the method keyed with the share id, group 6, salt and
  // the secret's key material; false when the engine refuses any of it.
  // Called under the SRP mutex.
  bool StartSession(bool server, const uint8_t* salt, size_t saltLength);
  // Both keystreams from the 40-byte session key: the client sends with
  // bytes 0-15 and counter 16-19 and receives with 20-35 and 36-39.
  void StartStreams(const uint8_t* sessionKey);
  // Logs text (with the share's tag), keeps the first error code, tells the
  // pipe; false.
  bool Fail(const char* text, SYNC_ERROR code, EncryptHandlerReturnPipe* pipe);
  // The server's first data: decides the stream mode once enough has come;
  // false while it waits.
  bool DecideStreamMode(EncryptHandlerReturnPipe* pipe);
  // Whether the server may pass the stream on in plain.
  bool PlainAllowed(EncryptHandlerReturnPipe* pipe) const;
  void DeliverDecrypted(const uint8_t* data, size_t length, EncryptHandlerReturnPipe* pipe);
  const ByteVector& LogTag() const;

  std::shared_ptr<RunContext> runContext_;
  uint32_t state_ = STATE_BEGIN;
  bool network_ = true;
  bool prefixRemoved_ = false;
  bool failed_ = false;
  std::array<uint8_t, SrpKeystream::kNonceSize> ownNonce_{};
  std::array<uint8_t, SrpKeystream::kNonceSize> peerNonce_{};
  SrpKeystream send_;
  SrpKeystream receive_;
  SrpSession* session_ = nullptr;
  // The handshake message being assembled.
  ByteVector received_;
  // The server's first stream bytes while it waits to decide the mode.
  ByteVector undecided_;
  ByteVector work_;
};
