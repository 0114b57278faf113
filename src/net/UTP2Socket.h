#pragma once

#include <cstdint>

#include "net/Utp2Engine.h"

// One UTP2 connection; network thread only.
struct UTP2Socket {
  struct_utp2_context* context = nullptr;
  void* owner = nullptr;
  uint32_t sendBuffer = 0;
  uint32_t receiveBuffer = 0;
};
