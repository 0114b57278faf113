#include "scale/RAFTConnection.h"

#include "net/ConnectionPool.h"

namespace Scaleout {

std::shared_ptr<RAFTConnection> RAFTConnection::Create(ConnectionPool* pool, Listener* listener,
                                                       const PeerID& remote,
                                                       DataPipeMessageThreadConfig& config) {
  if (pool == nullptr || pool->IsPausedNT()) return nullptr;
  return Wrap(new RAFTConnection(pool, config, listener, remote));
}

bool RAFTConnection::SendTerm(RaftCommand command, const FullRaftTerm& term) {
  return SendPacket(RAFTPkt(command, term), nullptr, 0);
}

bool RAFTConnection::SendIds(RaftCommand command, const FullRaftTerm& term, const ByteVector& ids) {
  return SendPacket(RAFTPkt(command, term), ids.data(), ids.size());
}

}  // namespace Scaleout
