/*
 * Measures throughput to one partner over a tunnel. Start creates the discovery, which reports the
 * partner; one side then opens the test socket and the other accepts it. The uploading side sends
 * numbered packets as its request issuer asks for them, the receiver acknowledges each data
 * packet, and a one-second tick turns byte counts into rates. Timeout, cancel, a lost partner, a
 * closed socket and the end of the countdown all meet in Finish, which takes effect once and emits
 * the closing line. The run context and the key must be set before Start.
 */
#include "net/NetSpeedTest.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/AlignedBufWithStorage.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SharedBufferPool.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/NetSpeedTestDiscoverySettings.h"
#include "net/NetSpeedTestSocket.h"
#include "net/SyncDiscovery.h"
#include "net/TunnelConnection.h"
#include "net/TunnelledSocket.h"
#include "net/Utp3Stats.h"
#include "util/BigEndian.h"
#include "util/FormatArgs.h"
#include "util/ThreadTimer.h"
#include "util/ThreadTimerQueue.h"
#include "util/TimeBase.h"

namespace {

std::string NetSpeedVersionText(uint32_t packed) {
  return std::to_string(packed >> 24) + "." + std::to_string((packed >> 16) & 0xFF) + "." +
         std::to_string(packed & 0xFF);
}

std::string NetSpeedRateText(uint64_t bytesPerSecond) {
  std::string text;
  FormatString(text, "%Y/s", bytesPerSecond);
  return text;
}

}  // namespace

NetSpeedTest::Environment NetSpeedTest::CoreEnvironment() {
  Environment environment;
  environment.timers = &SyncMessageThread::Instance().GetCoarseTimers();
  environment.timerClock = &ThreadTimerClock::System();
  environment.nanoseconds = GetMonotonicNanoseconds;
  // Rates come from the quota's account of this transfer and not from counting test packets.
  // OnTunnelReady is what ties a tunnel's traffic to that account.
  environment.downloadedBytes = [](const Quota::Transfer* owner) {
    return Quota::GetTransferBytes(NetQuota::Instance().GetLinks(), owner).download;
  };
  environment.config = &DataPipeMessageThreadConfig::Default();
  return environment;
}

// The test is itself a quota transfer, so it can be named as the owner of a pipe's traffic.
NetSpeedTest::NetSpeedTest(Environment environment)
    : Quota::Transfer(NetQuota::Instance().GetLinks()), environment_(std::move(environment)) {}

NetSpeedTest::~NetSpeedTest() {
  // Finish clears registeredSource_, so a test that has ended is not removed from the issuer a
  // second time.
  if (registeredSource_ && issuer_ != nullptr) issuer_->RemoveSource(this);
  encryptTest_.Stop();
  // The timers' callbacks hold a plain this, so they are dropped before the state they use.
  timeout_.reset();
  tick_.reset();
  openTimer_.reset();
  socket_.reset();
  // The discovery reads its settings: it goes first.
  discovery_.reset();
  discoverySettings_.reset();
}

// ---- Configuration.

void NetSpeedTest::SetRunContext(std::shared_ptr<RunContext> context) {
  runContext_ = std::move(context);
  if (runContext_ == nullptr || runContext_->settings == nullptr) return;
  const std::shared_ptr<TransferSettings> settings = runContext_->settings.Get();
  // A negative setting becomes 0 instead of wrapping to a huge unsigned value, and Start then
  // turns the size down.
  packetSize_ =
      static_cast<uint32_t>(std::max(0, settings->GetInt(TransferSettings::kNetSpeedTestPktSize)));
  bufferSize_ =
      static_cast<uint64_t>(std::max(0, settings->GetInt(TransferSettings::kNetSpeedTestMaxBdp)));
}

void NetSpeedTest::SetKey(std::shared_ptr<FolderKey> key) {
  key_ = std::move(key);
  if (key_ == nullptr) return;
  // The test speaks for this agent: without its id in the key the other
  // side refuses the tunnel for an empty peer id.
  if (key_->GetPeerIDOrEmpty().IsEmpty()) key_->SetPeerID(PeerID::GetCurrent());
  // SetRunContext has to come first: without settings the key's legacy PSK permission is left as
  // it was.
  if (runContext_ == nullptr || runContext_->settings == nullptr) return;
  key_->SetAllowLegacyPsk(
      !runContext_->settings.Get()->GetBool(TransferSettings::kNetTlsRequireMcTokens));
}

void NetSpeedTest::SetDuration(int64_t seconds) {
  // Zero and negative values keep the current duration. Start builds the timeout from duration_,
  // so a later change moves only the countdown.
  if (seconds <= 0) return;
  duration_ = seconds;
  countdown_ = seconds;
}

void NetSpeedTest::SetBufferSize(uint64_t bytes) {
  bufferSize_ = bytes;
  // Before a partner is known there is no issuer; OnPeerFound then hands over the stored size.
  if (issuer_ != nullptr) issuer_->SetMaxWindow(bytes);
}

void NetSpeedTest::AddStatusObserver(StatusObserver observer) {
  std::lock_guard<std::mutex> hold(observersMutex_);
  observers_.push_back(std::move(observer));
}

const char* NetSpeedTest::DirectionText(uint32_t direction) {
  switch (direction) {
    case kDownload:
      return "download";
    case kUpload:
      return "upload";
    case kBoth:
      return "upload/download";
    default:
      return "unknown";
  }
}

bool NetSpeedTest::IsConnecting() const {
  // Decides which side opens the socket. An uploader does and a downloader waits. When both
  // directions are tested the larger id connects: with ids 9 and 4, the first side finds 9 > 4 and
  // connects, while the other finds 4 > 9 false and waits, so exactly one socket is opened.
  if (direction_ == kUpload) return true;
  if (direction_ != kBoth || peer_ == nullptr) return false;
  const PeerID own = discovery_ != nullptr ? discovery_->GetPeerID() : PeerID::GetCurrent();
  return own > peer_->GetPeerID();
}

// ---- Start and end.

void NetSpeedTest::Start() {
  // A finished test stays finished, so Cancel before Start also keeps it from running.
  if (finished_) return;
  // The lower bound matters to IssueRequests, which fills packetSize_ minus the header size; a
  // smaller packet would wrap that unsigned difference.
  if (packetSize_ < NetSpeedTestNS::kHeaderSize || packetSize_ > NetSpeedTestNS::kMaxPacketSize) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: packet size %u is outside %u to %u bytes",
             packetSize_, NetSpeedTestNS::kHeaderSize, NetSpeedTestNS::kMaxPacketSize);
    Finish("test failed");
    return;
  }
  if (key_ == nullptr || runContext_ == nullptr || runContext_->settings == nullptr) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: the test has no key or no settings");
    Finish("test failed");
    return;
  }
  // An earlier discovery still reads the settings object replaced on the next line, so it has to
  // go first.
  discovery_.reset();
  discoverySettings_ = std::make_unique<NetSpeedTestDiscoverySettings>(runContext_);
  discovery_ =
      SyncDiscovery::Create(runContext_, key_, this, discoverySettings_.get(), false, std::nullopt);
  if (discovery_ == nullptr) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: the test's discovery could not start");
    Finish("test failed");
    return;
  }
  discoverySettings_->AttachKnownHosts(discovery_, *environment_.timers, *environment_.timerClock);
  // One timeout covers connecting and measuring together: a connect timeout of 30 and a duration
  // of 10 make it due at 40, unless Finish drops it earlier.
  timeout_ = MakeTimer([this] { OnConnectTimeout(); }, connectTimeout_ + duration_, 0);
  // The encryption test runs for a pure upload only; OnSecondTick picks up its result.
  if (direction_ == kUpload) encryptTest_.Setup(runContext_);
  SendStatus(std::string("starting speed test, direction: ") + DirectionText(direction_));
}

void NetSpeedTest::Cancel() {
  if (!finished_) Finish("cancelled");
}

void NetSpeedTest::OnConnectTimeout() {
  if (!finished_) Finish("test failed");
}

void NetSpeedTest::Finish(const std::string& text) {
  if (finished_) return;
  // Set before the teardown, so that a state change or lost peer reported while things close
  // returns at once and does not enter Finish again.
  finished_ = true;
  timeout_.reset();
  tick_.reset();
  encryptTest_.Stop();
  openTimer_.reset();
  // The routes are read from the discovery, so this must come before it is reset.
  if (!IsDownload() && socket_ != nullptr) ReportRoutes();
  // The issuer must stop asking this source for packets before the socket goes.
  if (registeredSource_ && issuer_ != nullptr) issuer_->RemoveSource(this);
  registeredSource_ = false;
  discovery_.reset();
  socket_.reset();
  std::string line = text;
  // An empty text stands for a regular end. A downloading side fills in its averages, any other
  // side completes with an empty line.
  if (line.empty() && IsDownload()) {
    // Over the seconds measured, so that a socket that closed early is not
    // averaged over seconds it never ran; no rate line, no minimum.
    const uint64_t seconds = static_cast<uint64_t>(std::max<int64_t>(1, measuredSeconds_));
    line = "average speed: " + NetSpeedRateText(totalCount_ / seconds) +
           ", min speed: " + NetSpeedRateText(rated_ ? minRate_ : 0) +
           ", max speed: " + NetSpeedRateText(maxRate_);
  }
  LogDebug(LogCategory::kFiles, "NET_SPEED: COMPLETE: %s", line.c_str());
  Emit(line, false, true);
}

// Groups the partner's tunnels by remote address, so one outgoing and one incoming tunnel to the
// same address make one route, shown without a direction. With fewer than two tunnels there is
// nothing to compare and nothing is sent.
void NetSpeedTest::ReportRoutes() {
  if (discovery_ == nullptr || peer_ == nullptr) return;
  const std::vector<std::shared_ptr<TunnelConnection>> tunnels =
      discovery_->GetTunnels(peer_->GetPeerID());
  if (tunnels.size() < 2) return;
  SendStatus("Possible routes:", true);
  struct Route {
    SockAddr address;
    bool outgoing = false;
    bool incoming = false;
    bool best = false;
    bool tested = false;
    std::string transport;
  };
  std::vector<Route> routes;
  for (size_t i = 0; i < tunnels.size(); ++i) {
    TunnelConnection* tunnel = tunnels[i].get();
    auto found = std::find_if(routes.begin(), routes.end(), [tunnel](const Route& route) {
      return route.address == tunnel->GetRemoteAddress();
    });
    if (found == routes.end()) {
      routes.push_back(Route{tunnel->GetRemoteAddress(), false, false, false, false,
                             tunnel->GetTransportName()});
      found = routes.end() - 1;
    }
    (tunnel->IsOutgoing() ? found->outgoing : found->incoming) = true;
    // The discovery's first tunnel counts as the best, the same one BuildTestSocket starts from.
    found->best = found->best || i == 0;
    found->tested = found->tested || tunnel == tunnel_;
  }
  for (const Route& route : routes) {
    // The tested route may differ from the best one, because the order of the tunnels can change
    // after the socket was opened.
    const char* prefix = route.best && route.tested ? "Tested (best): "
                         : route.best               ? "Best: "
                         : route.tested             ? "Tested (might not be used for transfer): "
                                                    : "";
    const char* direction = route.outgoing && !route.incoming   ? "(outgoing)"
                            : route.incoming && !route.outgoing ? "(incoming)"
                                                                : "";
    std::string line;
    FormatString(line, "- %s%A %s %s", prefix, &route.address, route.transport.c_str(), direction);
    SendStatus(line, true);
  }
}

void NetSpeedTest::SendStatus(const std::string& text, bool ext) {
  LogDebug(LogCategory::kFiles, "NET_SPEED: STATUS: %s", text.c_str());
  Emit(text, ext, false);
}

void NetSpeedTest::Emit(const std::string& text, bool ext, bool complete) {
  std::vector<StatusObserver> observers;
  {
    // The observers are called from a copy, outside the lock, so an observer may itself call
    // AddStatusObserver without a deadlock. One added that way hears from the next status on.
    std::lock_guard<std::mutex> hold(observersMutex_);
    observers = observers_;
  }
  for (const StatusObserver& observer : observers) observer(text, ext, complete);
}

std::shared_ptr<CoarseThreadTimer> NetSpeedTest::MakeTimer(std::function<void()> callback,
                                                           int64_t first, int64_t period) {
  return environment_.timers->Add(std::make_shared<CoarseThreadTimer>(
      std::move(callback), first, period, *environment_.timerClock));
}

// ---- The discovery's reports.

void NetSpeedTest::OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>&,
                               const SockAddr&, TRANSPORT, PeerVersion version, const ByteVector&,
                               TunnelConnection*, SyncPeerType, bool) {
  if (finished_) return;
  // The same partner can be reported again, and the first report has already set everything up.
  if (peer_ != nullptr) {
    // One partner per test: another agent answering the same key is not it.
    if (peer_->GetPeerID() != id) ASSERT_FAILED();
    return;
  }
  peer_ = SyncPeer::Create(runContext_ != nullptr ? runContext_->settings.Get() : nullptr, id,
                           nullptr, SyncPeerTypes::kOutside, nullptr);
  peer_->SetPeerVersion(version);
  issuer_ = peer_->GetRequestIssuer();
  issuer_->SetMaxWindow(bufferSize_);
  // The side that does not connect schedules nothing here and waits for OnTunnelSocketAcceptedNT.
  if (IsConnecting()) {
    // The tunnel list is read only when this timer fires, so tunnels that come up during the delay
    // are considered too.
    openTimer_ = MakeTimer([this] { BuildTestSocket(); }, kSocketOpeningDelay, 0);
  }
}

void NetSpeedTest::BuildTestSocket() {
  openTimer_.reset();
  if (finished_ || discovery_ == nullptr || peer_ == nullptr) return;
  const std::vector<std::shared_ptr<TunnelConnection>> tunnels =
      discovery_->GetTunnels(peer_->GetPeerID());
  // There is no second try from here. The test goes on waiting until the connect timeout, unless
  // something else ends it first.
  if (tunnels.empty()) return;
  // A first choice only; the callback below replaces it with the tunnel actually used.
  tunnel_ = tunnels.front().get();
  std::string text;
  DataPipeMessageThreadConfig& config = *environment_.config;
  // The callback captures locals by reference, so it has to run before ConnectToPeer returns. It
  // makes the socket for the chosen tunnel and fills text, which is sent only once the connection
  // attempt has been accepted.
  TunnelledSocket* opened = discovery_->ConnectToPeer(
      peer_->GetPeerID(),
      [&](TunnelConnection* tunnel) -> DataPipe* {
        tunnel_ = tunnel;
        const SockAddr& address = tunnel->GetRemoteAddress();
        FormatString(text, "connecting to peer [%04X] %A transport:%s version: %s",
                     peer_->GetPeerID().ShortTag(), &address, tunnel->GetTransportName(),
                     NetSpeedVersionText(peer_->GetPeerVersion().Packed()).c_str());
        if (tunnel->GetPool()->IsPausedNT()) return nullptr;
        auto* socket = new Socket(tunnel->GetPool(), this, packetSize_, config);
        // Wrapped at once, so that socket_ keeps hold of the new socket while the raw pointer goes
        // to the discovery.
        socket_ = Socket::Wrap(socket);
        return socket;
      },
      TunnelCommand::kSpeedTest, key_->GetShareId());
  if (opened != nullptr) {
    SendStatus(text);
  } else {
    Finish("connect attempt failed");
  }
}

bool NetSpeedTest::OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion, TunnelledSocket* socket,
                                            TunnelCommand command) {
  // Other commands are not this test's, and false leaves the socket to the caller.
  if (command != TunnelCommand::kSpeedTest) return false;
  ConnectionPool* pool = socket->GetPool();
  if (pool->IsPausedNT()) return false;
  auto* test = new Socket(pool, packetSize_, *environment_.config);
  std::shared_ptr<Socket> held = Socket::Wrap(test);
  // The accepted virtual socket is connected already; the bind passes that
  // on, and the reader queues it for whoever listens later.
  test->BindWithNextNT(socket);
  test->StartNT();
  auto* tunnel = dynamic_cast<TunnelConnection*>(socket->GetLower());
  // The test may be destroyed before the posted function runs on the core thread. The weak
  // reference detects that, and the captured socket is then released with the function. No test
  // state is changed on this thread.
  std::weak_ptr<NetSpeedTest*> weak = self_;
  environment_.config->PostFunction([weak, held, tunnel, id]() mutable {
    const std::shared_ptr<NetSpeedTest*> self = weak.lock();
    if (self == nullptr) return;
    (*self)->OnSocketAcceptedMT(std::move(held), tunnel, id);
  });
  // A core thread that is gone takes nothing: the chain closes as the
  // last reference goes.
  return true;
}

void NetSpeedTest::OnSocketAcceptedMT(std::shared_ptr<Socket> socket, TunnelConnection* tunnel,
                                      const PeerID& id) {
  // One socket per test: a later one is not stored, and its reference ends with this call.
  if (finished_ || socket_ != nullptr) return;
  tunnel_ = tunnel;
  std::string text;
  FormatString(text, "got incoming connection from peer [%04X]", id.ShortTag());
  SendStatus(text);
  socket_ = std::move(socket);
  // A socket accepted on the network thread was built without a listener. The listener is set
  // before delivery is switched on, so that what was queued meanwhile has somewhere to go.
  if (socket_->GetListener() == nullptr) {
    socket_->SetListener(this);
    socket_->DeliverMTCallbacks(true);
  }
  // Called directly, as the socket is connected already. Should the connected state be reported as
  // well, StartMeasuring ignores the second call.
  StartMeasuring();
}

void NetSpeedTest::OnPeerLost(const PeerID& id) {
  if (finished_ || peer_ == nullptr || peer_->GetPeerID() != id) return;
  std::string text;
  FormatString(text, "lost peer [%04X]", id.ShortTag());
  // A partner that ends its own test a moment earlier takes its tunnels
  // with it: once measuring, that ends the test as a closed socket does,
  // with what was measured, rather than losing the result.
  if (tick_ != nullptr) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: %s while measuring", text.c_str());
    // With the text empty, Finish writes the averages on a downloading side.
    text.clear();
  }
  Finish(text);
}

std::string NetSpeedTest::ErrorText(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                    SYNC_ERROR code, const std::string& text) const {
  std::string line;
  FormatString(line, "conn error [%04X] %A transport:%s %s (%s)", id.ShortTag(), &address,
               TransportToString(transport), SyncErrorToName(code), text.c_str());
  return line;
}

void NetSpeedTest::OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                     SYNC_ERROR code, const std::string& text) {
  if (finished_) return;
  const std::string line = ErrorText(id, address, transport, code, text);
  // Until a partner is found, a connection error may explain why nothing happens, so it goes to
  // the observers. Afterwards it concerns an additional tunnel and is only logged.
  if (peer_ != nullptr) {
    LogDebug(LogCategory::kFiles, "NET_SPEED: NetSpeed supplementary tunnel/tunnelCheck error: %s",
             line.c_str());
  } else {
    SendStatus(line);
  }
}

void NetSpeedTest::OnBestTunnelError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                                     SYNC_ERROR code, const std::string& text) {
  if (!finished_) SendStatus(ErrorText(id, address, transport, code, text));
}

void NetSpeedTest::OnTunnelReady(TunnelConnection* tunnel) {
  if (tunnel == nullptr) return;
  // Walks down to the lowest pipe under the tunnel and charges its traffic to this test. The
  // measured bytes are therefore those of that pipe, not just the test packets' payload. A tunnel
  // with no pipe below it is left alone.
  DataPipe* end = tunnel;
  while (end->GetLower() != nullptr) end = end->GetLower();
  if (end != tunnel) end->SetQuota(this, true);
}

// ---- The test socket.

void NetSpeedTest::AdoptSocket(std::shared_ptr<Socket> socket) {
  socket_ = std::move(socket);
}

void NetSpeedTest::PipeConnectionOnState(PipeConnection<NetSpeedTestNS::IncomingPacket>*,
                                         DataPipe::State state, const DataPipeError&) {
  if (finished_) return;
  // Only two changes matter: connected starts the measuring, and kError or anything above it ends
  // the test with what was measured so far. The states between are passed over.
  if (state == DataPipe::kConnected) {
    SendStatus("connected");
    StartMeasuring();
  } else if (state >= DataPipe::kError) {
    Finish("");
  }
}

void NetSpeedTest::PipeConnectionOnPacket(PipeConnection<NetSpeedTestNS::IncomingPacket>*,
                                          NetSpeedTestNS::IncomingPacket&& packet) {
  if (packet.type == NetSpeedTestNS::kDataPacket) {
    SendAck(packet.id);
  } else {
    // Any type other than data is taken as an acknowledgement. Erasing an id that is not
    // outstanding does nothing.
    outstanding_.erase(packet.id);
  }
}

void NetSpeedTest::StartMeasuring() {
  // tick_ doubles as the mark that measuring is under way, which OnPeerLost also relies on.
  if (finished_ || tick_ != nullptr) return;
  previousTick_ = environment_.nanoseconds();
  // The baseline keeps bytes that were charged before this moment, such as those of the tunnel's
  // set-up, out of the first rate.
  previousCount_ = environment_.downloadedBytes(this);
  tick_ = MakeTimer([this] { OnSecondTick(); }, 1, 1);
  if (IsUpload() && issuer_ != nullptr) {
    // Remembered so that Finish or the destructor takes the source out again; from AddSource on,
    // the issuer may call IssueRequests.
    registeredSource_ = true;
    issuer_->AddSource(this);
  }
}

void NetSpeedTest::SendAck(uint32_t id) {
  if (socket_ == nullptr || socket_->GetState() > DataPipe::kReady) return;
  PacketSpan ack = socket_->AllocSendSpan(NetSpeedTestNS::kHeaderSize, kAckHeadroom);
  // Without a buffer the acknowledgement is dropped, and the id stays outstanding at the sender.
  if (ack.data == nullptr) return;
  ack.data[0] = NetSpeedTestNS::kAckPacket;
  // Byte 0 holds the type and bytes 1 to 4 the id, high byte first: id 258 is written as 0, 0, 1,
  // 2. Data packets start the same way.
  StoreBigEndian32(ack.data + 1, id);
  socket_->SendMT(std::move(ack));
}

// Sends one packet per call. When the test is over, the socket cannot send or no buffer is to be
// had, it answers kDone with 0 bytes.
RequestSource::IssueResult NetSpeedTest::IssueRequests() {
  if (finished_ || socket_ == nullptr || socket_->GetState() > DataPipe::kReady) {
    return IssueResult{kDone, 0};
  }
  SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(packetSize_, 0));
  if (buffer == nullptr) return IssueResult{kDone, 0};
  uint8_t* data = buffer->Data();
  // Filler only: the receiver never looks at it.
  std::fill_n(data + NetSpeedTestNS::kHeaderSize, packetSize_ - NetSpeedTestNS::kHeaderSize,
              static_cast<uint8_t>(rand() % 256));
  data[0] = NetSpeedTestNS::kDataPacket;
  StoreBigEndian32(data + 1, nextId_);
  // data points into the pooled buffer. The owner travels in the span with it, so the memory does
  // not depend on the local reference, which ends with this method.
  Memory::ArenaSpan owner = buffer->AsNetworkBuffer(issuer_, 0, packetSize_);
  if (owner.data() == nullptr) return IssueResult{kDone, 0};
  // Recorded only after both allocations succeeded, so an early return uses up no id, and before
  // the send, so the acknowledgement finds its entry.
  outstanding_.insert(nextId_);
  ++nextId_;
  socket_->SendMT(PacketSpan{data, packetSize_, std::move(owner)});
  return IssueResult{kSent, packetSize_};
}

// ---- The second.

std::shared_ptr<TunnelConnection> NetSpeedTest::FindTestTunnel() const {
  if (discovery_ == nullptr || peer_ == nullptr || tunnel_ == nullptr) return nullptr;
  for (const std::shared_ptr<TunnelConnection>& tunnel :
       discovery_->GetTunnels(peer_->GetPeerID())) {
    // tunnel_ is a plain pointer whose tunnel may be gone. It is only compared here, and the match
    // from the discovery's list gives the caller a reference that keeps the tunnel alive.
    if (tunnel.get() == tunnel_) return tunnel;
  }
  return nullptr;
}

std::string NetSpeedTest::RouteStatistics() {
  if (discovery_ == nullptr || peer_ == nullptr || tunnel_ == nullptr) return {};
  if (!statsCreated_) {
    // Set before the lookup, so there is one attempt per test. If the tunnel is not found or uses
    // another transport than uTP3, the statistics stay empty from then on.
    statsCreated_ = true;
    std::shared_ptr<TunnelConnection> tunnel = FindTestTunnel();
    if (tunnel != nullptr && tunnel->GetTransport() == TRANSPORT::uTP3) {
      auto stats = std::make_unique<Utp3Stats>();
      stats->Enable(std::move(tunnel));
      stats_ = std::move(stats);
    }
  }
  return stats_ != nullptr ? stats_->Describe(*discovery_, peer_->GetPeerID(), tunnel_)
                           : std::string();
}

void NetSpeedTest::OnSecondTick() {
  if (finished_) return;
  const std::string statistics = RouteStatistics();
  if (IsDownload()) {
    const uint64_t count = environment_.downloadedBytes(this);
    const int64_t now = environment_.nanoseconds();
    const int64_t elapsed = now - previousTick_;
    // In nanoseconds, so 1 ms: over a shorter gap the division would give a meaningless peak. The
    // bytes still enter the total below.
    if (elapsed > 1000000) {
      // A counter that went down gives 0 and does not wrap: with a count of 100 after 150, 100 -
      // min(100, 150) is 0.
      const uint64_t received = count - std::min(count, previousCount_);
      // 3000000 bytes over 1500000000 ns make 2000000 bytes per second, so a late tick does not
      // distort the rate.
      const auto rate =
          static_cast<uint64_t>(static_cast<double>(received) * 1e9 / static_cast<double>(elapsed));
      SendStatus(NetSpeedRateText(rate));
      if (!statistics.empty()) SendStatus(statistics, true);
      minRate_ = std::min(minRate_, rate);
      maxRate_ = std::max(maxRate_, rate);
      rated_ = true;
    }
    totalCount_ += count - std::min(count, previousCount_);
    previousCount_ = count;
    previousTick_ = now;
  } else {
    if (!statistics.empty()) SendStatus(statistics, true);
    // Empty while there is no result to take, as in a test that never set the encryption test up.
    if (const std::optional<uint64_t> result = encryptTest_.TakeResult()) {
      SendStatus("SSL: " + NetSpeedRateText(*result), true);
    }
  }
  ++measuredSeconds_;
  // The ticks are what is counted: a duration of 10 ends the test on the tenth, after that tick's
  // bytes have been added.
  if (--countdown_ <= 0) Finish("");
}
