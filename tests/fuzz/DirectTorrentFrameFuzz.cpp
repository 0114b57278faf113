// The three direct-torrent sockets fed a peer's byte stream in two pieces:
// their frame cutters, with the bounds on what a peer may announce, must
// take any input without a crash, a leak or an allocation beyond the bound.
// The first byte picks the socket and the cut.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "FuzzNetwork.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"

namespace {

constexpr uint64_t kFuzzFileSize = 1 << 16;

// Takes every packet and state; counts the bytes.
template <typename T>
class FuzzDirectListener : public PipeConnection<T>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<T>*, DataPipe::State, const DataPipeError&) override {}
  void PipeConnectionOnPacket(PipeConnection<T>*, T&&) override { ++packets; }
  size_t packets = 0;
};

template <typename Socket, typename T>
void FuzzDirectSocket(Socket* socket, FuzzNetwork& network, FuzzWire* wire, const uint8_t* data,
                      size_t size, size_t cut) {
  std::shared_ptr<Socket> held(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network.Settle();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  FuzzDirectListener<T> listener;
  socket->SetListener(&listener);
  socket->DeliverMTCallbacks(true);
  network.Settle();
  FuzzDeliverInTwoReads(network, wire, data, size, cut,
                        [&] { return socket->GetState() < DataPipe::kError; });
  socket->SetListener(nullptr);
  held.reset();
  network.Settle();
  network.pool.ProcessClosingPipes();
  network.Settle();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const size_t cut = (choice >> 2) % (size + 1);
  FuzzNetwork network;
  auto* wire = new FuzzWire(&network.pool);
  DirectTorrent::FrameLimits limits{kFuzzFileSize, 64, kFuzzFileSize};
  switch (choice & 3) {
    case 0:
      FuzzDirectSocket<DirectTorrent::Socket, ByteVectorArenaAdapter>(
          new DirectTorrent::Socket(&network.pool, false, network.config, ByteVector(), limits),
          network, wire, data, size, cut);
      break;
    case 1:
      FuzzDirectSocket<DirectTorrent_v2::Socket, ByteVectorArenaAdapter>(
          new DirectTorrent_v2::Socket(&network.pool, false, network.config, ByteVector(),
                                       limits.MaxMessageLength()),
          network, wire, data, size, cut);
      break;
    default:
      FuzzDirectSocket<DirectTorrent_v3Socket, DirectTorrent_v3Packet>(
          new DirectTorrent_v3Socket(&network.pool, false, network.config,
                                     limits.MaxMessageLength()),
          network, wire, data, size, cut);
      break;
  }
  return 0;
}
