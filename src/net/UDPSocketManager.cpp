/*
 * Runs the UDP side of the connection pool: one network thread drives three uTP generations over
 * shared sockets. Listen binds them and starts RunEventsLoop; without usable sockets
 * RunServiceLoop serves the pool's own work alone. uTP3 also has worker threads, and the datagrams
 * in foreignQueue_ are offered on the network thread to the uTP2 engine first, then to the first
 * generation's. The older engines call back through the free functions here, which find the
 * manager as the context's owner. Listen replaces settings and sockets only after Shutdown has
 * stopped the loop.
 */
#include "net/UDPSocketManager.h"

#include <netinet/in.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <cerrno>
#include <exception>
#include <future>
#include <string>
#include <string_view>
#include <utility>

#include "core/Profiler.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/FaultySocket.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/TcpListenSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManagerIO.h"
#include "net/UTP2SocketWrapper.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UTPSocketWrapper.h"
#include "net/Utp2Engine.h"
#include "net/Utp3CtxEventHandler.h"
#include "net/UtpEngine.h"
#include "net/utp3/Socket.h"
#include "net/utp3/SocketState.h"
#include "util/MemArena.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/PosixThread.h"

namespace {

constexpr long kUdpManagerWaitNanoseconds = 10L * 1000 * 1000;
// The profiler's kind for a generation-1 send.
constexpr int32_t kUtpSendSampleKind = 1;
// The uTP3 service's idle wait, in ms.
constexpr int kUtp3IdleDelayMs = 20;

void UdpManagerSleep10Ms() {
  timespec left{0, kUdpManagerWaitNanoseconds};
  // nanosleep stores the unslept rest in left, so a retry after a signal waits only for that rest,
  // not for another 10 ms.
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

UDPSocketManager* ManagerOfUtp(UtpContext* context) {
  return static_cast<UDPSocketManager*>(UtpEngine::GetContextOwner(context));
}

UDPSocketManager* ManagerOfUtp2(struct_utp2_context* context) {
  return static_cast<UDPSocketManager*>(Utp2Engine::GetContextOwner(context));
}

uint64_t UdpMicroseconds(utp_callback_arguments*) {
  return static_cast<uint64_t>(GetMonotonicNanoseconds() / 1000);
}

uint64_t UdpMilliseconds(utp_callback_arguments*) {
  return static_cast<uint64_t>(GetMonotonicNanoseconds() / 1000000);
}

uint64_t UtpSendTo(utp_callback_arguments* args) {
  UDPSocketManager* manager = ManagerOfUtp(args->context);
  if (manager == nullptr) {
    ASSERT_FAILED();
    return 0;
  }
  // A datagram sent without a socket has no wrapper, and so no upload quota entry to charge.
  auto* wrapper = static_cast<UTPSocketWrapper*>(
      args->socket != nullptr ? UtpEngine::GetSocketOwner(args->socket) : nullptr);
  Quota::Entry* upload = wrapper != nullptr ? wrapper->UploadEntry() : nullptr;
  const Profiler::Sample sample = Profiler::BeginSample(kUtpSendSampleKind);
  const ssize_t sent =
      manager->SendTo(SockAddr::FromSockaddr(args->address), args->buf,
                      static_cast<uint32_t>(args->len), static_cast<int>(args->flags), upload);
  Profiler::EndSample(sample, args->len);
  // The result is unsigned, so a failed send is answered as 0 bytes instead of a wrapped -1.
  return sent > 0 ? static_cast<uint64_t>(sent) : 0;
}

uint64_t Utp2SendTo(utp_callback_arguments* args) {
  UDPSocketManager* manager = ManagerOfUtp2(args->context2);
  if (manager == nullptr) {
    ASSERT_FAILED();
    return 0;
  }
  auto* wrapper = static_cast<UTP2SocketWrapper*>(
      args->socket2 != nullptr ? Utp2Engine::GetSocketOwner(args->socket2) : nullptr);
  Quota::Entry* upload = wrapper != nullptr ? wrapper->UploadEntry() : nullptr;
  const ssize_t sent =
      manager->SendTo(SockAddr::FromSockaddr(args->address), args->buf,
                      static_cast<uint32_t>(args->len), static_cast<int>(args->flags), upload);
  // uTP2 gets the outcome through args->result; the returned 0 says nothing about it. errno must
  // be read before any other call can change it, as it alone separates a send to be tried again
  // from a failed one.
  if (sent >= 0) {
    args->result = UTP2_SEND_OK;
  } else {
    args->result = errno == EAGAIN ? UTP2_SEND_AGAIN : UTP2_SEND_FAILED;
  }
  return 0;
}

uint64_t Utp2Log(utp_callback_arguments* args) {
  LogMessage(LogCategory::kNetwork, "[UTP2]: %S",
             args->buf != nullptr ? reinterpret_cast<const char*>(args->buf) : "");
  return 0;
}

uint64_t Utp2Mtu(utp_callback_arguments* args) {
  UDPSocketManager* manager = ManagerOfUtp2(args->context2);
  if (manager == nullptr) return 0;
  // Installed for both the MTU and its ceiling, so uTP2 sees the same value for the two.
  return manager->PayloadSizeFor(SockAddr::FromSockaddr(args->address));
}

// A system address of what the older stacks take: a sockaddr_in for IPv4,
// else a sockaddr_in6.
socklen_t ForeignSystemAddress(const Utp3::SockAddr& address, sockaddr_storage& out) {
  out = sockaddr_storage{};
  const socklen_t length = address.Family() == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  std::memcpy(&out, &address.generic, length);
  return length;
}

// The context's statistics put each socket after a line break and a tab: one
// log line each, as a text argument's line breaks would be written as escapes.
void LogUtp3Stats(const std::string& stats) {
  constexpr std::string_view kBreak = "\n\t";
  size_t begin = 0;
  while (begin < stats.size()) {
    size_t end = stats.find(kBreak, begin);
    // The last part has no break after it and runs to the end. "head\n\tA\n\tB" gives the lines
    // "head", "  A" and "  B", as only the part at position 0 goes without the indent.
    if (end == std::string::npos) end = stats.size();
    const std::string part = stats.substr(begin, end - begin);
    if (begin == 0) {
      LogDebug(LogCategory::kNetwork, "UDP: [UTP3]: %S", part.c_str());
    } else {
      LogDebug(LogCategory::kNetwork, "UDP: [UTP3]:   %S", part.c_str());
    }
    begin = end + kBreak.size();
  }
}

}  // namespace

// The uTP3 side of one run of the events loop: it opens the listen socket
// (and handles its accepted connections) and starts the worker threads; its
// end stops and joins them, drains what they left and disconnects every
// socket. Lives on the network thread's stack.
class UDPSocketManager::Utp3Run final : public Utp3::ISocketEventHandler {
 public:
  Utp3Run(UDPSocketManager& manager, bool listen) : manager_(manager) {
    Utp3::Context* context = manager.utp3Context_.get();
    if (context == nullptr) return;
    if (listen) {
      // The context wants a shared_ptr, but this object lives on the stack, hence the deleter that
      // does nothing. The pointer does not keep the object alive: the destructor has to detach it
      // from the listen socket first.
      manager.utp3ListenSocket_ = context->CreateListenSocket(
          std::shared_ptr<Utp3::ISocketEventHandler>(this, NoDelete()),
          manager.settings_.socketConfig);
    }
    // Without a bound socket the family is none and no service threads are started; the context
    // then exists but has no workers.
    const uint8_t family = manager.sockets_.empty()
                               ? SockAddr::kFamilyNone
                               : manager.sockets_.front()->LocalAddress().GetFamily();
    if (family == SockAddr::kFamilyIPv4 || family == SockAddr::kFamilyIPv6 ||
        family == SockAddr::kFamilyInProcess) {
      context->StartServiceThreads(!listen, family == SockAddr::kFamilyIPv6);
    }
  }

  ~Utp3Run() override {
    Utp3::Context* context = manager_.utp3Context_.get();
    if (context == nullptr) return;
    // The order matters. The listen socket goes first, as its handler is this object, and sockets
    // waiting to close are given up. The workers are then told to stop, woken in case they wait
    // for input, and joined.
    manager_.DropListenSocket();
    manager_.RemoveClosedUtp3Sockets(true);
    context->StopServiceThreads();
    if (manager_.utp3Handler_ != nullptr) manager_.utp3Handler_->WakeReaders();
    context->JoinServiceThreads();
    // With the workers joined nothing is added to the queue any more, so this drain takes the last
    // datagrams. The remaining uTP3 sockets are disconnected while the context and its handler
    // still exist.
    manager_.DrainForeignQueue();
    context->ForceDisconnectSockets();
    // The context holds the handler as a raw pointer, so it has to go first.
    manager_.utp3Context_.reset();
    manager_.utp3Handler_.reset();
  }

  Utp3Run(const Utp3Run&) = delete;
  Utp3Run& operator=(const Utp3Run&) = delete;

  // The callbacks for data, writability and closing have nothing to do on a listen socket;
  // OnAccept is the one that matters.
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnClosed() override {}
  void OnError(int code, const std::string& message) override {
    LogMessage(LogCategory::kNetwork,
               "UDP: UDPSocketManager::Utp3Data::Run::OnError on listen socket, err=%d msg=%S",
               code, message.c_str());
  }
  void OnAccept(const Utp3::SockAddr& sender, std::shared_ptr<Utp3::Socket> socket) override {
    manager_.AcceptUtp3(sender, std::move(socket));
  }

 private:
  UDPSocketManager& manager_;
};

// Creates both older engines with their callbacks before any thread runs, then starts the service
// loop, so the pool works before the first Listen. Without given settings it begins with the
// global ones, which ReadSettings may replace by the agent's. The engines keep the address of
// packetSize_, so later stores to it reach them without another call.
UDPSocketManager::UDPSocketManager(const char* name, TransferSettings* settings)
    : ConnectionPool(name, 0, false, LoopSecondNow()),
      givenSettings_(settings),
      settings_ptr_(settings != nullptr ? settings : &TransferSettings::Global()) {
  utpContext_ = UtpEngine::CreateContext(&packetSize_);
  if (utpContext_ == nullptr) ASSERT_FATAL();
  UtpEngine::SetCallback(utpContext_, UTP_SENDTO, &UtpSendTo);
  UtpEngine::SetCallback(utpContext_, UTP_ON_READ, &UTPSocketWrapper::OnData);
  UtpEngine::SetCallback(utpContext_, UTP_GET_READ_BUFFER_SIZE,
                         &UTPSocketWrapper::GetReadBufferSize);
  UtpEngine::SetCallback(utpContext_, UTP_ON_STATE_CHANGE, &UTPSocketWrapper::OnStateChange);
  UtpEngine::SetCallback(utpContext_, UTP_ON_ERROR, &UTPSocketWrapper::OnError);
  UtpEngine::SetCallback(utpContext_, UTP_GET_MICROSECONDS, &UdpMicroseconds);
  UtpEngine::SetCallback(utpContext_, UTP_GET_MILLISECONDS, &UdpMilliseconds);
  UtpEngine::SetContextOwner(utpContext_, this);

  utp2Context_ = Utp2Engine::CreateContext(&packetSize_);
  if (utp2Context_ == nullptr) ASSERT_FATAL();
  Utp2Engine::SetCallback(utp2Context_, UTP2_SENDTO, &Utp2SendTo);
  Utp2Engine::SetCallback(utp2Context_, UTP2_ON_READ, &UTP2SocketWrapper::OnData);
  Utp2Engine::SetCallback(utp2Context_, UTP2_ON_STATE_CHANGE, &UTP2SocketWrapper::OnStateChange);
  Utp2Engine::SetCallback(utp2Context_, UTP2_ON_ERROR, &UTP2SocketWrapper::OnError);
  Utp2Engine::SetCallback(utp2Context_, UTP2_LOG, &Utp2Log);
  Utp2Engine::SetCallback(utp2Context_, UTP2_GET_MICROSECONDS, &UdpMicroseconds);
  Utp2Engine::SetCallback(utp2Context_, UTP2_GET_MILLISECONDS, &UdpMilliseconds);
  Utp2Engine::SetCallback(utp2Context_, UTP2_GET_UDP_MTU, &Utp2Mtu);
  Utp2Engine::SetCallback(utp2Context_, UTP2_GET_UDP_MTU_CEILING, &Utp2Mtu);
  Utp2Engine::SetContextOwner(utp2Context_, this);
  InstallAcceptCallbacks(true);

  ReadSettings();
  // Comes last, as the new thread uses what was set up above. The wait that follows holds the
  // constructor until the loop really runs.
  StartServiceMode();
  while (!IsLoopRunning()) UdpManagerSleep10Ms();
}

UDPSocketManager::~UDPSocketManager() {
  // The network thread must have ended before the engine contexts are destroyed, since its passes
  // call into both of them.
  UDPSocketManager::Shutdown();
  extraSockets_.clear();
  Utp2Engine::DestroyContext(utp2Context_);
  UtpEngine::DestroyContext(utpContext_);
}

void UDPSocketManager::ReadSettings() {
  if (givenSettings_ == nullptr) {
    // The agent's node (what its configuration set) once the core manager
    // exists; applying the configuration replaces the node.
    const SyncManager* core = SyncManager::Instance();
    std::shared_ptr<TransferSettings> node =
        core != nullptr ? core->GetRunContext()->settings.Get() : nullptr;
    // The shared pointer keeps the node behind settings_ptr_ alive after the agent's configuration
    // replaced it; the new node is picked up at the next ReadSettings.
    agentSettings_ = node != nullptr ? node : TransferSettings::Global().shared_from_this();
    settings_ptr_ = agentSettings_.get();
  }
  const uint64_t totalMemory = SyncPlatformAPI::GetTotalMemory();
  settings_ = ReadUdpManagerSettings(*settings_ptr_, totalMemory);
  foreignQueue_.Reset(settings_.foreignQueueCapacity);
  UdpSocketIo::SetMmsgEnabled(settings_.mmsg);
  ApplyUtp2Options();
  // Made once and kept across later calls, as each context is given its raw pointer. The
  // percentage is held within 1 to 100, and dividing before multiplying avoids overflow:
  // 8,000,000,000 bytes at 10 percent give 800,000,000.
  if (totalMemoryLimit_ == nullptr) {
    const int32_t percent = std::clamp(
        settings_ptr_->GetInt(TransferSettings::kNetUtp3MaxTotalMemPercent), 1, 100);
    totalMemoryLimit_ = std::make_unique<Memory::MemoryLimit>(
        totalMemory / 100 * static_cast<uint64_t>(percent));
  }
}

void UDPSocketManager::ApplyUtp2Options() {
  const int log = IsLogEnabled(LogCategory::kNetwork) ? 1 : 0;
  Utp2Engine::SetContextOption(utp2Context_, UTP2_LOG_EXTRA, log);
  Utp2Engine::SetContextOption(utp2Context_, UTP2_LOG_NORMAL, log);
  Utp2Engine::SetContextOption(utp2Context_, UTP2_LOG_MTU, log);
  Utp2Engine::SetContextOption(utp2Context_, UTP2_LOG_DEBUG, IsFeatureEnabled(0x1000) ? 1 : 0);
  const CoreSettingsRecord& core = CoreSettings();
  Utp2Engine::SetContextOption(utp2Context_, UTP2_CONGESTION,
                               std::string(core.net_utp2_congestion.Get()) == "const" ? 1 : 3);
  Utp2Engine::SetContextOption(utp2Context_, UTP2_MAX_RATE,
                               static_cast<int>(core.net_utp2_max_rate.load()));
  Utp2Engine::SetContextOption(utp2Context_, UTP2_INITIAL_RATE,
                               static_cast<int>(core.net_utp2_initial_rate.load()));
  Utp2Engine::SetContextOption(utp2Context_, UTP2_RTT_CORRECTION,
                               static_cast<int>(core.net_utp2_rtt_correction.load()));
  Utp2Engine::SetContextOption(utp2Context_, UTP2_MIN_RATE,
                               static_cast<int>(core.net_utp2_min_rate.load()));
  Utp2Engine::SetContextOption(utp2Context_, UTP2_MAX_LOSS,
                               static_cast<int>(core.net_utp2_max_loss.load()));
}

void UDPSocketManager::InstallAcceptCallbacks(bool accept) {
  UtpEngine::SetCallback(utpContext_, UTP_ON_ACCEPT, accept ? &UTPSocketWrapper::OnAccept : nullptr);
  Utp2Engine::SetCallback(utp2Context_, UTP2_ON_ACCEPT,
                          accept ? &UTP2SocketWrapper::OnAccept : nullptr);
}

// Returns null when the socket cannot be created or bound. The buffer settings are applied between
// the two steps, so they are in force before the first datagram can arrive.
std::unique_ptr<WrappedUdpSocket> UDPSocketManager::BindSocket(const SockAddr& address,
                                                               bool sharePort) {
  auto socket = std::make_unique<WrappedUdpSocket>(sharePort);
  if (!socket->Create(address)) return nullptr;
  socket->ApplyBufferSettings(*settings_ptr_);
  if (socket->Bind(address) != 0) return nullptr;
  return socket;
}

// Returns 0 when the sockets are bound, but also when the address's kind of socket cannot be
// created at all: UDP is then off and that is not an error. -1 means that the port could not be
// bound. On each early return the service loop is started, as Shutdown has stopped the thread and
// the pool still needs one for its posted work.
int UDPSocketManager::Listen(const SockAddr& address) {
  UDPSocketManager::Shutdown();
  ReadSettings();
  extraSockets_.clear();

  UdpSocket probe;
  if (!probe.Create(address)) {
    const int error = probe.GetLastError();
    LogMessage(LogCategory::kNetwork,
               "UDP: Disable UDP connection pool on %A, no socket could be created, error=%d (%s)",
               &address, error, Net::SocketErrorToString(error));
    StartServiceMode();
    return 0;
  }
  // Nobody else may hold the port, whatever the sharing of our own sockets.
  if (BindSocket(address, false) == nullptr) {
    StartServiceMode();
    return -1;
  }

  LogMessage(LogCategory::kNetwork, "UDP: binding UDP sockets");
  Utp3::ContextConfig& config = settings_.contextConfig;
  const size_t wanted = std::max(config.maxSendThreads, config.maxRecvThreads);
  for (size_t i = 0; i < wanted; ++i) {
    // The exclusive test socket was a temporary destroyed with the condition above, so the sharing
    // sockets can now take the same port.
    std::unique_ptr<WrappedUdpSocket> socket = BindSocket(address, true);
    if (socket != nullptr) {
      sockets_.push_back(std::move(socket));
      continue;
    }
    if (i == 0) {
      StartServiceMode();
      return -1;
    }
    LogMessage(LogCategory::kNetwork,
               "UDP: only part of sockets bound, using %d threads max, multiport mode off",
               static_cast<int>(i));
    // The thread limits come down to the sockets there are: with limits of 4 and 2 and a failure
    // at i = 2, both become 2.
    config.multiport = false;
    config.maxRecvThreads = static_cast<uint8_t>(std::min<size_t>(config.maxRecvThreads, i));
    config.maxSendThreads = static_cast<uint8_t>(std::min<size_t>(config.maxSendThreads, i));
    break;
  }
  // Goes by the address really bound, and only after the loop above, which may have switched
  // multiport off.
  if (config.multiport) BindExtraPorts(sockets_.front()->LocalAddress());
  InstallAcceptCallbacks(true);
  StartThreads();
  return 0;
}

// Fills ports_ with the main port first and binds the others. Without configured ports they follow
// the main one: port 5000 and three receive threads give 5000, 5001 and 5002.
void UDPSocketManager::BindExtraPorts(const SockAddr& address) {
  Utp3::ContextConfig& config = settings_.contextConfig;
  ports_ = settings_.ports;
  if (ports_.empty()) {
    for (size_t i = 0; i < config.maxRecvThreads; ++i) {
      ports_.push_back(static_cast<uint16_t>(address.GetPort() + i));
    }
  } else {
    ports_.insert(ports_.begin(), address.GetPort());
  }
  // Starts at 1 because the sockets bound by Listen already hold the first port.
  for (size_t i = 1; i < ports_.size(); ++i) {
    SockAddr extra = address;
    extra.SetPort(ports_[i]);
    std::unique_ptr<WrappedUdpSocket> socket = BindSocket(extra, false);
    if (socket == nullptr) {
      LogMessage(LogCategory::kNetwork, "UDP: failed to bind extra port, multiport mode off");
      // All or nothing: one port that fails takes back those already bound, and ports_ is emptied
      // so that the context is not told of ports nobody listens on.
      extraSockets_.clear();
      ports_.clear();
      config.multiport = false;
      return;
    }
    extraSockets_.push_back(std::move(socket));
  }
}

uint32_t UDPSocketManager::PayloadSizeFor(const SockAddr& address) const {
  // Takes the IP and UDP headers off the MTU, 40 + 8 bytes for IPv6 and 20 + 8 for IPv4: an MTU of
  // 1,500 leaves 1,452 or 1,472.
  return address.GetFamily() == SockAddr::kFamilyIPv6
             ? static_cast<uint32_t>(settings_.mtu6 - 48)
             : static_cast<uint32_t>(settings_.mtu4 - 28);
}

// Sizes packets for the bound address family, builds a fresh uTP3 context with its handler and
// starts the events loop. Needs a stopped network thread, since it replaces objects which that
// thread uses.
void UDPSocketManager::StartThreads() {
  const SockAddr first =
      sockets_.empty() ? SockAddr::Any(false) : sockets_.front()->LocalAddress();
  const uint32_t payload = PayloadSizeFor(first);
  settings_.socketConfig.packetSize = static_cast<uint16_t>(payload);
  packetSize_.store(payload);
  NetQuota::Instance().RaiseMaxPacketSize(payload);

  // Drops an earlier context while its handler is still there; utp3Handler_ is replaced further
  // down.
  utp3Context_.reset();
  utp3Context_ = std::make_shared<Utp3::Context>(settings_.contextConfig, totalMemoryLimit_.get(),
                                                 ports_);
  // The handler gets plain pointers, so sockets_ and extraSockets_ must stay as they are until the
  // uTP3 threads have been joined.
  std::vector<UdpSocket*> all;
  for (const std::unique_ptr<WrappedUdpSocket>& socket : sockets_) all.push_back(socket.get());
  for (const std::unique_ptr<WrappedUdpSocket>& socket : extraSockets_) all.push_back(socket.get());
  // The callback wakes the network thread out of its poll, so that queued datagrams need not wait
  // for the end of its delay.
  utp3Handler_ =
      std::make_shared<Utp3CtxEventHandler>(all, &foreignQueue_, [this] { GetPoll().Wake(); });
  utp3Context_->SetEventHandler(utp3Handler_.get());
  const bool listen = settings_.utp3Enabled;
  StartNetworkThread([this, listen] { RunEventsLoop(listen); });
}

void UDPSocketManager::StartServiceMode() {
  // Does nothing while a loop is running, so there is one network thread at a time.
  if (!IsStopped()) return;
  StartNetworkThread([this] { RunServiceLoop(); });
}

// The pool's loop without UDP: posted functions, writes, deferred actions and timers, but no uTP
// engine. udpEnabled_ is not set here, so CreateSocketPipe hands out pipes that fail.
void UDPSocketManager::RunServiceLoop() {
  NetPoll& poll = GetPoll();
  while (!IsStopped()) {
    poll.Wait(1000);
    poll.CompactIfDirty();
    poll.Dispatch(true);
    poll.ResetPendingWakes();
    if (HasPostedFunctions()) RunPostedFunctions();
    RunWrites();
    RunDeferredAction();
    RunTimers(GetMonotonicMicroseconds());
    CommitPendingChange();
  }
  NoteLivePipesAtStop();
}

void UDPSocketManager::NoteLivePipesAtStop() {
  // A rebind (the peer port moved) stops the loop under live connections:
  // the uTP3 ones were aborted with the context, the older stacks' go on
  // in the next loop, which runs the closings they posted.
  if (const int64_t pipes = PipeCount(); pipes != 0) {
    LogMessage(LogCategory::kNetwork, "UDP: network thread of %S stopped with %d pipes",
               GetName().c_str(), static_cast<int>(pipes));
  }
}

void UDPSocketManager::RunEventsLoop(bool utp3Listen) {
  udpEnabled_.store(true);
  SeedCRandom();
  const bool ipv4 = !sockets_.empty() &&
                    sockets_.front()->LocalAddress().GetFamily() == SockAddr::kFamilyIPv4;
  SetThreadName(ipv4 ? "udp4" : "udp6");
  try {
    // Declared inside the try block, so its destructor joins the workers and ends uTP3 both on a
    // normal stop and when an exception leaves the loop, before the catch block logs it.
    Utp3Run run(*this, utp3Listen && !sockets_.empty());
    NetPoll& poll = GetPoll();
    uint64_t lastPassUs = 0;
    // Negative on the first round, which therefore makes its pass without waiting.
    int64_t delayUs = -1;
    while (!IsStopped()) {
      // The delay counts from the end of the last pass, so time spent since then on timers is
      // taken off. With 20,000 microseconds asked and 500 gone, 19,500 are left and the wait is 19
      // ms. Less than 2 ms left becomes 1, never 0, and a deadline already past skips the wait.
      if (delayUs >= 0) {
        const uint64_t deadline = lastPassUs + static_cast<uint64_t>(delayUs);
        const uint64_t now = GetMonotonicMicroseconds();
        if (deadline > now) {
          const uint64_t left = deadline - now;
          poll.Wait(left < 2000 ? 1 : static_cast<uint32_t>(left / 1000));
        }
      }
      poll.CompactIfDirty();
      poll.Dispatch(true);
      poll.ResetPendingWakes();
      delayUs = RunUdpPass();
      lastPassUs = GetMonotonicMicroseconds();
      RunTimers(lastPassUs);
      CommitPendingChange();
    }
  } catch (const std::exception& failure) {
    LogMessage(LogCategory::kNetwork, "UDP: UDPSocketManagerEventsLoop terminated, %S",
               failure.what());
  }
  udpEnabled_.store(false);
  NoteLivePipesAtStop();
}

// One round of all the work, returning how many microseconds the loop may wait before the next
// one. Posted functions and writes come first, so what they hand to the engines is there when the
// time-outs are checked.
int64_t UDPSocketManager::RunUdpPass() {
  if (HasPostedFunctions()) RunPostedFunctions();
  const bool wrote = RunWrites();
  DrainForeignQueue();
  const int utp3Delay = utp3Context_ != nullptr
                            ? utp3Context_->CheckTimeoutsAt(
                                  static_cast<int64_t>(GetMonotonicMicroseconds()))
                            : kUtp3IdleDelayMs;
  if (!utp3Closing_.empty()) RemoveClosedUtp3Sockets(false);
  const bool utp2Active = Utp2Engine::CheckTimeouts(utp2Context_) != 0;
  // The first generation's deferred acknowledgements go out once per pass, after the queued
  // datagrams were processed, and only when its time-out check asks for more work.
  if (UtpEngine::CheckTimeouts(utpContext_) != 0) UtpEngine::IssueDeferredAcks(utpContext_);
  RunDeferredAction();
  // Scheduled writes shorten the wait: none after a pass that wrote something, 1 ms after one that
  // did not, so that a blocked chain does not spin the thread.
  if (GetStaging().ScheduledCount() != 0) return wrote ? 0 : 1000;
  // uTP3 alone would allow its full 20 ms, but active uTP2 sockets need their time-outs checked
  // every millisecond.
  if (utp3Delay == kUtp3IdleDelayMs && utp2Active) return 1000;
  return static_cast<int64_t>(utp3Delay) * 1000;
}

void UDPSocketManager::DrainForeignQueue() {
  foreignQueue_.Drain([this](UdpForeignQueue::Entry& entry) {
    sockaddr_storage source;
    const socklen_t sourceLength = ForeignSystemAddress(entry.source, source);
    const auto* data = entry.payload.data();
    // uTP2 answers whether the datagram was its own. The return ends the work on this entry alone,
    // and the drain goes on with the next.
    if (Utp2Engine::ProcessDatagram(utp2Context_, data, entry.length,
                                    reinterpret_cast<const sockaddr*>(&source), sourceLength)) {
      return;
    }
    sockaddr_storage destination;
    const socklen_t destinationLength = ForeignSystemAddress(entry.destination, destination);
    // The first generation is the last to be asked, so a datagram it refuses is dropped. Unlike
    // uTP2 it is also given the destination address.
    UtpEngine::ProcessDatagram(utpContext_, data, entry.length,
                               reinterpret_cast<const sockaddr*>(&source), sourceLength,
                               reinterpret_cast<const sockaddr*>(&destination),
                               destinationLength);
  });
}

void UDPSocketManager::DropListenSocket() {
  // Both StopListening and the end of Utp3Run come here; the second call finds nothing left to do.
  if (utp3ListenSocket_ == nullptr) return;
  // The handler is taken off before the removal, so no callback can reach the Utp3Run object
  // through this socket afterwards.
  utp3ListenSocket_->SetEventHandler(nullptr);
  if (utp3Context_ != nullptr) utp3Context_->RemoveSocket(utp3ListenSocket_);
  utp3ListenSocket_.reset();
}

// Ends the accepting of new connections in all three generations. The loop, the bound sockets and
// the connections already made stay. A stopped pool has no thread to run the task, hence the early
// return.
void UDPSocketManager::StopListening() {
  if (IsStopped()) return;
  WaitThreadTask([this] {
    InstallAcceptCallbacks(false);
    DropListenSocket();
  });
}

// Leaves the sockets bound, so the port stays taken until Shutdown closes them. The result is the
// base pool's, and nothing is reset when it is false.
bool UDPSocketManager::Stop() {
  const bool stopped = ConnectionPool::Stop();
  if (stopped && !sockets_.empty()) {
    const SockAddr local = sockets_.front()->LocalAddress();
    LogMessage(LogCategory::kNetwork, "UDP: Stopped UDP threads for %A", &local);
  }
  if (stopped) {
    // A finished Utp3Run has cleared both already. If they are still set, the context again has to
    // go before the handler it points to.
    utp3Context_.reset();
    utp3Handler_.reset();
  }
  return stopped;
}

// The thread must stop before the queue and the sockets go, since the loop and the uTP3 workers
// use both. extraSockets_ stays for the callers, Listen and the destructor, to clear.
void UDPSocketManager::Shutdown() {
  UDPSocketManager::Stop();
  foreignQueue_.Clear();
  sockets_.clear();
}

void UDPSocketManager::OnTick(int64_t second) {
  if (utp3Context_ != nullptr) {
    utp3Context_->TickSockets();
    LogUtp3Stats(utp3Context_->DumpStats());
  }
  ConnectionPool::OnTick(second);
  const SockAddr first =
      sockets_.empty() ? SockAddr::Any(false) : sockets_.front()->LocalAddress();
  // Follows the quota's current packet size, but not beyond what the address family's MTU allows:
  // 1,400 from the quota and 1,472 from the MTU store 1,400.
  packetSize_.store(std::min(NetQuota::Instance().GetPacketSize(), PayloadSizeFor(first)));
}

bool UDPSocketManager::IsEmpty() {
  // A stopped pool counts as empty even if pipes are left in it, as they are after a rebind.
  if (IsStopped()) return true;
  return ConnectionPool::IsEmpty();
}

int UDPSocketManager::GetLocalPort() const {
  return sockets_.empty() ? -1 : sockets_.front()->GetLocalPort();
}

ssize_t UDPSocketManager::SendTo(const SockAddr& destination, const void* data, uint32_t length,
                                 int flags, Quota::Entry* upload) {
  // Everything the two older stacks send leaves through the first socket, whichever socket
  // received the peer's datagrams. Without a bound socket a null pointer is passed on.
  return UdpSendWithAllowance(sockets_.empty() ? nullptr : sockets_.front().get(), destination,
                              data, length, flags, upload);
}

DataPipe* UDPSocketManager::CreateSocketPipe(TRANSPORT transport, const SockAddr& remote,
                                             const Quota::Links& links, bool serviceConnection) {
  // With no events loop running the caller still gets a pipe, one standing for a failed
  // connection, and needs no null test.
  if (!udpEnabled_.load()) return new FaultySocket(this, remote, transport);
  switch (transport) {
    case TRANSPORT::uTP:
      return new UTPSocketWrapper(this, remote, links, serviceConnection, nullptr);
    case TRANSPORT::uTP2:
      return new UTP2SocketWrapper(this, remote, links, serviceConnection, nullptr);
    case TRANSPORT::uTP3:
      return new UTP3SocketWrapper(this, remote, links, serviceConnection, nullptr);
    default:
      ASSERT_FATAL();
  }
}

std::shared_ptr<Utp3::Socket> UDPSocketManager::Utp3Connect(
    const SockAddr& remote, std::shared_ptr<Utp3::ISocketEventHandler> handler) {
  // Null in service mode or after a stop, when there is no context to open the socket in.
  if (utp3Context_ == nullptr) return nullptr;
  // The two address classes do not convert directly, so the address goes through the system's
  // form.
  sockaddr_storage system;
  const socklen_t length = remote.ToSockaddr(&system);
  Utp3::SockAddr peer;
  peer.Assign(reinterpret_cast<const sockaddr*>(&system), length);
  return utp3Context_->CreateOutgoingSocket(std::move(handler), peer,
                                            settings_.socketConfig);
}

void UDPSocketManager::Utp3Close(const std::shared_ptr<Utp3::Socket>& socket) {
  if (socket == nullptr) return;
  // The socket is closed even without a context; only the bookkeeping below needs one.
  socket->Close();
  if (utp3Context_ == nullptr) return;
  // A connection closes with a FIN that only a socket of the context can
  // send and repeat: it leaves once the peer's reset or its time-out ended
  // it. One that never connected carries no data and goes at once, or
  // accepted SYNs that their owner drops would pile up past the cap on
  // half-open connections.
  if (!socket->IsConnected() ||
      socket->State() == Utp3::SocketState::Get(Utp3::SocketState::kDisconnected)) {
    utp3Context_->RemoveSocket(socket);
  } else {
    utp3Closing_.push_back(socket);
  }
}

// Takes finished sockets out of the context and out of utp3Closing_. RunUdpPass removes only those
// that reached the disconnected state; Utp3Run's end passes true, as no later pass could wait for
// the others.
void UDPSocketManager::RemoveClosedUtp3Sockets(bool all) {
  const Utp3::SocketState* disconnected =
      Utp3::SocketState::Get(Utp3::SocketState::kDisconnected);
  std::erase_if(utp3Closing_, [&](const std::shared_ptr<Utp3::Socket>& socket) {
    if (!all && socket->State() != disconnected) return false;
    if (utp3Context_ != nullptr) utp3Context_->RemoveSocket(socket);
    return true;
  });
}

// With a relay server installed the connection goes to it as a service connection without quota
// links. Otherwise it gets the quota's links and goes through the check of incoming connections.
// In both cases the wrapper takes over the socket.
void UDPSocketManager::AcceptUtp3(const Utp3::SockAddr& sender,
                                  std::shared_ptr<Utp3::Socket> socket) {
  const SockAddr source = SockAddr::FromSockaddr(&sender.generic);
  if (RelayListenSource* relay = Net::GetRelayServer(); relay != nullptr) {
    auto* pipe =
        new UTP3SocketWrapper(this, source, NetQuota::NoLinks(), true, std::move(socket));
    // The pipe is told that it is connected before the relay sees it, so the relay starts with a
    // pipe already in that state.
    pipe->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    relay->OnIncomingPipe(pipe);
    return;
  }
  auto* pipe = new UTP3SocketWrapper(this, source, NetQuota::Instance().GetLinks(), false,
                                     std::move(socket));
  TunnelCheckConnection::ProcessIncoming(ListenCoreRunContext(), pipe, false, PeerID());
}

// Fixed sizes by address family, independent of the MTU settings that PayloadSizeFor reads.
uint32_t UDPSocketManager::MaxUdpPayload(const SockAddr& address) {
  return address.GetFamily() == SockAddr::kFamilyIPv6 ? 1232 : 1438;
}

uint32_t UDPSocketManager::UdpOverhead(const SockAddr& address) {
  return address.GetFamily() == SockAddr::kFamilyIPv6 ? 76 : 28;
}
