#pragma once

#include <cstdint>

#include "net/UtpEngine.h"

// One generation-1 connection; network thread only.
struct UtpSocket {
  UtpContext* context = nullptr;
  void* owner = nullptr;
  uint32_t sendBuffer = 0;
  uint32_t receiveBuffer = 0;
  uint32_t targetDelayUs = 0;
};
