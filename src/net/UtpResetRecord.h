#pragma once

#include <cstdint>

#include "net/UtpAddress.h"

// A reset a generation-1 context sent for a packet of no connection, kept so
// that repeats of that packet are not answered again.
struct UtpResetRecord {
  UtpAddress address;
  uint32_t connid = 0;
  uint16_t ack_nr = 0;
  uint64_t timestamp = 0;
};
