#pragma once

#include <atomic>
#include <cstdint>

// The process-wide LAN discovery. For now it only keeps the mode bits that
// folders ask for (1 multicast, 2 broadcast); it opens no sockets and sends
// nothing, which it says once at debug level.
//
// Any thread: the mode is one atomic word.
class LANDiscovery {
 public:
  static constexpr uint32_t kModeMulticast = 1;
  static constexpr uint32_t kModeBroadcast = 2;

  static LANDiscovery& Instance();

  // ORs the bits into the mode; start asks to open the sockets when the mode
  // changed.
  void SetMode(uint32_t bits, bool start);
  uint32_t GetMode() const { return mode_.load(std::memory_order_relaxed); }

 private:
  LANDiscovery() = default;

  std::atomic<uint32_t> mode_{0};
  std::atomic<bool> saidNoSockets_{false};
};
