#pragma once

#include <atomic>
#include <cstdint>

#include "net/UtpEngine.h"

// One generation-1 engine context per owner; network thread only.
struct UtpContext {
  void* owner = nullptr;
  utp_callback_t callbacks[UTP_ARRAY_SIZE] = {};
  std::atomic<uint32_t>* packetSize = nullptr;
  // Copied into each new socket.
  uint32_t sendBuffer = 1048576;
  uint32_t receiveBuffer = 1048576;
  uint32_t targetDelayUs = 100000;
  bool logNormal = false;
  bool logMtu = false;
  bool logDebug = false;
};
