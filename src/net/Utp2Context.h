#pragma once

#include <atomic>
#include <cstdint>
#include <map>

#include "logging/LogThrottle.h"

#include "net/Utp2Engine.h"
#include "net/UtpAddress.h"
#include "net/UtpSocketTable.h"

// One UTP2 engine context per owner; the owner's network thread only.
struct struct_utp2_context {
  void* owner = nullptr;
  utp_callback_t callbacks[UTP2_ARRAY_SIZE] = {};
  uint64_t current_ms = 0;
  UTP2Socket* last_socket = nullptr;
  UtpSocketTable<UTP2Socket> table{"UTP2"};
  uint64_t last_check = 0;
  // The owner's packet-size limit, read afresh at every use; may be null.
  std::atomic<uint32_t>* packetSize = nullptr;
  bool logNormal = false;
  bool logMtu = false;
  bool logDebug = false;
  bool logExtra = false;
  // The sockets' lines, one throttle a kind (by the line's format).
  std::map<const char*, LogThrottle> lineThrottles;
  uint32_t sendBuffer = 10485760;
  uint32_t receiveBuffer = 10485760;
  uint32_t maxRate = 125829120;
  uint32_t initialRate = 1048576;
  uint32_t rttCorrectionUs = 10000;
  uint32_t minRate = 262144;
  uint32_t maxLossPerMille = 50;
  int congestion = 2;
  bool lowStartSeq = false;

  // The callback of slot, or the default of the clock, MTU, overhead and
  // random slots when empty.
  uint64_t Call(int slot, utp_callback_arguments& args);
  uint64_t GetMilliseconds();
  uint64_t GetMicroseconds();
  uint32_t GetRandom();
  void Refresh() { current_ms = GetMilliseconds(); }
  // UTP2_SENDTO; UTP2_SEND_OK or the callback's refusal.
  int SendTo(UTP2Socket* socket, const uint8_t* data, size_t length, const UtpAddress& to);
  // A reset refusing seq of connection id, sent without a socket.
  void SendReset(const UtpAddress& to, uint16_t connid, uint32_t seq);
};
