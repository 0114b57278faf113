#pragma once

#include <cstddef>
#include <cstdint>

#include "core/SharedBufferPool.h"
#include "util/MemArena.h"

namespace PeerConnData {

// One message a peer wire socket received, handed from its network thread to
// the connection on the core thread. Move-only; the connection owns it once
// delivered. State changes travel beside packets in the reader itself.
struct IncomingPkt {
  uint8_t id = 0;
  // The fixed words in host order: index of VR_HAVE, VR_BAD_PIECE,
  // VR_REQUEST, VR_CANCEL, VR_REJECT and VR_PIECE; begin of the last four;
  // length of VR_REQUEST, VR_CANCEL and VR_REJECT.
  uint32_t index = 0;
  uint32_t begin = 0;
  uint32_t length = 0;
  // VR_PIECE's data, page-rounded, to go on to the disk write uncopied.
  SharedBufferPool::Ref pieceBuffer;
  // The payload: inside pieceBuffer for VR_PIECE, inside payloadOwner for
  // ids 5, 20, 22, 23 and 24; empty otherwise.
  const uint8_t* payload = nullptr;
  size_t payloadLength = 0;
  Memory::ArenaSpan payloadOwner;
};

}  // namespace PeerConnData
