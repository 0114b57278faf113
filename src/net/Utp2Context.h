#pragma once

#include <atomic>
#include <cstdint>

#include "net/Utp2Engine.h"

// One UTP2 engine context per owner; network thread only.
struct struct_utp2_context {
  void* owner = nullptr;
  utp_callback_t callbacks[UTP2_ARRAY_SIZE] = {};
  std::atomic<uint32_t>* packetSize = nullptr;
  bool logNormal = false;
  bool logMtu = false;
  bool logDebug = false;
  bool logExtra = false;
  uint32_t sendBuffer = 10485760;
  uint32_t receiveBuffer = 10485760;
  uint32_t maxRate = 125829120;
  uint32_t initialRate = 1048576;
  uint32_t rttCorrectionUs = 10000;
  uint32_t minRate = 262144;
  uint32_t maxLossPerMille = 50;
  int congestion = 2;
  bool lowStartSeq = false;
};
