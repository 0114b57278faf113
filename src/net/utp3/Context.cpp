/*
 * Owns the sockets of a uTP3 endpoint and the threads that serve them, and decides which incoming
 * connections get a place. A socket is made, registered with AddSocket, and reaches the worker
 * threads when the list is published; CheckTimeoutsAt publishes, copies the published list into
 * snapshot_ and drives each socket from there. Service threads are started, asked to stop and then
 * joined, in that order. Accepted sockets are also tracked by host in two share tables, halfOpen_
 * and awaiting_, which MakeRoomFor consults before a new one is made.
 */
#include "net/utp3/Context.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/utp3/LogSink.h"
#include "net/utp3/Multiport.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"
#include "net/utp3/SocketState.h"
#include "net/utp3/threads/RecvMsgsThread.h"
#include "net/utp3/threads/Thread.h"
#include "util/PartyShares.h"

namespace Utp3 {

namespace {

// Values the threads divide by or count with are held where they work:
// send threads 1 to 10 (the socket's batches and the dispatch thread's
// table hold 10), at least one packet a call, a speed and a buffer factor
// of at least 1, and extra multiport ports only while the 8-bit thread
// count does not wrap.
ContextConfig HeldInRange(const ContextConfig& given, size_t multiportCount) {
  ContextConfig config = given;
  auto hold = [](const char* name, auto& field, long low, long high) {
    const long value = static_cast<long>(field);
    const long held = std::clamp(value, low, high);
    if (held == value) return;
    LogMessage(LogCategory::kNetwork, "UDP: uTP3: %s=%ld out of range, using %ld", name, value,
               held);
    field = static_cast<std::remove_reference_t<decltype(field)>>(held);
  };
  hold("maxSendThreads", config.maxSendThreads, 1, ActiveSendThreads::kMaxThreads);
  hold("speedPerWorker", config.speedPerWorker, 1, UINT16_MAX);
  hold("mmsgBufferFactor", config.mmsgBufferFactor, 1, UINT8_MAX);
  hold("maxRecvmmsgPktsPerCall", config.maxRecvmmsgPktsPerCall, 1, UINT16_MAX);
  hold("maxPacketSizeWithHeaders", config.maxPacketSizeWithHeaders, kHeaderSize, UINT16_MAX);
  if (config.multiport && multiportCount > 1) {
    // Each port after the first adds one receive thread. With 250 threads and 10 ports, extra is
    // min(9, 255 - 250) = 5, so the thread count becomes 255 and 6 ports are used.
    const size_t extra = std::min<size_t>(multiportCount - 1, UINT8_MAX - config.maxRecvThreads);
    if (extra < multiportCount - 1)
      LogMessage(LogCategory::kNetwork, "UDP: uTP3: multiport ports capped at %zu", extra + 1);
    config.maxRecvThreads = static_cast<uint8_t>(config.maxRecvThreads + extra);
  }
  return config;
}

std::vector<uint16_t> PortsInUse(bool multiport, std::vector<uint16_t> ports) {
  if (!multiport) ports.clear();
  return ports;
}

}  // namespace

Context::Context(const ContextConfig& config, Memory::MemoryLimit* totalMemoryLimit,
                 std::vector<uint16_t> multiportPorts)
    : config_(HeldInRange(config, config.multiport ? multiportPorts.size() : 0)),
      totalMemoryLimit_(totalMemoryLimit),
      localPorts_(PortsInUse(config.multiport, std::move(multiportPorts))),
      recvRings_(config_, totalMemoryLimit) {
  ShareQueueBytes();
  sendThreadSignals_.reserve(config_.maxSendThreads);
  for (size_t i = 0; i < config_.maxSendThreads; ++i) {
    sendThreadSignals_.push_back(std::make_unique<SendThreadSignal>(i));
    // The dispatch thread gets this array of plain pointers. The signals are owned by
    // sendThreadSignals_ and keep their addresses; neither vector may change once the threads run.
    signalPointers_.push_back(sendThreadSignals_.back().get());
  }
  // The ports beyond what the thread count could take are not announced.
  if (localPorts_.size() > 1)
    localPorts_.resize(1 + config_.maxRecvThreads -
                       std::min(config.maxRecvThreads, config_.maxRecvThreads));
  // The cut above sets the config as given against the held one: with 250 threads given and 255
  // held, 1 + 255 - 250 = 6 ports remain to be announced.
  multiportPorts_ = BuildLocalPortList(config_.multiport, localPorts_);
}

// The log sink captures this context, so it has to be taken out before the members are gone.
Context::~Context() {
  // Sockets go first: they hold this context's signals.
  ResetLogSink(this);
}

void Context::SetEventHandler(ICtxEventHandler* handler) {
  handler_ = handler;
  SetLogSink(this, [this](const std::string& text) {
    if (handler_ != nullptr) handler_->Log(text);
  });
}

int64_t Context::Now() const {
  return handler_ != nullptr ? handler_->Now() : 0;
}

std::vector<uint64_t> Context::StartServiceThreads(bool receiveOnly, bool) {
  // The handles come back in a fixed order: dispatch, send threads, receiver, socket readers. A
  // receive-only start gives just the last two kinds.
  std::vector<uint64_t> handles;
  // This clock calls handler_ without a null check, unlike Now(), so SetEventHandler must come
  // before the start and the handler must outlive the threads.
  Clock clock = [this] { return handler_->Now(); };
  sendThreads_.reserve(config_.maxSendThreads);
  socketReadThreads_.reserve(config_.maxRecvThreads);
  if (!receiveOnly) {
    for (size_t i = 0; i < config_.maxSendThreads; ++i)
      sendThreads_.push_back(std::make_unique<SendMsgsThread>(&sockets_, clock, handler_, this, i,
                                                              sendThreadSignals_[i].get()));
  }
  for (size_t i = 0; i < config_.maxRecvThreads; ++i)
    socketReadThreads_.push_back(
        std::make_unique<SocketReadThread>(clock, handler_, i, recvRings_));
  if (!receiveOnly) {
    ackThread_ = std::make_unique<AckAndStatsThread>(&sockets_, clock, handler_, &ackSignal_);
    dispatchThread_ = std::make_unique<DispatchMsgsThread>(&sockets_, clock, handler_,
                                                           &dispatchSignal_, signalPointers_.data(),
                                                           signalPointers_.size(), config_);
    ackThread_->Start();
    dispatchThread_->Start();
    handles.push_back(dispatchThread_->Handle());
    for (auto& thread : sendThreads_) {
      thread->Start();
      handles.push_back(thread->Handle());
    }
  }
  handles.push_back(recvRings_.StartThread(
      std::make_shared<RecvMsgsThread>(&sockets_, clock, handler_, recvRings_)));
  for (auto& thread : socketReadThreads_) {
    thread->Start();
    handles.push_back(thread->Handle());
  }
  return handles;
}

Context::SocketPtr Context::MakeSocket(const SockAddr& remote, uint16_t connectionId,
                                       std::vector<uint16_t> peerPorts,
                                       const SocketConfig& config) {
  if (config_.maxSendThreads > ActiveSendThreads::kMaxThreads) {
    LogMessage(LogCategory::kNetwork, "UDP: uTP3: that many threads not supported");
    return nullptr;
  }
  SocketConfig adjusted = config;
  // Clearing the low four bits rounds the packet size down to a multiple of 16: 1400 becomes 1392.
  adjusted.packetSize = static_cast<uint16_t>(adjusted.packetSize & ~0xF);
  adjusted.initialSequence = handler_ != nullptr ? handler_->Random() : 0;
  return std::make_shared<Socket>(config_, remote, connectionId, this, std::move(peerPorts),
                                  adjusted);
}

Context::SocketPtr Context::CreateListenSocket(std::shared_ptr<ISocketEventHandler> owner,
                                               const SocketConfig& config) {
  SocketPtr socket = MakeSocket(SockAddr::FromIpv4(0, 0), 0, {}, config);
  if (!socket) return nullptr;
  // State and owner are set before AddSocket, so that the socket is complete by the time it can be
  // published.
  socket->Listen();
  if (owner) socket->SetEventHandler(std::move(owner));
  return AddSocket(std::move(socket));
}

Context::SocketPtr Context::CreateOutgoingSocket(std::shared_ptr<ISocketEventHandler> owner,
                                                 const SockAddr& remote,
                                                 const SocketConfig& config) {
  // Ids in use among every registered socket, published or not yet.
  uint16_t id = 0;
  for (;;) {
    // Another id is drawn while a connection in the list holds this one, whatever its peer.
    // Listening sockets are passed over: theirs is 0 and names no connection.
    id = static_cast<uint16_t>(handler_ != nullptr ? handler_->Random() : 1);
    const auto& master = sockets_.Master();
    if (std::none_of(master.begin(), master.end(), [id](const SocketPtr& s) {
          return !s->IsListening() && s->ConnectionId() == id;
        }))
      break;
  }
  SocketPtr socket = MakeSocket(remote, id, {}, config);
  if (!socket) return nullptr;
  if (owner) socket->SetEventHandler(std::move(owner));
  return AddSocket(std::move(socket));
}

// The key is one family byte and the leading address bytes, without the port, so all connections
// of an IPv4 address share a 5-byte key. IPv6 addresses alike in their first kIpv6PartyBytes bytes
// count as one host.
std::string Context::HostKey(const SockAddr& address) {
  std::string key(1, static_cast<char>(address.Family()));
  if (address.Family() == AF_INET) {
    key.append(reinterpret_cast<const char*>(&address.v4.sin_addr), sizeof(address.v4.sin_addr));
  } else if (address.Family() == AF_INET6) {
    key.append(reinterpret_cast<const char*>(&address.v6.sin6_addr), kIpv6PartyBytes);
  }
  return key;
}

// Gives the two wider groups a host key falls in, provider first and block second. The 1 added to
// each length is for the family byte, which keeps IPv4 and IPv6 apart: an IPv4 prefix of 16 bits
// takes 1 + 16 / 8 = 3 bytes.
std::array<std::string, 2> Context::HostKeyBlock::operator()(const std::string& key) const {
  if (key.empty()) return {key, key};
  const bool v4 = key[0] == static_cast<char>(AF_INET);
  const size_t provider = v4 ? kIpv4ProviderBits / 8 : kIpv6ProviderBytes;
  const size_t block = v4 ? kIpv4BlockBits / 8 : kIpv6BlockBytes;
  return {key.substr(0, std::min(key.size(), 1 + provider)),
          key.substr(0, std::min(key.size(), 1 + block))};
}

// Enters the socket under one id in halfOpen_, acceptedOfHost_ and accepted_; whoever drops an
// entry must clear it from all of them. The entry holds the socket weakly, so being counted does
// not keep it alive.
void Context::NoteAccepted(const SocketPtr& socket) {
  const Shares::EntryId id = nextAccepted_++;
  const int64_t now = Shares::NowMs();
  Accepted accepted{socket, HostKey(socket->Peer()), now, true};
  halfOpen_.Add(accepted.host, id, now);
  acceptedOfHost_[accepted.host].insert(id);
  accepted_.emplace(id, std::move(accepted));
}

// Brings one entry in line with its socket's state. An entry moves from halfOpen_ to awaiting_ at
// most once. False means that both tables have let it go, as for a destroyed socket, and the
// caller must erase it from the maps.
bool Context::RecountEntry(Shares::EntryId id, Accepted& entry) {
  const SocketState* synAcked = SocketState::Get(SocketState::kSynAcked);
  const SocketState* connected = SocketState::Get(SocketState::kConnected);
  const SocketPtr socket = entry.socket.lock();
  const SocketState* state = socket != nullptr ? socket->State() : nullptr;
  const bool halfOpen = state == synAcked;
  const bool awaiting = state == connected && socket->AwaitsOwner();
  if (entry.halfOpen && !halfOpen) {
    halfOpen_.Remove(entry.host, id);
    entry.halfOpen = false;
    // Its peer answered: it waits for its owner now.
    if (awaiting) awaiting_.Add(entry.host, id, entry.sinceMs);
  } else if (!entry.halfOpen && !awaiting) {
    awaiting_.Remove(entry.host, id);
  }
  return halfOpen || awaiting;
}

void Context::Recount(int64_t nowMs) {
  recountedAtMs_ = nowMs;
  // The counter is read before the walk: a change during it leaves the two numbers unequal, and
  // the next MakeRoomFor counts again.
  acceptedChangesSeen_ = acceptedChanges_.load(std::memory_order_acquire);
  for (auto it = accepted_.begin(); it != accepted_.end();) {
    if (RecountEntry(it->first, it->second)) {
      ++it;
      continue;
    }
    auto ofHost = acceptedOfHost_.find(it->second.host);
    ofHost->second.erase(it->first);
    if (ofHost->second.empty()) acceptedOfHost_.erase(ofHost);
    it = accepted_.erase(it);
  }
}

// Does Recount's work for one host, touching only the ids listed for it, and leaves recountedAtMs_
// alone so that the full walk stays due at its own time.
void Context::RecountHost(const std::string& host) {
  auto ofHost = acceptedOfHost_.find(host);
  if (ofHost == acceptedOfHost_.end()) return;
  for (auto id = ofHost->second.begin(); id != ofHost->second.end();) {
    auto found = accepted_.find(*id);
    if (found != accepted_.end() && RecountEntry(found->first, found->second)) {
      ++id;
      continue;
    }
    if (found != accepted_.end()) accepted_.erase(found);
    id = ofHost->second.erase(id);
  }
  if (ofHost->second.empty()) acceptedOfHost_.erase(ofHost);
}

const char* Context::MakeRoomFor(const SockAddr& remote) {
  // How often the counts are brought to the sockets' states: a SYN flood
  // meets counts a little stale, never a walk a SYN.
  constexpr int64_t kRecountMs = 100;
  const int64_t now = Shares::NowMs();
  // A SYN 40 ms after the last full walk uses the counts as they are, unless acceptedChanges_ has
  // moved; from 100 ms on the walk is run again.
  if (now - recountedAtMs_ >= kRecountMs ||
      acceptedChanges_.load(std::memory_order_acquire) != acceptedChangesSeen_) {
    Recount(now);
  }
  const std::string host = HostKey(remote);
  // A host at its share is counted again at once: its own sockets may have
  // gone since (an owner that drops what it accepts).
  if (halfOpen_.CountOf(host) >= kHalfOpenPerAddress ||
      awaiting_.CountOf(host) >= kAwaitingOwnerPerAddress) {
    RecountHost(host);
  }
  const Shares::Verdict halfOpenVerdict = halfOpen_.Consider(host, now);
  if (!halfOpenVerdict.admit) return "too many half-open connections";
  // Both tables are asked before anyone is closed, so a refusal by the second does not cost a
  // connection chosen by the first.
  const Shares::Verdict awaitingVerdict = awaiting_.Consider(host, now);
  if (!awaitingVerdict.admit) return "too many connections awaiting their owner";
  const SocketState* synAcked = SocketState::Get(SocketState::kSynAcked);
  const SocketState* connected = SocketState::Get(SocketState::kConnected);
  for (const auto& [table, verdict] :
       {std::pair{&halfOpen_, halfOpenVerdict}, std::pair{&awaiting_, awaitingVerdict}}) {
    if (!verdict.givesWay) continue;
    auto found = accepted_.find(verdict.entry);
    if (found == accepted_.end()) continue;
    const SocketPtr socket = found->second.socket.lock();
    // The verdict rests on counts that may be stale, so the socket's present state is compared
    // before it is closed.
    const bool held = socket != nullptr &&
                      (table == &halfOpen_ ? socket->State() == synAcked
                                           : socket->State() == connected && socket->AwaitsOwner());
    if (!held) {
      // Its place was free already: the counts catch up, nobody goes.
      Recount(now);
      // Recount may have erased the entry that found points to, so this turn must end here.
      continue;
    }
    // All bookkeeping is done before GiveWay. The host string lives in the entry, so
    // accepted_.erase must follow its last use; the local shared pointer keeps the socket alive
    // after that.
    table->Remove(found->second.host, verdict.entry);
    if (auto ofHost = acceptedOfHost_.find(found->second.host); ofHost != acceptedOfHost_.end()) {
      ofHost->second.erase(verdict.entry);
      if (ofHost->second.empty()) acceptedOfHost_.erase(ofHost);
    }
    accepted_.erase(found);
    socket->GiveWay();
    if (const uint64_t count = gaveWayLine_.Count()) {
      LogDebug(LogCategory::kNetwork,
               "UDP: uTP3: %t accepted connections closed to make room (the host holding the "
               "most gives way, the oldest of those holding as many)",
               count);
    }
  }
  return nullptr;
}

Context::SocketPtr Context::CreateIncomingSocket(const SockAddr& remote, uint16_t connectionId,
                                                 const SocketConfig& config,
                                                 const uint8_t* multiport, size_t multiportLength) {
  // A resent SYN finds its socket here and makes no second one. Two peers may use the same id, so
  // both id and address must match.
  for (const SocketPtr& socket : sockets_.Master())
    if (!socket->IsListening() && socket->ConnectionId() == connectionId &&
        socket->Peer() == remote)
      return nullptr;
  if (const char* refusal = MakeRoomFor(remote)) {
    if (const uint64_t count = droppedSynLine_.Count()) {
      LogDebug(LogCategory::kNetwork, "UDP: uTP3: %s, SYN dropped (%t since the last such line)",
               refusal, count);
    }
    return nullptr;
  }
  std::vector<uint16_t> ports = ReadPeerPortList(multiport, multiportLength, remote.Port());
  SocketPtr socket = MakeSocket(remote, connectionId, std::move(ports), config);
  // The socket is counted at once but comes back unregistered, unlike those of the other two
  // creators. The next recount drops its entry unless it is by then syn-acked, or connected and
  // awaiting its owner.
  if (socket) NoteAccepted(socket);
  return socket;
}

void Context::ShareQueueBytes() {
  // With 64 MB in total and 4 sharers, each gets 16 MB before the limits apply. The inner max
  // keeps clamp's bounds in order: a maximum set below the minimum gives the minimum.
  const uint64_t share = config_.maxQueueBytes / std::max<size_t>(1, queueSharers_.load());
  socketQueueBytes_.store(
      std::clamp(share, config_.minSocketQueueBytes,
                 std::max(config_.minSocketQueueBytes, config_.maxSocketQueueBytes)),
      std::memory_order_relaxed);
}

Context::SocketPtr Context::AddSocket(SocketPtr socket) {
  if (!socket) return socket;
  SocketPtr added = sockets_.Add(std::move(socket));
  if (added) {
    queueSharers_.fetch_add(1);
    ShareQueueBytes();
  }
  return added;
}

void Context::RemoveSocket(const SocketPtr& socket) {
  if (!socket) return;
  // The sharer count goes down only when the list reports a removal, so a second call for the same
  // socket does not lower it twice.
  if (sockets_.Remove(socket.get())) {
    queueSharers_.fetch_sub(1);
    ShareQueueBytes();
  }
  auto it = std::find(statsSockets_.begin(), statsSockets_.end(), socket.get());
  if (it != statsSockets_.end()) {
    *it = statsSockets_.back();
    statsSockets_.pop_back();
  }
}

void Context::RefreshSnapshot() {
  if (sockets_.Version() == snapshotVersion_) return;
  snapshotVersion_ = sockets_.CopyPublished(snapshot_);
}

// One pass over the published sockets. Returns 20 when it saw only listeners or nothing, 1 when it
// saw another socket, and 0 when data was left over after the first delivery.
int Context::CheckTimeoutsAt(int64_t nowUs) {
  // Taking the flag with exchange means that work noted during the pass sets it anew and is met by
  // the second exchange at the end. Publishing already wakes the dispatch thread, so a separate
  // wake is needed only without it.
  const bool pending = pendingWork_.exchange(false, std::memory_order_acq_rel);
  if (sockets_.NeedsPublish())
    sockets_.Publish([this] { WakeServiceThreads(); });
  else if (pending)
    dispatchSignal_.Wake();
  RefreshSnapshot();
  undelivered_.clear();
  int result = 20;
  // Calls made from this loop must not refresh snapshot_, which would rewrite the vector being
  // walked.
  for (Socket* socket : snapshot_) {
    const bool wasConnected = socket->IsConnected();
    bool left = socket->DeliverData();
    socket->ProcessServiceQueue(nowUs);
    // The handshake's last packet and the first data may arrive together,
    // and the receive thread's one wake-up stands for both: a connection
    // this pass brought up takes what waited for it now, as nothing would
    // wake the owner for it again.
    if (!wasConnected && socket->IsConnected()) left = socket->DeliverData();
    if (left) undelivered_.push_back(socket);
    socket->CheckTimeouts(nowUs);
    socket->CheckWritable();
    if (!socket->IsListening()) result = 1;
  }
  // What the pass itself wrote (replies from the owner's receive handler,
  // tails the held-write buffer released) goes now, not a pass later.
  if (!undelivered_.empty()) {
    // Sockets still holding data are tried again until the handler's clock is more than 1000 past
    // nowUs, so nowUs must come from that same clock. This bounds the retries when an owner does
    // not take its data.
    while (!undelivered_.empty() && Now() - nowUs <= 1000) {
      std::erase_if(undelivered_, [](Socket* socket) { return !socket->DeliverData(); });
    }
    result = 0;
  }
  // A connection the pass accepted reaches the worker threads now, last,
  // when the pass no longer holds a socket it may have removed: its SYN-ACK
  // would otherwise wait for the owner's next pass, which nothing wakes it
  // for but the peer's resent SYN or the interval.
  if (sockets_.NeedsPublish()) sockets_.Publish([this] { WakeServiceThreads(); });
  if (pendingWork_.exchange(false, std::memory_order_acq_rel)) dispatchSignal_.Wake();
  return result;
}

void Context::WakeServiceThreads() {
  for (auto& signal : sendThreadSignals_) signal->Wake();
  recvRings_.Wake();
  ackSignal_.Wake();
  dispatchSignal_.Wake();
  if (handler_ != nullptr) handler_->WakeReaders();
}

void Context::SendReset(const SockAddr& remote, uint16_t connectionId) {
  if (handler_ == nullptr) return;
  const auto reset = MakeReset(connectionId);
  handler_->SendTo(remote, reset.data(), reset.size());
}

uint64_t Context::RecordPass(PassStats& stats, uint64_t offered, uint64_t sent) {
  const uint64_t previous = stats.peak.load(std::memory_order_relaxed);
  if (offered > previous) stats.peak.exchange(offered, std::memory_order_relaxed);
  // Taking the smaller of the two keeps the unsigned difference from wrapping: 10 offered and 7
  // sent count 3 rejected, 7 offered and 10 sent count none.
  stats.rejected.fetch_add(offered - std::min(offered, sent), std::memory_order_relaxed);
  stats.sent.fetch_add(sent, std::memory_order_relaxed);
  return previous;
}

uint64_t Context::RecordWaitPass(uint64_t offered, uint64_t sent) {
  return RecordPass(waitStats_, offered, sent);
}

uint64_t Context::RecordImmediatePass(uint64_t offered, uint64_t sent) {
  return RecordPass(immStats_, offered, sent);
}

void Context::TickSockets() {
  RefreshSnapshot();
  for (Socket* socket : snapshot_) socket->Trim();
}

std::string Context::DumpStats() {
  RefreshSnapshot();
  const uint64_t immSent = immStats_.sent.exchange(0), immPeak = immStats_.peak.exchange(0),
                 immRejected = immStats_.rejected.exchange(0);
  const uint64_t waitSent = waitStats_.sent.exchange(0), waitPeak = waitStats_.peak.exchange(0),
                 waitRejected = waitStats_.rejected.exchange(0);
  std::vector<std::string> texts;
  auto collect = [&texts](Socket* socket) {
    // Five texts at most: the sockets of statsSockets_ are asked first and the rest of the
    // snapshot fills the places left.
    if (texts.size() >= 5) return;
    std::string text = socket->Stats();
    if (!text.empty()) texts.push_back(std::move(text));
  };
  for (Socket* socket : statsSockets_) collect(socket);
  for (Socket* socket : snapshot_)
    if (std::find(statsSockets_.begin(), statsSockets_.end(), socket) == statsSockets_.end())
      collect(socket);
  RecvMsgsThread* receiver = recvRings_.ReceiveThread();
  const uint64_t utp3 = receiver != nullptr ? receiver->TakeUtp3Count() : 0;
  const uint64_t foreign = receiver != nullptr ? receiver->TakeForeignCount() : 0;
  std::vector<std::pair<uint64_t, uint64_t>> signals;
  for (auto& signal : sendThreadSignals_)
    signals.emplace_back(signal->wakeups.exchange(0), signal->posts.exchange(0));
  if (texts.empty()) return {};
  std::ostringstream line;
  line << "sckts=" << snapshot_.size() << " recv={ u3pkts=" << utp3 << " unknown=" << foreign
       << " } imm={ ttl/pc/rj " << immSent << "/" << immPeak << "/" << immRejected << " } wait={ "
       << waitSent << "/" << waitPeak << "/" << waitRejected << " } times=";
  for (size_t i = 0; i < signals.size(); ++i)
    line << i << "={ i/p " << signals[i].first << "/" << signals[i].second << " } ";
  for (const std::string& text : texts) line << "\n\t" << text;
  return line.str();
}

// Only asks and does not join: JoinServiceThreads must follow before the objects the threads use
// are destroyed.
void Context::StopServiceThreads() {
  if (RecvMsgsThread* receiver = recvRings_.ReceiveThread()) receiver->RequestStop();
  for (auto& thread : sendThreads_) thread->RequestStop();
  for (auto& thread : socketReadThreads_) thread->RequestStop();
  if (dispatchThread_) dispatchThread_->RequestStop();
  if (ackThread_) ackThread_->RequestStop();
  sockets_.Stop();
}

// Expects StopServiceThreads to have been called. The signals are woken before the threads that
// use them are joined, since a sleeping thread might otherwise not see the stop request in time.
void Context::JoinServiceThreads() {
  recvRings_.Join();
  dispatchSignal_.Wake();
  if (dispatchThread_) dispatchThread_->Join();
  for (size_t i = 0; i < sendThreadSignals_.size(); ++i) {
    sendThreadSignals_[i]->Wake();
    if (i < sendThreads_.size()) sendThreads_[i]->Join();
  }
  ackSignal_.Wake();
  if (ackThread_) ackThread_->Join();
  sendThreads_.clear();
  recvRings_.Wake();
  for (auto& thread : socketReadThreads_) thread->Join();
}

bool Context::ForceDisconnectSockets() {
  RefreshSnapshot();
  const std::vector<Socket*> sockets = snapshot_;
  for (Socket* socket : sockets) socket->ForceDisconnect();
  if (sockets_.NeedsPublish()) sockets_.Publish([this] { WakeServiceThreads(); });
  RefreshSnapshot();
  // Both lists must be empty: the snapshot shows what was published, the master list also sockets
  // that were not yet.
  if (snapshot_.empty() && sockets_.Master().empty()) return true;
  LogMessage(LogCategory::kNetwork,
             "UDP: uTP3: ForceDisconnectSockets: some sockets were not closed properly");
  return false;
}

}  // namespace Utp3
