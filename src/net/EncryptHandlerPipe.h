#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/DataPipe.h"
#include "net/EncryptHandler.h"
#include "net/EncryptHandlerReturnPipe.h"
#include "util/ByteVector.h"

class RunContext;

// The pipe of a connection's stream encryption, right above its transport
// pipe. It owns the connection's handler: plaintext written from above goes
// to the handler and its wire bytes to the lower pipe; bytes from below go to
// the handler and its plaintext to the upper pipe, through the receive buffer
// the upper pipe arms (NextWrite, which is also the handler's
// receiveContinuation).
//
// A pipe made with a handler starts the handshake when the transport reports
// connected; one made without a handler and not bypassed (an accepted link)
// picks its handler from the first bytes the remote side sends. Bytes that
// arrive before the handshake completes wait in pendingInput_. The upper pipe
// hears connected only once the handler is established. In bypass the bytes
// pass through unchanged.
//
// Threads: built on the caller's thread; every other operation on the
// chain's network thread, except SetBypass and SetBypassAfterNextWrite, which
// the tunnel handshake may call from its own thread between its writes: the
// state is one atomic pointer.
class EncryptHandlerPipe : public DataPipe, public EncryptHandlerReturnPipe {
 public:
  // Bypass writes are cut into pieces of this size.
  static constexpr size_t kBypassPieceSize = 32768;

  EncryptHandlerPipe(ConnectionPool* pool, std::shared_ptr<RunContext> runContext,
                     std::unique_ptr<EncryptHandler> handler);
  ~EncryptHandlerPipe() override;

  // Bytes pass through unchanged from now on.
  void SetBypass();
  // The next write still goes through the handler, everything after it in
  // clear.
  void SetBypassAfterNextWrite();
  bool IsBypassed() const;
  const EncryptHandler* GetHandler() const { return handler_.get(); }
  // The console link's: the fingerprint of the certificate the peer showed,
  // from a FingerprintCheckTLSEncryptHandler; empty for any other handler
  // or none.
  std::shared_ptr<ByteVector> GetPeerFingerprint();

  // The answer of the latest write to the lower pipe.
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  // The plain bytes the pipe has taken from above since its start; with the
  // socket end's UnsentBytes its owner knows what has not left the process.
  // Any thread.
  uint64_t PlainBytesTaken() const { return plainTaken_.load(std::memory_order_relaxed); }
  // False while the handler holds output back (a renegotiation).
  bool Flush() override;
  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  // Plaintext counts are not wire counts: not passed down.
  void OnDataConsumed(uint64_t count) override;

  // The lower pipe's Write of the bytes; its answer is kept and returned.
  bool WriteLower(const void* data, size_t length);
  // Plaintext to the upper pipe through its receive buffer; with no bytes,
  // only offers the upper pipe the chance to arm one.
  void DeliverUp(const void* data, size_t length) override;
  void OnHandlerError();

  bool WriteDown(const void* data, size_t length) override { return WriteLower(data, length); }
  void OnError() override { OnHandlerError(); }
  // The chain's remote address; family none when the chain has no record.
  SockAddr GetRemoteAddress() const override;
  bool IsRelayed() const override;

 private:
  // The pipe's states: one stateless instance each, defined with the pipe.
  class PipeState;
  class InvalidState;
  class UninitializedState;
  class GuessEHTypeState;
  class InitializedState;
  class OneWriteToBypassState;
  class BypassState;
  class ErrorState;
  // The one instance of state S.
  template <typename S>
  static const PipeState* Instance();

  const PipeState* CurrentState() const { return state_.load(std::memory_order_acquire); }
  void SetPipeState(const PipeState* state) { state_.store(state, std::memory_order_release); }
  // Moves to next unless the handler has failed meanwhile.
  void SetPipeStateUnlessFailed(const PipeState* next);

  void WriteInPieces(const uint8_t* data, size_t length);
  // Takes the received bytes into pendingInput_.
  void Collect(std::span<uint8_t>* received);
  // Installs the handler (or its direct replacement, leaving the given one
  // with the caller) and runs its first handshake step; true when
  // established.
  bool InstallHandler(std::unique_ptr<EncryptHandler>& handler);
  // The handshake step over pendingInput_; true when established.
  bool ProcessPending();
  void OnEstablished();
  // After the handshake: what the handshake left, to Decrypt, once.
  void DecryptLeftOver();
  bool IsNetworkLink() const;

  std::atomic<const PipeState*> state_;
  std::unique_ptr<EncryptHandler> handler_;
  std::shared_ptr<RunContext> runContext_;
  bool lastWriteResult_ = true;
  std::atomic<uint64_t> plainTaken_{0};
  ByteVector pendingInput_;
};
