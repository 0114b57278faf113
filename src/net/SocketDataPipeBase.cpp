/*
 * Holds the helpers of the socket pipe template that do not depend on its type parameter: two
 * address checks and one log line.
 */
#include "net/SocketDataPipeBase.h"

#include "logging/Log.h"
#include "net/util/NetworkInterfaces.h"

Quota::ConnectionClass SocketPipeConnectionClass(const SockAddr& remote, bool serviceConnection) {
  // Tested first, so a service connection is exempt whatever its remote address is.
  if (serviceConnection) return Quota::ConnectionClass::kExempt;
  return NetworkInterfaces::IsAddressAllowed(remote) ? Quota::ConnectionClass::kLocal
                                                     : Quota::ConnectionClass::kRemote;
}

bool SocketPipeFamilyDisabled(const SockAddr& address) {
  return NetworkInterfaces::IsProtocolDisabled(address.GetFamily());
}

void LogSlowWriteData(const void* connection, uint64_t hits) {
  LogMessage(LogCategory::kNetwork | LogCategory::kDetail29,
             "Socket=%p writeData is slow, hit count=%d", connection, static_cast<int>(hits));
}
