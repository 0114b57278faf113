#include "net/TcpSocketPipe.h"

#include <netdb.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <span>
#include <utility>

#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/Network.h"
#include "net/NetworkConfig.h"
#include "net/util/DnsResolver.h"
#include "net/util/NetworkInterfaces.h"

namespace {

// The agent's resolver; none before the core manager made it.
std::shared_ptr<DnsResolver> TcpPipeResolver() {
  const SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || manager->GetRunContext() == nullptr) return nullptr;
  return manager->GetRunContext()->dnsResolver;
}

}  // namespace

TcpSocketPipe::TcpSocketPipe(ConnectionPool* pool, const SockAddr& remote,
                             const Quota::Links& links, bool serviceConnection)
    : SocketDataPipeBase(pool, remote, TRANSPORT::TCP, links, serviceConnection, false,
                         WriteRule::kQueueFirst) {}

TcpSocketPipe::TcpSocketPipe(ConnectionPool* pool, const ConfigAddress& remote,
                             const Quota::Links& links, bool serviceConnection)
    : TcpSocketPipe(pool, remote.GetSockAddr(), links, serviceConnection) {
  if (remote.GetSockAddr().IsSet()) return;
  resolveGate_ = std::make_shared<ResolveGate>();
  resolveGate_->pool = pool;
  // The completion runs on the "dns" thread and touches only the gate; the
  // connect it posts holds the request, whose cancel flag is set before the
  // pipe goes (CloseMT, the destructor).
  dnsRequest_ = std::make_shared<DnsRequest>(
      remote.ToString(), remote.Port(), [this, gate = resolveGate_](DnsRequest& done) {
        const SockAddr target = ResolvedTarget(done.GetError(), done.GetResults());
        const int32_t error = done.GetError();
        const std::lock_guard<std::mutex> lock(gate->mutex);
        std::shared_ptr<DnsRequest> request = gate->request.lock();
        if (gate->pool == nullptr || request == nullptr) return;
        gate->pool->RunInNetworkThread([this, request = std::move(request), target, error] {
          if (!request->IsCancelled()) OnNameResolved(target, error);
        });
      });
  resolveGate_->request = dnsRequest_;
}

TcpSocketPipe::TcpSocketPipe(ConnectionPool* pool, const SockAddr& peer, const Quota::Links& links,
                             bool serviceConnection, TcpSocket&& socket)
    : SocketDataPipeBase(pool, peer, TRANSPORT::TCP, links, serviceConnection, true,
                         WriteRule::kQueueFirst),
      socket_(std::move(socket)) {
  SetAddresses(socket_.GetLocalAddress(), peer);
  socket_.ClearPollState(Socket::kConnectPending | Socket::kReadingNotStarted);
  // Recorded only: the pipe is not started.
  DataPipeOnState(nullptr, kConnected, DataPipeError());
}

TcpSocketPipe::TcpSocketPipe(ConnectionPool* pool)
    : SocketDataPipeBase(pool, SockAddr::Any(false), TRANSPORT::TCP, Quota::Links{}, true, true,
                         WriteRule::kQueueFirst) {}

TcpSocketPipe::~TcpSocketPipe() {
  if (resolveGate_ != nullptr) {
    const std::lock_guard<std::mutex> lock(resolveGate_->mutex);
    resolveGate_->pool = nullptr;
  }
  // A connect posted before the pipe went finds the flag set.
  if (dnsRequest_ != nullptr) dnsRequest_->Cancel();
}

SockAddr TcpSocketPipe::ResolvedTarget(int32_t error, const std::set<SockAddr>& results) {
  if (error == 0) {
    for (const SockAddr& address : results) {
      if (!NetworkInterfaces::IsProtocolDisabled(address.GetFamily())) return address;
    }
  }
  return SockAddr::Any(false);
}

void TcpSocketPipe::StartNT() {
  if (IsOutgoing()) {
    if (dnsRequest_ != nullptr) {
      std::shared_ptr<DnsResolver> resolver = TcpPipeResolver();
      if (resolver != nullptr) {
        resolver->Resolve(dnsRequest_, DnsResolver::kCompleteOnWorker);
        return;
      }
      // Without a resolver the name resolves to nothing.
      OnNameResolved(SockAddr::Any(false), EAI_FAIL);
      return;
    }
    const SockAddr remote = GetInfo() != nullptr
                                ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetRemoteAddress())
                                : SockAddr::Any(false);
    ConnectAndStart(remote);
    return;
  }
  FinishStart();
}

void TcpSocketPipe::CloseMT(DataPipe* upper) {
  SocketDataPipeBase::CloseMT(upper);
  if (dnsRequest_ != nullptr) dnsRequest_->Cancel();
}

void TcpSocketPipe::OnNameResolved(const SockAddr& target, int32_t error) {
  if (GetState() != kInitial) return;
  if (target.IsSet()) {
    ConnectAndStart(target);
    return;
  }
  // Connecting to nowhere would fail as well, but with a misleading text
  // (or none: the any-address names no family).
  const char* text = error > 0 ? Net::SocketErrorToString(error)
                               : gai_strerror(error != 0 ? error : EAI_ADDRFAMILY);
  RaiseErrorIfActive(DataPipeError::WithText(SE_NET_TCP_ERROR, "", text));
  FinishStart();
}

void TcpSocketPipe::ConnectAndStart(const SockAddr& remote) {
  Connect(remote, IsServiceConnection());
  SetAddresses(socket_.GetLocalAddress(), remote);
  FinishStart();
}

void TcpSocketPipe::FinishStart() {
  StartSocketEnd(true);
}

SockAddr TcpSocketPipe::OutgoingBindAddress(const SockAddr& remote) {
  const SockAddr configured = NetworkConfiguration::Instance().Get().bindAddress;
  return configured.GetFamily() == remote.GetFamily() ? configured : SockAddr::AnyFor(remote);
}

void TcpSocketPipe::Connect(const SockAddr& remote, bool skipBind) {
  const SockAddr bind = skipBind ? SockAddr::AnyFor(remote) : OutgoingBindAddress(remote);
  socket_ = TcpSocket(remote);
  socket_.SetNoDelay(1);
  socket_.ApplyBufferSettings();
  if (!socket_.Connect(remote, bind)) RaiseSocketError();
}

void TcpSocketPipe::OnConnected() {
  // A connect that failed reports readiness too (POLLOUT with POLLERR and
  // POLLHUP): only the socket's error says which it was.
  if (socket_.TakeConnectError() != 0) {
    socket_.ClearPollState(Socket::kConnectPending);
    RaiseSocketError();
    return;
  }
  socket_.ClearPollState(Socket::kConnectPending | Socket::kReadingNotStarted);
  SetAddresses(socket_.GetLocalAddress(), socket_.GetPeerAddress());
  DataPipeOnState(nullptr, kConnected, DataPipeError());
}

void TcpSocketPipe::OnPollEvents() {
  // Each step may fail the pipe, which takes the socket out of the poll.
  const auto next = [this](uint32_t bit, bool set) {
    const uint32_t state = socket_.GetPollState();
    return (state & Socket::kDetached) == 0 && ((state & bit) != 0) == set;
  };
  if (next(Socket::kReadingNotStarted, false)) ReadData();
  if (next(Socket::kWritePending, true)) FlushWrites();
  if (next(Socket::kListening, true)) OnAccept();
  if (next(Socket::kConnectPending, true)) OnConnected();
}

void TcpSocketPipe::SetPollEntry(pollfd* entry) {
  if (GetState() >= kError) return;
  hasPollEntry_ = entry != nullptr;
  socket_.SetPollEntry(entry);
}

void TcpSocketPipe::ClearPollEntry() {
  hasPollEntry_ = false;
  socket_.ClearPollEntry();
}

void TcpSocketPipe::OnAccept() {
  ASSERT_FATAL();
}

void TcpSocketPipe::RemoveFromPoll() {
  if (hasPollEntry_) GetPool()->GetPoll().Remove(this);
}

void TcpSocketPipe::ResetNow() {
  socket_.SetResetOnClose();
  RemoveFromPoll();
  ClearWriteQueue();
  socket_.CloseDescriptor();
  RaiseErrorIfActive(DataPipeError(SE_CONNECTION_EOF));
}

void TcpSocketPipe::RaiseSocketError() {
  // The error's text goes in the message: the part that climbs the chain.
  RaiseErrorIfActive(DataPipeError::WithText(SE_NET_TCP_ERROR, "", socket_.GetErrorText()));
}

void TcpSocketPipe::PauseReading() {
  if ((socket_.GetPollState() & Socket::kReadingNotStarted) == 0) {
    socket_.AddPollState(Socket::kReadingNotStarted);
  }
}

void TcpSocketPipe::ResumeReading() {
  socket_.ClearPollState(Socket::kReadingNotStarted);
}

void TcpSocketPipe::ReadData() {
  const std::span<uint8_t> buffer = GetPool()->ReceiveBuffer();
  SocketPipe::WriteContinue& region = NextWrite();
  size_t total = 0;
  turnGranted_ = turnCarried_ != nullptr ? turnCarried_() : 0;
  for (;;) {
    // A large region the chain above named (a body of known length) is read
    // into straight from the socket, within the event's bound of nine
    // buffers, instead of through the pool's buffer and a copy. A small one
    // is filled from the buffer, whose one read serves many of them.
    const bool direct = region.destination.size() >= kReadSize;
    size_t wanted =
        direct ? std::min(region.destination.size(), kReadPerEvent + kReadSize - total) : kReadSize;
    if (readTurn_ != 0) {
      // The rest waits in the socket: the poll reports it again next pass.
      const uint64_t turn = readTurn_ + turnGranted_;
      if (total >= turn) break;
      wanted = static_cast<size_t>(std::min<uint64_t>(wanted, turn - total));
    }
    // The gate is looked at once: the thread that opens it only lowers the
    // flag, so a pipe paused on a look before an opening and not registered
    // on a look after it would wait for good.
    const bool gateClosed = IsReadGateClosed();
    const auto allowed = gateClosed ? size_t{0} : static_cast<size_t>(ReadAllowance(wanted));
    if (allowed == 0) {
      PauseReading();
      // The 50-ms flush of stream pipes tries again once the gate opens.
      if (gateClosed) GetPool()->StreamPipes().insert(this);
      break;
    }
    uint8_t* const target = direct ? region.destination.data() : buffer.data();
    const size_t received = socket_.Recv(target, allowed);
    if (received == 0) {
      if (socket_.GetLastError() != 0) break;
      RaiseErrorIfActive(DataPipeError(SE_CONNECTION_EOF));
      return;
    }
    ChargeRead(received);
    firstBytesDeadline_ = -1;
    if (direct) {
      region.Advance(received);
      if (region.destination.empty() && region.HasContinuation()) region.Call();
    } else {
      DeliverReceived(buffer.first(received));
    }
    total += received;
    // The chain above may have failed on what it was given.
    if (GetState() >= kError) return;
    if (received < allowed || total > kReadPerEvent) break;
  }
  if (TcpSocket::IsHardError(socket_.GetLastError())) RaiseSocketError();
}

void TcpSocketPipe::HoldAdmission(std::unique_ptr<IncomingAdmission::Ticket> ticket, int64_t now) {
  admission_ = std::move(ticket);
  SetErrorLinesThrottled();
  admission_->OnGaveWay([this] {
    // The descriptor goes now, not at the next second: a flood of newcomers
    // would otherwise hold twice the bound meanwhile.
    CloseSocket();
    RaiseErrorIfActive(DataPipeError(SE_NET_TIMEOUT));
  });
  firstBytesDeadline_ = now + IncomingAdmission::kFirstBytesSeconds;
  handshakeDeadline_ = now + IncomingAdmission::kHandshakeSeconds;
}

void TcpSocketPipe::EndAdmissionHandshake() {
  if (admission_ != nullptr) admission_->EndHandshake();
}

void TcpSocketPipe::EndAdmissionHandshakeOf(DataPipe* pipe) {
  if (auto* tcp = dynamic_cast<TcpSocketPipe*>(pipe->GetBottomPipe())) tcp->EndAdmissionHandshake();
}

void TcpSocketPipe::OnSecondTick(int64_t now) {
  SocketDataPipeBase::OnSecondTick(now);
  if (admission_ == nullptr) return;
  const bool pending = admission_->IsPending();
  const bool silent = pending && firstBytesDeadline_ >= 0 && now >= firstBytesDeadline_;
  const bool slow = pending && now >= handshakeDeadline_;
  if (!silent && !slow && !admission_->GaveWay()) return;
  firstBytesDeadline_ = -1;
  // No line of its own: such connects come by the thousand, and the
  // admission counts those that gave way.
  RaiseErrorIfActive(DataPipeError(SE_NET_TIMEOUT));
}

namespace {

// The bytes the socket's queue holds that the peer has not acknowledged; -1
// when the kernel does not say.
int64_t Unacknowledged(int descriptor) {
  int unacknowledged = 0;
#ifdef FIONWRITE
  const int asked = ioctl(descriptor, FIONWRITE, &unacknowledged);
#else
  const int asked = ioctl(descriptor, TIOCOUTQ, &unacknowledged);
#endif
  return asked != 0 || unacknowledged < 0 ? -1 : unacknowledged;
}

}  // namespace

bool TcpSocketPipe::PeerTookBytesSinceTick() {
  const uint64_t written = std::exchange(writtenSinceTick_, 0);
  const int64_t unacknowledged = Unacknowledged(socket_.GetDescriptor());
  if (unacknowledged < 0) return written != 0;
  const uint64_t before =
      std::exchange(unacknowledgedAtTick_, static_cast<uint64_t>(unacknowledged));
  return static_cast<uint64_t>(unacknowledged) < before + written;
}

uint64_t TcpSocketPipe::BytesTakenByPeer() const {
  const int64_t unacknowledged = Unacknowledged(socket_.GetDescriptor());
  if (unacknowledged < 0) return writtenTotal_;
  return writtenTotal_ - std::min(writtenTotal_, static_cast<uint64_t>(unacknowledged));
}

size_t TcpSocketPipe::SocketWrite(const uint8_t* data, size_t length) {
  const auto allowed = static_cast<size_t>(WriteAllowance(length));
  const size_t sent = socket_.SendChunked(data, allowed, kSendChunk);
  writtenSinceTick_ += sent;
  writtenTotal_ += sent;
  if (sent > 0) ChargeWrite(sent);
  if (sent < allowed || allowed < length) {
    if (sent < allowed && TcpSocket::IsHardError(socket_.GetLastError())) {
      RaiseSocketError();
    } else if ((socket_.GetPollState() & Socket::kWritePending) == 0) {
      socket_.AddPollState(Socket::kWritePending);
    }
  } else if ((socket_.GetPollState() & Socket::kWritePending) != 0) {
    socket_.ClearPollState(Socket::kWritePending);
  }
  return sent;
}

void TcpSocketPipe::FlushWrites() {
  if (!IsDataQueued()) return;
  if (!HasSocket()) {
    ClearWriteQueue();
    return;
  }
  WriteData();
}

void TcpSocketPipe::FlushPendingWriteData() {
  const uint32_t state = socket_.GetPollState();
  if ((state & (Socket::kConnectPending | Socket::kListening | Socket::kReadingNotStarted)) ==
          Socket::kReadingNotStarted &&
      !IsStartPending() && HasSocket() && GetState() < kError) {
    ResumeReading();
  }
  FlushWrites();
}

TcpSocketPipe* MakeTcpSocketPipe(ConnectionPool* pool, const ConfigAddress& remote,
                                 const Quota::Links& links, bool local) {
  return new TcpSocketPipe(pool, remote, links, local);
}
