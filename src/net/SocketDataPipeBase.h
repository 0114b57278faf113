#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/PipeWriteQueue.h"
#include "net/SocketDataPipe.h"
#include "util/QuotaConnection.h"

// The bookkeeping of a stack socket's pipe: its place in the upload and
// download buckets, the bytes it holds for the socket (its own arena) and the
// flags of its write-out, start and once-a-second tick. Network thread of the
// pipe's pool; the buckets' allowances are shared with the quota thread
// through their atomics.
template <class T>
class QuotedConnection {
 public:
  // A TCP write-out runs at once when more than this was queued since the
  // last one began.
  static constexpr uint64_t kImmediateWriteOut = 131072;

 protected:
  QuotedConnection(const Quota::Links& links, Quota::ConnectionClass connectionClass,
                   Quota::TransportKind kind, bool serviceConnection, bool startPending)
      : quota_(links, connectionClass, kind),
        writeQueue_("QuotedConnection/outgoing", nullptr, kPreallocatedBlocks,
                    kPreallocatedBlockSize),
        serviceConnection_(serviceConnection),
        startPending_(startPending) {}
  ~QuotedConnection() = default;
  QuotedConnection(const QuotedConnection&) = delete;
  QuotedConnection& operator=(const QuotedConnection&) = delete;

  static constexpr size_t kPreallocatedBlocks = 2;
  static constexpr uint64_t kPreallocatedBlockSize = 32768;

  Quota::Connection quota_;
  PipeWriteQueue writeQueue_;
  // The queue's overflow count at the last complete write-out: the entries
  // spilled since then are the slow hits.
  uint64_t slowHitsMark_ = 0;
  bool wroteSinceTick_ = false;
  bool readSinceTick_ = false;
  // Network thread: a byte moved either way keeps the pipe active.
  bool oneWayActivity_ = false;
  bool dataQueued_ = false;
  bool flushRegistered_ = false;
  const bool serviceConnection_;
  bool startPending_;
  uint64_t queuedBytes_ = 0;
};

// The connection class a socket pipe registers with: exempt for the agent's
// own services, else local or remote by the bind and LAN rules.
Quota::ConnectionClass SocketPipeConnectionClass(const SockAddr& remote, bool serviceConnection);
// "Socket=%p writeData is slow, hit count=%d".
void LogSlowWriteData(const void* connection, uint64_t hits);
// Whether the network settings disable the address's family.
bool SocketPipeFamilyDisabled(const SockAddr& address);

// The common socket end of TCP and the uTP transports (T is the concrete
// pipe): the write queue with its once-a-pass write-out, the bandwidth
// accounting of received and sent bytes, the start, state and close rules of
// a socket end, and the once-a-second tick.
//
// T supplies, as members the template calls (they may be private with the
// template a friend):
//   bool HasSocket() const;                               the stack socket exists
//   size_t SocketWrite(const uint8_t* data, size_t n);    bytes the stack took
//   void CloseSocket();                                   detach and close; none: nothing
// and may replace WriteData() (the write-out) with its own of the same form.
// T's destructor closes its stack socket first.
//
// Threads: the network thread of the pool that owns the pipe; no lock.
template <class T>
class SocketDataPipeBase : public SocketDataPipe, private QuotedConnection<T> {
 public:
  // How a write meets the stack: uTP hands it to the stack first and queues
  // what the stack did not take; TCP queues every write and writes out once
  // more than kImmediateWriteOut bytes wait.
  enum class WriteRule { kStackFirst, kQueueFirst };

  // incoming: the stack socket exists already (an accepted connection); the
  // pipe refuses received data and passes no state up until it starts.
  SocketDataPipeBase(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport,
                     const Quota::Links& links, bool serviceConnection, bool incoming,
                     WriteRule rule)
      : SocketDataPipe(pool, remote, transport, incoming),
        QuotedConnection<T>(links, SocketPipeConnectionClass(remote, serviceConnection),
                            static_cast<Quota::TransportKind>(transport), serviceConnection,
                            incoming),
        rule_(rule) {
    StartActivityClock();
  }
  // The write-out registered for this pass is dropped without running; the
  // queued bytes go back to the arena and the buckets forget the connection.
  ~SocketDataPipeBase() override { GetPool()->DropDeferredAction(this); }

  void StartNT() override { StartSocketEnd(true); }
  // 1 (true) when the stack took every byte at once (TCP: when an immediate
  // write-out emptied the queue); else the rest is queued and false.
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  // Writes out now; true when nothing is left queued.
  bool Flush() override { return Self().WriteData(); }
  // Closing closes the stack socket first; closing twice is fatal.
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;
  void FlushPendingWriteData() override { Self().WriteData(); }
  bool HasPendingWrites() const override { return !this->writeQueue_.IsEmpty(); }
  uint64_t UnsentBytes() const override { return unsent_.load(std::memory_order_relaxed); }
  void SetQuota(const Quota::Transfer* owner, bool limited) override {
    this->quota_.Request(owner, limited);
  }
  void SetReadGate(std::shared_ptr<const std::atomic<bool>> gate) override {
    readGate_ = std::move(gate);
  }
  bool IsReadGateClosed() const { return readGate_ != nullptr && readGate_->load(); }
  // Rates, arena trimming and the activity time.
  void OnSecondTick(int64_t now) override;

  // The write-out of the queue, in order; true when nothing is left.
  bool WriteData();
  // At most one write-out per pass: the pool's deferred action runs it.
  void RegisterPendingWriteDataFlush();

  // ---- For the concrete pipe and tests.
  // Bytes of wanted that may be read now: 0 before the start, else cut to
  // the download allowances.
  uint64_t ReadAllowance(uint64_t wanted) const;
  // Charges bytes read to the download entry (its second allowance first).
  void ChargeRead(uint64_t bytes);
  // Bytes of wanted that may be sent now (the upload allowances).
  uint64_t WriteAllowance(uint64_t wanted) const {
    return std::min(wanted, this->quota_.Available(Quota::Direction::kUpload));
  }
  void ChargeWrite(uint64_t bytes) { this->quota_.Consume(Quota::Direction::kUpload, bytes); }
  // The receive path of the uTP wrappers: takes what the allowances let
  // through into the chain above and charges it; returns the bytes taken.
  size_t DeliverFromStack(std::span<uint8_t> bytes);
  // Drops every queued byte.
  void ClearWriteQueue();

  PipeWriteQueue& GetWriteQueue() { return this->writeQueue_; }
  const Quota::Connection& GetQuota() const { return this->quota_; }
  // For a stack that charges the upload allowance itself (uTP3).
  Quota::Connection& MutableQuota() { return this->quota_; }
  // Entries spilled past the ring since the last complete write-out.
  uint64_t SlowHits() const { return this->writeQueue_.OverflowTotal() - this->slowHitsMark_; }
  // The address the slow-write line names.
  const void* QuotedConnectionAddress() const {
    return static_cast<const QuotedConnection<T>*>(this);
  }
  bool IsServiceConnection() const { return this->serviceConnection_; }
  bool IsStartPending() const { return this->startPending_; }
  bool IsDataQueued() const { return this->dataQueued_; }
  bool IsFlushRegistered() const { return this->flushRegistered_; }
  bool WroteSinceTick() const { return this->wroteSinceTick_; }
  bool ReadSinceTick() const { return this->readSinceTick_; }
  void SetReadSinceTick() { this->readSinceTick_ = true; }
  // Network thread: from now on a second in which bytes moved either way is
  // active (see OnSecondTick).
  void CountOneWayActivity() { this->oneWayActivity_ = true; }
  uint64_t QueuedBytes() const { return this->queuedBytes_; }

 protected:
  // The socket end's start: the pool's sets and poll, the family check
  // (SE_OPERATION_DENIED), an incoming pipe's connected report, the quota
  // set and the activity time. A concrete StartNT runs it after its own
  // steps.
  void StartSocketEnd(bool registerWithPoll);
  // Raises error unless the pipe is in error or beyond.
  void RaiseErrorIfActive(const DataPipeError& error) {
    if (GetState() < kError) DataPipeRaiseError(error);
  }

 private:
  T& Self() { return static_cast<T&>(*this); }
  const T& Self() const { return static_cast<const T&>(*this); }
  // The stack-first rule's write while nothing is queued: true when the
  // stack took all; sent gets what it took (0 when nothing was tried).
  bool SendDirect(const uint8_t* data, size_t length, size_t* sent);
  // Marks the queue in use, then writes out at once (TCP past the
  // threshold) or registers the pass's write-out.
  bool FinishQueuedWrite();
  // Publishes the write queue's size for UnsentBytes.
  void NoteUnsent() { unsent_.store(this->writeQueue_.Bytes(), std::memory_order_relaxed); }

  const WriteRule rule_;
  // Set by the chain's top pipe; network thread.
  std::shared_ptr<const std::atomic<bool>> readGate_;
  // The write queue's size, for readers on other threads.
  std::atomic<uint64_t> unsent_{0};
};

// ---- Definitions

template <class T>
void SocketDataPipeBase<T>::StartSocketEnd(bool registerWithPoll) {
  StartSteps(registerWithPoll);
  this->startPending_ = false;
  if (!this->serviceConnection_) {
    const SockAddr& remote = GetInfo() != nullptr
                                 ? DataPipeInfo::AddressOrEmpty(GetInfo()->GetRemoteAddress())
                                 : DataPipeInfo::AddressOrEmpty(std::nullopt);
    if (SocketPipeFamilyDisabled(remote)) {
      DataPipeRaiseError(DataPipeError(SE_OPERATION_DENIED));
      return;
    }
  }
  if (!IsOutgoing()) {
    DataPipeOnState(nullptr, kConnected, DataPipeError());
    // Never higher than the stored state: it closes the stack socket when a
    // state of 2 or more came before the start.
    const DataPipeError stored = GetError();
    DataPipeOnState(nullptr, GetState(), stored);
  }
  if (this->quota_.HasEntry(Quota::Direction::kUpload) &&
      this->quota_.HasEntry(Quota::Direction::kDownload)) {
    GetPool()->StreamPipes().insert(this);
  }
  if (HasOwnActivityRecord()) SetActivityTime(PoolSecond());
}

template <class T>
bool SocketDataPipeBase<T>::SendDirect(const uint8_t* data, size_t length, size_t* sent) {
  *sent = 0;
  if (rule_ == WriteRule::kQueueFirst || this->dataQueued_) return false;
  *sent = Self().SocketWrite(data, length);
  if (*sent != 0) this->wroteSinceTick_ = true;
  return *sent >= length;
}

template <class T>
bool SocketDataPipeBase<T>::FinishQueuedWrite() {
  this->dataQueued_ = true;
  NoteUnsent();
  if (rule_ == WriteRule::kQueueFirst &&
      this->queuedBytes_ > QuotedConnection<T>::kImmediateWriteOut && Self().WriteData()) {
    return true;
  }
  RegisterPendingWriteDataFlush();
  return false;
}

template <class T>
bool SocketDataPipeBase<T>::Write(PacketSpan&& span) {
  PacketSpan taken = std::move(span);
  if (!Self().HasSocket()) {
    ClearWriteQueue();
    return false;
  }
  size_t sent = 0;
  if (SendDirect(taken.data, taken.length, &sent)) return true;
  taken.data += sent;
  taken.length -= sent;
  this->queuedBytes_ += taken.length;
  this->writeQueue_.Commit();
  this->writeQueue_.Push(std::move(taken));
  return FinishQueuedWrite();
}

template <class T>
bool SocketDataPipeBase<T>::Write(std::span<const uint8_t> bytes) {
  if (!Self().HasSocket()) {
    ClearWriteQueue();
    return false;
  }
  size_t sent = 0;
  if (SendDirect(bytes.data(), bytes.size(), &sent)) return true;
  bytes = bytes.subspan(sent);
  this->queuedBytes_ += bytes.size();
  if (!this->writeQueue_.Append(bytes.data(), bytes.size())) {
    // The bytes of this write are lost.
    RaiseErrorIfActive(DataPipeError::WithText(SE_NOT_ENOUGH_MEMORY, "Out of memory", ""));
  }
  return FinishQueuedWrite();
}

template <class T>
void SocketDataPipeBase<T>::RegisterPendingWriteDataFlush() {
  if (this->flushRegistered_) return;
  this->flushRegistered_ = true;
  GetPool()->SetDeferredAction(this, [this] {
    this->flushRegistered_ = false;
    Self().WriteData();
  });
}

template <class T>
bool SocketDataPipeBase<T>::WriteData() {
  if (!this->dataQueued_) return true;
  if (!Self().HasSocket()) {
    ClearWriteQueue();
    return true;
  }
  this->queuedBytes_ = 0;
  bool wrote = false;
  // Front commits the open block once the entries before it are written.
  while (PacketSpan* entry = this->writeQueue_.Front()) {
    const size_t length = entry->length;
    const size_t sent = Self().SocketWrite(entry->data, length);
    wrote = true;
    if (sent != 0) this->wroteSinceTick_ = true;
    this->writeQueue_.Consume(sent);
    if (sent < length) {
      NoteUnsent();
      return false;
    }
  }
  NoteUnsent();
  this->dataQueued_ = false;
  if (const uint64_t hits = SlowHits(); hits != 0) {
    LogSlowWriteData(QuotedConnectionAddress(), hits);
    this->slowHitsMark_ = this->writeQueue_.OverflowTotal();
  }
  // The chain above may wait for its output to be taken before it reads on.
  if (wrote && GetState() < kError) DataPipe::OnWritable();
  return true;
}

template <class T>
void SocketDataPipeBase<T>::ClearWriteQueue() {
  this->writeQueue_.Clear();
  NoteUnsent();
  this->dataQueued_ = false;
}

template <class T>
void SocketDataPipeBase<T>::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  if (state == kClosing) {
    if (GetState() >= kClosing) ASSERT_FATAL();
    Self().CloseSocket();
  }
  SocketDataPipe::SetState(caller, state, error);
}

template <class T>
DataPipe::State SocketDataPipeBase<T>::DataPipeOnState(DataPipe* reporter, State state,
                                                       const DataPipeError& error) {
  const State old = GetState();
  if (this->startPending_ && state != kClosed) {
    // Recorded only: the upper pipe learns it when it binds.
    if (state > old) {
      SetStateValue(state);
      MutableError().AssignIfUnset(error);
    }
    return old;
  }
  if (state >= kReady) Self().CloseSocket();
  return SocketDataPipe::DataPipeOnState(reporter, state, error);
}

template <class T>
uint64_t SocketDataPipeBase<T>::ReadAllowance(uint64_t wanted) const {
  if (this->startPending_) return 0;
  if (IsReadGateClosed()) return 0;
  return std::min(wanted, this->quota_.Available(Quota::Direction::kDownload));
}

template <class T>
void SocketDataPipeBase<T>::ChargeRead(uint64_t bytes) {
  this->quota_.Consume(Quota::Direction::kDownload, bytes);
  this->readSinceTick_ = true;
}

template <class T>
size_t SocketDataPipeBase<T>::DeliverFromStack(std::span<uint8_t> bytes) {
  const auto count = static_cast<size_t>(ReadAllowance(bytes.size()));
  if (count == 0) return 0;
  this->readSinceTick_ = true;
  DeliverReceived(bytes.first(count));
  this->quota_.Consume(Quota::Direction::kDownload, count);
  return count;
}

template <class T>
void SocketDataPipeBase<T>::OnSecondTick(int64_t now) {
  if (!Self().HasSocket()) return;
  if (GetInfo() != nullptr && this->quota_.HasEntry(Quota::Direction::kUpload) &&
      this->quota_.HasEntry(Quota::Direction::kDownload)) {
    GetInfo()->UpdateRates(this->quota_.Total(Quota::Direction::kDownload),
                           this->quota_.Total(Quota::Direction::kUpload), 1);
  }
  this->writeQueue_.GetArena().ReleaseUnusedGradually();
  // A second is active when bytes moved both ways, so that a link whose
  // own keep-alives still go out to a peer that sends nothing times out;
  // with one-way activity (an HTTP exchange: a long upload, a long answer)
  // a byte moved either way is enough. A write the peer never takes moves
  // none.
  bool active = this->wroteSinceTick_ && this->readSinceTick_;
  if (this->oneWayActivity_) {
    // What the peer took, not what went into the socket's buffer: that may
    // hold megabytes a slow reader takes a minute for, the socket idle
    // meanwhile, or bytes a peer that reads nothing never takes.
    bool took = this->wroteSinceTick_;
    if constexpr (requires(T & pipe) { pipe.PeerTookBytesSinceTick(); }) {
      took = Self().PeerTookBytesSinceTick();
    }
    active = this->readSinceTick_ || took;
  }
  if (active) {
    this->wroteSinceTick_ = false;
    this->readSinceTick_ = false;
    if (HasOwnActivityRecord()) SetActivityTime(now);
  }
}
