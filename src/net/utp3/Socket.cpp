#include "net/utp3/Socket.h"

#include <algorithm>
#include <cstring>
#include <sstream>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/utp3/Context.h"
#include "net/utp3/Multiport.h"
#include "net/utp3/OnDemandBlocks.h"
#include "net/utp3/SequenceNumber.h"
#include "net/utp3/SocketState.h"
#include "net/utp3/threads/SendThreadSignal.h"
#include "net/utp3/threads/Thread.h"
#include "util/QuotaConnection.h"

namespace Utp3 {

namespace {

// The reset the receive thread queues for the send queue: a constant, not
// a copy.
constexpr std::array<uint8_t, kHeaderSize> kQueuedReset = {0xC1};

// The sender of the previous packet of a new peer that was neither a reset
// nor a SYN, for the whole process: a burst of strays from one address
// draws one reset.
struct StrayMemory {
  std::mutex mutex;
  SockAddr last;
};

StrayMemory& Strays() {
  static StrayMemory memory;
  return memory;
}

uint32_t InitialRttMs(int64_t maxExpectedRttUs) {
  return static_cast<uint32_t>(std::max<int64_t>(1, maxExpectedRttUs / 10000));
}

}  // namespace

uint32_t RetransmitTimer::Check(int64_t nowUs, uint32_t maxRttMs, uint32_t base) {
  const bool progress = progress_.exchange(false, std::memory_order_acq_rel);
  const bool sent = sent_.exchange(false, std::memory_order_acq_rel);
  const int64_t unitUs = static_cast<int64_t>(std::max<uint32_t>(250, maxRttMs)) * 1000;
  if (progress) {
    if (armed_) {
      deadline_ = nowUs + 4 * unitUs;
      count_ = 0;
    }
    return 0;
  }
  if (sent) {
    if (!armed_) {
      armed_ = true;
      deadline_ = nowUs + 4 * unitUs;
      count_ = 0;
    }
    return 0;
  }
  if (idle_.load(std::memory_order_acquire)) {
    armed_ = false;
    return 0;
  }
  if (!armed_ || nowUs < deadline_) return 0;
  ++count_;
  int64_t factor = 1;
  for (uint32_t i = 0; i < count_ && factor < (int64_t{1} << 20); ++i) factor *= base;
  deadline_ = nowUs + unitUs * factor * 4;
  return count_;
}

Socket::Socket(const ContextConfig& threadConfig, const SockAddr& peer, uint16_t connectionId,
               Context* context, std::vector<uint16_t> peerPorts, const SocketConfig& config)
    : config_(config),
      threadConfig_(threadConfig),
      maxExpectedRtt_(threadConfig.maxExpectedRtt),
      rtt_(InitialRttMs(threadConfig.maxExpectedRtt), InitialRttMs(threadConfig.maxExpectedRtt)),
      controller_(rtt_, config_, threadConfig_),
      memoryLimit_(static_cast<uint64_t>(config.memoryLimit),
                   context != nullptr ? context->TotalMemoryLimit() : nullptr),
      sendQueue_(config_, threadConfig_, connectionId, rtt_, controller_,
                 context != nullptr ? context->Now() : 0, &memoryLimit_,
                 InitialRttMs(threadConfig.maxExpectedRtt)),
      ackQueue_(connectionId, config.packetSize, &memoryLimit_,
                [context] {
                  if (context != nullptr) context->DispatchThreadSignal().Wake();
                }),
      recvQueue_(config_, &memoryLimit_),
      payloadSize_(static_cast<uint16_t>(config.packetSize - kHeaderSize)),
      serviceQueue_(&memoryLimit_, static_cast<size_t>(config.maxRecvBufPkts) + 1),
      controlQueue_(config_, &memoryLimit_),
      bitmap_(config_, config.packetSize,
              [context] {
                if (context != nullptr) context->AckThreadSignal().Wake();
              }),
      packetSize_(config.packetSize),
      connectionId_(connectionId),
      peer_(peer),
      peerPorts_(std::move(peerPorts)),
      state_(SocketState::Get(SocketState::kDisconnected)),
      context_(context),
      strays_(context != nullptr ? context->strays_ : nullptr),
      packetPool_("Socket/packets", &memoryLimit_, 0, 0),
      batchCount_(std::min<size_t>(threadConfig.maxSendThreads, kMaxBatches)) {
  static_assert(ActiveSendThreads::kMaxThreads <= kMaxBatches);
  serviceQueue_.Resize(static_cast<size_t>(config.initialRecvBufPkts) + 1);
  if (context != nullptr) {
    sendQueue_.SetByteBound(&context->SocketQueueBytes());
    recvQueue_.SetByteBound(&context->SocketQueueBytes());
  }
}

SendThreadBatch& Socket::BatchFor(size_t thread) {
  if (SendThreadBatch* made = MadeBatch(thread)) return *made;
  std::lock_guard lock(batchMutex_);
  SendThreadSignal* signal = context_ != nullptr && thread < context_->SendThreadCount()
                                 ? &context_->SendThreadSignalAt(thread)
                                 : nullptr;
  auto batch =
      std::make_unique<SendThreadBatch>(config_, threadConfig_, peer_, signal, &memoryLimit_);
  if (!peerPorts_.empty()) batch->SetPeerPort(PortForSendThread(peerPorts_, thread));
  if (!name_.empty()) batch->SetName(name_);
  batchStore_[thread] = std::move(batch);
  batches_[thread].store(batchStore_[thread].get(), std::memory_order_release);
  return *batchStore_[thread];
}

Socket::~Socket() {
  while (serviceQueue_.Count() > 0) {
    const size_t head = serviceQueue_.Head().load(std::memory_order_relaxed);
    serviceQueue_[head].span.Release();
    if (serviceQueue_[head].strayTicket != 0) strays_->Release(serviceQueue_[head].strayTicket);
    serviceQueue_.Head().store(serviceQueue_.Next(head), std::memory_order_relaxed);
  }
  controlQueue_.ProcessAcks([](const uint8_t*, size_t) {});
  sendQueue_.ReleaseAll();
  ackQueue_.Reset();
  for (size_t i = 0; i < batchCount_; ++i) {
    batches_[i].store(nullptr, std::memory_order_relaxed);
    if (batchStore_[i]) batchStore_[i]->Discard();
    batchStore_[i].reset();
  }
  poolCursor_.Reset();
  recvQueue_.Reset();
}

void Socket::SetEventHandler(std::shared_ptr<ISocketEventHandler> handler) {
  handler_ = std::move(handler);
}

void Socket::SetName(const std::string& text) {
  std::lock_guard lock(batchMutex_);
  name_ = text + ":" + std::to_string(connectionId_);
  sendQueue_.SetName(name_);
  recvQueue_.SetName(name_);
  bitmap_.SetName(name_);
  for (auto& batch : batchStore_)
    if (batch) batch->SetName(name_);
}

void Socket::SetQuota(Quota::Connection* quota, const std::atomic<uint32_t>* packetSizeCap) {
  {
    // The dispatch thread charges the account during its pass.
    std::lock_guard lock(quotaMutex_);
    quota_ = quota;
  }
  sendQueue_.SetPacketSizeCap(packetSizeCap);
  bitmap_.SetPacketSizeLimit(packetSizeCap);
}

bool Socket::Connect(const SockAddr& peer) {
  const SocketState* next = State()->Connect(peer, *this);
  if (next == nullptr) {
    LogMessage(LogCategory::kNetwork, "UDP: uTP3: No connection could be established");
    return false;
  }
  SetState(next);
  return true;
}

size_t Socket::Write(const uint8_t* data, size_t size) {
  const int64_t now = context_ != nullptr ? context_->Now() : 0;
  size_t written = 0;
  SetState(State()->Write(*this, data, size, written, now));
  tailHeld_.store(sendQueue_.NagleBytes() != 0, std::memory_order_release);
  if (context_ != nullptr) context_->NotifyPendingWork();
  return written;
}

bool Socket::HasUnsentData() const {
  return State() == SocketState::Get(SocketState::kConnected) && !sendQueue_.IsEmpty();
}

void Socket::Close() {
  SetState(State()->Close(*this));
}

void Socket::Listen() {
  listening_.store(true, std::memory_order_release);
  state_.store(SocketState::Get(SocketState::kListen), std::memory_order_release);
}

void Socket::SetState(const SocketState* state) {
  if (state == nullptr || state == State()) return;
  const SocketState* was = state_.exchange(state, std::memory_order_acq_rel);
  // Leaving the handshake or the connection frees a place the context's
  // accept tables count.
  if (context_ != nullptr && (was == SocketState::Get(SocketState::kSynAcked) ||
                              was == SocketState::Get(SocketState::kConnected))) {
    context_->NoteAcceptedChange();
  }
  if (state != SocketState::Get(SocketState::kConnected)) return;
  connected_.store(true, std::memory_order_release);
  // Told here, not again by CheckWritable.
  wantWritable_.store(false, std::memory_order_release);
  if (handler_) handler_->OnWritable();
}

void Socket::MarkTaken() {
  taken_.store(true, std::memory_order_release);
  if (context_ != nullptr) context_->NoteAcceptedChange();
}

void Socket::ReportClosed() {
  if (handler_) handler_->OnClosed();
}

void Socket::ReportError(int code, const std::string& message) {
  if (handler_) handler_->OnError(code, message);
}

void Socket::ReportAccept(const SockAddr& sender, std::shared_ptr<Socket> socket) {
  if (handler_) handler_->OnAccept(sender, std::move(socket));
}

void Socket::SendResetTo(const SockAddr& address, uint16_t connectionId) {
  if (context_ != nullptr) context_->SendReset(address, connectionId);
}

bool Socket::QueueHandshake(PktType type, uint16_t connectionId, uint32_t speedLimit,
                            bool withPorts) {
  std::vector<uint16_t> ports;
  if (withPorts && context_ != nullptr) ports = context_->LocalPorts();
  const uint16_t packetSize = packetSize_;
  return sendQueue_.Enqueue([&](SendRecord& record, uint32_t& next, uint8_t* buffer, size_t) {
    record.sequence = next++;
    record.flags =
        static_cast<uint8_t>((static_cast<uint8_t>(type) - 0xBF) & SendRecord::kTypeMask);
    WriteHandshake(buffer, type, connectionId, record.sequence, packetSize, speedLimit, ports);
  });
}

bool Socket::QueueFin() {
  return sendQueue_.Enqueue([&](SendRecord& record, uint32_t& next, uint8_t* buffer, size_t) {
    record.sequence = next++;
    record.flags = static_cast<uint8_t>(PktType::Fin) - 0xBF;
    const auto fin = MakeFin(connectionId_, record.sequence);
    std::memcpy(buffer, fin.data(), fin.size());
  });
}

void Socket::ApplyPeerHandshake(const PacketHeader& header, const uint8_t* packet, size_t length) {
  const uint16_t size = NegotiatePacketSize(packetSize_, header.PacketSize());
  if (size != packetSize_) {
    packetSize_ = size;
    payloadSize_ = static_cast<uint16_t>(size - kHeaderSize);
    sendQueue_.SetPacketSize(size);
  }
  if (header.SpeedLimit() != 0) controller_.SetRateCap(header.SpeedLimit());
  const size_t portBytes = std::min<size_t>(header.PortListLength(), length - kHeaderSize);
  std::vector<uint16_t> ports = ReadPeerPortList(packet + kHeaderSize, portBytes, peer_.Port());
  if (ports.empty()) return;
  std::lock_guard lock(batchMutex_);
  peerPorts_ = std::move(ports);
  for (size_t i = 0; i < batchCount_; ++i)
    if (batchStore_[i]) batchStore_[i]->SetPeerPort(PortForSendThread(peerPorts_, i));
}

void Socket::AcceptedConnection(const PacketHeader& syn, int64_t nowUs) {
  acceptedAtUs_ = nowUs;
  accepted_.store(true, std::memory_order_release);
  {
    BitmapWriter writer(bitmap_);
    writer.SetBase(syn.sequence);
    writer.Record(syn.sequence);
  }
  QueueHandshake(PktType::SynAck, syn.connectionId, config_.speedLimitPackets, true);
  if (context_ != nullptr) context_->NotifyPendingWork();
  timer_.NoteSent();
}

bool Socket::DeliverData() {
  if (!IsConnected()) return false;
  // After the owner's close nothing is taken: what the peer still sends ends
  // the connection instead of vanishing as delivered.
  if (State() == SocketState::Get(SocketState::kDisconnecting) && recvQueue_.HoldsUnread()) {
    SetState(SocketState::DropUnread(*this));
    return false;
  }
  // An accepted connection's owner attaches its handler after the accept,
  // on its own turn: what came before it waits for it, since taken without a
  // handler it was acknowledged to the peer and lost.
  if (!handler_ && AwaitsOwner()) return false;
  RecvQueue::Delivery delivery;
  if (handler_) {
    ISocketEventHandler* handler = handler_.get();
    delivery = recvQueue_.Deliver(
        [handler](const uint8_t* data, size_t size) { return handler->OnReceive(data, size); });
  } else {
    delivery = recvQueue_.Deliver(nullptr);
  }
  if (delivery.finished && !endOfStreamSeen_) {
    endOfStreamSeen_ = true;
    SetState(State()->OnEndOfStream(peer_, *this));
  }
  return delivery.dataLeft;
}

void Socket::ProcessServiceQueue(int64_t nowUs) {
  if (serviceQueue_.Count() == 0) return;
  std::array<ServiceEntry, kServiceBatch> batch;
  size_t taken = 0;
  {
    SharedSpinGuard guard(serviceQueue_.Guard());
    size_t head = serviceQueue_.Head().load(std::memory_order_relaxed);
    const size_t tail = serviceQueue_.Tail().load(std::memory_order_acquire);
    while (head != tail && taken < kServiceBatch) {
      batch[taken++] = std::move(serviceQueue_[head]);
      head = serviceQueue_.Next(head);
    }
    serviceQueue_.Head().store(head, std::memory_order_release);
  }
  for (size_t i = 0; i < taken; ++i) {
    ServiceEntry& entry = batch[i];
    SetState(State()->OnPacket(entry.sender, nowUs, *this, entry.data, entry.length));
    entry.span.Release();
    if (entry.strayTicket != 0) strays_->Release(entry.strayTicket);
  }
}

void Socket::CheckTimeouts(int64_t nowUs) {
  if (sendQueue_.FlushNagle(nowUs, false) && context_ != nullptr) context_->NotifyPendingWork();
  tailHeld_.store(sendQueue_.NagleBytes() != 0, std::memory_order_release);
  const uint32_t count =
      timer_.Check(nowUs, rtt_.maximum.load(std::memory_order_relaxed), State()->TimeoutBackoff());
  if (count == 0) return;
  SetState(State()->OnTimeout(count, *this));
  sendQueue_.SetTimeoutPending();
  // The dispatch thread may sleep until this socket's next resend.
  if (!IsConnected() && context_ != nullptr) context_->DispatchThreadSignal().Wake();
}

void Socket::CheckWritable() {
  if (!wantWritable_.load(std::memory_order_acquire) || sendQueue_.FillRatio() >= 0.9) return;
  wantWritable_.store(false, std::memory_order_release);
  if (handler_) handler_->OnWritable();
}

void Socket::GiveWay() {
  SendResetTo(Peer(), ConnectionId());
  SetState(SocketState::Get(SocketState::kDisconnected));
  ReportError(kErrorTimeout, "Incoming connection closed to make room");
}

void Socket::ForceDisconnect() {
  SetState(SocketState::Get(SocketState::kDisconnected));
  ReportError(kErrorContextRemoved, "Socket context removed");
}

std::string Socket::Stats() {
  std::ostringstream recv;
  std::ostringstream send;
  const bool received = recvQueue_.WriteStats(recv);
  const bool sent = sendQueue_.WriteStats(send);
  if (!received && !sent) return {};
  std::ostringstream out;
  const std::string name = name_.substr(0, name_.find('\0'));
  if (!name.empty()) out << name << ": ";
  out << recv.str() << send.str();
  ackQueue_.WriteStats(out);
  bitmap_.WriteStats(out);
  controlQueue_.WriteStats(out);
  const uint64_t urun = urun_.exchange(0), maxsz = maxsz_.exchange(0), noq = noq_.exchange(0),
                 nopkt = nopkt_.exchange(0), runs = runs_.exchange(0);
  out << " dq={ maxsz=" << maxsz;
  if (noq != 0) out << " noq=" << noq;
  if (nopkt != 0) out << " nopkt=" << nopkt;
  out << " runs=" << runs << " }";
  if (urun != 0) out << " urun=" << urun;
  std::string text = out.str();
  if (statsCapture_.load(std::memory_order_acquire)) {
    std::lock_guard lock(statsMutex_);
    captured_ = text;
  }
  return text;
}

void Socket::TrackStats() {
  if (context_ != nullptr) context_->TrackSocketStats(this);
  statsCapture_.store(true, std::memory_order_release);
}

std::string Socket::CapturedStats() {
  std::lock_guard lock(statsMutex_);
  return captured_;
}

int64_t Socket::GenerateAcks(int64_t nowUs) {
  bool wrote = false;
  const int64_t intervalUs =
      static_cast<int64_t>(rtt_.average.load(std::memory_order_relaxed)) * 1000;
  const int64_t next = bitmap_.GenerateAcks(
      nowUs, intervalUs,
      [this, &wrote](PktType type, const ReportRecords* reports, std::span<const uint8_t> lossMap,
                     uint32_t high, uint32_t low) {
        ackQueue_.AddPacket(type, reports, lossMap, high, low);
        wrote = true;
      });
  if (wrote) ackQueue_.Publish();
  return next;
}

double Socket::SendRate() {
  const double rate = controller_.CurrentRate();
  return rate > 0 ? rate : 1.0;
}

void Socket::ChargeQuota(uint64_t bytes) {
  if (quota_ != nullptr && bytes > 0) quota_->Consume(Quota::Direction::kUpload, bytes);
}

namespace {

// Deals one send pass's packets over the active send threads' batches:
// each thread takes up to its share, dispatchQueueRun packets a visit.
class PacketDealer {
 public:
  PacketDealer(Socket& socket, const std::vector<size_t>& order, uint64_t share, size_t run,
               uint64_t& quotaBytes)
      : socket_(socket), run_(run), quotaBytes_(quotaBytes) {
    for (size_t thread : order) {
      if (thread >= socket.BatchCount()) continue;
      SendThreadBatch& batch = socket.BatchFor(thread);
      batch.ReleaseSent();
      const uint64_t free = std::min<uint64_t>(batch.FreeSlots(), share);
      if (free > 0) threads_.push_back({thread, free});
    }
    anyThread_ = !threads_.empty();
  }
  ~PacketDealer() { EndVisit(); }

  bool Open() const { return !threads_.empty(); }
  // Out of room in the threads' batches (not of quota).
  bool Limited() const { return anyThread_ && threads_.empty() && !quotaStop_; }
  uint64_t Bytes() const { return bytes_; }

  bool Append(const uint8_t* data, size_t length, Memory::ArenaBlock* block) {
    if (threads_.empty()) return false;
    if (length > quotaBytes_) {
      EndVisit();
      threads_.clear();
      quotaStop_ = true;
      return false;
    }
    Slot& slot = threads_[position_];
    if (!socket_.BatchFor(slot.thread).Append(data, length, block)) {
      Drop();
      return Append(data, length, block);
    }
    quotaBytes_ -= length;
    bytes_ += length;
    ++visit_;
    if (--slot.free == 0) {
      Drop();
    } else if (visit_ >= run_) {
      EndVisit();
      position_ = (position_ + 1) % threads_.size();
    }
    return true;
  }
  // A new kind starts at the first thread of the list as left.
  void NextKind() {
    EndVisit();
    position_ = 0;
  }

 private:
  struct Slot {
    size_t thread;
    uint64_t free;
  };
  void EndVisit() {
    if (visit_ == 0 || threads_.empty()) {
      visit_ = 0;
      return;
    }
    socket_.BatchFor(threads_[position_].thread).Publish();
    visit_ = 0;
  }
  void Drop() {
    EndVisit();
    threads_[position_] = threads_.back();
    threads_.pop_back();
    if (position_ >= threads_.size()) position_ = 0;
  }

  Socket& socket_;
  size_t run_;
  uint64_t& quotaBytes_;
  std::vector<Slot> threads_;
  size_t position_ = 0;
  size_t visit_ = 0;
  uint64_t bytes_ = 0;
  bool quotaStop_ = false;
  bool anyThread_ = false;
};

Memory::ArenaBlock* BlockOf(const Memory::ArenaSpan& span) {
  return span.kind() == Memory::ArenaSpan::kArenaSlice ? span.block() : nullptr;
}

bool IsDataOrFin(const uint8_t* packet) {
  return packet[0] == static_cast<uint8_t>(PktType::Data) ||
         packet[0] == static_cast<uint8_t>(PktType::Fin);
}

}  // namespace

size_t Socket::Transmit(int64_t, ActiveSendThreads& threads, SendPlan& plan, bool& limited,
                        uint64_t& quotaBytes) {
  uint64_t previous = maxsz_.load(std::memory_order_relaxed);
  while (plan.passBudget > previous &&
         !maxsz_.compare_exchange_weak(previous, plan.passBudget, std::memory_order_relaxed)) {
  }
  const std::vector<size_t> order = threads.NextOrder();
  const uint64_t share = plan.passBudget / std::max<size_t>(1, order.size()) + 1;
  PacketDealer dealer(*this, order, share, std::max<size_t>(1, config_.dispatchQueueRun),
                      quotaBytes);

  // The newest acknowledgements first.
  if (SendAckQueue::Buffer* acks = ackQueue_.TakeReady()) {
    acksTaken_ = true;
    size_t sentAcks = 0;
    while (sentAcks < acks->count) {
      const AckPacketEntry& entry = acks->entries[sentAcks];
      if (!dealer.Append(entry.data, entry.length, BlockOf(entry.span))) break;
      ++sentAcks;
    }
    ackQueue_.Release(acks, sentAcks);
  }
  dealer.NextKind();

  uint32_t allowance = plan.pacingAllowance;
  const int64_t nowMs = plan.nowMs;
  const uint32_t rto = sendQueue_.Rto();
  uint32_t scanned = 0, scheduled = 0, fresh = 0, unstamped = 0;
  const size_t tail = sendQueue_.TailIndex();

  // A packet sent before may still wait in a batch, its bytes read by a send
  // thread: then it keeps its old stamp. Otherwise a retransmission counts in
  // the period that sends it: kept in its old period, where the peer counts
  // it on arrival, it would stretch that period's arrival span by about a
  // retransmission timeout and so lower the receive rate the peer reports for
  // it (whether other packets still wait in a batch does not matter, and at
  // speed some nearly always do).
  auto waitsInABatch = [this](const uint8_t* packet) {
    for (size_t i = 0; i < batchCount_; ++i)
      if (SendThreadBatch* batch = MadeBatch(i); batch != nullptr && batch->Holds(packet))
        return true;
    return false;
  };
  auto send = [&](SendRecord& record, bool first) {
    uint8_t* packet = record.buffer.data();
    const bool stamped = IsDataOrFin(packet) && (first || !waitsInABatch(packet));
    if (stamped) StampPeriodId(packet, plan.periodId);
    const size_t length = TransmittedLength(PacketHeader::Read(packet));
    if (!dealer.Append(packet, length, BlockOf(record.buffer))) return false;
    if (!stamped) ++unstamped;
    record.flags &= static_cast<uint8_t>(~SendRecord::kDeclaredLost);
    if (first)
      record.time = nowMs;
    else
      record.MarkResent(nowMs, plan.resendDue);
    if (record.transmissions < UINT8_MAX) ++record.transmissions;
    --allowance;
    return true;
  };
  auto resendable = [](const SendRecord& record) {
    return record.transmissions > 0 && !record.SelectivelyAcked();
  };

  // What the peer's selective acknowledgements showed lost goes first, once,
  // now: a timeout later the span behind it would long have held new packets back.
  dealer.NextKind();
  std::vector<uint32_t>& lost = sendQueue_.DeclaredLost();
  size_t taken = 0;
  for (; taken < lost.size(); ++taken) {
    const size_t index = sendQueue_.IndexOf(lost[taken]);
    if (index == tail) continue;
    SendRecord& record = sendQueue_.RecordAt(index);
    if (record.sequence != lost[taken] || !record.DeclaredLost() || !resendable(record)) continue;
    if (allowance == 0 || !send(record, false)) break;
    ++scheduled;
  }
  lost.erase(lost.begin(), lost.begin() + static_cast<std::ptrdiff_t>(taken));

  // The retransmission scan: records before the resend boundary whose time came.
  dealer.NextKind();
  if (plan.scan) {
    int64_t earliest = INT64_MAX;
    size_t index = plan.scanFirst;
    size_t visited = 0;
    bool stopped = false;
    for (; visited < plan.scanCount; ++visited, index = sendQueue_.NextIndex(index)) {
      SendRecord& record = sendQueue_.RecordAt(index);
      if (!resendable(record)) continue;
      const int64_t due = record.transmissions == 1 ? record.time + rto : record.time;
      if (due > nowMs) {
        earliest = std::min(earliest, due);
        continue;
      }
      if (allowance == 0 || !send(record, false)) {
        stopped = true;
        break;
      }
      ++scanned;
      earliest = std::min(earliest, plan.resendDue);
    }
    // The whole range before the boundary was seen: nothing is due before earliest.
    if (!stopped && index == plan.boundaryIndex) sendQueue_.SetNextScanTime(earliest);
  }

  // The range of the resend schedule that is due.
  dealer.NextKind();
  if (allowance > 0 && dealer.Open() && sendQueue_.ResendDue(nowMs)) {
    const uint32_t due = sendQueue_.DueSequence(nowMs).first;
    size_t index = plan.boundaryIndex;
    bool finished = true;
    uint32_t last = sendQueue_.ResendBoundary() - 1;
    for (; index != tail; index = sendQueue_.NextIndex(index)) {
      SendRecord& record = sendQueue_.RecordAt(index);
      if (record.transmissions == 0 || SequenceNumber::IsAfter(record.sequence, due)) break;
      // One already resent since (declared lost) is due at its own time, which
      // the scan keeps once the boundary has passed it.
      if (resendable(record) && !(record.transmissions > 1 && record.time > nowMs)) {
        if (allowance == 0 || !send(record, false)) {
          finished = false;
          break;
        }
        ++scheduled;
      }
      last = record.sequence;
    }
    if (finished) last = due;
    sendQueue_.AdvanceResendBoundary(last);
    sendQueue_.SetNextScanTime(std::min(sendQueue_.NextScanTime(), nowMs + rto));
  }

  // New records, from the first never sent.
  dealer.NextKind();
  if (allowance > 0 && dealer.Open()) {
    size_t index = sendQueue_.IndexOf(sendQueue_.FirstUnsent());
    bool any = false;
    uint32_t highest = 0;
    for (; index != tail && allowance > 0; index = sendQueue_.NextIndex(index)) {
      SendRecord& record = sendQueue_.RecordAt(index);
      if (!SequenceNumber::IsBefore(record.sequence, plan.highestSendable)) break;
      if (!send(record, true)) break;
      highest = record.sequence;
      any = true;
      ++fresh;
    }
    if (any) sendQueue_.ScheduleResend(highest, plan.resendDue);
  }
  dealer.NextKind();

  sendQueue_.CountPass(fresh, scheduled, scanned, unstamped);
  limited = dealer.Limited();
  ChargeQuota(dealer.Bytes());
  return static_cast<size_t>(fresh) + scheduled + scanned;
}

bool Socket::Dispatch(int64_t nowUs, ActiveSendThreads& threads) {
  std::lock_guard quotaLock(quotaMutex_);
  const size_t passed =
      controlQueue_.ProcessAcks([this, nowUs](const uint8_t* packet, size_t length) {
        sendQueue_.OnControlPacket(nowUs, packet, length);
      });
  if (passed > 0) sendQueue_.ReleaseSelectiveAckedPrefix();
  // The peer has every packet: a held tail may go and a waiting writer may
  // write, at the owner's pass, which would otherwise come only at its next
  // interval (a request-reply exchange pays that wait at every message).
  if (passed > 0 && context_ != nullptr &&
      (tailHeld_.load(std::memory_order_acquire) ||
       wantWritable_.load(std::memory_order_acquire)) &&
      sendQueue_.Count() == 0)
    context_->WakeOwner();

  bool limited = false;
  uint64_t quotaBytes =
      quota_ != nullptr ? quota_->Available(Quota::Direction::kUpload) : UINT64_MAX;
  acksTaken_ = false;
  SendPlan plan;
  sendQueue_.PlanSend(nowUs, plan);
  const size_t pending = sendQueue_.CountUnderPlan(plan);
  bool result;
  size_t sent = 0;
  uint64_t leftover = 0;
  const bool paced = plan.HasWork();
  if (paced) {
    sent = Transmit(nowUs, threads, plan, limited, quotaBytes);
    plan.guard.reset();
    sendQueue_.OnSent(plan.output, limited, nowUs);
    leftover = plan.pacingAllowance > sent ? plan.pacingAllowance - sent : 0;
    result = true;
  } else {
    plan.guard.reset();
    SendThreadBatch::AckCursor cursor{ackQueue_.TakeReady(), 0};
    acksTaken_ = cursor.buffer != nullptr;
    const uint64_t before = quotaBytes;
    bool filled = false;
    if (batchCount_ > 0 && cursor.buffer != nullptr)
      filled = BatchFor(0).FillFromAckQueue(cursor, quotaBytes);
    if (cursor.buffer != nullptr) ackQueue_.Release(cursor.buffer, cursor.index);
    ChargeQuota(before - quotaBytes);
    result = filled || pending != 0;
  }
  if (leftover > 0) {
    urun_.fetch_add(leftover, std::memory_order_relaxed);
    (limited ? noq_ : nopkt_).fetch_add(1, std::memory_order_relaxed);
  }
  runs_.fetch_add(1, std::memory_order_relaxed);
  dispatchSent_ = sent;
  if (sent > 0) timer_.NoteSent();
  timer_.NoteIdle(sent == 0 && pending == 0);
  dispatchDeadline_ = INT64_MAX;
  if (result && !IsConnected() && sent == 0 && !acksTaken_) {
    const int64_t next = IdleDispatchDeadline(nowUs, paced);
    if (next > nowUs) {
      dispatchDeadline_ = next;
      result = false;
    }
  }
  return result;
}

int64_t Socket::IdleDispatchDeadline(int64_t nowUs, bool paced) {
  // A connection not up yet holds only its handshake packet, which goes again
  // on the resend clock; a pass before then changes nothing but what time
  // changes: the rate controller's releases and periods, and the count of
  // packets in flight (a pass takes a release it does not use, and with
  // nothing in flight is given one). What comes off that clock (a timeout,
  // the peer's packets, acknowledgements to send) wakes the thread. A resend
  // that is due but found no release waits for the next release or count.
  int64_t next = std::min(controller_.NextChangeUs(), sendQueue_.NextRecountUs());
  const int64_t dueMs = sendQueue_.NextSendMs(nowUs / 1000);
  if (dueMs != INT64_MAX && (dueMs * 1000 > nowUs || paced)) next = std::min(next, dueMs * 1000);
  return next;
}

Memory::ArenaSpan Socket::CopyToPool(const uint8_t* data, size_t length) {
  // Two blocks of 10 KiB made at the first packets, larger ones after them.
  Memory::ArenaSpan span =
      poolCursor_.AllocateFromArena(packetPool_, length, OnDemandBlockSize(packetPool_, 2, 10240));
  if (!span.empty()) std::memcpy(span.data(), data, length);
  return span;
}

bool Socket::OnStrayPacket(const uint8_t* data, size_t length, const SockAddr& sender) {
  const uint8_t type = data[0];
  if (type != static_cast<uint8_t>(PktType::Reset) && type != static_cast<uint8_t>(PktType::Syn)) {
    StrayMemory& strays = Strays();
    std::lock_guard lock(strays.mutex);
    if (strays.last == sender) return false;
    strays.last = sender;
  }
  // Dropped before it costs a copy: the receive thread reads the other
  // parties' packets of the same wake-up.
  const uint32_t ticket = strays_ != nullptr ? strays_->Take(sender) : 0;
  if (strays_ != nullptr && ticket == StrayShares::kRefused) return false;
  Memory::ArenaSpan span;
  if (!(serviceQueue_.Full() && !serviceQueue_.Grow(serviceQueue_.Count() + 1)))
    span = CopyToPool(data, length);
  if (span.empty()) {
    if (strays_ != nullptr) strays_->Release(ticket);
    return false;
  }
  const size_t tail = serviceQueue_.Tail().load(std::memory_order_relaxed);
  ServiceEntry& entry = serviceQueue_[tail];
  entry.data = span.data();
  entry.length = length;
  entry.span = std::move(span);
  entry.sender = sender;
  entry.strayTicket = ticket;
  serviceQueue_.Tail().store(serviceQueue_.Next(tail), std::memory_order_release);
  return true;
}

SocketDelivery::SocketDelivery(Socket& socket, int64_t arrivalUs)
    : socket_(socket), arrival_(arrivalUs), recvWriter_(socket.recvQueue_) {}

void SocketDelivery::Close() {
  if (closed_) return;
  closed_ = true;
  recvWriter_.Close();
  if (bitmapWriter_) bitmapWriter_->Close();
  if (socket_.context_ == nullptr) return;
  // The dispatch thread may sleep until the next resend of a connection not
  // up yet; what the peer sent (a reset, acknowledgements) it takes now. A
  // connection whose owner holds a tail behind the last few packets waits for
  // their acknowledgement, which the thread would otherwise apply only at
  // its next pass: every short message would pay that wait.
  if (!socket_.IsConnected() ||
      (controlQueued_ && socket_.tailHeld_.load(std::memory_order_acquire) &&
       socket_.sendQueue_.Count() <= Socket::kFewInFlight))
    socket_.context_->DispatchThreadSignal().Wake();
}

bool SocketDelivery::Queue(const uint8_t* data, size_t length, const SockAddr& sender) {
  Memory::ArenaSpan span = socket_.CopyToPool(data, length);
  if (span.empty()) return false;
  const uint8_t* copy = span.data();
  ArenaRing<Socket::ServiceEntry>& queue = socket_.serviceQueue_;
  if (queue.Full() && !queue.Grow(queue.Count() + 1)) return false;
  const size_t tail = queue.Tail().load(std::memory_order_relaxed);
  Socket::ServiceEntry& entry = queue[tail];
  entry.data = copy;
  entry.length = length;
  entry.span = std::move(span);
  entry.sender = sender;
  entry.strayTicket = 0;
  queue.Tail().store(queue.Next(tail), std::memory_order_release);
  queuedForService_ = true;
  return true;
}

void SocketDelivery::OnPacket(const uint8_t* data, size_t length, const SockAddr& sender) {
  const PacketHeader header = PacketHeader::Read(data);
  auto bitmap = [this]() -> BitmapWriter& {
    if (!bitmapWriter_) bitmapWriter_ = std::make_unique<BitmapWriter>(socket_.bitmap_, arrival_);
    return *bitmapWriter_;
  };
  switch (header.Type()) {
    case PktType::Data:
    case PktType::Fin: {
      const bool took = header.Type() == PktType::Data ? recvWriter_.PlaceData(header, data, length)
                                                       : recvWriter_.PlaceFin(header);
      // A packet the queue had no room for is not counted as received: the
      // sender's rate controller then reads this end's overflow as the loss
      // it is and slows to what the owner takes, instead of sending on into
      // a full window and resending what it dropped.
      BitmapWriter& writer = bitmap();
      if (took && writer.Record(header.sequence)) writer.CountPeriod(header.PeriodId());
      return;
    }
    case PktType::Reset: {
      AckIncomingPacket reset;
      reset.data = kQueuedReset.data();
      reset.length = kQueuedReset.size();
      reset.span = Memory::ArenaSpan::Borrow(kQueuedReset.data());
      socket_.controlQueue_.Push(std::move(reset));
      Queue(data, length, sender);
      return;
    }
    case PktType::Syn:
      bitmap();
      Queue(data, length, sender);
      return;
    case PktType::SynAck: {
      BitmapWriter& writer = bitmap();
      writer.SetBase(header.sequence);
      writer.Record(header.sequence);
      if (Queue(data, length, sender)) recvWriter_.LearnFirstSequence(header);
      return;
    }
    default: {
      socket_.timer_.NoteProgress();
      Memory::ArenaSpan span = socket_.CopyToPool(data, length);
      if (span.empty()) return;
      AckIncomingPacket packet;
      packet.data = span.data();
      packet.length = length;
      packet.span = std::move(span);
      socket_.controlQueue_.Push(std::move(packet));
      controlQueued_ = true;
      return;
    }
  }
}

}  // namespace Utp3
