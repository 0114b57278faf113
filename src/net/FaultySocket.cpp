/*
 * Raises its error on the network thread in StartNT, after StartSteps, instead of in the
 * constructor.
 */
#include "net/FaultySocket.h"

#include "net/DataPipeError.h"

FaultySocket::FaultySocket(ConnectionPool* pool, const SockAddr& remote, TRANSPORT transport)
    : SocketDataPipe(pool, remote, transport, false) {
  StartActivityClock();
}

void FaultySocket::StartNT() {
  StartSteps(false);
  DataPipeRaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED));
}
