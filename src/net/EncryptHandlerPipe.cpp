#include "net/EncryptHandlerPipe.h"

#include <algorithm>
#include <utility>

#include "core/FolderKey.h"
#include "core/UnexpectedErrors.h"
#include "logging/Log.h"
#include "net/FingerprintCheckTLSEncryptHandler.h"

// What the pipe does with a write from above and with bytes from below
// depends only on its state; the states hold nothing, so one instance of each
// serves every pipe. Every state but InvalidState leaves the received span
// empty: the pipe never arms the lower pipe's receive buffer.
class EncryptHandlerPipe::PipeState {
 public:
  virtual ~PipeState() = default;
  virtual void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const = 0;
  virtual void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* received,
                      SocketPipe::WriteContinue* next) const = 0;
};

template <typename S>
const EncryptHandlerPipe::PipeState* EncryptHandlerPipe::Instance() {
  static const S instance;
  return &instance;
}

// Before the transport connects nothing may flow: owners set a bypass or
// wait for connected.
class EncryptHandlerPipe::InvalidState : public PipeState {
 public:
  void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override { ASSERT_FATAL(); }
  void OnData(EncryptHandlerPipe&, std::span<uint8_t>*, SocketPipe::WriteContinue*) const override {
    ASSERT_FATAL();
  }
};

// The handshake runs: upper pipes write only once told connected.
class EncryptHandlerPipe::UninitializedState : public PipeState {
 public:
  void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override { ASSERT_FATAL(); }
  void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* received,
              SocketPipe::WriteContinue*) const override {
    pipe.Collect(received);
    if (!pipe.ProcessPending()) return;
    pipe.OnEstablished();
    pipe.DecryptLeftOver();
  }
};

// An accepted link without a handler yet: the first bytes choose it.
class EncryptHandlerPipe::GuessEHTypeState : public UninitializedState {
 public:
  void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* received,
              SocketPipe::WriteContinue*) const override {
    pipe.Collect(received);
    bool decided = false;
    const ByteVector& pending = pipe.pendingInput_;
    std::unique_ptr<EncryptHandler> handler = EncryptHandler::GuessFromFirstBytes(
        pipe.runContext_, pending.empty() ? nullptr : pending.data(), pending.size(), &decided);
    if (handler == nullptr) return;
    if (pipe.InstallHandler(handler)) pipe.DecryptLeftOver();
  }
};

class EncryptHandlerPipe::InitializedState : public PipeState {
 public:
  void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
    pipe.handler_->Encrypt(data, length, &pipe);
  }
  void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* received,
              SocketPipe::WriteContinue*) const override {
    const std::span<uint8_t> bytes = std::exchange(*received, {});
    pipe.handler_->Decrypt(bytes.data(), bytes.size(), &pipe);
  }
};

class EncryptHandlerPipe::BypassState : public PipeState {
 public:
  void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
    pipe.WriteInPieces(data, length);
  }
  void OnData(EncryptHandlerPipe& pipe, std::span<uint8_t>* received,
              SocketPipe::WriteContinue* next) const override {
    // Unless a region of this pipe is still being filled, the pipe is
    // transparent: a region the upper pipe names goes to the pipe below,
    // which reads into it straight from the socket.
    if (next != nullptr && pipe.NextWrite().destination.empty() && pipe.GetUpper() != nullptr) {
      pipe.GetUpper()->DataPipeOnDataStart(&pipe, received, next);
      return;
    }
    const std::span<uint8_t> bytes = std::exchange(*received, {});
    pipe.DeliverUp(bytes.data(), bytes.size());
  }
};

class EncryptHandlerPipe::OneWriteToBypassState : public InitializedState {
 public:
  void Write(EncryptHandlerPipe& pipe, const uint8_t* data, size_t length) const override {
    InitializedState::Write(pipe, data, length);
    // Only from this state: a failure or another switch meanwhile stands.
    const PipeState* expected = Instance<OneWriteToBypassState>();
    pipe.state_.compare_exchange_strong(expected, Instance<BypassState>(),
                                        std::memory_order_acq_rel);
  }
};

// The handler failed: writes do nothing, received bytes are dropped.
class EncryptHandlerPipe::ErrorState : public PipeState {
 public:
  void Write(EncryptHandlerPipe&, const uint8_t*, size_t) const override {}
  void OnData(EncryptHandlerPipe&, std::span<uint8_t>* received,
              SocketPipe::WriteContinue*) const override {
    *received = {};
  }
};

EncryptHandlerPipe::EncryptHandlerPipe(ConnectionPool* pool, std::shared_ptr<RunContext> runContext,
                                       std::unique_ptr<EncryptHandler> handler)
    : DataPipe(pool),
      state_(Instance<InvalidState>()),
      handler_(std::move(handler)),
      runContext_(std::move(runContext)) {
  receiveContinuation = &NextWrite();
}

EncryptHandlerPipe::~EncryptHandlerPipe() = default;

void EncryptHandlerPipe::SetBypass() {
  SetPipeState(Instance<BypassState>());
}

void EncryptHandlerPipe::SetBypassAfterNextWrite() {
  SetPipeState(Instance<OneWriteToBypassState>());
}

std::shared_ptr<ByteVector> EncryptHandlerPipe::GetPeerFingerprint() {
  auto* tls = dynamic_cast<FingerprintCheckTLSEncryptHandler*>(handler_.get());
  return tls != nullptr ? tls->GetPeerFingerprint() : nullptr;
}

bool EncryptHandlerPipe::IsBypassed() const {
  return CurrentState() == Instance<BypassState>();
}

void EncryptHandlerPipe::SetPipeStateUnlessFailed(const PipeState* next) {
  const PipeState* current = CurrentState();
  while (current != Instance<ErrorState>() &&
         !state_.compare_exchange_weak(current, next, std::memory_order_acq_rel)) {
  }
}

bool EncryptHandlerPipe::Write(PacketSpan&& span) {
  // The span stays with the caller: the bytes are copied on their way down.
  plainTaken_.fetch_add(span.length, std::memory_order_relaxed);
  CurrentState()->Write(*this, span.data, span.length);
  return lastWriteResult_;
}

bool EncryptHandlerPipe::Write(std::span<const uint8_t> bytes) {
  plainTaken_.fetch_add(bytes.size(), std::memory_order_relaxed);
  CurrentState()->Write(*this, bytes.data(), bytes.size());
  return lastWriteResult_;
}

bool EncryptHandlerPipe::Flush() {
  if (handler_ != nullptr && !handler_->ReadyForOutput()) return false;
  return GetLower() != nullptr && GetLower()->Flush();
}

void EncryptHandlerPipe::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                             SocketPipe::WriteContinue* next) {
  CurrentState()->OnData(*this, received, next);
}

DataPipe::State EncryptHandlerPipe::DataPipeOnState(DataPipe* reporter, State state,
                                                    const DataPipeError& error) {
  if (state != kConnected || GetState() != kInitial || IsBypassed()) {
    return DataPipe::DataPipeOnState(reporter, state, error);
  }
  // Connected reaches the upper pipe once the handler is established.
  SetPipeState(Instance<GuessEHTypeState>());
  std::unique_ptr<EncryptHandler> handler = std::move(handler_);
  InstallHandler(handler);
  return kInitial;
}

void EncryptHandlerPipe::OnDataConsumed(uint64_t) {}

bool EncryptHandlerPipe::WriteLower(const void* data, size_t length) {
  DataPipe* lower = GetLower();
  lastWriteResult_ = lower != nullptr && lower->Write(std::span<const uint8_t>(
                                             static_cast<const uint8_t*>(data), length));
  return lastWriteResult_;
}

void EncryptHandlerPipe::WriteInPieces(const uint8_t* data, size_t length) {
  for (size_t done = 0; done < length; done += kBypassPieceSize) {
    WriteLower(data + done, std::min(kBypassPieceSize, length - done));
  }
}

void EncryptHandlerPipe::DeliverUp(const void* data, size_t length) {
  if (length == 0) {
    std::span<uint8_t> none;
    if (GetUpper() != nullptr) GetUpper()->DataPipeOnDataStart(this, &none, &NextWrite());
    return;
  }
  // Received bytes climb as writable spans; these are the handler's own
  // buffers or the span from below.
  DeliverReceived(std::span<uint8_t>(static_cast<uint8_t*>(const_cast<void*>(data)), length));
}

SockAddr EncryptHandlerPipe::GetRemoteAddress() const {
  if (GetInfo() == nullptr) return SockAddr();
  return DataPipeInfo::AddressOrEmpty(GetInfo()->GetRemoteAddress());
}

bool EncryptHandlerPipe::IsRelayed() const {
  const DataPipe* bottom = this;
  while (bottom->GetLower() != nullptr) bottom = bottom->GetLower();
  const TRANSPORT transport = bottom->GetTransport();
  return transport == TRANSPORT::PROXY || transport == TRANSPORT::PROXY_UTP3;
}

void EncryptHandlerPipe::OnHandlerError() {
  // Copied whole: an assignment would keep the receiver's component.
  const DataPipeError error = handler_ != nullptr && handler_->GetError().code != SE_NO_ERROR
                                  ? handler_->GetError()
                                  : DataPipeError(SE_ENC_TLS_ERROR);
  if (error.code != SE_ENC_UNKNOWN_SHARE_ERROR && error.code != SE_CONNECTION_EOF) {
    UnexpectedErrors::Check(UnexpectedErrors::kEncryption);
  }
  DataPipeRaiseError(error);
  SetPipeState(Instance<ErrorState>());
}

void EncryptHandlerPipe::Collect(std::span<uint8_t>* received) {
  pendingInput_.insert(pendingInput_.end(), received->begin(), received->end());
  *received = {};
}

bool EncryptHandlerPipe::IsNetworkLink() const {
  return GetTransport() != TRANSPORT::INPROC;
}

bool EncryptHandlerPipe::InstallHandler(std::unique_ptr<EncryptHandler>& handler) {
  if (handler == nullptr) return false;
  std::unique_ptr<EncryptHandler> direct = handler->CreateDirect(this);
  handler_ = direct != nullptr ? std::move(direct) : std::move(handler);
  if (GetInfo() != nullptr) GetInfo()->SetEncryptionName(handler_->Name());
  if (ProcessPending()) {
    OnEstablished();
    return true;
  }
  SetPipeStateUnlessFailed(Instance<UninitializedState>());
  return false;
}

bool EncryptHandlerPipe::ProcessPending() {
  return handler_->Process(pendingInput_, this, IsNetworkLink());
}

void EncryptHandlerPipe::OnEstablished() {
  const std::shared_ptr<FolderKey>& key = handler_->GetKey();
  if (key != nullptr && GetInfo() != nullptr) GetInfo()->SetShareId(key->GetShareId());
  SetPipeStateUnlessFailed(Instance<InitializedState>());
  if (GetState() < kError) DataPipe::DataPipeOnState(nullptr, kConnected, DataPipeError());
}

void EncryptHandlerPipe::DecryptLeftOver() {
  if (CurrentState() == Instance<ErrorState>()) return;
  ByteVector left = std::move(pendingInput_);
  pendingInput_ = ByteVector();
  handler_->Decrypt(left.data(), left.size(), this);
}
