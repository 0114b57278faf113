#include "net/DataPipeMessageThread.h"

#include <utility>

#include "core/SyncMessageThread.h"
#include "logging/Log.h"
#include "net/ConnectionPool.h"

// ---- DataPipeMessageThreadConfig

DataPipeMessageThreadConfig& DataPipeMessageThreadConfig::Default() {
  static DataPipeMessageThreadConfig config;
  return config;
}

bool DataPipeMessageThreadConfig::PostFunction(std::function<void()>&& function) {
  return PostFunctionToMessageThread(std::move(function));
}

bool DataPipeMessageThreadConfig::IsRunning() {
  return !SyncMessageThread::Instance().IsStopping();
}

void DataPipeMessageThreadConfig::AddTimer(std::shared_ptr<ThreadTimer> timer) {
  SyncMessageThread::Instance().GetCoarseTimers().Add(std::move(timer));
}

bool DataPipeMessageThreadConfig::IsOwnThread() {
  return IsOnMessageThread();
}

// ---- DataPipeMessageThread

DataPipeMessageThread::DataPipeMessageThread(ConnectionPool* pool,
                                             DataPipeMessageThreadConfig& config)
    : DataPipe(pool), config_(&config) {
  config_->AddUser();
}

DataPipeMessageThread::DataPipeMessageThread(ConnectionPool* pool, bool incoming,
                                             DataPipeMessageThreadConfig& config)
    : DataPipe(pool, incoming), config_(&config) {
  config_->AddUser();
}

DataPipeMessageThread::~DataPipeMessageThread() {
  config_->RemoveUser();
  ownerRef_.reset();
}

void DataPipeMessageThread::SendMT(PacketSpan&& packet) {
  // Whatever the owner's view of the chain, a write it cannot carry ends
  // here: nobody reads a released pipe, and a chain that has not started
  // (an accepted one whose start is still queued) would lose the bytes or
  // take them out of order. The chain fails instead, so that the owner
  // hears of it and no gap is left in the stream.
  if (IsReleased() || GetState() >= kError) {
    PacketSpan released = std::move(packet);
    return;
  }
  if (GetState() == kInitial) {
    PacketSpan released = std::move(packet);
    if (!failedUnstarted_) {
      failedUnstarted_ = true;
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "%S[%p]: written before the chain started", ClassName().c_str(), this);
      DataPipeRaiseErrorMT(
          DataPipeError::WithText(SE_NET_STREAM_ERROR, "", "written before the chain started"));
    }
    return;
  }
  GetPool()->QueueWrite(GetLower(), std::move(packet));
}

PacketSpan DataPipeMessageThread::AllocSendSpan(size_t length, size_t headroom) {
  ConnectionPool* pool = GetPool();
  Memory::ArenaAllocator& allocator = pool->SendAllocator();
  Memory::ArenaSpan owner = allocator.AllocateFromArena(pool->SendArena(), length + headroom);
  // The network thread releases the spans: the block's count must be settled.
  allocator.FlushPending();
  if (owner.empty()) return PacketSpan();
  uint8_t* data = owner.data() + headroom;
  return PacketSpan{data, length, std::move(owner)};
}

void DataPipeMessageThread::SetTimeoutMT(std::chrono::seconds timeout, bool touch) {
  RunInNetworkThread([this, seconds = static_cast<int64_t>(timeout.count()), touch] {
    if (touch) MarkActivity(PoolSecond());
    SetTimeoutNT(seconds);
  });
}

void DataPipeMessageThread::ResetTimeoutMT() {
  RunInNetworkThread([this] { ResetTimeoutNT(); });
}

void DataPipeMessageThread::Log(const std::string& text) const {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "%S[%p]: %s", ClassName().c_str(), this,
           text.c_str());
}

void DataPipeMessageThread::CloseMT(DataPipe* upper) {
  ownerRef_.reset();
  DataPipe::CloseMT(upper);
}

DataPipe::State DataPipeMessageThread::DataPipeOnState(DataPipe* reporter, State state,
                                                       const DataPipeError& error) {
  if (state != kClosed) return DataPipe::DataPipeOnState(reporter, state, error);
  const State old = GetState();
  // The chain reports closed once; a second report must not delete twice.
  if (old >= kClosed) return old;
  SetStateValue(kClosed);
  MutableError().AssignIfUnset(error);
  // Deletion waits for the owner's thread; the time-out ends here, on the
  // network thread that owns the wheel.
  DisarmForClosing();
  DataPipe* upper = GetUpper();
  // The error may live in a pipe deleted below.
  const DataPipeError reported = error;
  std::function<void()> deletion = [this] { delete this; };
  if (!config_->PostFunction(std::move(deletion))) {
    // The config's thread is gone or stopping: nobody there will free it.
    deletedOffOwnThread_ = true;
    delete this;
  }
  if (upper != nullptr) upper->DataPipeOnState(nullptr, kClosed, reported);
  return old;
}
