#include "net/utp3/SendAckQueue.h"

#include <algorithm>
#include <utility>

#include "logging/Log.h"

namespace Utp3 {

namespace {

constexpr uint64_t kAckBlockSize = 0x20000;

}  // namespace

void SendAckQueue::Buffer::Clear() {
  for (size_t i = 0; i < count; ++i) entries[i] = AckPacketEntry();
  count = 0;
}

SendAckQueue::SendAckQueue(uint16_t connectionId, uint16_t packetSize, Memory::MemoryLimit* limit,
                           std::function<void()> wakeDispatch)
    : connectionId_(connectionId),
      packetSize_(packetSize),
      wakeDispatch_(std::move(wakeDispatch)),
      arena_("SendAckQueue", limit, 0, 0) {}

SendAckQueue::~SendAckQueue() {
  Reset();
}

void SendAckQueue::Reset() {
  for (size_t i = 0; i < SwitchingBuffers<Buffer>::kCount; ++i) buffers_.At(i).Clear();
  pending_.clear();
  allocator_.Reset();
  arena_.FreeUnreferenced();
}

Memory::ArenaSpan SendAckQueue::TakeSpan() {
  Memory::ArenaSpan span = allocator_.Allocate(packetSize_);
  if (!span.empty()) return span;
  Memory::ArenaBlock* block = arena_.FindBestFreeBlock(packetSize_);
  if (block == nullptr) block = arena_.AddBlock(std::max<uint64_t>(kAckBlockSize, packetSize_));
  if (block == nullptr) return {};
  allocator_.Adopt(block, block->capacity());
  return allocator_.Allocate(packetSize_);
}

bool SendAckQueue::AddPacket(PktType type, const ReportRecords* reports,
                             std::span<const uint8_t> lossMap, uint32_t high, uint32_t low) {
  const size_t length = kHeaderSize + (reports != nullptr ? kReportSize : 0) + lossMap.size();
  if (length > packetSize_) return false;
  Memory::ArenaSpan span = TakeSpan();
  if (span.empty()) return false;
  AckPacketEntry entry;
  entry.data = span.data();
  entry.length = WriteAck(span.data(), type, connectionId_, low, high, reports, lossMap);
  entry.span = std::move(span);
  pending_.push_back(std::move(entry));
  return true;
}

void SendAckQueue::Publish() {
  Buffer* buffer = buffers_.TakeFree();
  if (buffer == nullptr) ASSERT_FATAL();
  buffer->Clear();
  if (pending_.size() <= kPacketsPerSet) {
    for (auto& entry : pending_) buffer->entries[buffer->count++] = std::move(entry);
  } else {
    // The first, then the newest backwards.
    buffer->entries[buffer->count++] = std::move(pending_.front());
    for (size_t i = pending_.size() - 1; buffer->count < kPacketsPerSet; --i)
      buffer->entries[buffer->count++] = std::move(pending_[i]);
    lost_.fetch_add(pending_.size() - kPacketsPerSet, std::memory_order_relaxed);
  }
  pending_.clear();
  if (!buffers_.Publish(buffer)) ASSERT_FATAL();
  if (wakeDispatch_) wakeDispatch_();
}

void SendAckQueue::Release(Buffer* buffer, size_t sent) {
  if (sent >= buffer->count) {
    buffer->Clear();
    if (!buffers_.ReturnFree(buffer)) ASSERT_FATAL();
    return;
  }
  for (size_t i = 0; i < sent; ++i) buffer->entries[i] = AckPacketEntry();
  std::move(buffer->entries.begin() + static_cast<std::ptrdiff_t>(sent),
            buffer->entries.begin() + buffer->count, buffer->entries.begin());
  buffer->count = static_cast<uint8_t>(buffer->count - sent);
  if (!buffers_.PutBackReady(buffer)) ASSERT_FATAL();
}

bool SendAckQueue::WriteStats(std::ostream& out) {
  const uint64_t lost = lost_.exchange(0, std::memory_order_relaxed);
  if (lost != 0) out << "oackLost=" << lost;
  out << " ";
  return lost != 0;
}

}  // namespace Utp3
