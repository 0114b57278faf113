#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

#include "net/utp3/PacketHeader.h"
#include "util/MemArena.h"
#include "util/SwitchingBuffers.h"

namespace Utp3 {

// One prepared acknowledgement packet.
struct AckPacketEntry {
  const uint8_t* data = nullptr;
  size_t length = 0;
  Memory::ArenaSpan span;
};

// The newest set of a socket's acknowledgement packets, built on the
// acknowledgement thread and taken whole by the dispatch thread's send step
// through a three-buffer exchange: a set the sender has not taken yet is
// superseded by the next, never queued behind it. At most 10 packets a set:
// the first and the nine newest.
//
// Threads: the acknowledgement thread writes (AddPacket, Publish); the
// dispatch thread takes and releases.
class SendAckQueue {
 public:
  static constexpr size_t kPacketsPerSet = 10;
  struct Buffer {
    std::array<AckPacketEntry, kPacketsPerSet> entries;
    uint8_t count = 0;
    void Clear();
  };

  SendAckQueue(uint16_t connectionId, uint16_t packetSize, Memory::MemoryLimit* limit,
               std::function<void()> wakeDispatch);
  ~SendAckQueue();
  SendAckQueue(const SendAckQueue&) = delete;
  SendAckQueue& operator=(const SendAckQueue&) = delete;

  // Acknowledgement thread: one packet of the running generation (false:
  // no memory, the packet is not sent); Publish ends the generation.
  bool AddPacket(PktType type, const ReportRecords* reports, std::span<const uint8_t> lossMap,
                 uint32_t high, uint32_t low);
  void Publish();

  // Dispatch thread: the ready set or null; then Release with the number of
  // its packets that were sent.
  Buffer* TakeReady() { return buffers_.TakeReady(); }
  void Release(Buffer* buffer, size_t sent);

  bool WriteStats(std::ostream& out);
  // Only while neither thread runs.
  void Reset();

 private:
  Memory::ArenaSpan TakeSpan();

  SwitchingBuffers<Buffer> buffers_;
  uint16_t connectionId_;
  uint16_t packetSize_;
  std::function<void()> wakeDispatch_;
  Memory::Arena arena_;
  Memory::ArenaAllocator allocator_;
  std::atomic<uint64_t> lost_{0};
  std::vector<AckPacketEntry> pending_;
};

}  // namespace Utp3
