/*
 * Ranks a connection with a single switch; a transport without its own case gets 0, below a
 * relayed one.
 */
#include "net/ConnectionOrder.h"

#include "logging/Log.h"

int GetConnectionRank(TRANSPORT transport, bool lan, bool preferUtp2Lan) {
  switch (transport) {
    case TRANSPORT::PROXY:
    case TRANSPORT::PROXY_UTP3:
      return 1;
    case TRANSPORT::TCP:
      return lan ? 8 : 2;
    case TRANSPORT::uTP:
      return lan ? 7 : 3;
    case TRANSPORT::uTP2:
      if (!lan) return 4;
      // The preference lifts uTP2 past TCP's 8, yet leaves it under uTP3's 10.
      return preferUtp2Lan ? 9 : 6;
    case TRANSPORT::uTP3:
      return lan ? 10 : 5;
    case TRANSPORT::INPROC:
      if (!lan) ASSERT_FATAL();
      return 11;
    default:
      return 0;
  }
}
