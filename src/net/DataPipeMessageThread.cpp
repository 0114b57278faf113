#include "net/DataPipeMessageThread.h"

#include <utility>

#include "logging/Log.h"
#include "net/ConnectionPool.h"

DataPipeMessageThread::DataPipeMessageThread(ConnectionPool* pool, OwnerPoster poster)
    : DataPipe(pool), poster_(std::move(poster)) {}

void DataPipeMessageThread::SendMT(PacketSpan&& packet) {
  if (GetState() == kInitial || IsReleased()) ASSERT_FATAL();
  if (GetState() >= kError) {
    PacketSpan released = std::move(packet);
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

DataPipe::State DataPipeMessageThread::DataPipeOnState(DataPipe* reporter, State state,
                                                       const DataPipeError& error) {
  if (state != kClosed) return DataPipe::DataPipeOnState(reporter, state, error);
  const State old = GetState();
  if (old >= kClosed) return old;
  SetStateValue(kClosed);
  MutableError().AssignIfUnset(error);
  DataPipe* upper = GetUpper();
  poster_([this] { delete this; });
  if (upper != nullptr) upper->DataPipeOnState(nullptr, kClosed, error);
  return old;
}
