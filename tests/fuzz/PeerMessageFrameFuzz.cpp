// A peer message connection fed a peer's byte stream in two pieces: the
// length framing with its bound, the inflating and the bencoding parse must
// take any input without a crash or a leak; every dictionary that arrives is
// sent back, framed for the peer's version. The first byte picks the version
// and the cut.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "FuzzNetwork.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "util/BencodedDict.h"

namespace {

// Echoes every dictionary but the closing one.
class FuzzEcho : public PeerMessageConnectionCallback {
 public:
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override {
    if (message.Find("m") != nullptr) connection->Send(message);
    return true;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  ++data;
  --size;
  PeerMessageConnection::SetBodyLimits({1u << 16, size_t{1} << 20});
  FuzzNetwork network;
  auto* wire = new FuzzWire(&network.pool);
  auto* socket = new PeerMessageConnection::Socket(&network.pool, network.config);
  socket->BindWithNext(wire);
  socket->StackInitialized();
  network.Settle();
  wire->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
  network.Settle();
  uint8_t id[20] = {0x20, choice};
  const std::shared_ptr<SyncPeer> peer = SyncPeer::Create(nullptr, PeerID::FromBytes(id, sizeof id),
                                                          nullptr, SyncPeer::kStoredPeer, nullptr);
  peer->SetPeerVersion(PeerVersion((choice & 1) != 0 ? 0x04010001 : 0x01030000));
  FuzzEcho echo;
  auto connection = std::make_shared<PeerMessageConnection>(peer, &echo, "fuzz");
  connection->AttachIncoming(PeerMessageConnection::WrapSocket(socket));
  network.Settle();
  const size_t cut = size == 0 ? 0 : (choice >> 1) % (size + 1);
  // A connection that closed has let its chain go, the wire with it.
  FuzzDeliverInTwoReads(network, wire, data, size, cut,
                        [&] { return connection->IsConnected(); });
  connection->Close();
  connection.reset();
  network.Settle();
  // A socket released with its replies written out closes gracefully,
  // through the pool's closing list.
  network.pool.ProcessClosingPipes();
  network.Settle();
  return 0;
}
