#include "net/DataPipe.h"

#include <algorithm>
#include <typeinfo>
#include <utility>

#include "logging/Log.h"
#include "logging/LogThrottle.h"
#include "net/ConnectionPool.h"
#include "util/TypeName.h"

// ---- Construction and identity

DataPipe::DataPipe(ConnectionPool* pool) : pool_(pool) {
  if (pool_ != nullptr) pool_->AddPipe();
}

DataPipe::DataPipe(ConnectionPool* pool, bool incoming) : DataPipe(pool) {
  direction_ = incoming ? 'd' : 'e';
}

DataPipe::DataPipe(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport, bool incoming)
    : DataPipe(pool, incoming) {
  info_ = std::make_shared<DataPipeInfo>(SockAddr(), remote);
  transport_ = transport;
}

DataPipe::~DataPipe() {
  if (GetState() != kClosed || armed_) ASSERT_FATAL();
  if (pool_ != nullptr) pool_->RemovePipe();
}

bool DataPipe::IsOutgoing() const {
  if (direction_ == 'c') ASSERT_FATAL();
  return direction_ == 'e';
}

TRANSPORT DataPipe::GetTransport() const {
  if (transport_ == TRANSPORT::UNKNOWN) ASSERT_FATAL();
  return transport_;
}

const char* DataPipe::GetTransportName() const {
  return TransportToString(GetTransport());
}

TRANSPORT DataPipe::GetBottomTransport() const {
  const DataPipe* pipe = this;
  while (pipe->lower_ != nullptr) pipe = pipe->lower_;
  return pipe->GetTransport();
}

DataPipe* DataPipe::GetBottomPipe() {
  DataPipe* pipe = this;
  while (pipe->lower_ != nullptr && pipe->lower_->upper_ == pipe) pipe = pipe->lower_;
  return pipe;
}

std::string DataPipe::ClassName() const {
  return DemangledTypeName(typeid(*this));
}

int64_t DataPipe::PoolSecond() const {
  return pool_ != nullptr ? pool_->CurrentSecond() : 0;
}

// ---- The default operations

void DataPipe::StartNT() {
  SetStarted();
  if (lower_ != nullptr && !lower_->started_) lower_->StartNT();
}

void DataPipe::SetStarted() {
  if (started_) ASSERT_FATAL();
  started_ = true;
}

bool DataPipe::Write(PacketSpan&& span) {
  if (lower_ == nullptr) ASSERT_FATAL();
  return lower_->Write(std::move(span));
}

bool DataPipe::Write(std::span<const uint8_t> bytes) {
  if (lower_ == nullptr) ASSERT_FATAL();
  return lower_->Write(bytes);
}

bool DataPipe::Flush() {
  return lower_ != nullptr && lower_->Flush();
}

void DataPipe::DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                                   SocketPipe::WriteContinue* next) {
  if (upper_ != nullptr) {
    upper_->DataPipeOnDataStart(lower, received, next);
    return;
  }
  *received = std::span<uint8_t>();
}

void DataPipe::OnWritable() {
  if (upper_ != nullptr) upper_->OnWritable();
}

void DataPipe::SetState(DataPipe*, State state, const DataPipeError& error) {
  if (GetState() >= state) return;
  SetStateValue(state);
  error_.AssignIfUnset(error);
  if (state != kClosing) {
    if (lower_ != nullptr) lower_->SetState(this, state, error);
    return;
  }
  DropQueuedSends(pool_, this);
  DisarmForClosing();
  if (lower_ != nullptr) {
    lower_->SetState(this, kClosing, error);
    return;
  }
  // A chain whose bottom is no socket end: the closed report starts here,
  // unless a pipe bound below meanwhile took the closing on (its own
  // report, posted later, then deletes this one).
  RunInNetworkThread([this] {
    if (lower_ == nullptr) DataPipeOnState(nullptr, kClosed, DataPipeError());
  });
}

void DataPipe::DisarmForClosing() {
  if (!armed_) return;
  armed_ = false;
  if (!pool_->GetTimerWheel().Remove(this)) ASSERT_FATAL();
}

void DataPipe::Close() {
  if (GetState() > kError) ASSERT_FATAL();
  SetState(nullptr, kClosing, error_);
}

void DataPipe::MarkTaken() {
  if (lower_ != nullptr) lower_->MarkTaken();
}

void DataPipe::CloseMT(DataPipe*) {
  if (upper_ == nullptr && !released_) ASSERT_FATAL();
  if (lower_ != nullptr) lower_->CloseMT(this);
}

DataPipe::State DataPipe::DataPipeOnState(DataPipe*, State state, const DataPipeError& error) {
  const State old = GetState();
  if (old >= state) return old;
  SetStateValue(state);
  error_.AssignIfUnset(error);
  // A chain closing from below ends this pipe's time-out too: the wheel
  // must not hold a pipe that is about to be deleted.
  if (state >= kClosing) DisarmForClosing();
  if (state == kClosed) {
    if (old != kClosing) ASSERT_FAILED();
    DataPipe* upper = upper_;
    delete this;
    if (upper != nullptr) upper->DataPipeOnState(nullptr, kClosed, DataPipeError());
    return old;
  }
  if (upper_ != nullptr) upper_->DataPipeOnState(this, state, error_);
  return old;
}

void DataPipe::FlushPendingWriteData() {}

void DataPipe::OnDataConsumed(uint64_t count) {
  if (lower_ == nullptr) ASSERT_FATAL();
  lower_->OnDataConsumed(count);
}

void DataPipe::OnDataConsumed(std::span<uint8_t> bytes) {
  if (lower_ == nullptr) ASSERT_FATAL();
  lower_->OnDataConsumed(bytes);
}

bool DataPipe::HasPendingWrites() const {
  return false;
}

uint64_t DataPipe::UnsentBytes() const {
  return 0;
}

void DataPipe::SetQuota(const Quota::Transfer*, bool) {
  ASSERT_FATAL();
}

void DataPipe::SetReadGate(std::shared_ptr<const std::atomic<bool>>) {}

// ---- Building a chain

void DataPipe::PropagateFromLower(DataPipe* lower) {
  if (lower->transport_ != TRANSPORT::UNKNOWN) {
    for (DataPipe* pipe = this; pipe != nullptr && pipe->transport_ == TRANSPORT::UNKNOWN;
         pipe = pipe->upper_) {
      pipe->transport_ = lower->transport_;
    }
  }
  if (lower->info_ != nullptr) {
    for (DataPipe* pipe = this; pipe != nullptr && pipe->info_ == nullptr; pipe = pipe->upper_) {
      pipe->info_ = lower->info_;
    }
  }
}

void DataPipe::BindSteps(DataPipe* lower) {
  lower_ = lower;
  if (lower->direction_ != 'c' && direction_ == 'c') {
    direction_ = lower->direction_;
  } else if (direction_ != 'c' && lower->direction_ == 'c') {
    lower->direction_ = direction_;
  }
  PropagateFromLower(lower);
  lower->upper_ = this;
}

void DataPipe::Unbind(bool networkThread) {
  ClearNext();
  const DataPipeError disabled(SE_NET_PROTOCOL_DISABLED);
  if (networkThread) {
    DataPipeRaiseError(disabled);
  } else {
    DataPipeRaiseErrorMT(disabled);
  }
}

void DataPipe::LinkToMultiplexor(DataPipe* multiplexor) {
  lower_ = multiplexor;
  PropagateFromLower(multiplexor);
}

void DataPipe::BindWithNext(DataPipe* lower) {
  if (lower == nullptr) {
    Unbind(false);
    return;
  }
  if (GetState() != kInitial || lower->GetState() != kInitial) ASSERT_FATAL();
  BindSteps(lower);
}

void DataPipe::BindWithNextMT(DataPipe* lower) {
  if (lower == nullptr) ASSERT_FATAL();
  BindSteps(lower);
  RunInNetworkThread([this, lower] { SyncStates(this, lower); });
}

void DataPipe::BindWithNextNT(DataPipe* lower) {
  if (lower == nullptr) {
    Unbind(true);
    return;
  }
  BindSteps(lower);
  SyncStates(this, lower);
}

void DataPipe::SyncStates(DataPipe* upper, DataPipe* lower) {
  if (upper->GetState() < lower->GetState()) {
    upper->DataPipeOnState(lower, lower->GetState(), lower->error_);
  }
  if (lower->GetState() < upper->GetState()) {
    lower->SetState(upper, upper->GetState(), upper->error_);
  }
}

void DataPipe::ClearNext() {
  lower_ = nullptr;
  SetActivityTime(PoolSecond());
}

void DataPipe::StackInitialized() {
  if (startPosted_) ASSERT_FATAL();
  startPosted_ = true;
  RunInNetworkThread([this] {
    DataPipe* top = this;
    while (top->upper_ != nullptr) top = top->upper_;
    top->StartNT();
  });
}

// ---- Threads, errors and release

void DataPipe::RunInNetworkThread(std::function<void()> function) {
  // A pipe is closed on the network thread before anything deletes it, so
  // a mark still clear there means the pipe is whole.
  pool_->RunInNetworkThread(
      [closed = std::weak_ptr<std::atomic<bool>>(closedMark_), function = std::move(function)] {
        const std::shared_ptr<std::atomic<bool>> mark = closed.lock();
        if (mark != nullptr && !mark->load()) function();
      });
}

void DataPipe::DataPipeRaiseError(const DataPipeError& error) {
  // Every connection an outsider opens and drops raises one.
  static LogThrottle outsidersLine;
  bool throttled = false;
  for (const DataPipe* pipe = this; pipe != nullptr && !throttled; pipe = pipe->lower_) {
    throttled = pipe->errorLinesThrottled_;
  }
  for (const DataPipe* pipe = upper_; pipe != nullptr && !throttled; pipe = pipe->upper_) {
    throttled = pipe->errorLinesThrottled_;
  }
  if (!throttled) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "%S[%p]: raised error %s",
             ClassName().c_str(), this, error.ToString().c_str());
  } else if (const uint64_t count = outsidersLine.Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "%S[%p]: raised error %s (%t since the last such line)", ClassName().c_str(), this,
             error.ToString().c_str(), count);
  }
  error_ = error;
  DataPipeOnState(nullptr, kError, error);
}

void DataPipe::DataPipeRaiseErrorMT(const DataPipeError& error) {
  RunInNetworkThread([this, error] { DataPipeRaiseError(error); });
}

void DataPipe::DeletePipePtr() {
  if (released_) ASSERT_FATAL();
  released_ = true;
  CloseMT(nullptr);
  RunInNetworkThread([this] { ReleaseStepNT(); });
}

void DataPipe::ReleaseStepNT() {
  if (!gracefulClosing_) {
    CloseNT();
    return;
  }
  DataPipe* bottom = GetBottomPipe();
  if (pool_->IsPausedNT() || !pool_->HasPendingOutput(this, bottom)) {
    CloseNT();
    return;
  }
  pool_->AppendClosing(this, bottom);
}

void DataPipe::CloseNT() {
  pool_->StreamPipes().erase(this);
  {
    std::lock_guard<std::mutex> hold(pool_->ListenLock());
    pool_->ListenPipes().erase(this);
  }
  Close();
}

void DataPipe::DropQueuedSends(ConnectionPool* pool, DataPipe* pipe) {
  if (pool == nullptr) return;
  pool->GetWriteQueue().DropFor(pipe);
  pool->GetStaging().Drop(pipe);
}

void DataPipe::StageWrite(PacketSpan&& packet) {
  if (GetState() == kInitial) ASSERT_FATAL();
  if (GetState() >= kError) return;
  pool_->AddStagedWrite(lower_, std::move(packet));
  pool_->GetPoll().Wake();
}

PacketSpan DataPipe::AllocSpan(size_t length) {
  Memory::ArenaAllocator& allocator = pool_->ReceiveAllocator();
  Memory::ArenaSpan owner = allocator.AllocateFromArena(pool_->ReceiveArena(), length);
  // The spans may go on to the core thread, which releases them.
  allocator.FlushPending();
  if (owner.empty()) return PacketSpan();
  uint8_t* data = owner.data();
  return PacketSpan{data, length, std::move(owner)};
}

// ---- Activity and time-outs

void DataPipe::StartActivityClockAt(int64_t second) {
  if (ownRecord_ || linked_) ASSERT_FATAL();
  ownRecord_ = true;
  lastActivity_ = second;
}

void DataPipe::SetActivityTime(int64_t second) {
  ownRecord_ = true;
  lastActivity_ = second;
  linked_ = false;
  activityLink_ = nullptr;
}

void DataPipe::TouchActivity() {
  if (linked_) SetActivityTime(PoolSecond());
}

DataPipe* DataPipe::ActivityOwner() {
  DataPipe* pipe = this;
  while (!pipe->ownRecord_) {
    if (!pipe->linked_ || pipe->activityLink_ == nullptr) return nullptr;
    pipe = pipe->activityLink_;
  }
  return pipe;
}

const DataPipe* DataPipe::ActivityOwner() const {
  return const_cast<DataPipe*>(this)->ActivityOwner();
}

DataPipe* DataPipe::NearestLowerRecord() const {
  DataPipe* lower = lower_;
  while (lower != nullptr && !lower->ownRecord_) lower = lower->lower_;
  return lower;
}

void DataPipe::MarkActivity(int64_t second) {
  DataPipe* owner = ActivityOwner();
  // Not linked yet: the record that arming a time-out will link it to.
  if (owner == nullptr && !ownRecord_) owner = NearestLowerRecord();
  if (owner != nullptr) owner->lastActivity_ = second;
}

int64_t DataPipe::GetActivityTime() const {
  const DataPipe* owner = ActivityOwner();
  if (owner == nullptr) ASSERT_FATAL();
  return owner->lastActivity_;
}

void DataPipe::SetTimeoutNT(int64_t seconds) {
  if (armed_) {
    armed_ = false;
    if (!pool_->GetTimerWheel().Remove(this)) ASSERT_FATAL();
  }
  if (GetState() > kReady) return;
  timeout_ = seconds;
  armed_ = true;
  expired_ = false;
  if (!ownRecord_) {
    DataPipe* lower = NearestLowerRecord();
    if (lower == nullptr) ASSERT_FATAL();
    activityLink_ = lower;
    linked_ = true;
  }
  pool_->GetTimerWheel().Schedule(this);
}

void DataPipe::ResetTimeoutNT() {
  if (!armed_) return;
  armed_ = false;
  if (!pool_->GetTimerWheel().Remove(this)) ASSERT_FATAL();
}

// ---- Received data

void DataPipe::ResetNextWrite(std::span<uint8_t> previous, const SocketPipe::WriteContinue& next) {
  const size_t already = static_cast<size_t>(nextWrite_.destination.data() - previous.data());
  if (nextWrite_.destination.data() < previous.data() || already > previous.size()) ASSERT_FATAL();
  nextWrite_ = next;
  nextWrite_.Advance(already);
  if (nextWrite_.destination.empty() && nextWrite_.HasContinuation()) nextWrite_.Call();
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "%S[%p]: Pipe %p reset _nextWrite to %z bytes, already read=%z, original next was %z",
           ClassName().c_str(), this, this, nextWrite_.destination.size(), already,
           previous.size());
}

bool DataPipe::DeliverReceived(std::span<uint8_t> received) {
  while (!received.empty()) {
    const size_t before = received.size();
    auto& destination = nextWrite_.destination;
    if (!destination.empty()) {
      const size_t count = std::min(destination.size(), received.size());
      std::copy_n(received.data(), count, destination.data());
      nextWrite_.Advance(count);
      received = received.subspan(count);
      if (destination.empty() && nextWrite_.HasContinuation()) nextWrite_.Call();
      continue;
    }
    if (upper_ == nullptr) return true;  // nobody above: the bytes are dropped
    upper_->DataPipeOnDataStart(this, &received, &nextWrite_);
    if (received.size() == before && nextWrite_.destination.empty()) return false;
  }
  return true;
}

// ---- TerminalDataPipe

void TerminalDataPipe::CloseMT(DataPipe*) {}

void TerminalDataPipe::StartActivityClock() {
  StartActivityClockAt(PoolSecond());
}
