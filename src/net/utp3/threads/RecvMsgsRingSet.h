#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/threads/WakeSignal.h"
#include "util/MemArena.h"

namespace Utp3 {

class RecvMsgsThread;

// One received datagram's slot: where the kernel writes its source and
// destination addresses and its bytes.
struct RecvMsgEntry {
  uint8_t* source = nullptr;
  uint8_t* destination = nullptr;
  uint8_t* data = nullptr;
  uint64_t length = 0;
};

// The receive ring of one socket-read thread: prepared slots the thread
// receives into and the receive thread drains. One slot stays free, so n
// slots hold at most n − 1 unread datagrams.
//
// Threads: the socket-read thread prepares the slots and moves the write
// index; the receive thread moves the read index and reads the slots the
// write index published (release/acquire).
struct RecvMsgsEntries {
  static constexpr size_t kSourceOffset = 0;
  static constexpr size_t kDestinationOffset = 128;
  static constexpr size_t kSizeOffset = 256;
  static constexpr size_t kIovecOffset = 264;
  static constexpr size_t kDataOffset = 280;
  static constexpr size_t kSlotOverhead = 312;

  RecvMsgsEntries(Memory::MemoryLimit* limit);

  Memory::Arena arena;
  Memory::ArenaAllocator cursor;
  std::vector<RecvMsgEntry> entries;
  std::vector<mmsghdr> headers;
  std::vector<Memory::ArenaSpan> holders;
  std::atomic<uint64_t> readIndex{0};
  std::atomic<uint64_t> writeIndex{0};
  uint64_t packetSize = UINT64_MAX;
  std::atomic<uint64_t> entryCount{0};
};

// The receive rings of a context, their shared wake-up (the receive
// thread's) and the receive thread itself.
class RecvMsgsRingSet {
 public:
  RecvMsgsRingSet(const ContextConfig& config, Memory::MemoryLimit* limit);
  ~RecvMsgsRingSet();
  RecvMsgsRingSet(const RecvMsgsRingSet&) = delete;
  RecvMsgsRingSet& operator=(const RecvMsgsRingSet&) = delete;

  void Wake() { wake_.Wake(); }
  WakeSignal& Signal() { return wake_; }
  RecvMsgsEntries& Ring(size_t index) { return *rings_[index]; }
  size_t RingCount() const { return rings_.size(); }
  const ContextConfig& Config() const { return config_; }

  // Keeps the receive thread and starts it; its handle.
  uint64_t StartThread(std::shared_ptr<RecvMsgsThread> thread);
  RecvMsgsThread* ReceiveThread() const { return thread_.get(); }
  // Wakes the receive thread and joins it (after its stop was requested).
  void Join();
  bool Running() const { return running_.load(std::memory_order_acquire); }

 private:
  std::vector<std::unique_ptr<RecvMsgsEntries>> rings_;
  WakeSignal wake_;
  ContextConfig config_;
  std::shared_ptr<RecvMsgsThread> thread_;
  std::atomic<bool> running_{false};
};

// A socket-read thread's producer side of its ring.
class RecvMsgsWriter {
 public:
  RecvMsgsWriter(RecvMsgsRingSet& set, size_t index);
  // Waits until the receive thread has been joined: it may still read the ring.
  ~RecvMsgsWriter();
  RecvMsgsWriter(const RecvMsgsWriter&) = delete;
  RecvMsgsWriter& operator=(const RecvMsgsWriter&) = delete;

  // Lays out mmsgBufferFactor × maxRecvmmsgPktsPerCall × 3 slots (fewer
  // when memory is refused); the number prepared.
  size_t Prepare();
  // Free contiguous headers at the write index, at most the current batch.
  std::pair<mmsghdr*, size_t> Reserve();
  // Publishes n received datagrams and wakes the receive thread; false for 0.
  bool Commit(size_t n);
  uint32_t Percentage() const { return percentage_; }
  uint32_t CurrentBatch() const { return currentBatch_; }

 private:
  RecvMsgsEntries& ring_;
  RecvMsgsRingSet& set_;
  uint32_t maximum_;
  uint32_t currentBatch_ = 0;
  uint32_t percentage_ = 5;
};

}  // namespace Utp3
