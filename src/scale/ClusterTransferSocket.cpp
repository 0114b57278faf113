#include "scale/ClusterTransferSocket.h"

#include "net/ConnectionPool.h"

namespace Scaleout {

std::shared_ptr<ClusterTransferSocket> ClusterTransferSocket::Create(
    ConnectionPool* pool, Listener* listener, const PeerID& remote,
    DataPipeMessageThreadConfig& config) {
  if (pool == nullptr || pool->IsPausedNT()) return nullptr;
  return Wrap(new ClusterTransferSocket(pool, config, listener, remote));
}

bool ClusterTransferSocket::SendText(ClusterTransferPkt::Command command, const std::string& text) {
  return SendPacket(ClusterTransferPkt(command), reinterpret_cast<const uint8_t*>(text.data()),
                    text.size());
}

}  // namespace Scaleout
