// A peer wire socket fed a peer's byte stream in two pieces: the idents, the
// version 2 login parse, the frame header rules, the payload and piece
// allocations and the discard after a violation must take any input
// without a crash or a leak. The first byte picks the cut.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "FuzzNetwork.h"
#include "net/ConnectionPool.h"
#include "torrent/PeerConnectionSocket.h"

namespace {

class PeerFuzzListener : public PipeConnection<PeerConnData::IncomingPkt>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>*, DataPipe::State,
                             const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>*,
                              PeerConnData::IncomingPkt&&) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t cut = (data[0] * (size - 1)) / 255;
  ++data;
  --size;
  FuzzNetwork network;
  PeerFuzzListener listener;
  auto* socket = new PeerConnection::Socket(&network.pool, false, network.config);
  socket->SetListener(&listener);
  auto* wire = new FuzzWire(&network.pool);
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network.Settle();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  FuzzDeliverInTwoReads(network, wire, data, size, cut);
  socket->DeletePipePtr();
  network.Settle();
  return 0;
}
