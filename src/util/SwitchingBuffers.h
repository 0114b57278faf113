#pragma once

#include <array>
#include <atomic>
#include <cstddef>

// Three buffers passed between one producer and one consumer by atomic
// exchanges only: the producer fills a free buffer and publishes it as the
// ready one (a ready buffer the consumer has not taken goes back to the free
// slots, superseded); the consumer takes the ready buffer and gives it back,
// whole or with a rest to send later. Each buffer has one owner at a time.
// The states that cannot occur with one producer and one consumer are
// reported as failures for the caller to treat as fatal.
//
// Threads: one producer thread and one consumer thread.
template <typename Buffer>
class SwitchingBuffers {
 public:
  SwitchingBuffers() {
    for (size_t i = 0; i < buffers_.size(); ++i)
      free_[i].store(&buffers_[i], std::memory_order_relaxed);
  }
  SwitchingBuffers(const SwitchingBuffers&) = delete;
  SwitchingBuffers& operator=(const SwitchingBuffers&) = delete;

  // Producer: a free buffer, null when none is free.
  Buffer* TakeFree() {
    for (auto& slot : free_)
      if (Buffer* buffer = slot.exchange(nullptr, std::memory_order_acq_rel)) return buffer;
    return nullptr;
  }
  // Producer: makes buffer the ready one; false when a superseded buffer
  // found no free slot.
  bool Publish(Buffer* buffer) {
    Buffer* expected = nullptr;
    if (ready_.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) return true;
    Buffer* superseded = ready_.exchange(buffer, std::memory_order_acq_rel);
    return superseded == nullptr || ReturnFree(superseded);
  }
  // Consumer: the ready buffer, or null.
  Buffer* TakeReady() { return ready_.exchange(nullptr, std::memory_order_acq_rel); }
  // Either side: back into the first empty free slot; false when none is empty.
  bool ReturnFree(Buffer* buffer) {
    for (auto& slot : free_) {
      Buffer* expected = nullptr;
      if (slot.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) return true;
    }
    return false;
  }
  // Consumer: a buffer with a rest goes back as the ready one unless a newer
  // one was published meanwhile; then it becomes free (false: no free slot).
  bool PutBackReady(Buffer* buffer) {
    Buffer* expected = nullptr;
    if (ready_.compare_exchange_strong(expected, buffer, std::memory_order_acq_rel)) return true;
    return ReturnFree(buffer);
  }
  // Only while neither side runs (construction, reset).
  Buffer& At(size_t index) { return buffers_[index]; }
  static constexpr size_t kCount = 3;

 private:
  std::array<Buffer, kCount> buffers_;
  std::array<std::atomic<Buffer*>, kCount> free_;
  std::atomic<Buffer*> ready_{nullptr};
};
