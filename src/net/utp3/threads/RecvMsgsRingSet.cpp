#include "net/utp3/threads/RecvMsgsRingSet.h"

#include <sys/uio.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "net/utp3/threads/RecvMsgsThread.h"

namespace Utp3 {

RecvMsgsEntries::RecvMsgsEntries(Memory::MemoryLimit* limit)
    : arena("RecvMsgsEntries/packets", limit, 0, 0) {}

RecvMsgsRingSet::RecvMsgsRingSet(const ContextConfig& config, Memory::MemoryLimit* limit)
    : config_(config) {
  rings_.reserve(config.maxRecvThreads);
  for (size_t i = 0; i < config.maxRecvThreads; ++i)
    rings_.push_back(std::make_unique<RecvMsgsEntries>(limit));
}

RecvMsgsRingSet::~RecvMsgsRingSet() = default;

uint64_t RecvMsgsRingSet::StartThread(std::shared_ptr<RecvMsgsThread> thread) {
  running_.store(true, std::memory_order_release);
  thread_ = std::move(thread);
  thread_->Start();
  return thread_->Handle();
}

void RecvMsgsRingSet::Join() {
  if (thread_) {
    Wake();
    thread_->Join();
    thread_.reset();
  }
  running_.store(false, std::memory_order_release);
}

RecvMsgsWriter::RecvMsgsWriter(RecvMsgsRingSet& set, size_t index)
    : ring_(set.Ring(index)), set_(set), maximum_(set.Config().maxRecvmmsgPktsPerCall) {}

RecvMsgsWriter::~RecvMsgsWriter() {
  while (set_.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

size_t RecvMsgsWriter::Prepare() {
  const ContextConfig& config = set_.Config();
  const size_t count = static_cast<size_t>(config.mmsgBufferFactor) *
                       config.maxRecvmmsgPktsPerCall * 3;
  ring_.packetSize = config.maxPacketSizeWithHeaders;
  ring_.entries.assign(count, RecvMsgEntry{});
  ring_.headers.assign(count, mmsghdr{});
  ring_.holders.clear();
  ring_.holders.resize(count);
  size_t prepared = 0;
  for (; prepared < count; ++prepared) {
    Memory::ArenaSpan span = ring_.cursor.AllocateFromArena(
        ring_.arena, ring_.packetSize + RecvMsgsEntries::kSlotOverhead);
    if (span.empty()) break;
    auto start = reinterpret_cast<uintptr_t>(span.data());
    uint8_t* buffer = reinterpret_cast<uint8_t*>((start + 7) & ~uintptr_t{7});
    std::memset(buffer, 0, RecvMsgsEntries::kDataOffset);
    const uint64_t size = ring_.packetSize;
    std::memcpy(buffer + RecvMsgsEntries::kSizeOffset, &size, sizeof(size));
    auto* vector = reinterpret_cast<iovec*>(buffer + RecvMsgsEntries::kIovecOffset);
    vector->iov_base = buffer + RecvMsgsEntries::kDataOffset;
    vector->iov_len = ring_.packetSize;
    RecvMsgEntry& entry = ring_.entries[prepared];
    entry.source = buffer + RecvMsgsEntries::kSourceOffset;
    entry.destination = buffer + RecvMsgsEntries::kDestinationOffset;
    entry.data = buffer + RecvMsgsEntries::kDataOffset;
    entry.length = ring_.packetSize;
    msghdr& header = ring_.headers[prepared].msg_hdr;
    header.msg_name = entry.source;
    header.msg_namelen = 128;
    header.msg_iov = vector;
    header.msg_iovlen = 1;
    ring_.holders[prepared] = std::move(span);
  }
  ring_.entries.resize(prepared);
  ring_.headers.resize(prepared);
  ring_.holders.resize(prepared);
  ring_.cursor.Reset();
  ring_.arena.FreeUnreferenced();
  ring_.entryCount.store(prepared, std::memory_order_release);
  return prepared;
}

std::pair<mmsghdr*, size_t> RecvMsgsWriter::Reserve() {
  currentBatch_ =
      percentage_ <= 80 ? std::max<uint32_t>(1, percentage_ * maximum_ / 100) : maximum_;
  const uint64_t n = ring_.entryCount.load(std::memory_order_acquire);
  if (n == 0) return {nullptr, 0};
  const uint64_t write = ring_.writeIndex.load(std::memory_order_relaxed);
  const uint64_t read = ring_.readIndex.load(std::memory_order_acquire);
  const uint64_t limit = (write >= read ? read + n : read) - write - 1;
  const uint64_t free = std::min(n - write, limit);
  const size_t count = static_cast<size_t>(std::min<uint64_t>(currentBatch_, free));
  // The kernel shortens the name length of each slot it fills.
  for (size_t i = 0; i < count; ++i) {
    mmsghdr& slot = ring_.headers[write + i];
    slot.msg_hdr.msg_namelen = 128;
    slot.msg_hdr.msg_flags = 0;
    slot.msg_len = 0;
    ring_.entries[write + i].destination[1] = 0;
  }
  return {count == 0 ? nullptr : &ring_.headers[write], count};
}

bool RecvMsgsWriter::Commit(size_t n) {
  if (n == 0) return false;
  const uint64_t count = ring_.entryCount.load(std::memory_order_relaxed);
  const uint64_t write = ring_.writeIndex.load(std::memory_order_relaxed);
  ring_.writeIndex.store((write + n) % count, std::memory_order_release);
  uint32_t percentage;
  if (n == currentBatch_)
    percentage = percentage_ * 2;
  else
    percentage = static_cast<uint32_t>((n * 110 / maximum_ + 9 * percentage_) / 10);
  percentage_ = std::clamp<uint32_t>(percentage, 5, 100);
  set_.Wake();
  return true;
}

}  // namespace Utp3
