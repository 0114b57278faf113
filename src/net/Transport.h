#pragma once

#include <cstdint>
#include <string>

// The transport a connection runs over; the values are stored and sent.
enum class TRANSPORT : int32_t {
  PROXY = 0,
  TCP = 1,
  uTP = 2,
  uTP2 = 3,
  uTP3 = 4,
  INPROC = 5,
  PROXY_UTP3 = 6,
  UNKNOWN = 7,
};

// "PROXY", "TCP", "uTP", "uTP2", "uTP3", "INPROC", "PROXY_UTP3", "UNKNOWN";
// any other value gives "UNKNOWN".
const char* TransportToString(TRANSPORT transport);

// The transport of a name in any case ("utp3", "UTP3" and "uTP3" are uTP3).
// A name that is none gives UNKNOWN and the debug line "Unsupported tunnel
// protocol: %s". Any thread.
TRANSPORT TransportFromName(const std::string& name);
