#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "util/ByteVector.h"

class SockAddr;
class SyncPacket;

// The process-wide LAN discovery. For now it only keeps the mode bits that
// folders ask for (1 multicast, 2 broadcast) and records the packets it is
// asked to send; it opens no sockets and sends nothing, which it says once
// at debug level.
//
// Any thread: the mode is one atomic word, the record is under its mutex.
class LANDiscovery {
 public:
  static constexpr uint32_t kModeMulticast = 1;
  static constexpr uint32_t kModeBroadcast = 2;
  static constexpr uint16_t kPort = 3838;

  // A packet handed to SendMulticast or SendBroadcast.
  struct SentPacket {
    bool multicast = false;
    ByteVector bytes;
  };

  static LANDiscovery& Instance();

  // ORs the bits into the mode; start asks to open the sockets when the mode
  // changed.
  void SetMode(uint32_t bits, bool start);
  uint32_t GetMode() const { return mode_.load(std::memory_order_relaxed); }

  // To the IPv4 and IPv6 groups, and to the IPv4 broadcast address.
  void SendMulticast(const SyncPacket& packet);
  void SendBroadcast(const SyncPacket& packet);
  // The packets recorded since the last call, oldest first.
  std::vector<SentPacket> TakeSent();

  // The address a received packet arrived on is one of the two groups, or
  // the broadcast address (compared on the 16 address bytes).
  static bool IsMulticastGroup(const SockAddr& address);
  static bool IsBroadcastAddress(const SockAddr& address);

 private:
  LANDiscovery() = default;
  void Record(const SyncPacket& packet, bool multicast);
  void SayNoSockets(const char* what);

  std::atomic<uint32_t> mode_{0};
  std::atomic<bool> saidNoSockets_{false};
  const std::unique_ptr<std::mutex> sentMutex_ = std::make_unique<std::mutex>();
  std::vector<SentPacket> sent_;
};
