#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/PeerID.h"
#include "net/DataPipeError.h"
#include "net/Transport.h"
#include "util/ByteVector.h"

class EncryptHandlerReturnPipe;
class FolderKey;
class RunContext;

// A stream-encryption handler, owned by the encryption pipe of one
// connection and called only on that connection's network thread.
//
// The pipe drives it in two phases. While the handshake runs it appends every
// arrival of bytes to one buffer and calls Process with it; when Process
// returns true it calls Decrypt once with whatever the buffer still holds
// (possibly nothing), empties it, and from then on calls Decrypt for received
// bytes and Encrypt for bytes from the protocol above. Output goes to the
// return pipe; a failure is reported through OnError, after which the pipe
// reads GetError. The role is fixed before the first Process.
class EncryptHandler {
 public:
  // streamMode_ of the SRP handler.
  enum StreamMode : uint32_t { kUndecided = 0, kEncrypted = 1, kPlain = 2 };

  // The handler of a link this agent opens, never null: SRP without stream
  // encryption in-process; TLS-PSK to a peer whose id opens with a byte
  // above 31; SRP when the key allows the older exchanges and tunnel_ciphers
  // holds "SYNC-SRP"; TLS-PSK otherwise. encryptData goes to SRP. The role is
  // set on the result.
  static std::unique_ptr<EncryptHandler> Create(const std::shared_ptr<RunContext>& runContext,
                                                std::shared_ptr<FolderKey> key, const PeerID& peer,
                                                TRANSPORT transport, bool encryptData, bool server);
  // The server handler of an accepted link from its first bytes (null when
  // count is 0): none while fewer than 5 have come; SRP when they open with
  // a sync packet magic and tunnel_ciphers holds "SYNC-SRP"; TLS-PSK
  // otherwise. decided is set when a handler is returned.
  static std::unique_ptr<EncryptHandler> GuessFromFirstBytes(
      const std::shared_ptr<RunContext>& runContext, const uint8_t* bytes, size_t count,
      bool* decided);

  virtual ~EncryptHandler() = default;
  EncryptHandler(const EncryptHandler&) = delete;
  EncryptHandler& operator=(const EncryptHandler&) = delete;

  virtual void SetServerMode(bool server) { serverMode_ = server; }
  // A short name for logs and the chain's info record.
  virtual const char* Name() const = 0;
  // Whether the pipe may flush now.
  virtual bool ReadyForOutput() { return true; }
  // Plaintext from above; false when it cannot be sent now.
  virtual bool Encrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
  // Wire bytes from the network after the handshake.
  virtual bool Decrypt(const void* data, size_t length, EncryptHandlerReturnPipe* pipe) = 0;
  // One handshake step over the received bytes, which the handler consumes
  // from the front of input; true once the link is established. network is
  // false for an in-process link.
  virtual bool Process(ByteVector& input, EncryptHandlerReturnPipe* pipe, bool network) = 0;
  virtual DataPipeError GetError() const { return error_; }
  // A handler that works on the pipe's buffers directly, to replace this one
  // before the handshake starts; none by default.
  virtual std::unique_ptr<EncryptHandler> CreateDirect(EncryptHandlerReturnPipe* pipe);

  // Replaces the error by one holding code, the component "EncryptHandler"
  // and no message.
  void SetLogContext(SYNC_ERROR code);

  // The bytes open with a bencoded dictionary holding the key "m" (more
  // bytes may follow it): a peer message sent without encryption.
  static bool IsPlainPeerMessage(const uint8_t* bytes, size_t count);

  bool IsServer() const { return serverMode_; }
  const std::shared_ptr<FolderKey>& GetKey() const { return key_; }

 protected:
  EncryptHandler();
  EncryptHandler(std::shared_ptr<FolderKey> key, const PeerID& peer);
  // Replaces the error, component included (an assignment keeps the
  // receiver's).
  void StoreError(SYNC_ERROR code, std::string component, std::string message);

  // The return pipe last handed to the handler.
  EncryptHandlerReturnPipe* returnPipe_ = nullptr;
  DataPipeError error_;
  // The folder of the link; empty until it is identified.
  std::shared_ptr<FolderKey> key_;
  // The remote agent; all zero when the handler is not told.
  PeerID peer_;
  bool serverMode_ = true;
  uint32_t streamMode_ = kUndecided;
};
