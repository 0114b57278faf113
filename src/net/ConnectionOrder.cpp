#include "net/ConnectionOrder.h"

#include "logging/Log.h"

int GetConnectionOrder(TRANSPORT transport, bool localRemote, bool preferUtp2Lan) {
  switch (transport) {
    case TRANSPORT::PROXY:
    case TRANSPORT::PROXY_UTP3:
      return 1;
    case TRANSPORT::TCP:
      return localRemote ? 8 : 2;
    case TRANSPORT::uTP:
      return localRemote ? 7 : 3;
    case TRANSPORT::uTP2:
      if (!localRemote) return 4;
      return preferUtp2Lan ? 9 : 6;
    case TRANSPORT::uTP3:
      return localRemote ? 10 : 5;
    case TRANSPORT::INPROC:
      if (!localRemote) ASSERT_FATAL();
      return 11;
    default:
      ASSERT_FATAL();
      return 0;
  }
}
