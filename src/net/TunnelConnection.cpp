/*
 * Puts a tunnel on top of the pipe chain that a finished check leaves behind and keeps the state
 * its virtual sockets share. The start chooses the compressor on the calling thread, then rewires
 * the chain in a function run on the network thread. From then on writes go straight to the pipe
 * below and note the second, which the keep-alive tick compares with its interval. Errors and
 * closing both empty the listener under one mutex, so whichever comes first decides whether it
 * hears of the end. Sockets that hold reading share one gate, and the ordering functions let an
 * owner pick between tunnels to the same remote.
 */
#include "net/TunnelConnection.h"

#include <algorithm>
#include <utility>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionOrder.h"
#include "net/TunnelCheckConnection.h"
#include "net/TunnelCompressor.h"
#include "net/util/NetworkInterfaces.h"

TunnelConnection::TunnelConnection(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                                   std::shared_ptr<RunContext> runContext, const Peers& peers,
                                   TunnelConnectionListener* listener, int64_t timeout,
                                   int32_t metric, const SockAddr& remote, bool unencrypted)
    : DataPipePktReader<PacketSpan>(pool, config),
      runContext_(std::move(runContext)),
      listener_(listener),
      peers_(peers),
      metric_(metric),
      remote_(remote),
      timeout_(timeout),
      lastWrite_(pool->CurrentSecond()),
      unencrypted_(unencrypted) {
  const std::shared_ptr<TransferSettings> settings = runContext_->settings.Get();
  // Two thirds of the timeout, capped by the ping setting: a timeout of 60 gives 60 * 20 / 30 =
  // 40, and a setting of 30 lowers that to 30.
  keepAlive_ = std::min<int64_t>(timeout_ * 20 / 30,
                                 settings->GetInt(TransferSettings::kTunnelPingInterval));
  preferUtp2Lan_ = settings->GetBool(TransferSettings::kPreferUtp2Lan);
}

TunnelConnection::~TunnelConnection() {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28, "TC[%p]: destroyed", this);
}

bool TunnelConnection::CompressionWanted(const RunContext& context) {
  return context.features != nullptr &&
         context.features->enabled[SyncFeatures::kTunnelCompression] &&
         context.settings->GetBool(TransferSettings::kTunnelCompressStream);
}

TunnelConnection::CompressorFactory TunnelConnection::ChooseCompressor(
    CompressorFactory makeCompressor) const {
  // Tested before the given factory, so a caller's own factory is dropped too when compression is
  // off.
  if (!CompressionWanted(*runContext_)) return nullptr;
  if (makeCompressor) return makeCompressor;
  // The lambda holds the run context itself and not the tunnel, so it stays usable however late it
  // runs.
  return
      [context = runContext_](ConnectionPool* pool) { return new TunnelCompressor(pool, context); };
}

void TunnelConnection::StackInitialized(DataPipe* check, std::function<void()> done,
                                        CompressorFactory makeCompressor) {
  makeCompressor = ChooseCompressor(std::move(makeCompressor));
  RunInNetworkThread(
      [this, check, done = std::move(done), makeCompressor = std::move(makeCompressor)]() mutable {
        StartOnChainNT(check, std::move(done), makeCompressor);
      });
}

void TunnelConnection::StackInitialized(std::shared_ptr<TunnelCheckConnection> check,
                                        std::function<void()> done,
                                        CompressorFactory makeCompressor) {
  makeCompressor = ChooseCompressor(std::move(makeCompressor));
  RunInNetworkThread([this, check = std::move(check), done = std::move(done),
                      makeCompressor = std::move(makeCompressor)]() mutable {
    // The argument is evaluated first: the tunnel is bound and started before the check passes on
    // the bytes it kept.
    check->HandOverExtraData(StartOnChainNT(check.get(), std::move(done), makeCompressor));
    // A check is released on its owner's thread.
    auto release = [held = std::move(check)] {};
    GetConfig().PostFunction(std::move(release));
  });
}

DataPipe* TunnelConnection::StartOnChainNT(DataPipe* check, std::function<void()> done,
                                           const CompressorFactory& makeCompressor) {
  // Read before ClearNext, which cuts the check off from the chain.
  DataPipe* const below = check->GetLower();
  DataPipe* chain = below;
  check->ClearNext();
  chain->MarkTaken();
  // What the check left as its read target is no longer anyone's.
  chain->NextWrite() = SocketPipe::WriteContinue();
  if (makeCompressor) {
    DataPipe* compressor = makeCompressor(GetPool());
    compressor->BindWithNextNT(chain);
    chain = compressor;
  }
  BindWithNextNT(chain);
  // The compressor when there is one, else this tunnel. Kept bytes must enter here, because they
  // may be compressed frames.
  DataPipe* upper = below->GetUpper();
  // Pipes may already be bound above the tunnel, so the start is given to the topmost one.
  DataPipe* top = this;
  while (top->GetUpper() != nullptr) top = top->GetUpper();
  if (!top->IsStarted()) top->StartNT();
  // Starting can fail at once; then no timeout is set and done is never posted.
  if (GetState() > kReady) return nullptr;
  SetTimeoutNT(timeout_);
  if (unencrypted_) SendPing();
  GetConfig().PostFunction(std::move(done));
  return upper;
}

void TunnelConnection::NoteWrite() {
  lastWrite_.store(GetPool()->CurrentSecond(), std::memory_order_relaxed);
}

bool TunnelConnection::Write(PacketSpan&& span) {
  // Noted before the lower pipe is looked at, so a write that returns false counts as activity
  // too.
  NoteWrite();
  if (GetLower() == nullptr) return false;
  return GetLower()->Write(std::move(span));
}

bool TunnelConnection::Write(std::span<const uint8_t> bytes) {
  NoteWrite();
  if (GetLower() == nullptr) return false;
  return GetLower()->Write(bytes);
}

// The tunnel's own state is compared before the base class handles the report, so a report that
// finds it already at kError or beyond posts nothing.
DataPipe::State TunnelConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                  const DataPipeError& error) {
  // Posted before a closed report posts the deletion, which then runs after it.
  if (state >= kError && GetState() < kError)
    GetConfig().PostFunction([this] { TakeListener(true); });
  return DataPipePktReader<PacketSpan>::DataPipeOnState(reporter, state, error);
}

void TunnelConnection::CloseMT(DataPipe* upper) {
  // An error report still queued from DataPipeOnState then finds no listener and calls nobody.
  TakeListener(false);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28, "TC[%p]: closing", this);
  DataPipePktReader<PacketSpan>::CloseMT(upper);
}

// The set keeps one entry per socket, so repeated holds count once. If A and B hold and A lets go,
// the gate stays shut; it opens when B lets go as well.
void TunnelConnection::HoldReadingFor(const DataPipe* socket, bool hold) {
  if (hold) {
    // Given at each first hold: the pipe that reads the stream is the one
    // at the bottom now.
    if (readingHeldBy_.insert(socket).second && readingHeldBy_.size() == 1) {
      GetBottomPipe()->SetReadGate(readGate_);
    }
  } else if (readingHeldBy_.erase(socket) != 0 && readingHeldBy_.empty()) {
    // Opened before the flush, which would otherwise still meet a shut gate.
    readGate_->store(false);
    // Read again now rather than at the next flush of the stream pipes.
    if (GetState() < kError) GetBottomPipe()->FlushPendingWriteData();
    return;
  }
  // Reached by a hold, by a release that leaves other holders and by a release from a socket that
  // held nothing; the gate follows the set in all three.
  readGate_->store(!readingHeldBy_.empty());
}

void TunnelConnection::ActiveTunnelKeepAliveTimerTick() {
  // A failed tunnel pings no more; its chain may be closing below it.
  if (GetState() >= kError) return;
  const int64_t idle = GetPool()->CurrentSecond() - lastWrite_.load(std::memory_order_relaxed);
  // With an interval of 40 and the last write at second 100, the tick at 140 asks for a ping.
  if (idle >= keepAlive_) RunInNetworkThread([this] { SendPing(); });
}

void TunnelConnection::SetListener(TunnelConnectionListener* listener) {
  std::lock_guard<std::mutex> hold(listenerLock_);
  listener_ = listener;
}

TunnelConnectionListener* TunnelConnection::GetListener() {
  std::lock_guard<std::mutex> hold(listenerLock_);
  return listener_;
}

void TunnelConnection::TakeListener(bool call) {
  TunnelConnectionListener* listener;
  {
    std::lock_guard<std::mutex> hold(listenerLock_);
    listener = listener_;
    listener_ = nullptr;
  }
  // Called after the mutex is released: it is not recursive, so a listener that calls SetListener
  // or GetListener from here would otherwise deadlock.
  if (call && listener != nullptr) listener->OnTunnelError(this);
}

bool TunnelConnection::NotifySocketAccepted(TunnelledSocket* socket, TunnelCommand command) {
  // Held through the call, unlike in TakeListener, so the listener cannot be taken away while it
  // is deciding about the socket.
  std::lock_guard<std::mutex> hold(listenerLock_);
  if (listener_ == nullptr) return false;
  return listener_->OnTunnelSocketAccepted(this, socket, command);
}

int TunnelConnection::GetConnectionOrder() const {
  return GetConnectionRank(GetTransport(), NetworkInterfaces::IsAddressAllowed(remote_),
                           preferUtp2Lan_);
}

const PeerID& TunnelConnection::GetInitiatorPeer() const {
  return IsOutgoing() ? peers_.local : peers_.remote;
}

int TunnelConnection::CompareOrder(const TunnelConnection& other) const {
  const int rank = GetConnectionOrder();
  const int otherRank = other.GetConnectionOrder();
  if (rank != otherRank) return rank - otherRank;
  // Operands are swapped because the lower metric wins: 10 here against 30 there gives 20, in
  // favour of this tunnel.
  if (metric_ != other.metric_) return other.metric_ - metric_;
  if (!remote_.IsAnyAddress() && !other.remote_.IsAnyAddress() && remote_ != other.remote_) {
    return remote_.Compare(other.remote_);
  }
  const auto initiators = GetInitiatorPeer() <=> other.GetInitiatorPeer();
  // Tunnels with the same initiator that tie on everything before it compare equal.
  if (initiators == 0) return 0;
  return initiators < 0 ? -1 : 1;
}
