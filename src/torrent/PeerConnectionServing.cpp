// Answering a peer's chunk requests.

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/PeerConnection.h"

bool PeerConnection::DoRequestCmd(uint64_t piece, uint64_t offset, uint64_t length) {
  // Serving is not built yet: every request is rejected.
  SendReject(piece, offset, length);
  return true;
}

bool PeerConnection::DoCancelCmd(uint64_t, uint64_t, uint64_t) {
  return true;
}
